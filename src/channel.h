#pragma once
// TChannel: one kit on one port: the protocol over the port and the runs over the protocol, with
// all the state of a run (the firmware padded to the kit's chip, the plan, the verification). It
// is given what it needs (the port, its view, a tick count, what to run while it waits) and holds
// nothing of the process: channels on threads of their own share nothing but read-only tables,
// and each reports only through its view.

#include "bootloader.h"
#include "firmware.h"
#include "protocol.h"
#include "view.h"

#include <vector>

class TPort;
class TTickCount;

// What a run of the command line asks of a kit.
enum class TOperation { Program, Read, Verify, Erase };

struct TJob {
    TOperation Operation = TOperation::Program;
    // Program, Verify: the file's image, padded to the pages of the chip named (or the smallest,
    // until the kit's is known), and which of its bytes the file set.
    TFirmware Firmware{};
    std::vector<bool> Placed{};
    TChipPolicy Chip{};
    // The window's stream: no question to the kit, every page from 0, a byte at a time.
    bool Plain = false;
};

struct THexLoad;

// A job's file, read and checked once, before any kit is asked anything: its image padded to the
// pages of the chip named (or the smallest, until the kit's is known) and which bytes it set.
// Refused, and told, when it cannot be used: unreadable or broken, no data, beyond the
// bootloader's 16-bit word address, larger than the named chip's flash.
TResult LoadJobFile(const QString &fileName, TJob &job, THexLoad &load, TEngineView &view);

class TChannel {
public:
    TChannel(TPort &port, TEngineView &view, const TTickCount &clock,
             TWhileWaiting whileWaiting = {});

    TProtocol &Protocol() { return FProtocol; }
    TBootloader &Bootloader() { return FBootloader; }

    // A whole run of the command line's: the port opened, the chip settled, the operation
    // planned and carried out, the port closed. The result names the chip (and whether the kit
    // confirmed it); a read's Data is the flash.
    TResult Run(const TJob &job);

private:
    TResult Operate(const TJob &job);
    TResult Carry(const TJob &job, const TResult &identified);

    TEngineView &FView;
    TProtocol FProtocol;
    TBootloader FBootloader;
};
