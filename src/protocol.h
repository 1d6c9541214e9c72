#pragma once
// TProtocol: the kit bootloader's commands, one operation each, named after what it does at the
// kit. Each command knows its frame, its reply form and its time limit (Commands); every reply is
// awaited by one wait on the tick count, and one acknowledgement helper turns a missing reply
// into a result that names the command. The runs (bootloader.h) are composed of these operations.
//
// A new command: one TCommand in Commands, one operation here that sends it, and its rows in the
// protocol's tests (tst_link).

#include "view.h"

#include <QByteArray>

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>

class TQCCom32;

// How the bootloader answers a command.
enum class TReplyForm {
    Cr,      // any bytes up to and with a carriage return; their content is never looked at
    Counted, // a fixed number of raw bytes: the data
    None,
};

inline constexpr std::chrono::milliseconds EraseTime{3000};
inline constexpr std::chrono::milliseconds ReplyTime{200};
// 40000 polls a millisecond apart, as ticks of the count: about 40 s.
inline constexpr std::chrono::milliseconds CountedTime{40000};
// The signature is our own question: a bootloader without it must not hold up a run for long.
inline constexpr std::chrono::milliseconds SignatureTime{1000};
// The most bytes of a CR reply, its CR included. More without a CR are no reply of this
// bootloader (a line that floods): the wait ends at once, as a missing reply.
inline constexpr int CrReplyMost = 64;
// How long the line must stay quiet after a counted reply for it to count as whole: a byte more
// makes it none. One period of a USB adapter's default latency timer (16 ms), and some.
inline constexpr std::chrono::milliseconds SettleTime{20};

struct TCommand {
    char Letter;
    const char *Name; // what it does at the kit, for the user
    TReplyForm Reply;
    int Count; // the bytes of a counted reply
    std::chrono::milliseconds Limit;
};

namespace Commands {
inline constexpr TCommand Erase{'e', "chip erase", TReplyForm::Cr, 0, EraseTime};
inline constexpr TCommand SetAddress{'A', "set address", TReplyForm::Cr, 0, ReplyTime};
inline constexpr TCommand LoadLow{'c', "load low byte", TReplyForm::Cr, 0, ReplyTime};
inline constexpr TCommand LoadHigh{'C', "load high byte", TReplyForm::Cr, 0, ReplyTime};
inline constexpr TCommand WritePage{'m', "write page", TReplyForm::Cr, 0, ReplyTime};
inline constexpr TCommand ReadWord{'R', "read word", TReplyForm::Counted, 2, CountedTime};
inline constexpr TCommand Signature{'s', "read signature", TReplyForm::Counted, 3, CountedTime};
inline constexpr TCommand Leave{'y', "start the program", TReplyForm::None, 0, {}};
// AVR109's way out: its "y" is another command, which takes a parameter byte.
inline constexpr TCommand ExitBootloader{'E', "leave the bootloader", TReplyForm::Cr, 0, ReplyTime};
// AVR109's block mode, which only the command line asks for. A block's limit grows by its bytes'
// time on the line; a block read's count is its size.
inline constexpr TCommand BlockSupport{'b', "ask for block mode", TReplyForm::Counted, 3,
                                       ReplyTime};
inline constexpr TCommand WriteBlock{'B', "write block", TReplyForm::Cr, 0, ReplyTime};
inline constexpr TCommand ReadBlock{'g', "read block", TReplyForm::Counted, 0, ReplyTime};
} // namespace Commands

// The command a letter stands for: one of Commands but the block mode's, or by the general rule (a
// CR for the other letters of the CR class, one byte for any letter no table names).
TCommand CommandOf(char letter);
// The bytes sent for a command: "A" and "X" carry bits 8-15 and 0-7 of the argument; any other
// letter carries bits 0-7 when the argument is 0 or more, else nothing.
QByteArray Frame(char letter, int32_t argument);

// How strictly replies are held to their forms. The window takes what came with a counted reply
// and awaits one for 40000 ticks; the command line holds the kit to exactly its replies.
struct TReplyRules {
    // A counted reply of more bytes than its count, or followed by more within SettleTime (see
    // Settle), is no reply of this bootloader.
    bool Exact = false;
    // A counted reply comes within ReplyTime and its bytes' time on the line, or not at all.
    bool Bounded = false;
};

class TProtocol {
public:
    TProtocol(TQCCom32 &com, TEngineView &view);

    // The data of the last counted reply, the first byte received first.
    std::array<uint8_t, 8> FReply{};
    TReplyRules Rules;
    // Told of every frame as it is sent (sent true) and of the bytes received as they are taken,
    // with the command they belong to.
    std::function<void(bool sent, const QByteArray &bytes, const TCommand &command)> Trace;

    TResult OpenPort();
    void ClosePort();
    // Any letter with its argument (-1: none), awaited as its reply form says.
    TResult SendCommand(char letter, int32_t argument);

    TResult Erase();
    TResult SetAddress(int32_t wordAddress);
    TResult LoadLow(uint8_t byte);
    TResult LoadHigh(uint8_t byte);
    TResult WritePage();
    // The word at the address, then the next word: FReply[0] its high byte, FReply[1] its low.
    TResult ReadWord();
    TResult Leave();
    TResult ExitBootloader();
    // Asks for the chip's signature and tells no failure: Done with its three bytes (Data);
    // NoReply for silence within SignatureTime; Surplus with the bytes that came instead.
    TResult ReadSignature();
    // With exact replies, the line stays quiet for SettleTime after the last counted reply, or
    // that reply was none (Surplus, told). Done at once otherwise.
    TResult Settle();

    // The block size the bootloader offers: 0 when it answers "b" otherwise than "Y" and an even
    // size, or not within ReplyTime; tells no failure.
    uint16_t BlockSize();
    // Writes the bytes (a whole number of words) from the address on; the bootloader then writes
    // the page of the block's first word. The address moves on by the block's words.
    TResult WriteBlock(const QByteArray &bytes);
    // Reads `size` bytes of flash from the address on into `bytes`, each word's low byte first.
    TResult ReadBlock(uint16_t size, QByteArray &bytes);

private:
    void Put(const TCommand &command, const QByteArray &frame);
    QByteArray Take(const TCommand &command);
    TResult Send(const TCommand &command, int32_t argument);
    TResult Exchange(TCommand command, const QByteArray &frame, QByteArray &reply);
    TCommand WithBytes(TCommand command, qsizetype bytes) const;
    std::chrono::milliseconds LineTime(qsizetype bytes) const;
    TResult::TKind Await(const TCommand &command, QByteArray &reply);
    TResult::TKind Counted(const TCommand &command, QByteArray &reply);
    TResult::TKind Missing() const;
    bool AwaitCount(int count, std::chrono::milliseconds limit);
    TResult Acknowledge(const TCommand &command, TResult::TKind kind, const QByteArray &data);
    TResult Quiet();
    QByteArray SignatureReply(bool &crAlone);

    TQCCom32 &FCom;
    TEngineView &FView;
    // With exact replies, the last counted reply taken whole, until the line is seen quiet after
    // it.
    std::optional<TCommand> FAccepted;
};
