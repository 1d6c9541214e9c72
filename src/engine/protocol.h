#pragma once
// TProtocol: the kit bootloader's commands (commands.h), one operation each, named after what it
// does at the kit. Every reply, bytes up to an end byte or a count of bytes, is awaited by the
// one wait here, on the port; one acknowledgement turns a reply that did not come as it should
// into a result that names the command, told to the view once. Every operation gives a TResult
// that carries its data (a word read, a block, the signature, the block size offered).
//
// The protocol holds nothing of a face: it is given its port, its view, its clock and its rules,
// and so runs on any thread.
//
// A new command: one row in commands.h, one operation here that sends it, and its rows in the
// protocol's tests (tst_protocol).

#include "engine/clock.h"
#include "engine/commands.h"
#include "engine/port.h"
#include "engine/results.h"
#include "engine/view.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>

// The bytes sent for a command: with TFrame::Plain or Address its argument (-1: none); with
// Block the block's bytes to write, or for a read (no bytes) the size read.
TBytes Frame(const TCommand &command, int32_t argument);
TBytes Frame(const TCommand &command, const TBytes &block, uint16_t size);

// How strictly the kit is held to its replies. The window takes what came with a counted reply
// and awaits one for 40000 ticks, and leaves an unanswered page write to the read-back; the
// command line holds the kit to exactly its replies.
struct TRules {
    // A counted reply of more bytes than its count, or followed by more before the next command
    // or within QuietTime (see Settle), is no reply of this bootloader; and every command must be
    // answered, a page write too.
    bool Exact = false;
    // A counted reply comes within ReplyTime and its bytes' time on the line, or not at all.
    bool Bounded = false;
};

// The window's rules, and the command line's.
inline constexpr TRules LaxRules{};
inline constexpr TRules ExactRules{.Exact = true, .Bounded = true};

class TProtocol {
public:
    TProtocol(TPort &port, TEngineView &view, const TClock &clock, TRules rules);

    const TRules &Rules() const { return FRules; }
    // Told of every frame as it is sent (sent true) and of each reply's bytes as they are taken,
    // with the command they belong to.
    std::function<void(bool sent, const TBytes &bytes, const TCommand &command)> Trace;

    TResult OpenPort();
    void ClosePort();
    // A command of the table with its argument (-1: none), awaited as its reply form says. A
    // counted reply's bytes are the result's Data.
    TResult Send(const TCommand &command, int32_t argument = -1);

    TResult Erase();
    TResult SetAddress(int32_t wordAddress);
    TResult LoadLow(uint8_t byte);
    TResult LoadHigh(uint8_t byte);
    TResult WritePage();
    // The word at the address, then the next word: Data its high byte, then its low.
    TResult ReadWord();
    TResult Leave();
    // AVR109's device codes (Data, without the 0 that ends them; none from a bootloader that
    // answers "?"), the device selected, programming mode entered and left.
    TResult DeviceCodes();
    TResult SelectDevice(uint8_t code);
    TResult EnterProgramming();
    // The way out of an AVR109 bootloader, told to nobody: a lost acknowledgement after the work
    // is done is the caller's to word.
    TResult LeaveProgramming();
    TResult ExitBootloader();
    // Asks for the chip's signature and tells no failure: Done with its three bytes (Data);
    // NoReply for silence within SignatureTime; Surplus with the bytes that came instead.
    TResult ReadSignature();
    // The block size the bootloader offers (Value): 0 when it answers "b" otherwise than "Y" and
    // an even size, or not within ReplyTime; tells no failure but a reply that is none.
    TResult BlockSize();
    // Writes the bytes (a whole number of words) from the address on; the bootloader then writes
    // the page of the block's first word. The address moves on by the block's words.
    TResult WriteBlock(const TBytes &bytes);
    // Reads `size` bytes of flash from the address on (Data), each word's low byte first.
    TResult ReadBlock(uint16_t size);
    // With exact replies, the line stays quiet for QuietTime after the last counted reply, or
    // that reply was none (Surplus, told). Done at once otherwise.
    TResult Settle();

private:
    using TComplete = std::function<bool(const TBytes &gathered)>;
    struct TAccepted {
        TCommand Command;
        uint32_t Address; // where it worked
    };

    TResult Exchange(TCommand command, const TBytes &frame, bool told = true);
    bool Put(const TCommand &command, const TBytes &frame);
    bool Gather(TBytes &gathered, uint32_t end, bool userInput, const TComplete &complete);
    TResult Await(const TCommand &command, TBytes &reply);
    TResult Counted(const TCommand &command, const TBytes &reply);
    TResult Missing(const TCommand &command) const;
    TResult Acknowledge(TResult failure, bool told = true);
    TCommandFailure Failed(const TCommand &command) const;
    TResult Quiet();
    TResult SurplusAfter(const TAccepted &accepted, const TBytes &came);
    TBytes SignatureReply(bool &crAlone);
    TResult MovedOn(TResult result, uint32_t bytes);
    void Taken(const TCommand &command, const TBytes &bytes);
    uint32_t Until(std::chrono::milliseconds limit) const;

    TPort &FPort;
    TEngineView &FView;
    const TClock &FClock;
    const TRules FRules;
    bool FHeard = false; // whether the kit has answered since the port opened
    // Where the bootloader's address stands, as a byte address: set by "A", moved on by each
    // word and block; for the failures that name a place.
    uint32_t FAddress = 0;
    // With exact replies, the last counted reply taken whole, until the line is seen quiet after
    // it.
    std::optional<TAccepted> FAccepted;
};

// A block's or a reply's bytes on the kit's line, rounded up to whole milliseconds.
std::chrono::milliseconds LineTime(size_t bytes);
