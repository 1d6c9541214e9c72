#include "protocol.h"

#include "platform/qccom32.h"
#include "platform/tickcount.h"

#include <algorithm>
#include <string_view>

TCommand CommandOf(char letter) {
    for (const TCommand &command :
         {Commands::Erase, Commands::SetAddress, Commands::LoadLow, Commands::LoadHigh,
          Commands::WritePage, Commands::ReadWord, Commands::Signature, Commands::Leave})
        if (command.Letter == letter)
            return command;
    if (std::string_view("DIXf").find(letter) != std::string_view::npos)
        return {letter, "", TReplyForm::Cr, 0, ReplyTime};
    return {letter, "", TReplyForm::Counted, 1, CountedTime};
}

QByteArray Frame(char letter, int32_t argument) {
    QByteArray frame(1, letter);
    if (letter == 'A' || letter == 'X')
        frame += char(argument >> 8);
    if (letter == 'A' || letter == 'X' || argument >= 0)
        frame += char(argument);
    return frame;
}

TProtocol::TProtocol(TQCCom32 &com, TEngineView &view) : FCom(com), FView(view) {
    // A CR reply is awaited with the window alive and the user's input kept for later. A stop
    // asked for meanwhile lets the command under way finish (within its limit) and takes effect
    // at the next one.
    FCom.Idle = [this](int32_t ms) { FView.Wait(FCom.Descriptor(), ms, false); };
}

TResult TProtocol::OpenPort() {
    if (FCom.Open())
        return {};
    const TResult failure{.Kind = TResult::PortNotOpened, .Reason = FCom.OpenError()};
    FView.Fail(failure);
    return failure;
}

void TProtocol::ClosePort() {
    FCom.Close();
}

TResult TProtocol::SendCommand(char letter, int32_t argument) {
    return Send(CommandOf(letter), argument);
}

TResult TProtocol::Erase() {
    return Send(Commands::Erase, -1);
}

TResult TProtocol::SetAddress(int32_t wordAddress) {
    return Send(Commands::SetAddress, wordAddress);
}

TResult TProtocol::LoadLow(uint8_t byte) {
    return Send(Commands::LoadLow, byte);
}

TResult TProtocol::LoadHigh(uint8_t byte) {
    return Send(Commands::LoadHigh, byte);
}

TResult TProtocol::WritePage() {
    return Send(Commands::WritePage, -1);
}

TResult TProtocol::ReadWord() {
    return Send(Commands::ReadWord, -1);
}

TResult TProtocol::Leave() {
    return Send(Commands::Leave, -1);
}

QByteArray TProtocol::ReadSignature() {
    if (!FView.KeepGoing())
        return {};
    Put(Commands::Signature.Letter, -1);
    // A CR ahead of the bytes is the late reply of a command before ours (a run killed during
    // its erase): the signature follows it. No chip of the kit has 0x0D in its signature.
    const uint32_t end = GetTickCount() + uint32_t(SignatureTime.count());
    const int count = Commands::Signature.Count;
    QByteArray reply;
    while (reply.size() < count &&
           AwaitCount(count - int(reply.size()),
                      std::chrono::milliseconds(std::max(0, int32_t(end - GetTickCount()))))) {
        reply += FCom.ReadResponse();
        while (reply.startsWith('\r'))
            reply.remove(0, 1);
    }
    return reply + FCom.ReadResponse();
}

// A reply belongs to its command: what came before the frame (the late reply of the command
// before, noise on the line) is dropped, never taken as this command's reply.
void TProtocol::Put(char letter, int32_t argument) {
    FCom.Discard();
    FCom.Write(Frame(letter, argument));
}

// Once the user has ended the run, nothing more goes out.
TResult TProtocol::Send(const TCommand &command, int32_t argument) {
    if (!FView.KeepGoing())
        return {.Kind = TResult::Stopped};
    Put(command.Letter, argument);
    return Acknowledge(command, Await(command));
}

// A missing reply is told once, here, naming the command; after a stop nothing is told.
TResult TProtocol::Acknowledge(const TCommand &command, bool replied) {
    if (replied)
        return {};
    if (!FView.KeepGoing())
        return {.Kind = TResult::Stopped};
    const TResult failure{
        .Kind = TResult::NoReply, .Letter = command.Letter, .Command = command.Name};
    FView.Fail(failure);
    return failure;
}

bool TProtocol::Await(const TCommand &command) {
    switch (command.Reply) {
    case TReplyForm::None:
        return true;
    case TReplyForm::Cr:
        FCom.SetEndOfResponse(QStringLiteral("#13#"));
        FCom.ResponseTime = uint32_t(command.Limit.count());
        FCom.MaxResponse = CrReplyMost;
        FCom.ReadResponse();
        return !FCom.TimedOut();
    case TReplyForm::Counted:
        break;
    }
    if (!AwaitCount(command.Count, command.Limit))
        return false;
    const QByteArray reply = FCom.ReadResponse();
    std::copy_n(reply.begin(), std::min<qsizetype>(reply.size(), qsizetype(FReply.size())),
                FReply.begin());
    return true;
}

// Taken the moment its bytes are in. The wait handles the window's messages, user input too, as
// the polls of a counted reply always did; so a port chosen meanwhile takes effect at once.
bool TProtocol::AwaitCount(int count, std::chrono::milliseconds limit) {
    FCom.SetEndOfResponse(QString());
    const uint32_t end = GetTickCount() + uint32_t(limit.count());
    while (FCom.Queued() < count) {
        // A closed link (its device vanished, or a port change did not reopen it) never answers.
        if (!FCom.Opened() || !FView.KeepGoing() || int32_t(GetTickCount() - end) >= 0)
            return false;
        FView.Wait(FCom.Descriptor(), MillisecondsUntilTick(end), true);
        FCom.Receive();
    }
    return true;
}
