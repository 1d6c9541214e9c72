#include "platform/qccom32.h"

#include "platform/tickcount.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QScopeGuard>
#include <QSerialPort>
#include <QSerialPortInfo>
#include <QStandardPaths>

#include <algorithm>
#include <tuple>

#ifdef Q_OS_UNIX
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdlib>
#endif
#ifdef Q_OS_WIN
#include <QLibrary>
#include <QRegularExpression>
#endif
#ifdef Q_OS_LINUX
#include <linux/serial.h>
#include <sys/ioctl.h>
#endif

namespace {

// Long enough for a few bytes to reach the driver; only a stuck line takes longer.
constexpr int WriteTime = 1000;
// Far more than any reply; what a flooding device sends beyond it waits in the system.
constexpr qint64 ReadBufferSize = 4096;

QHash<int, QString> &DeviceNames() {
    static QHash<int, QString> names;
    return names;
}

QString &DeviceDirectory() {
    static QString directory = QStringLiteral("/dev");
    return directory;
}

std::optional<QStringList> &PresentDevices() {
    static std::optional<QStringList> devices;
    return devices;
}

#ifndef Q_OS_WIN // Windows numbers its ports itself
// Where a device stands among the ports: USB adapters, then USB CDC ones, then the PC's own
// ports, then any other kind; within a kind by number (ttyUSB2 before ttyUSB10).
auto PortOrder(const QString &name) {
    static const QStringList kinds{QStringLiteral("ttyUSB"), QStringLiteral("ttyACM"),
                                   QStringLiteral("ttyS")};
    qsizetype digits = name.size();
    while (digits > 0 && name[digits - 1].isDigit())
        --digits;
    const QString stem = name.left(digits);
    const qsizetype kind = kinds.indexOf(stem);
    return std::make_tuple(kind < 0 ? kinds.size() : kind, stem,
                           QStringView(name).sliced(digits).toULongLong(), name);
}

// The serial devices present, by their names in the devices' folder, in the ports' order.
QStringList PresentInPortOrder() {
    QStringList names;
    if (PresentDevices())
        names = *PresentDevices();
    else
        for (const QSerialPortInfo &info : QSerialPortInfo::availablePorts())
            names << info.portName();
    std::sort(names.begin(), names.end(),
              [](const QString &a, const QString &b) { return PortOrder(a) < PortOrder(b); });
    return names;
}
#endif

#ifdef Q_OS_LINUX
int SystemIoctl(int fd, unsigned long request, void *argument) {
    return ::ioctl(fd, request, argument);
}
TQCCom32::TIoctl Ioctl = SystemIoctl;
#endif

// "#" starts a code that runs to the next "#" (which starts the next code) or to the end.
QByteArray ParseMarker(const QString &text) {
    QByteArray marker;
    for (qsizetype i = 0; i < text.size(); ++i) {
        if (text[i] != u'#') {
            marker += text[i].toLatin1();
            continue;
        }
        qsizetype end = text.indexOf(u'#', i + 1);
        if (end < 0)
            end = text.size();
        bool ok = false;
        const uint code = QStringView(text).sliced(i + 1, end - i - 1).toUInt(&ok);
        if (ok && code < 256)
            marker += char(code);
        i = end - 1;
    }
    return marker;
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
bool LockForUs(QSerialPort *serial) {
#ifdef Q_OS_UNIX
    return ::flock(serial->handle(), LOCK_EX | LOCK_NB) == 0;
#else
    Q_UNUSED(serial);
    return true; // Windows opens the device unshared
#endif
}

// What keeps a device from opening for us.
enum class TLock {
    Free,    // no lock file, or only those of owners that have ended (now removed)
    Unknown, // a lock file that names no owner, or that we cannot read: QSerialPort decides
    Stuck,   // the lock file of an owner that has ended, which we may not remove
    InUse,   // a live program holds the device
};

#ifdef Q_OS_UNIX
// A process that has ended holds nothing, even while its parent has not yet taken note of its end
// (a zombie, whose pid still exists).
bool ProcessEnded(pid_t pid) {
    if (::kill(pid, 0) != 0 && errno == ESRCH)
        return true;
    QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
    if (!stat.open(QIODevice::ReadOnly))
        return false; // no way to tell: as if it lived
    // The state follows the name in parentheses, which may hold any character.
    const QByteArray fields = stat.readAll();
    const qsizetype state = fields.lastIndexOf(')') + 2;
    return state > 1 && state < fields.size() && (fields[state] == 'Z' || fields[state] == 'X');
}

// The pid on the lock file's first line (the UUCP convention: in ASCII, padded or not); 0 if none.
pid_t LockOwner(int fd) {
    char text[32] = {};
    const ssize_t n = ::pread(fd, text, sizeof text - 1, 0);
    if (n <= 0)
        return 0;
    char *end = nullptr;
    const long pid = std::strtol(text, &end, 10);
    return end != text && pid > 0 && (*end == '\0' || std::isspace(uchar(*end))) ? pid_t(pid) : 0;
}

// The file named is still the one open: no other program has put its own lock there meanwhile.
bool StillThere(int fd, const QByteArray &name) {
    struct stat held {};
    struct stat named {};
    return ::fstat(fd, &held) == 0 && ::lstat(name.constData(), &named) == 0 &&
           held.st_ino == named.st_ino && held.st_dev == named.st_dev;
}

// One lock file: taken over (removed) when its owner has ended. A live QLockFile keeps its file
// flocked; other programs leave only their pid. The live owner's pid goes to `owner`.
TLock TakeOver(const QString &path, QString &stuck, pid_t &owner) {
    const QByteArray name = QFile::encodeName(path);
    const int fd = ::open(name.constData(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0)
        return QFileInfo(path).exists() || QFileInfo(path).isSymLink() ? TLock::Unknown
                                                                       : TLock::Free;
    const auto closeFile = qScopeGuard([fd] { ::close(fd); });
    const pid_t named = LockOwner(fd);
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        owner = named;
        return TLock::InUse;
    }
    if (named == 0)
        return TLock::Unknown;
    if (!ProcessEnded(named)) {
        owner = named;
        return TLock::InUse;
    }
    if (!StillThere(fd, name) || ::unlink(name.constData()) == 0 || errno == ENOENT)
        return TLock::Free;
    stuck = QStringLiteral("%1 was left by a program that has ended and cannot be removed: %2")
                .arg(path, qt_error_string(errno));
    return TLock::Stuck;
}

// The lock file's name: "LCK.." and the device's path below /dev, its slashes as "_", as
// QSerialPort names it; programs that follow the convention name it after the device itself.
QStringList LockNames(const QString &device) {
    QStringList names;
    for (const QString &path : {device, QFileInfo(device).canonicalFilePath()}) {
        if (path.isEmpty())
            continue;
        QString name = path.startsWith(QStringLiteral("/dev/")) ? path.mid(5) : path;
        names << QStringLiteral("LCK..") + name.replace(u'/', u'_');
    }
    names.removeDuplicates();
    return names;
}

// Where programs keep those files, each once (/var/lock is often /run/lock); QSerialPort takes
// the first of them it may write to.
QStringList LockDirectories() {
    QStringList directories;
    for (const QString &directory :
         {QStringLiteral("/var/lock"), QStringLiteral("/etc/locks"),
          QStringLiteral("/var/spool/locks"), QStringLiteral("/var/spool/uucp"),
          QStringLiteral("/tmp"), QStringLiteral("/var/tmp"), QStringLiteral("/var/lock/lockdev"),
          QStringLiteral("/run/lock"),
          QStandardPaths::writableLocation(QStandardPaths::TempLocation)}) {
        const QString real = QFileInfo(directory).canonicalFilePath();
        if (!real.isEmpty() && !directories.contains(real))
            directories << real;
    }
    return directories;
}

// Takes over the device's lock files whose owners have ended; says what keeps it closed still.
TLock TakeOverLocks(const QString &device, QString &stuck, qint64 &owner) {
    TLock worst = TLock::Free;
    for (const QString &directory : LockDirectories())
        for (const QString &name : LockNames(device)) {
            pid_t live = 0;
            worst = std::max(worst, TakeOver(directory + u'/' + name, stuck, live));
            owner = live != 0 ? live : owner;
        }
    return worst;
}

// The process that holds the device by flock, as the system's list of locks names it; 0 if none.
qint64 LockedBy(const QString &device) {
    struct stat file {};
    QFile locks(QStringLiteral("/proc/locks"));
    if (::stat(QFile::encodeName(device).constData(), &file) != 0 ||
        !locks.open(QIODevice::ReadOnly | QIODevice::Text))
        return 0;
    // "1: FLOCK  ADVISORY  WRITE 812 00:05:6 0 EOF": the file by its device's numbers and inode.
    const QString where = QStringLiteral("%1:%2:%3")
                              .arg(major(file.st_dev), 2, 16, QChar(u'0'))
                              .arg(minor(file.st_dev), 2, 16, QChar(u'0'))
                              .arg(file.st_ino);
    // The system tells no size of it: read to its end.
    for (const QString &line : QString::fromLatin1(locks.readAll()).split(u'\n')) {
        const QStringList fields = line.split(u' ', Qt::SkipEmptyParts);
        if (fields.size() >= 6 && fields[1] == u"FLOCK" && fields[5] == where)
            return fields[4].toLongLong();
    }
    return 0;
}

// A process that has the device open, among those whose descriptors we may look at; 0 if none.
qint64 OpenedBy(const QString &device) {
    const QByteArray target = QFile::encodeName(QFileInfo(device).canonicalFilePath());
    if (target.isEmpty())
        return 0;
    const QStringList processes = QDir(QStringLiteral("/proc")).entryList(QDir::Dirs);
    for (const QString &process : processes) {
        bool number = false;
        const qint64 pid = process.toLongLong(&number);
        if (!number)
            continue;
        const QString fds = QStringLiteral("/proc/%1/fd").arg(process);
        for (const QString &fd : QDir(fds).entryList(QDir::System | QDir::NoDotAndDotDot)) {
            char link[PATH_MAX];
            const QByteArray path = QFile::encodeName(fds + u'/' + fd);
            const ssize_t n = ::readlink(path.constData(), link, sizeof link);
            if (n == target.size() && target == QByteArray::fromRawData(link, n))
                return pid;
        }
    }
    return 0;
}

// The program of a process as the system names it ("minicom"); empty where it does not tell.
QString ProgramOf(qint64 pid) {
    QFile name(QStringLiteral("/proc/%1/comm").arg(pid));
    return name.open(QIODevice::ReadOnly) ? QString::fromLocal8Bit(name.readAll()).trimmed()
                                          : QString();
}
#else
TLock TakeOverLocks(const QString &, QString &, qint64 &) {
    return TLock::Free; // Windows opens the device unshared and leaves no lock behind
}

qint64 LockedBy(const QString &) {
    return 0;
}

qint64 OpenedBy(const QString &) {
    return 0;
}

QString ProgramOf(qint64) {
    return {};
}
#endif

// A device that another program holds open for itself (TIOCEXCL), as the system says it.
bool Busy(const QSerialPort *serial) {
#ifdef Q_OS_UNIX
    return serial->errorString() == qt_error_string(EBUSY);
#else
    return serial->error() == QSerialPort::PermissionError; // Windows: access denied, shared
#endif
}

#ifdef Q_OS_WIN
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

} // namespace

TQCCom32::TQCCom32(QObject *owner) : QObject(owner), FSerial(new QSerialPort(this)) {
    FSerial->setReadBufferSize(ReadBufferSize);
}

TQCCom32::~TQCCom32() {
    Close();
}

void TQCCom32::SetPort(int port) {
    if (port == FPort)
        return;
    FPort = port;
    if (Opened()) {
        Close();
        Open();
    }
}

void TQCCom32::SetEndOfResponse(const QString &text) {
    if (text == FEndOfResponse)
        return;
    FEndOfResponse = text;
    FMarker = ParseMarker(text);
}

QString TQCCom32::DeviceName(int port) {
    return PortDevices(port).value(port - 1);
}

// The devices present are listed once for all the ports, and only when a port needs them.
QStringList TQCCom32::PortDevices(int ports) {
    QStringList devices;
#ifndef Q_OS_WIN
    std::optional<QStringList> present;
#endif
    for (int port = 1; port <= ports; ++port) {
        const QString routed = DeviceNames().value(port);
#ifdef Q_OS_WIN
        devices << (routed.isEmpty() ? QStringLiteral("COM%1").arg(port) : routed);
#else
        const QString named = QStringLiteral("%1/COM%2").arg(DeviceDirectory()).arg(port);
        const QFileInfo alias(named);
        if (!routed.isEmpty() || alias.exists() || alias.isSymLink()) {
            devices << (routed.isEmpty() ? named : routed);
            continue;
        }
        if (!present)
            present = PresentInPortOrder();
        devices << (port <= present->size()
                        ? DeviceDirectory() + u'/' + (*present)[port - 1]
                        : QStringLiteral("%1/ttyS%2").arg(DeviceDirectory()).arg(port - 1));
#endif
    }
    return devices;
}

void TQCCom32::SetPresentDevices(std::optional<QStringList> devices) {
    PresentDevices() = std::move(devices);
}

void TQCCom32::SetDeviceDirectory(const QString &directory) {
    DeviceDirectory() = directory.isEmpty() ? QStringLiteral("/dev") : directory;
}

void TQCCom32::SetIoctl(TIoctl ioctl) {
#ifdef Q_OS_LINUX
    Ioctl = ioctl != nullptr ? ioctl : SystemIoctl;
#else
    Q_UNUSED(ioctl);
#endif
}

void TQCCom32::SetDeviceName(int port, const QString &device) {
    if (device.isEmpty())
        DeviceNames().remove(port);
    else
        DeviceNames().insert(port, device);
}

bool TQCCom32::Opened() const {
    return FSerial->isOpen();
}

bool TQCCom32::Refuse(const QString &device, const QString &reason) {
    FOpenError = QStringLiteral("cannot open %1: %2").arg(device, reason);
    return false;
}

// Named with the program that holds the device, where the lock file or the system tells it.
bool TQCCom32::InUse(const QString &device, qint64 owner) {
    FOpenError = QStringLiteral("%1 is in use by another program").arg(device);
    for (const auto &find : {LockedBy, OpenedBy})
        owner = owner != 0 ? owner : find(device);
    if (owner == 0)
        return false;
    const QString program = ProgramOf(owner);
    FOpenError += program.isEmpty() ? QStringLiteral(" (process %1)").arg(owner)
                                    : QStringLiteral(" (%1, process %2)").arg(program).arg(owner);
    return false;
}

// The device named once: the message names the device that was tried.
bool TQCCom32::Open() {
    Close();
    const QString device = DeviceName(FPort);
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
bool TQCCom32::OpenDevice(const QString &device) {
    QString stuck;
    qint64 owner = 0;
    const TLock before = TakeOverLocks(device, stuck, owner);
    if (before == TLock::InUse)
        return InUse(device, owner);
    if (before == TLock::Stuck)
        return Refuse(device, stuck);
    if (!FSerial->open(QIODevice::ReadWrite)) {
        const TLock after = TakeOverLocks(device, stuck, owner);
        if (Busy(FSerial) || after == TLock::InUse || after == TLock::Unknown)
            return InUse(device, owner);
        return Refuse(device, FSerial->errorString());
    }
    if (!LockForUs(FSerial)) {
        FSerial->close();
        return InUse(device, 0);
    }
    return true;
}

void TQCCom32::Close() {
    if (!FSerial->isOpen())
        return;
    RestoreLatency();
    // Only what came in: a last command written just before the close still goes out.
    Discard();
    FSerial->close();
}

// What the system holds too: bytes that came before a command are never taken as its reply.
void TQCCom32::Discard() {
    if (!Opened())
        return;
    FSerial->clear(QSerialPort::Input);
    FQueue.clear();
}

// Silent where the device has no such setting or the driver refuses it.
void TQCCom32::UseLowLatency() {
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

void TQCCom32::RestoreLatency() {
#ifdef Q_OS_LINUX
    serial_struct serial{};
    if (FDriverFlags && Ioctl(int(FSerial->handle()), TIOCGSERIAL, &serial) == 0) {
        serial.flags = *FDriverFlags;
        Ioctl(int(FSerial->handle()), TIOCSSERIAL, &serial);
    }
#endif
    FDriverFlags.reset();
}

bool TQCCom32::Write(const QByteArray &bytes) {
    if (!Opened())
        return false;
#ifdef Q_OS_UNIX
    // Straight to the device: QSerialPort's write buffer would cost a trip through its notifier.
    const int fd = Descriptor();
    const uint32_t end = GetTickCount() + WriteTime;
    for (qsizetype sent = 0; sent < bytes.size();) {
        const ssize_t n = ::write(fd, bytes.constData() + sent, size_t(bytes.size() - sent));
        if (n > 0) {
            sent += n;
            continue;
        }
        if (n < 0 && errno != EAGAIN && errno != EINTR)
            return false;
        pollfd out{fd, POLLOUT, 0};
        if (int32_t(GetTickCount() - end) >= 0 || ::poll(&out, 1, MillisecondsUntilTick(end)) < 0)
            return false;
    }
    return true;
#else
    if (FSerial->write(bytes) != bytes.size())
        return false;
    // QSerialPort only buffers; the bytes must be on their way before the reply is awaited.
    while (FSerial->bytesToWrite() > 0)
        if (!FSerial->waitForBytesWritten(WriteTime))
            return false;
    return true;
#endif
}

QByteArray TQCCom32::ReadResponse() {
    return FMarker.isEmpty() ? ReadWaiting() : ReadUntilMarker();
}

int TQCCom32::InCount() {
    return Receive() ? Queued() : 0;
}

int TQCCom32::Descriptor() const {
#ifdef Q_OS_UNIX
    return Opened() ? int(FSerial->handle()) : -1;
#else
    return -1;
#endif
}

// A device that has vanished makes the wait fail, never end in a time-out: the port is closed and
// false given.
bool TQCCom32::Receive() {
    if (!Opened())
        return false;
    // What QSerialPort took in by itself (its notifier, in an event pass) came first.
    if (FSerial->bytesAvailable() > 0)
        FQueue += FSerial->read(ReadBufferSize - FQueue.size());
#ifdef Q_OS_UNIX
    // One read takes what the system holds, up to the queue's bound.
    char bytes[ReadBufferSize];
    const int fd = Descriptor();
    const auto room = size_t(ReadBufferSize - FQueue.size());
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
        FQueue.append(bytes, n);
#else
    FSerial->clearError();
    while (FQueue.size() < ReadBufferSize && FSerial->waitForReadyRead(0))
        FQueue += FSerial->read(ReadBufferSize - FQueue.size());
#ifdef Q_OS_WIN
    // Wine never reports the end of QSerialPort's wait for the next byte (WaitCommEvent), so
    // nothing would read what comes. Setting the buffer's size starts a read unless one is under
    // way: Wine keeps it pending until bytes come, and its completion wakes the wait. (Windows
    // would end it at once, empty, and wake the wait in a loop; there QSerialPort's wait works.)
    if (UnderWine())
        FSerial->setReadBufferSize(ReadBufferSize);
#endif
    const QSerialPort::SerialPortError error = FSerial->error();
    if (error != QSerialPort::NoError && error != QSerialPort::TimeoutError) {
        Close();
        return false;
    }
#endif
    return true;
}

bool TQCCom32::AwaitInput(int32_t ms) {
    if (Idle)
        Idle(ms);
    else
        FSerial->waitForReadyRead(ms);
    return Receive();
}

QByteArray TQCCom32::Take() {
    QByteArray taken;
    taken.swap(FQueue);
    return taken;
}

// The marker ends the response within its first MaxResponse bytes.
bool TQCCom32::Ended(const QByteArray &gathered) const {
    const qsizetype at = gathered.indexOf(FMarker);
    return at >= 0 && (MaxResponse <= 0 || at + FMarker.size() <= MaxResponse);
}

// What is queued first; then each wait blocks (the reply takes its time on the wire) and takes
// in what came. Bytes past MaxResponse without the marker are no response: the wait ends at once,
// and a flooding line cannot make it gather without bound.
QByteArray TQCCom32::ReadUntilMarker() {
    // Over once more than ResponseTime ms of the tick count have passed.
    const uint32_t end = GetTickCount() + ResponseTime + 1;
    QByteArray gathered = Take();
    FFlooded = false;
    while (!Ended(gathered)) {
        FFlooded = MaxResponse > 0 && gathered.size() >= MaxResponse;
        if (FFlooded || !Opened() || int32_t(GetTickCount() - end) >= 0 ||
            !AwaitInput(MillisecondsUntilTick(end))) {
            FTimedOut = true;
            return gathered;
        }
        gathered += Take();
    }
    FTimedOut = false;
    return gathered;
}

QByteArray TQCCom32::ReadWaiting() {
    Receive();
    return Take();
}
