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
} // namespace Commands

// The command a letter stands for: one of Commands, or by the general rule (a CR for the other
// letters of the CR class, one byte for any letter no table names).
TCommand CommandOf(char letter);
// The bytes sent for a command: "A" and "X" carry bits 8-15 and 0-7 of the argument; any other
// letter carries bits 0-7 when the argument is 0 or more, else nothing.
QByteArray Frame(char letter, int32_t argument);

class TProtocol {
public:
    TProtocol(TQCCom32 &com, TEngineView &view);

    // The data of the last counted reply, the first byte received first.
    std::array<uint8_t, 8> FReply{};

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
    // Asks for the chip's signature; gives what came within SignatureTime, and tells no failure.
    QByteArray ReadSignature();

private:
    void Put(char letter, int32_t argument);
    TResult Send(const TCommand &command, int32_t argument);
    bool Await(const TCommand &command);
    bool AwaitCount(int count, std::chrono::milliseconds limit);
    TResult Acknowledge(const TCommand &command, bool replied);

    TQCCom32 &FCom;
    TEngineView &FView;
};
