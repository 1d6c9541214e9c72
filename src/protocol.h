#pragma once
// TProtocol: the kit bootloader's commands, one operation each, named after what it does at the
// kit. Every command is a row of one table (Commands: its letter, frame, reply form and time
// limit); every reply, bytes up to a carriage return or a count of bytes, is awaited by the one
// wait here, on the port; one acknowledgement turns a reply that did not come as it should into a
// result that names the command, told to the view once. Every operation gives a TResult that
// carries its data (a word read, a block, the signature, the block size offered).
//
// The protocol holds nothing of a face: it is given its port, its view, its tick count and what
// to run while it waits, and so runs on any thread.
//
// A new command: one row in Commands, one operation here that sends it, and its rows in the
// protocol's tests (tst_link).

#include "view.h"

#include <QByteArray>

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>

class TPort;
class TTickCount;

// How the bootloader answers a command.
enum class TReplyForm {
    Cr,        // any bytes up to and with a carriage return; their content is never looked at
    ZeroEnded, // bytes up to and with a 0: the data, without it (AVR109's list of device codes)
    Counted,   // a fixed number of raw bytes: the data
    None,
};

// The bytes a command goes out as.
enum class TFrame {
    Plain,   // the letter, and with an argument of 0 or more its bits 0-7
    Address, // the letter, then bits 8-15 and 0-7 of the argument
    Block,   // the letter, the block's size (high byte first), the memory ("F": flash), its data
};

inline constexpr std::chrono::milliseconds EraseTime{3000};
inline constexpr std::chrono::milliseconds ReplyTime{200};
// 40000 polls a millisecond apart, as ticks of the count: about 40 s.
inline constexpr std::chrono::milliseconds CountedTime{40000};
// The signature is our own question: a bootloader without it must not hold up a run for long.
inline constexpr std::chrono::milliseconds SignatureTime{1000};
// The most bytes of a CR reply, its CR included. More without a CR are no reply of this
// bootloader (a line that floods): the wait ends at once.
inline constexpr int CrReplyMost = 64;
// How long the line must stay quiet after a counted reply for it to count as whole: a byte more
// makes it none. One period of a USB adapter's default latency timer (16 ms), and some.
inline constexpr std::chrono::milliseconds SettleTime{20};

struct TCommand {
    char Letter;
    const char *Name; // what it does at the kit, for the user
    TFrame Frame;
    TReplyForm Reply;
    int Count; // the bytes of a counted reply (a block read's: its size)
    std::chrono::milliseconds Limit;
    // A "?" is a whole reply too: a bootloader that does not know the command says so, and that
    // is no failure.
    bool MayBeUnknown = false;
    // It works at the bootloader's address (a page, a word, a block): its failure names it.
    bool Placed = false;
};

namespace Commands {
using enum TFrame;
using enum TReplyForm;
inline constexpr TCommand Erase{'e', "chip erase", Plain, Cr, 0, EraseTime};
inline constexpr TCommand SetAddress{'A', "set address", Address, Cr, 0, ReplyTime};
inline constexpr TCommand LoadLow{'c', "load low byte", Plain, Cr, 0, ReplyTime};
inline constexpr TCommand LoadHigh{'C', "load high byte", Plain, Cr, 0, ReplyTime};
inline constexpr TCommand WritePage{'m', "write page", Plain, Cr, 0, ReplyTime, false, true};
inline constexpr TCommand ReadWord{'R', "read word", Plain, Counted, 2, CountedTime, false, true};
inline constexpr TCommand Signature{'s', "read signature", Plain, Counted, 3, SignatureTime};
inline constexpr TCommand Leave{'y', "start the program", Plain, None, 0, {}};
// AVR109's: the block mode, which only the command line asks for, and its way out (its "y" is
// another command, which takes a parameter byte). A block's limit grows by its bytes' time on
// the line; a block read's count is its size.
inline constexpr TCommand BlockSupport{'b', "ask for block mode", Plain, Counted, 3, ReplyTime};
inline constexpr TCommand WriteBlock{'B', "write block", Block, Cr, 0, ReplyTime, false, true};
inline constexpr TCommand ReadBlock{'g', "read block", Block, Counted, 0, ReplyTime, false, true};
inline constexpr TCommand ExitBootloader{'E', "leave the bootloader", Plain, Cr, 0, ReplyTime};
// AVR109's session around the work: some bootloaders erase and write nothing until a device is
// selected.
inline constexpr TCommand DeviceCodes{'t', "list the device codes", Plain, ZeroEnded, 0, ReplyTime,
                                      true};
inline constexpr TCommand SelectDevice{'T', "select the device", Plain, Cr, 0, ReplyTime, true};
inline constexpr TCommand EnterProgramming{'P', "enter programming mode", Plain, Cr, 0, ReplyTime,
                                           true};
inline constexpr TCommand LeaveProgramming{'L', "leave programming mode", Plain, Cr, 0, ReplyTime,
                                           true};
} // namespace Commands

// The bytes sent for a command: with TFrame::Plain or Address its argument (-1: none); with
// Block the block's bytes to write, or for a read (no bytes) the size read.
QByteArray Frame(const TCommand &command, int32_t argument);
QByteArray Frame(const TCommand &command, const QByteArray &block, uint16_t size);

// What a face runs while the protocol waits for the kit: it returns once `descriptor` (the
// port's; -1 where there is none) has input or hangs up, or ms have passed, or earlier; with
// userInput the user's mouse and keys may be handled meanwhile. The window's keeps it alive.
using TWhileWaiting = std::function<void(int descriptor, int32_t ms, bool userInput)>;

// How strictly replies are held to their forms. The window takes what came with a counted reply
// and awaits one for 40000 ticks; the command line holds the kit to exactly its replies.
struct TReplyRules {
    // A counted reply of more bytes than its count, or followed by more before the next command
    // or within SettleTime (see Settle), is no reply of this bootloader.
    bool Exact = false;
    // A counted reply comes within ReplyTime and its bytes' time on the line, or not at all.
    bool Bounded = false;
};

class TProtocol {
public:
    // Without whileWaiting, a wait blocks on the port.
    TProtocol(TPort &port, TEngineView &view, const TTickCount &clock,
              TWhileWaiting whileWaiting = {});

    TReplyRules Rules;
    // Told of every frame as it is sent (sent true) and of each reply's bytes as they are taken,
    // with the command they belong to.
    std::function<void(bool sent, const QByteArray &bytes, const TCommand &command)> Trace;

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
    // an even size, or not within ReplyTime; tells no failure.
    TResult BlockSize();
    // Writes the bytes (a whole number of words) from the address on; the bootloader then writes
    // the page of the block's first word. The address moves on by the block's words.
    TResult WriteBlock(const QByteArray &bytes);
    // Reads `size` bytes of flash from the address on (Data), each word's low byte first.
    TResult ReadBlock(uint16_t size);
    // With exact replies, the line stays quiet for SettleTime after the last counted reply, or
    // that reply was none (Surplus, told). Done at once otherwise.
    TResult Settle();

private:
    using TComplete = std::function<bool(const QByteArray &gathered)>;

    TResult Exchange(TCommand command, const QByteArray &frame, bool told = true);
    void Put(const TCommand &command, const QByteArray &frame);
    bool Gather(QByteArray &gathered, uint32_t end, bool userInput, const TComplete &complete);
    TResult::TKind Await(const TCommand &command, QByteArray &reply);
    TResult::TKind Counted(const TCommand &command, const QByteArray &reply);
    TResult::TKind Missing() const;
    TResult Acknowledge(const TCommand &command, TResult::TKind kind, const QByteArray &data,
                        bool told = true);
    TResult Quiet();
    TResult MovedOn(TResult result, uint32_t bytes);
    QByteArray SignatureReply(bool &crAlone);
    std::chrono::milliseconds LineTime(qsizetype bytes) const;
    void Taken(const TCommand &command, const QByteArray &bytes);

    TPort &FPort;
    TEngineView &FView;
    const TTickCount &FClock;
    TWhileWaiting FWhileWaiting;
    bool FHeard = false; // whether the kit has answered since the port opened
    // Where the bootloader's address stands, as a byte address: set by "A", moved on by each
    // word and block; for the failures that name a place.
    uint32_t FAddress = 0;
    // With exact replies, the last counted reply taken whole, until the line is seen quiet after
    // it.
    struct TAccepted {
        TCommand Command;
        uint32_t Address; // where it worked
    };
    std::optional<TAccepted> FAccepted;
};
