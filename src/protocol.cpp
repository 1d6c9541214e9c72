#include "protocol.h"

#include "platform/qccom32.h"
#include "platform/tickcount.h"

#include <algorithm>
#include <string_view>
#include <utility>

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
    FAccepted.reset();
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

TResult TProtocol::ExitBootloader() {
    return Send(Commands::ExitBootloader, -1);
}

namespace {

std::chrono::milliseconds Left(uint32_t end) {
    return std::chrono::milliseconds(std::max(0, int32_t(end - GetTickCount())));
}

QByteArray BlockFrame(char letter, uint16_t size) {
    return QByteArray(1, letter) + char(size >> 8) + char(size) + 'F';
}

} // namespace

// A lone CR is a byte of ours taken as a parameter (an AVR109 bootloader left waiting for the one
// of its "y"): the question is asked once more.
TResult TProtocol::ReadSignature() {
    const TCommand &command = Commands::Signature;
    QByteArray reply;
    for (int asked = 1; asked <= 2; ++asked) {
        if (!FView.KeepGoing())
            return {.Kind = TResult::Stopped};
        Put(command, Frame(command.Letter, -1));
        bool crAlone = false;
        reply = SignatureReply(crAlone);
        if (!crAlone)
            break;
    }
    if (!FCom.Opened())
        return {.Kind = TResult::PortGone, .Letter = command.Letter, .Command = command.Name};
    if (Rules.Exact && reply.size() == command.Count && AwaitCount(1, SettleTime))
        reply += Take(command).left(CrReplyMost);
    TResult::TKind kind = TResult::Done;
    if (reply.size() != command.Count)
        kind = reply.isEmpty() ? TResult::NoReply : TResult::Surplus;
    return {.Kind = kind,
            .Letter = command.Letter,
            .Command = command.Name,
            .Limit = SignatureTime,
            .Count = command.Count,
            .Data = reply};
}

// The bytes that answer "s" within SignatureTime, without CRs ahead of them: such a CR is the
// late reply of a command before ours (a run killed during its erase), and the signature follows
// it at once; or it was all (crAlone). No chip of the kit has 0x0D in its signature.
QByteArray TProtocol::SignatureReply(bool &crAlone) {
    const int count = Commands::Signature.Count;
    uint32_t end = GetTickCount() + uint32_t(SignatureTime.count());
    bool crSeen = false;
    QByteArray reply;
    for (bool more = true; more;) {
        more = AwaitCount(count - int(reply.size()), Left(end));
        reply += Take(Commands::Signature);
        for (; reply.startsWith('\r'); reply.remove(0, 1))
            if (!std::exchange(crSeen, true)) {
                const uint32_t soon = GetTickCount() + uint32_t(ReplyTime.count());
                end = int32_t(soon - end) < 0 ? soon : end;
            }
        more = more && reply.size() < count;
    }
    crAlone = crSeen && reply.isEmpty();
    return reply;
}

uint16_t TProtocol::BlockSize() {
    if (!FView.KeepGoing())
        return 0;
    const TCommand &command = Commands::BlockSupport;
    Put(command, Frame(command.Letter, -1));
    // Another first byte ("?" from a bootloader that knows no "b") is a no at once. What else
    // comes is dropped before the next command.
    const uint32_t end = GetTickCount() + uint32_t(command.Limit.count());
    QByteArray reply;
    while ((reply.isEmpty() || (reply[0] == 'Y' && reply.size() < command.Count)) &&
           AwaitCount(reply.isEmpty() ? 1 : command.Count - int(reply.size()), Left(end)))
        reply += Take(command);
    if (reply.size() < command.Count || reply[0] != 'Y')
        return 0;
    const auto size = uint16_t(uint8_t(reply[1]) << 8 | uint8_t(reply[2]));
    if (size == 0 || size % 2 != 0)
        return 0;
    if (Rules.Exact)
        FAccepted = command;
    return size;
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

TResult TProtocol::Settle() {
    if (FAccepted && AwaitCount(1, SettleTime))
        return Quiet();
    FAccepted.reset();
    return {};
}

// A block's bytes are on the line for 10 bits each, beyond the command's own time.
TCommand TProtocol::WithBytes(TCommand command, qsizetype bytes) const {
    command.Limit += LineTime(bytes);
    return command;
}

std::chrono::milliseconds TProtocol::LineTime(qsizetype bytes) const {
    return std::chrono::milliseconds((bytes * 10'000 + FCom.Baud - 1) / FCom.Baud);
}

// A reply belongs to its command: what came before the frame (the late reply of the command
// before, noise on the line) is dropped, never taken as this command's reply.
void TProtocol::Put(const TCommand &command, const QByteArray &frame) {
    FCom.Discard();
    if (Trace)
        Trace(true, frame, command);
    FCom.Write(frame);
}

QByteArray TProtocol::Take(const TCommand &command) {
    const QByteArray bytes = FCom.ReadResponse();
    if (Trace && !bytes.isEmpty())
        Trace(false, bytes, command);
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
// The window awaits a counted reply for 40000 ticks; with bounded replies, only as long as a
// reply takes on the line.
TResult TProtocol::Exchange(TCommand command, const QByteArray &frame, QByteArray &reply) {
    if (!FView.KeepGoing())
        return {.Kind = TResult::Stopped};
    if (TResult quiet = Quiet(); !quiet)
        return quiet;
    if (Rules.Bounded && command.Limit == CountedTime)
        command.Limit = ReplyTime + LineTime(command.Count);
    Put(command, frame);
    const TResult::TKind kind = Await(command, reply);
    return Acknowledge(command, kind, reply);
}

// A failure is told once, here, naming the command; after a stop nothing is told.
TResult TProtocol::Acknowledge(const TCommand &command, TResult::TKind kind,
                               const QByteArray &data) {
    if (kind == TResult::Done)
        return {};
    if (!FView.KeepGoing())
        return {.Kind = TResult::Stopped};
    const TResult failure{.Kind = kind,
                          .Letter = command.Letter,
                          .Command = command.Name,
                          .Limit = command.Limit,
                          .Count = command.Count,
                          .Data = data};
    FView.Fail(failure);
    return failure;
}

// With exact replies, a byte that came after the last counted reply shows it was none.
TResult TProtocol::Quiet() {
    const std::optional<TCommand> accepted = std::exchange(FAccepted, std::nullopt);
    if (!accepted || FCom.InCount() == 0)
        return {};
    return Acknowledge(*accepted, TResult::Surplus, Take(*accepted));
}

TResult::TKind TProtocol::Await(const TCommand &command, QByteArray &reply) {
    switch (command.Reply) {
    case TReplyForm::None:
        return TResult::Done;
    case TReplyForm::Cr:
        FCom.SetEndOfResponse(QStringLiteral("#13#"));
        FCom.ResponseTime = uint32_t(command.Limit.count());
        FCom.MaxResponse = CrReplyMost;
        Take(command);
        if (!FCom.TimedOut())
            return TResult::Done;
        return FCom.Flooded() ? TResult::Flood : Missing();
    case TReplyForm::Counted:
        break;
    }
    return Counted(command, reply);
}

// With exact replies, one byte more than the count makes it no reply; a great many, a flood.
TResult::TKind TProtocol::Counted(const TCommand &command, QByteArray &reply) {
    if (!AwaitCount(command.Count, command.Limit))
        return Missing();
    reply = Take(command);
    if (!Rules.Exact)
        return TResult::Done;
    if (reply.size() == command.Count) {
        FAccepted = command;
        return TResult::Done;
    }
    return reply.size() >= CrReplyMost ? TResult::Flood : TResult::Surplus;
}

// A closed link (its device vanished, or a port change did not reopen it) never answers.
TResult::TKind TProtocol::Missing() const {
    return FCom.Opened() ? TResult::NoReply : TResult::PortGone;
}

// Taken the moment its bytes are in. The wait handles the window's messages, user input too, as
// the polls of a counted reply always did; so a port chosen meanwhile takes effect at once.
bool TProtocol::AwaitCount(int count, std::chrono::milliseconds limit) {
    FCom.SetEndOfResponse(QString());
    const uint32_t end = GetTickCount() + uint32_t(limit.count());
    while (FCom.Queued() < count) {
        if (!FCom.Opened() || !FView.KeepGoing() || int32_t(GetTickCount() - end) >= 0)
            return false;
        FView.Wait(FCom.Descriptor(), MillisecondsUntilTick(end), true);
        FCom.Receive();
    }
    return true;
}
