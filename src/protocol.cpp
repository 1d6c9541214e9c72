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

namespace {

std::chrono::milliseconds Left(uint32_t end) {
    return std::chrono::milliseconds(std::max(0, int32_t(end - GetTickCount())));
}

QByteArray BlockFrame(char letter, uint16_t size) {
    return QByteArray(1, letter) + char(size >> 8) + char(size) + 'F';
}

} // namespace

QByteArray TProtocol::ReadSignature() {
    if (!FView.KeepGoing())
        return {};
    Put(Frame(Commands::Signature.Letter, -1));
    // A CR ahead of the bytes is the late reply of a command before ours (a run killed during
    // its erase): the signature follows it. No chip of the kit has 0x0D in its signature.
    const uint32_t end = GetTickCount() + uint32_t(SignatureTime.count());
    const int count = Commands::Signature.Count;
    QByteArray reply;
    while (reply.size() < count && AwaitCount(count - int(reply.size()), Left(end))) {
        reply += Take();
        while (reply.startsWith('\r'))
            reply.remove(0, 1);
    }
    return reply + Take();
}

uint16_t TProtocol::BlockSize() {
    if (!FView.KeepGoing())
        return 0;
    const TCommand &command = Commands::BlockSupport;
    Put(Frame(command.Letter, -1));
    // Another first byte ("?" from a bootloader that knows no "b") is a no at once. What else
    // comes is dropped before the next command.
    const uint32_t end = GetTickCount() + uint32_t(command.Limit.count());
    QByteArray reply;
    while ((reply.isEmpty() || (reply[0] == 'Y' && reply.size() < command.Count)) &&
           AwaitCount(reply.isEmpty() ? 1 : command.Count - int(reply.size()), Left(end)))
        reply += Take();
    if (reply.size() < command.Count || reply[0] != 'Y')
        return 0;
    const auto size = uint16_t(uint8_t(reply[1]) << 8 | uint8_t(reply[2]));
    return size % 2 == 0 ? size : 0;
}

TResult TProtocol::WriteBlock(const QByteArray &bytes) {
    QByteArray reply;
    return Exchange(WithBytes(Commands::WriteBlock, bytes.size()),
                    BlockFrame(Commands::WriteBlock.Letter, uint16_t(bytes.size())) + bytes, reply);
}

TResult TProtocol::ReadBlock(uint16_t size, QByteArray &bytes) {
    TCommand command = WithBytes(Commands::ReadBlock, size);
    command.Count = size;
    bytes.clear();
    return Exchange(command, BlockFrame(command.Letter, size), bytes);
}

// A block's bytes are on the line for 10 bits each, beyond the command's own time.
TCommand TProtocol::WithBytes(TCommand command, qsizetype bytes) const {
    command.Limit += std::chrono::milliseconds((bytes * 10'000 + FCom.Baud - 1) / FCom.Baud);
    return command;
}

// A reply belongs to its command: what came before the frame (the late reply of the command
// before, noise on the line) is dropped, never taken as this command's reply.
void TProtocol::Put(const QByteArray &frame) {
    FCom.Discard();
    if (Trace)
        Trace(true, frame);
    FCom.Write(frame);
}

QByteArray TProtocol::Take() {
    const QByteArray bytes = FCom.ReadResponse();
    if (Trace && !bytes.isEmpty())
        Trace(false, bytes);
    return bytes;
}

TResult TProtocol::Send(const TCommand &command, int32_t argument) {
    QByteArray reply;
    const TResult result = Exchange(command, Frame(command.Letter, argument), reply);
    std::copy_n(reply.begin(), std::min<qsizetype>(reply.size(), qsizetype(FReply.size())),
                FReply.begin());
    return result;
}

// Once the user has ended the run, nothing more goes out. A counted reply's bytes go to `reply`.
TResult TProtocol::Exchange(const TCommand &command, const QByteArray &frame, QByteArray &reply) {
    if (!FView.KeepGoing())
        return {.Kind = TResult::Stopped};
    Put(frame);
    return Acknowledge(command, Await(command, reply));
}

// A missing reply is told once, here, naming the command; after a stop nothing is told.
TResult TProtocol::Acknowledge(const TCommand &command, bool replied) {
    if (replied)
        return {};
    if (!FView.KeepGoing())
        return {.Kind = TResult::Stopped};
    const TResult failure{.Kind = TResult::NoReply,
                          .Letter = command.Letter,
                          .Command = command.Name,
                          .Limit = command.Limit};
    FView.Fail(failure);
    return failure;
}

bool TProtocol::Await(const TCommand &command, QByteArray &reply) {
    switch (command.Reply) {
    case TReplyForm::None:
        return true;
    case TReplyForm::Cr:
        FCom.SetEndOfResponse(QStringLiteral("#13#"));
        FCom.ResponseTime = uint32_t(command.Limit.count());
        FCom.MaxResponse = CrReplyMost;
        Take();
        return !FCom.TimedOut();
    case TReplyForm::Counted:
        break;
    }
    if (!AwaitCount(command.Count, command.Limit))
        return false;
    reply = Take();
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
