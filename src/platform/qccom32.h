#pragma once
// TQCCom32: the serial port component of the loader's window, over QSerialPort, on the GUI thread.
//
// Published properties by their names: Port (1..4), Baud, Handshaking, AllowEvents, ShowErrors,
// EndOfResponse (in the "#13#" notation: "#" starts a decimal character code that ends at the next
// "#" or at the end; any other character stands for itself; a code that is no number from 0 to
// 255 stands for nothing; empty means no marker), ResponseTime (ms), InCount and TimedOut
// (read-only). Setting Port to the number it holds does nothing; otherwise the number is stored and
// an open link is closed and opened again on the new port, silently.
//
// Open closes an open port first, then opens the device of Port for itself alone (QSerialPort's
// lock file and TIOCEXCL, and flock against programs that lock that way), sets Baud, 8N1 and the
// flow control of Handshaking, drops DTR and RTS (a pseudo-terminal has neither, which is no
// error) and discards whatever was waiting. A lock file whose owner has ended (killed, crashed)
// is taken over at once; one whose owner lives keeps the port closed. Close discards what is
// queued for reading (what was written still goes out); closing a closed port does nothing.
// Discard throws away what was received and what the system holds. Write puts all bytes on their
// way before it returns. ReadResponse with a marker blocks on the port, handling no events, until
// the marker is among the bytes gathered (all of them are taken) or more than ResponseTime ms
// have passed (by the tick count), and sets TimedOut; with MaxResponse it also ends, timed out,
// once that many bytes have come without the marker ending among them. Without a marker it takes
// at once every byte waiting. While it waits for bytes it calls Idle with the milliseconds left,
// which returns once something happened or the time is up; without an Idle of its own it blocks on
// the port. InCount counts the bytes waiting, also those the system still holds; 0 when closed.
// Descriptor is the open device's descriptor, for a wait that blocks in the system (-1 where there
// is none: closed, or Windows). A device that vanishes (hang-up, read error) closes the port at
// once: a wait under way ends as a missing reply and the port counts as closed from then on.
// AllowEvents and ShowErrors keep the window's settings; the component acts as with both False: its
// waits handle no events and it shows nothing of its own. Handshaking hsDtrDsr, which QSerialPort
// lacks, makes Open fail. What waits to be read is held up to a few KiB; past that the device
// waits, so that a device that floods the line cannot grow the program's memory. On Linux, Open
// switches a real serial device into the driver's low-latency mode (USB adapters otherwise hand
// received bytes over only every 16 ms) and Close restores the driver's flags; a device without
// that setting (a pseudo-terminal) is used as it is. After a failed Open, OpenError says which
// device and why: "/dev/ttyS2 is in use by another program (minicom, process 812)" when a live
// program holds it (named where its lock file or the system tells), else the system's reason
// ("cannot open /dev/ttyS2: Permission denied").

#include <QByteArray>
#include <QObject>
#include <QString>
#include <QStringList>

#include <cstdint>
#include <functional>
#include <optional>

class QSerialPort;

enum THandshaking { hsNone, hsXonXoff, hsRtsCts, hsDtrDsr };

class TQCCom32 : public QObject {
    Q_OBJECT

public:
    explicit TQCCom32(QObject *owner = nullptr);
    ~TQCCom32() override;

    int Port() const { return FPort; }
    void SetPort(int port);
    int32_t Baud = 19200;
    THandshaking Handshaking = hsNone;
    bool AllowEvents = false;
    bool ShowErrors = false;
    const QString &EndOfResponse() const { return FEndOfResponse; }
    void SetEndOfResponse(const QString &text);
    uint32_t ResponseTime = 1000;
    // The most bytes a response with a marker may take, the marker included; 0: no bound.
    int32_t MaxResponse = 0;
    bool TimedOut() const { return FTimedOut; }
    // The last read with a marker ended at MaxResponse bytes without it: not a time-out.
    bool Flooded() const { return FFlooded; }
    int InCount();

    bool Opened() const;
    bool Open();
    const QString &OpenError() const { return FOpenError; }
    void Close();
    void Discard();
    bool Write(const QByteArray &bytes);
    QByteArray ReadResponse();
    std::function<void(int32_t ms)> Idle;
    int Descriptor() const;
    // The bytes received and not yet taken, without asking the system.
    int Queued() const { return int(FQueue.size()); }
    // Takes in what the system holds; false once the link is dead (it is closed then).
    bool Receive();
    // Waits (through Idle, else on the port) at most ms for input, then takes it in.
    bool AwaitInput(int32_t ms);

    // The device that stands for port n: "COMn" on Windows; on Linux /dev/COMn where that name
    // exists, even as a link to a device that is gone (an unplugged adapter's alias must not
    // silently become another device), else the n-th serial device present (USB adapters, then
    // USB CDC ones, then the PC's own ports, then any other kind; each kind by number), else
    // /dev/ttyS(n-1). SetDeviceName points port n at another device (tests use pseudo-terminals);
    // an empty name undoes it. SetDeviceDirectory stands another directory in for /dev (tests).
    // SetPresentDevices stands a list of names in that directory in for the devices present, as
    // QSerialPortInfo lists them (tests must not look at the system's); nullopt undoes it.
    static QString DeviceName(int port);
    // The devices of ports 1 to `ports`, in order.
    static QStringList PortDevices(int ports);
    static void SetDeviceName(int port, const QString &device);
    static void SetDeviceDirectory(const QString &directory);
    static void SetPresentDevices(std::optional<QStringList> devices);

    // The system call that reads and sets the driver's serial flags; tests stand in for it.
    using TIoctl = int (*)(int fd, unsigned long request, void *argument);
    static void SetIoctl(TIoctl ioctl);

private:
    bool Refuse(const QString &device, const QString &reason);
    bool InUse(const QString &device, qint64 owner);
    bool OpenDevice(const QString &device);
    void UseLowLatency();
    void RestoreLatency();
    QByteArray Take();
    bool Ended(const QByteArray &gathered) const;
    QByteArray ReadUntilMarker();
    QByteArray ReadWaiting();

    int FPort = 1;
    bool FTimedOut = false;
    bool FFlooded = false;
    QString FEndOfResponse;
    QString FOpenError;
    std::optional<int> FDriverFlags; // the flags to restore on close
    QByteArray FMarker;
    QByteArray FQueue; // what was received and not yet taken
    QSerialPort *FSerial = nullptr;
};
