#pragma once
// The kit bootloader's commands, each a row of one table: its letter, what it does at the kit,
// how it goes out, how it is answered and how long that is awaited. A new command is one row
// here and one operation of TProtocol's (protocol.h) that sends it.

#include <chrono>
#include <cstdint>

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
inline constexpr std::chrono::milliseconds QuietTime{20};
// The kit's line: 19200 baud, 10 bits a byte.
inline constexpr int32_t LineBaud = 19200;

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
