#pragma once
// TChannel: one kit on one port: the protocol over the port and the runs over the protocol, with
// all the state of a run (the firmware padded to the kit's chip, the plan, the verification). It
// is made with what it needs (the port, its view, a clock, the rules it holds the kit to) and
// holds nothing of the process: channels on threads of their own share nothing but read-only
// tables, and each reports only through its view.
//
// A job names its operation, a record with the operation's run (Operations); a new operation is
// one record and its run.

#include "engine/bootloader.h"
#include "engine/firmware.h"
#include "engine/hexfile.h"
#include "engine/protocol.h"
#include "engine/results.h"
#include "engine/view.h"

#include <functional>
#include <optional>
#include <span>
#include <variant>
#include <vector>

class TPort;
class TClock;

// What an operation's run is given: the firmware padded to the kit's chip and which bytes the
// file set, the plan, the chip.
struct TWork {
    const TFirmware &Firmware;
    const std::vector<bool> &Placed;
    const TPlan &Plan;
    const TChipType &Chip;
};

// One operation of a run: what it needs, and its run.
struct TOperation {
    bool TakesFile; // its job carries a file's image and the bytes it set
    bool Writes;    // a run cut short leaves the chip changed
    TResult (*Run)(TBootloader &bootloader, TEngineView &view, const TWork &work);
};

namespace Operations {
// Erase, write the file's pages, read them back and compare; then start the program.
extern const TOperation Program;
// The whole flash (Data).
extern const TOperation Read;
// The file's pages read back and compared with every byte it sets, nothing erased or written.
extern const TOperation Verify;
// The whole flash erased.
extern const TOperation Erase;
} // namespace Operations

struct TJob {
    const TOperation *Operation = &Operations::Program;
    // Program, Verify: the file's image, padded to the pages of the chip named (or the smallest,
    // until the kit's is known), and which of its bytes the file set.
    TFirmware Firmware{};
    std::vector<bool> Placed{};
    TChipPolicy Chip{};
    // The window's stream: no question to the kit, every page from 0, a byte at a time, the image
    // as it is.
    bool Plain = false;
};

// Why a job's file cannot be used: broken, no data, beyond the bootloader's 16-bit word address,
// larger than the named chip's flash.
using TFileRefusal = std::variant<TFileRefused, TNoData, TTooLarge, TBeyondFlash>;

// A job's file from its bytes (ELF or Intel HEX as the tool chain writes them), checked once,
// before any kit is asked anything: its image padded to the pages of the chip named (or the
// smallest, until the kit's is known) and which bytes it set; the refusal (told to nobody) when
// it cannot be used.
std::optional<TFileRefusal> LoadJob(std::span<const uint8_t> bytes, TJob &job, THexLoad &load);
// A refusal as a run's result.
TResult Refusal(const TFileRefusal &refusal);

class TChannel {
public:
    TChannel(TPort &port, TEngineView &view, const TClock &clock, TRules rules);

    // Told of every frame sent and every reply's bytes taken (a trace for the user).
    void
    TraceWith(std::function<void(bool sent, const TBytes &bytes, const TCommand &command)> trace);

    // A whole run: the port opened, the chip settled, the operation planned and carried out, the
    // port closed. A read's Data is the flash.
    TResult Run(const TJob &job);

private:
    TResult Operate(const TJob &job);
    TResult Carry(const TJob &job, const TIdentified &identified);

    TEngineView &FView;
    TProtocol FProtocol;
    TBootloader FBootloader;
};
