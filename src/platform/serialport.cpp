#include "platform/serialport.h"

#include "platform/locks.h"

#include <QFile>
#include <QSerialPort>

#include <algorithm>
#include <chrono>
#include <utility>

#ifdef Q_OS_UNIX
#include <poll.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#endif
#ifdef Q_OS_WIN
#include <QDeadlineTimer>
#include <QLibrary>
#include <QRegularExpression>

#include <windows.h>
#endif
#ifdef Q_OS_LINUX
#include <grp.h>
#include <linux/serial.h>
#include <pwd.h>
#include <sys/ioctl.h>
#include <sys/stat.h>

#include <vector>
#endif

namespace {

// Long enough for a few bytes to reach the driver; only a stuck line takes longer.
constexpr std::chrono::milliseconds WriteTime{1000};
// Far more than any reply; what a flooding device sends beyond it waits in the system.
constexpr size_t ReadBufferSize = 4096;

int SystemIoctl(int fd, unsigned long request, void *argument) {
#ifdef Q_OS_LINUX
    return ::ioctl(fd, request, argument);
#else
    Q_UNUSED(fd);
    Q_UNUSED(request);
    Q_UNUSED(argument);
    return -1;
#endif
}

bool FlowControl(THandshaking handshaking, QSerialPort::FlowControl &flow) {
    switch (handshaking) {
    case hsNone:
        flow = QSerialPort::NoFlowControl;
        return true;
    case hsXonXoff:
        flow = QSerialPort::SoftwareControl;
        return true;
    case hsRtsCts:
        flow = QSerialPort::HardwareControl;
        return true;
    default:
        return false; // QSerialPort has no DTR/DSR handshake
    }
}

// Another program may hold the device by flock alone, as some terminal programs do.
bool LockForUs(QSerialPort &serial) {
#ifdef Q_OS_UNIX
    return ::flock(serial.handle(), LOCK_EX | LOCK_NB) == 0;
#else
    Q_UNUSED(serial);
    return true;                                           // Windows opens the device unshared
#endif
}

// A device that another program holds open for itself (TIOCEXCL), as the system says it.
bool Busy(const QSerialPort &serial) {
#ifdef Q_OS_UNIX
    return serial.errorString() == qt_error_string(EBUSY);
#else
    return serial.error() == QSerialPort::PermissionError; // Windows: access denied, shared
#endif
}

#ifdef Q_OS_WIN
// How long a cancelled read may take to say so; it takes a few milliseconds.
constexpr std::chrono::milliseconds CancelTime{500};

bool UnderWine() {
    static const bool wine =
        QLibrary::resolve(QStringLiteral("ntdll"), "wine_get_version") != nullptr;
    return wine;
}

// CreateFile finds COM1 to COM9 by their bare names only, COM10 and up only as "\\.\COMn";
// QSerialPort adds that prefix to the upper-case spelling alone.
QString SystemPortName(const QString &device) {
    static const QRegularExpression com(QStringLiteral("^com([1-9][0-9]*)$"),
                                        QRegularExpression::CaseInsensitiveOption);
    const QRegularExpressionMatch match = com.match(device);
    return match.hasMatch() ? QStringLiteral("\\\\.\\COM") + match.captured(1) : device;
}
#endif

#ifdef Q_OS_LINUX
bool InGroup(gid_t group) {
    std::vector<gid_t> groups(size_t(std::max(::getgroups(0, nullptr), 0)));
    groups.resize(size_t(std::max(::getgroups(int(groups.size()), groups.data()), 0)));
    return ::getegid() == group || std::find(groups.begin(), groups.end(), group) != groups.end();
}

bool Listed(const group &entry, const QByteArray &user) {
    for (char **member = entry.gr_mem; member != nullptr && *member != nullptr; ++member)
        if (user == *member)
            return true;
    return false;
}

// This program's user's name; empty where the system has none for it. Reentrant: kits open
// their ports on threads of their own.
QByteArray UserName() {
    passwd entry{};
    passwd *found = nullptr;
    std::vector<char> buffer(16384);
    if (::getpwuid_r(::geteuid(), &entry, buffer.data(), buffer.size(), &found) != 0 ||
        found == nullptr)
        return {};
    return entry.pw_name;
}

// Who may open a serial device is its group's business (Debian's is dialout): what to do when
// this program is not in it, though joining it would let it in; empty otherwise.
QString GroupAdvice(const QString &device) {
    struct stat info {};
    if (::stat(QFile::encodeName(device).constData(), &info) != 0 ||
        (info.st_mode & (S_IRGRP | S_IWGRP)) != (S_IRGRP | S_IWGRP) || InGroup(info.st_gid))
        return {};
    group owner{};
    group *found = nullptr;
    std::vector<char> buffer(65536);
    if (::getgrgid_r(info.st_gid, &owner, buffer.data(), buffer.size(), &found) != 0 ||
        found == nullptr)
        return {};
    const QString name = QString::fromLocal8Bit(owner.gr_name);
    if (const QByteArray user = UserName(); !user.isEmpty() && Listed(owner, user))
        return QStringLiteral("you were added to the group %1 after you logged in: log out and in "
                              "again")
            .arg(name);
    return QStringLiteral("the device belongs to the group %1, which you are not in: sudo adduser "
                          "$USER %1, then log out and in again")
        .arg(name);
}
#endif

// The system's reason for a failed open, and on Linux what lets the user in where it is the
// device's group that keeps them out.
QString OpenReason(const QSerialPort &serial, const QString &device) {
    const QString reason = serial.errorString();
#ifdef Q_OS_LINUX
    if (reason == qt_error_string(EACCES))
        if (const QString advice = GroupAdvice(device); !advice.isEmpty())
            return reason + QStringLiteral(": ") + advice;
#else
    Q_UNUSED(device);
#endif
    return reason;
}

} // namespace

TSerialPort::TSerialPort(const TTickCount &clock)
    : Ioctl(SystemIoctl), FClock(clock), FSerial(std::make_unique<QSerialPort>()) {
    FSerial->setReadBufferSize(qint64(ReadBufferSize));
}

TSerialPort::~TSerialPort() {
    Close();
}

bool TSerialPort::Opened() const {
    return FSerial->isOpen();
}

bool TSerialPort::Refuse(const QString &device, const QString &reason) {
    FOpenError = QStringLiteral("cannot open %1: %2").arg(device, reason);
    return false;
}

// Named with the program that holds the device, where its lock file or the system tells it.
bool TSerialPort::InUse(const QString &device, qint64 owner) {
    FOpenError = QStringLiteral("%1 is in use by another program").arg(device);
    if (const QString holder = HolderOf(device, owner); !holder.isEmpty())
        FOpenError += QStringLiteral(" (%1)").arg(holder);
    return false;
}

// The device named once: the message names the device that was tried.
std::optional<std::string> TSerialPort::Open() {
    if (OpenLine())
        return std::nullopt;
    return FOpenError.toStdString();
}

bool TSerialPort::OpenLine() {
    Close();
    const QString device = Device();
    QSerialPort::FlowControl flow;
    if (!FlowControl(Handshaking, flow))
        return Refuse(device, QStringLiteral("no DTR/DSR handshake on this system"));
#ifdef Q_OS_WIN
    FSerial->setPortName(SystemPortName(device));
#else
    FSerial->setPortName(device);
#endif
    FSerial->setBaudRate(Baud);
    FSerial->setDataBits(QSerialPort::Data8);
    FSerial->setParity(QSerialPort::NoParity);
    FSerial->setStopBits(QSerialPort::OneStop);
    FSerial->setFlowControl(flow);
    if (!OpenDevice(device))
        return false;
    // Linux raises both lines on every open. A pseudo-terminal has neither, which is no error.
    FSerial->setDataTerminalReady(false);
    FSerial->setRequestToSend(false);
    UseLowLatency();
    Discard();
    FSerial->clearError();
    return true;
}

// A run killed hard leaves its lock file behind. Those of owners that have ended are taken over
// before QSerialPort looks: it would take a live program's pid-only lock for stale, and fails with
// a bare "Permission error" on a stale file that is not ours to remove.
bool TSerialPort::OpenDevice(const QString &device) {
    const TLockState before = TakeOverLocks(device);
    if (before.Lock == TLock::InUse)
        return InUse(device, before.Owner);
    if (before.Lock == TLock::Stuck)
        return Refuse(device, before.Stuck);
    if (!FSerial->open(QIODevice::ReadWrite)) {
        const TLockState after = TakeOverLocks(device);
        if (Busy(*FSerial) || after.Lock == TLock::InUse || after.Lock == TLock::Unknown)
            return InUse(device, after.Owner);
        return Refuse(device, OpenReason(*FSerial, device));
    }
    if (!LockForUs(*FSerial)) {
        FSerial->close();
        return InUse(device, 0);
    }
    return true;
}

void TSerialPort::Close() {
    if (!FSerial->isOpen())
        return;
    RestoreLatency();
    // Only what came in: a last command written just before the close still goes out.
    Discard();
    EndPendingRead();
    FSerial->close();
}

// What the system holds too: bytes that came before a command are never taken as its reply.
void TSerialPort::Discard() {
    if (!Opened())
        return;
    FSerial->clear(QSerialPort::Input);
    FQueue.clear();
}

// Silent where the device has no such setting or the driver refuses it.
void TSerialPort::UseLowLatency() {
    FDriverFlags.reset();
#ifdef Q_OS_LINUX
    serial_struct serial{};
    if (Ioctl(int(FSerial->handle()), TIOCGSERIAL, &serial) != 0 ||
        (serial.flags & ASYNC_LOW_LATENCY) != 0)
        return;
    const int flags = serial.flags;
    serial.flags |= ASYNC_LOW_LATENCY;
    if (Ioctl(int(FSerial->handle()), TIOCSSERIAL, &serial) == 0)
        FDriverFlags = flags;
#endif
}

void TSerialPort::RestoreLatency() {
#ifdef Q_OS_LINUX
    serial_struct serial{};
    if (FDriverFlags && Ioctl(int(FSerial->handle()), TIOCGSERIAL, &serial) == 0) {
        serial.flags = *FDriverFlags;
        Ioctl(int(FSerial->handle()), TIOCSSERIAL, &serial);
    }
#endif
    FDriverFlags.reset();
}

bool TSerialPort::Write(const TBytes &bytes) {
    if (!Opened())
        return false;
    const auto end = std::chrono::steady_clock::now() + WriteTime;
#ifdef Q_OS_UNIX
    // Straight to the device: QSerialPort's write buffer would cost a trip through its notifier.
    const int fd = Descriptor();
    for (size_t sent = 0; sent < bytes.size();) {
        const ssize_t n = ::write(fd, bytes.data() + sent, bytes.size() - sent);
        if (n > 0) {
            sent += size_t(n);
            continue;
        }
        if (n < 0 && errno != EAGAIN && errno != EINTR)
            return false;
        const auto left =
            std::chrono::ceil<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
        pollfd out{fd, POLLOUT, 0};
        if (left.count() <= 0 || ::poll(&out, 1, int(left.count())) < 0)
            return false;
    }
    return true;
#else
    const QByteArray frame(reinterpret_cast<const char *>(bytes.data()), qsizetype(bytes.size()));
    if (FSerial->write(frame) != frame.size())
        return false;
    // QSerialPort only buffers; the bytes must be on their way before the reply is awaited.
    while (FSerial->bytesToWrite() > 0)
        if (std::chrono::steady_clock::now() >= end ||
            !FSerial->waitForBytesWritten(int(WriteTime.count())))
            return false;
    return true;
#endif
}

int TSerialPort::Descriptor() const {
#ifdef Q_OS_UNIX
    return Opened() ? int(FSerial->handle()) : -1;
#else
    return -1;
#endif
}

// The owner's way of waiting, or the system's; either way what came is taken in.
void TSerialPort::Wait(uint32_t until, bool userInput) {
    const int32_t ms = FClock.MillisecondsUntil(until);
    if (WhileWaiting)
        WhileWaiting(Descriptor(), ms, userInput);
    else
        WaitForInput(ms);
    Receive();
}

void TSerialPort::WaitForInput(int32_t ms) {
#ifdef Q_OS_UNIX
    pollfd in{Descriptor(), POLLIN, 0};
    ::poll(&in, 1, ms);
#else
    // What came while the command went out (its write's wait took it in) is input already:
    // QSerialPort would wait for more, to the limit.
    if (!Opened() || FSerial->bytesAvailable() > 0)
        return;
    // The first wait after the open's discard, too: it aborted the read under way.
    KeepReadPending();
    FSerial->waitForReadyRead(ms);
#endif
}

// Wine never reports the end of QSerialPort's wait for the next byte (WaitCommEvent), so nothing
// would read what comes. Setting the buffer's size starts a read unless one is under way: Wine
// keeps it pending until bytes come, and its completion wakes the wait. (Windows would end it at
// once, empty, and wake the wait in a loop; there QSerialPort's wait works.)
void TSerialPort::KeepReadPending() {
#ifdef Q_OS_WIN
    if (UnderWine())
        FSerial->setReadBufferSize(qint64(ReadBufferSize));
#endif
}

// The read that KeepReadPending leaves under way is cancelled, and its end taken, while the port
// and the buffers it reads into still exist: QSerialPort's close cancels it without waiting, and
// Wine then completes it later into freed memory, which leaves the process hanging at its exit.
void TSerialPort::EndPendingRead() {
#ifdef Q_OS_WIN
    if (!UnderWine() || !::CancelIoEx(FSerial->handle(), nullptr))
        return; // none was under way
    // Its end is reported as an aborted operation, which a wait takes in.
    bool ended = false;
    const QMetaObject::Connection aborted = QObject::connect(
        FSerial.get(), &QSerialPort::errorOccurred, [&ended](QSerialPort::SerialPortError error) {
            ended |= error == QSerialPort::ResourceError;
        });
    const QDeadlineTimer deadline(CancelTime);
    while (!ended && !deadline.hasExpired())
        FSerial->waitForReadyRead(1);
    QObject::disconnect(aborted);
#endif
}

// A device that has vanished ends a wait at once, never in a time-out: the port is closed and
// false given.
bool TSerialPort::Receive() {
    if (!Opened())
        return false;
    // What QSerialPort took in by itself (its notifier, in an event pass) came first.
    if (FSerial->bytesAvailable() > 0)
        Append(FSerial->read(qint64(ReadBufferSize) - qint64(FQueue.size())));
#ifdef Q_OS_UNIX
    // One read takes what the system holds, up to the queue's bound.
    char bytes[ReadBufferSize];
    const int fd = Descriptor();
    const size_t room = ReadBufferSize - FQueue.size();
    const ssize_t n = room > 0 ? ::read(fd, bytes, room) : 0;
    // A raw line reads 0 when nothing waits; a hung-up one too, and then says so to poll.
    pollfd line{fd, 0, 0};
    if ((n == 0 && room > 0 && ::poll(&line, 1, 0) == 1 &&
         (line.revents & (POLLHUP | POLLERR)) != 0) ||
        (n < 0 && errno != EAGAIN && errno != EINTR)) {
        Close();
        return false;
    }
    if (n > 0)
        FQueue.insert(FQueue.end(), bytes, bytes + n);
#else
    FSerial->clearError();
    while (FQueue.size() < ReadBufferSize && FSerial->waitForReadyRead(0))
        Append(FSerial->read(qint64(ReadBufferSize) - qint64(FQueue.size())));
    KeepReadPending();
    const QSerialPort::SerialPortError error = FSerial->error();
    if (error != QSerialPort::NoError && error != QSerialPort::TimeoutError) {
        Close();
        return false;
    }
#endif
    return true;
}

TBytes TSerialPort::Take() {
    return std::exchange(FQueue, TBytes());
}

void TSerialPort::Append(const QByteArray &bytes) {
    FQueue.insert(FQueue.end(), bytes.begin(), bytes.end());
}
