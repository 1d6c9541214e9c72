#include "platform/qccom32.h"

#include "platform/tickcount.h"

#include <QFileInfo>
#include <QHash>
#include <QSerialPort>

#ifdef Q_OS_UNIX
#include <poll.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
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
    const QString routed = DeviceNames().value(port);
    if (!routed.isEmpty())
        return routed;
#ifdef Q_OS_WIN
    return QStringLiteral("COM%1").arg(port);
#else
    const QString named = QStringLiteral("%1/COM%2").arg(DeviceDirectory()).arg(port);
    const QFileInfo alias(named);
    if (alias.exists() || alias.isSymLink())
        return named;
    return QStringLiteral("%1/ttyS%2").arg(DeviceDirectory()).arg(port - 1);
#endif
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

bool TQCCom32::Refuse(const QString &reason) {
    FOpenError = QStringLiteral("cannot open %1: %2").arg(DeviceName(FPort), reason);
    return false;
}

bool TQCCom32::Open() {
    Close();
    QSerialPort::FlowControl flow;
    if (!FlowControl(Handshaking, flow))
        return Refuse(QStringLiteral("no DTR/DSR handshake on this system"));
    FSerial->setPortName(DeviceName(FPort));
    FSerial->setBaudRate(Baud);
    FSerial->setDataBits(QSerialPort::Data8);
    FSerial->setParity(QSerialPort::NoParity);
    FSerial->setStopBits(QSerialPort::OneStop);
    FSerial->setFlowControl(flow);
    if (!FSerial->open(QIODevice::ReadWrite))
        return Refuse(FSerial->errorString());
    if (!LockForUs(FSerial)) {
        FSerial->close();
        return Refuse(QStringLiteral("another program holds it"));
    }
    // Linux raises both lines on every open. A pseudo-terminal has neither, which is no error.
    FSerial->setDataTerminalReady(false);
    FSerial->setRequestToSend(false);
    UseLowLatency();
    FSerial->clear(QSerialPort::Input);
    FSerial->clearError();
    FQueue.clear();
    return true;
}

void TQCCom32::Close() {
    if (!FSerial->isOpen())
        return;
    RestoreLatency();
    // Only what came in: a last command written just before the close still goes out.
    FSerial->clear(QSerialPort::Input);
    FSerial->close();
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

// What is queued first; then each wait blocks (the reply takes its time on the wire) and takes
// in what came.
QByteArray TQCCom32::ReadUntilMarker() {
    // Over once more than ResponseTime ms of the tick count have passed.
    const uint32_t end = GetTickCount() + ResponseTime + 1;
    QByteArray gathered = Take();
    while (!gathered.contains(FMarker)) {
        if (!Opened() || int32_t(GetTickCount() - end) >= 0 ||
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
