#pragma once
// What a step or a run came to: done, with what it gave, or a failure of one kind, each kind with
// the data that says what went wrong and where. A face words a result in one visitor over its
// kinds (std::visit) with an overload for each and no catch-all: a new kind does not compile
// until every face words it. Texts are the faces'; the engine has none.

#include "engine/commands.h"
#include "engine/firmware.h"
#include "engine/hexfile.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <variant>

// What a run is doing, or was doing when it ended: what it left on the chip. Reading (the flash
// into a file) is the command line's alone.
enum class TStage { Idle, Erasing, Writing, Verifying, Reading };

// Done, with what the step gave.
struct TDone {
    // A counted reply's bytes (a word, a block, a signature), the device codes, the flash read.
    TBytes Data{};
    // A number it gave: the block size the bootloader offers.
    uint32_t Value = 0;
    // The work is whole, but the kit did not acknowledge that it left (this command): it may
    // still be in its bootloader.
    std::optional<TCommand> LeaveUnconfirmed{};
};

// A command that failed, and where it worked if it names a place (a page, a word, a block).
struct TCommandFailure {
    TCommand Command;
    std::optional<uint32_t> At{};
};

// No reply within the command's limit; Heard: the kit had answered something since the port
// opened.
struct TNoReply : TCommandFailure {
    bool Heard = false;
};
// A reply came (Got), but not of its command's form.
struct TUnexpected : TCommandFailure {
    TBytes Got{};
};
// A counted reply with more bytes than its count (Got, all that came); for the signature, our
// own question, any other number of bytes than its three.
struct TSurplus : TCommandFailure {
    TBytes Got{};
};
// Far more bytes than any reply, without its form: the line floods.
struct TFlood : TCommandFailure {};
// The port's device went away during the command (unplugged).
struct TPortGone : TCommandFailure {};

struct TPortNotOpened {
    std::string Reason; // the device and the system's reason, as the port says it
};
// The user ended the run.
struct TStopped {};
// Refused: no file loaded.
struct TNotLoaded {};
// Refused: an image beyond the bootloader's 16-bit word address.
struct TTooLarge {};
// Refused: the bootloader names another chip (Is) than the one given (Named).
struct TWrongChip {
    TChipType Is;
    TChipType Named;
};
// The signature names no chip of the kit; Named: the chip given, if any.
struct TUnknownChip {
    TBytes Signature;
    std::optional<TChipType> Named{};
};
// The signature request was answered with other bytes.
struct TNotASignature {
    TBytes Got;
};
// The flash read could not be written to its file.
struct TNotSaved {
    std::string Reason;
};
// The firmware file cannot be used.
struct TFileRefused {
    THexFault Fault;
};
// Refused: the file holds no data.
struct TNoData {};
// Refused: the image is larger than the chip's flash.
struct TBeyondFlash {
    size_t Size;
    TChipType Chip;
};
// The kit's flash holds other bytes than the image: the first address that differs, the image's
// byte and the kit's, and (where the run counts them) how many bytes differ.
struct TDiffered {
    uint32_t Address = 0;
    uint8_t Wanted = 0;
    uint8_t Got = 0;
    size_t Count = 0;
    // The kit never confirmed its chip: the chip given may be wrong.
    std::optional<TChipType> Unconfirmed{};
};
// The erase was acknowledged, but Address still holds Got: nothing was written.
struct TNotErased {
    uint32_t Address;
    uint8_t Got;
};
// The page written at Written shows at ShowsAt too: the kit's flash is smaller than Named's.
struct TWrapped {
    uint32_t Written;
    uint32_t ShowsAt;
    TChipType Named;
};

using TOutcome = std::variant<TDone, TDiffered, TNoReply, TUnexpected, TSurplus, TFlood, TPortGone,
                              TPortNotOpened, TStopped, TNotLoaded, TTooLarge, TWrongChip,
                              TUnknownChip, TNotASignature, TNotSaved, TFileRefused, TNoData,
                              TBeyondFlash, TNotErased, TWrapped>;

struct TResult {
    TOutcome What = TDone{};
    // Where a run ended: Erasing, Writing or Verifying once it had begun to change the chip.
    TStage Stage = TStage::Idle;

    explicit operator bool() const { return std::holds_alternative<TDone>(What); }
    template <class T> bool Is() const { return std::holds_alternative<T>(What); }
    template <class T> const T *As() const { return std::get_if<T>(&What); }
    // What a result that is done gave.
    const TDone &Done() const { return std::get<TDone>(What); }
};

// The overloads of a visitor, as one: std::visit(TOverloaded{[](const TNoReply &) {...}, ...}).
template <class... TCases> struct TOverloaded : TCases... { using TCases::operator()...; };
template <class... TCases> TOverloaded(TCases...) -> TOverloaded<TCases...>;
