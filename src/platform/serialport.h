#pragma once
// TSerialPort: a serial device opened for this program alone, and the bytes that come from it:
// the engine's port (engine/port.h) on the desktop.
//
// Open opens the device that Device() names (set with SetDevice), closing an open one first: for
// itself alone (QSerialPort's lock file and TIOCEXCL, and flock against programs that lock that
// way; lock files of owners that have ended are taken over at once), at Baud, 8N1, with the flow
// control of Handshaking; it drops DTR and RTS (a pseudo-terminal has neither, which is no error)
// and discards whatever was waiting. On Linux it switches a real serial device into the driver's
// low-latency mode (USB adapters otherwise hand received bytes over only every 16 ms) and Close
// restores the driver's flags; a device without that setting is used as it is. A failed Open
// says which device and why: "/dev/ttyS2 is in use by another program (minicom, process 812)"
// when a live program holds it, else the system's reason ("cannot open /dev/ttyS2: Permission
// denied"), on Linux with what lets the user in where the device's group keeps them out (": the
// device belongs to the group dialout, which you are not in: sudo adduser $USER dialout, then log
// out and in again"). Handshaking hsDtrDsr, which QSerialPort lacks, makes Open fail.
//
// Close discards what is queued for reading (what was written still goes out) and ends a read
// under way before the device and its buffers go; closing a closed port does nothing. Discard
// throws away what was received and what the system holds. Write puts all bytes on their way before
// it returns. Receive takes in what the system holds, up to a few KiB (past that the device waits,
// so that a device that floods the line cannot grow memory); a device that vanishes (hang-up, read
// error) closes the port at once, and Receive gives false. Waiting is what was received and not yet
// taken; Take takes it all. Wait blocks until input comes, the clock reaches `until`, or the line
// dies, and takes in what came: in the system (handling no events), or through what the owner runs
// while the port waits (WhileWaiting: the window keeps itself alive there). Descriptor is the open
// device's, for a wait that blocks in the system (-1 where there is none: closed, or Windows).
//
// A port lives on the thread that made it; it shares nothing with other ports.

#include "engine/port.h"
#include "platform/tickcount.h"

#include <QString>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

class QSerialPort;

enum THandshaking { hsNone, hsXonXoff, hsRtsCts, hsDtrDsr };

// What an owner runs while a port waits: it returns once `descriptor` (the port's; -1 where there
// is none) has input or hangs up, or ms have passed, or earlier; with userInput the user's mouse
// and keys may be handled meanwhile.
using TWhileWaiting = std::function<void(int descriptor, int32_t ms, bool userInput)>;

class TSerialPort : public TPort {
public:
    explicit TSerialPort(const TTickCount &clock);
    ~TSerialPort() override;
    TSerialPort(const TSerialPort &) = delete;
    TSerialPort &operator=(const TSerialPort &) = delete;

    int32_t Baud = 19200;
    THandshaking Handshaking = hsNone;
    // The system call that reads and sets the driver's serial flags; tests stand in for it.
    using TIoctl = int (*)(int fd, unsigned long request, void *argument);
    TIoctl Ioctl;

    void SetDevice(const QString &device) { FDevice = device; }
    virtual QString Device() const { return FDevice; }

    // Runs while the port waits, instead of blocking in the system.
    TWhileWaiting WhileWaiting;

    std::optional<std::string> Open() override;
    bool Opened() const override;
    void Close() override;
    void Discard() override;
    bool Write(const TBytes &bytes) override;
    void Wait(uint32_t until, bool userInput) override;
    const TBytes &Waiting() const override { return FQueue; }
    TBytes Take() override;
    bool Receive();
    int Descriptor() const;

private:
    bool Refuse(const QString &device, const QString &reason);
    bool InUse(const QString &device, qint64 owner);
    bool OpenLine();
    bool OpenDevice(const QString &device);
    void UseLowLatency();
    void RestoreLatency();
    void KeepReadPending();
    void EndPendingRead();
    void WaitForInput(int32_t ms);
    void Append(const QByteArray &bytes);

    const TTickCount &FClock;
    QString FDevice;
    QString FOpenError;
    std::optional<int> FDriverFlags; // the flags to restore on close
    TBytes FQueue;                   // what was received and not yet taken
    std::unique_ptr<QSerialPort> FSerial;
};

// A kit's line on the desktop: a serial port on the device, with a tick count of its own, for the
// thread that runs it.
struct TKitLine {
    explicit TKitLine(const QString &device) : Port(Clock) { Port.SetDevice(device); }

    TTickCount Clock;
    TSerialPort Port;
};
