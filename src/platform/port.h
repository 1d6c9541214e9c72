#pragma once
// TPort: a serial device opened for this program alone, and the bytes that come from it.
//
// Open opens the device that Device() names (set with SetDevice), closing an open one first: for
// itself alone (QSerialPort's lock file and TIOCEXCL, and flock against programs that lock that
// way; lock files of owners that have ended are taken over at once), at Baud, 8N1, with the flow
// control of Handshaking; it drops DTR and RTS (a pseudo-terminal has neither, which is no error)
// and discards whatever was waiting. On Linux it switches a real serial device into the driver's
// low-latency mode (USB adapters otherwise hand received bytes over only every 16 ms) and Close
// restores the driver's flags; a device without that setting is used as it is. After a failed
// Open, OpenError says which device and why: "/dev/ttyS2 is in use by another program (minicom,
// process 812)" when a live program holds it, else the system's reason ("cannot open /dev/ttyS2:
// Permission denied"), on Linux with what lets the user in where the device's group keeps them
// out (": the device belongs to the group dialout, which you are not in: sudo adduser $USER
// dialout, then log out and in again"). Handshaking hsDtrDsr, which QSerialPort lacks, makes Open
// fail.
//
// Close discards what is queued for reading (what was written still goes out) and ends a read
// under way before the device and its buffers go; closing a closed port does nothing. Discard
// throws away what was received and what the system holds. Write puts all bytes on their way before
// it returns. Receive takes in what the system holds, up to a few KiB (past that the device waits,
// so that a device that floods the line cannot grow memory); a device that vanishes (hang-up, read
// error) closes the port at once, and Receive gives false. Queued counts what was received and not
// yet taken, Waiting is it; Take takes it all. Descriptor is the open device's, for a wait that
// blocks in the system (-1 where there is none: closed, or Windows); WaitForInput blocks at most ms
// for input, handling no events.
//
// A port lives on the thread that made it; it shares nothing with other ports.

#include <QByteArray>
#include <QString>

#include <cstdint>
#include <memory>
#include <optional>

class QSerialPort;

enum THandshaking { hsNone, hsXonXoff, hsRtsCts, hsDtrDsr };

class TPort {
public:
    TPort();
    virtual ~TPort();
    TPort(const TPort &) = delete;
    TPort &operator=(const TPort &) = delete;

    int32_t Baud = 19200;
    THandshaking Handshaking = hsNone;
    // The system call that reads and sets the driver's serial flags; tests stand in for it.
    using TIoctl = int (*)(int fd, unsigned long request, void *argument);
    TIoctl Ioctl;

    void SetDevice(const QString &device) { FDevice = device; }
    virtual QString Device() const { return FDevice; }

    bool Open();
    const QString &OpenError() const { return FOpenError; }
    bool Opened() const;
    void Close();
    void Discard();
    bool Write(const QByteArray &bytes);
    bool Receive();
    int Queued() const { return int(FQueue.size()); }
    const QByteArray &Waiting() const { return FQueue; }
    QByteArray Take();
    int Descriptor() const;
    void WaitForInput(int32_t ms);

private:
    bool Refuse(const QString &device, const QString &reason);
    bool InUse(const QString &device, qint64 owner);
    bool OpenDevice(const QString &device);
    void UseLowLatency();
    void RestoreLatency();
    void KeepReadPending();
    void EndPendingRead();

    QString FDevice;
    QString FOpenError;
    std::optional<int> FDriverFlags; // the flags to restore on close
    QByteArray FQueue;               // what was received and not yet taken
    std::unique_ptr<QSerialPort> FSerial;
};
