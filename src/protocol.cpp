#include "protocol.h"

#include "platform/port.h"
#include "platform/tickcount.h"

#include <utility>

QByteArray Frame(const TCommand &command, int32_t argument) {
    QByteArray frame(1, command.Letter);
    if (command.Frame == TFrame::Address)
        frame += char(argument >> 8);
    if (command.Frame == TFrame::Address || argument >= 0)
        frame += char(argument);
    return frame;
}

// Only the flash ("F") is ever a block's memory here.
QByteArray Frame(const TCommand &command, const QByteArray &block, uint16_t size) {
    return QByteArray(1, command.Letter) + char(size >> 8) + char(size) + 'F' + block;
}

TProtocol::TProtocol(TPort &port, TEngineView &view, const TTickCount &clock,
                     TWhileWaiting whileWaiting)
    : FPort(port), FView(view), FClock(clock), FWhileWaiting(std::move(whileWaiting)) {
    if (!FWhileWaiting)
        FWhileWaiting = [this](int, int32_t ms, bool) { FPort.WaitForInput(ms); };
}

TResult TProtocol::OpenPort() {
    FAccepted.reset();
    FHeard = false;
    if (FPort.Open())
        return {};
    const TResult failure{.Kind = TResult::PortNotOpened, .Reason = FPort.OpenError()};
    FView.Fail(failure);
    return failure;
}

void TProtocol::ClosePort() {
    FPort.Close();
}

TResult TProtocol::Send(const TCommand &command, int32_t argument) {
    return Exchange(command, Frame(command, argument));
}

TResult TProtocol::Erase() {
    return Send(Commands::Erase);
}

TResult TProtocol::SetAddress(int32_t wordAddress) {
    FAddress = uint32_t(uint16_t(wordAddress)) * 2;
    return Send(Commands::SetAddress, wordAddress);
}

TResult TProtocol::LoadLow(uint8_t byte) {
    return Send(Commands::LoadLow, byte);
}

TResult TProtocol::LoadHigh(uint8_t byte) {
    return MovedOn(Send(Commands::LoadHigh, byte), 2);
}

// A command taken moves the bootloader's address on by its bytes.
TResult TProtocol::MovedOn(TResult result, uint32_t bytes) {
    if (result)
        FAddress += bytes;
    return result;
}

TResult TProtocol::WritePage() {
    return Send(Commands::WritePage);
}

TResult TProtocol::ReadWord() {
    return MovedOn(Send(Commands::ReadWord), 2);
}

TResult TProtocol::Leave() {
    return Send(Commands::Leave);
}

TResult TProtocol::ExitBootloader() {
    return Exchange(Commands::ExitBootloader, Frame(Commands::ExitBootloader, -1), false);
}

TResult TProtocol::DeviceCodes() {
    return Send(Commands::DeviceCodes);
}

TResult TProtocol::SelectDevice(uint8_t code) {
    return Send(Commands::SelectDevice, code);
}

TResult TProtocol::EnterProgramming() {
    return Send(Commands::EnterProgramming);
}

TResult TProtocol::LeaveProgramming() {
    return Exchange(Commands::LeaveProgramming, Frame(Commands::LeaveProgramming, -1), false);
}

namespace {

// A reply without the CRs ahead of it.
QByteArray AfterCrs(const QByteArray &reply) {
    qsizetype start = 0;
    while (start < reply.size() && reply[start] == '\r')
        ++start;
    return reply.sliced(start);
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
        Put(command, Frame(command, -1));
        bool crAlone = false;
        reply = SignatureReply(crAlone);
        if (!crAlone)
            break;
    }
    if (!FPort.Opened())
        return {.Kind = TResult::PortGone, .Letter = command.Letter, .Command = command.Name};
    TResult::TKind kind = TResult::Done;
    if (reply.size() != command.Count)
        kind = reply.isEmpty() ? TResult::NoReply : TResult::Surplus;
    return {.Kind = kind,
            .Letter = command.Letter,
            .Command = command.Name,
            .Limit = command.Limit,
            .Count = command.Count,
            .Data = reply};
}

// The bytes that answer "s" within SignatureTime, without CRs ahead of them: such a CR is the
// late reply of a command before ours (a run killed during its erase), and the signature follows
// it at once; or it was all (crAlone). No chip of the kit has 0x0D in its signature. With exact
// replies, three bytes are the signature only if the line stays quiet after them.
QByteArray TProtocol::SignatureReply(bool &crAlone) {
    const TCommand &command = Commands::Signature;
    QByteArray gathered;
    const auto signature = [&](const QByteArray &got) {
        return AfterCrs(got).size() >= command.Count;
    };
    Gather(gathered, FClock.Now() + uint32_t(command.Limit.count()), false,
           [&](const QByteArray &got) { return signature(got) || got.contains('\r'); });
    if (!signature(gathered) && gathered.contains('\r'))
        Gather(gathered, FClock.Now() + uint32_t(ReplyTime.count()), false, signature);
    if (Rules.Exact && signature(gathered))
        Gather(gathered, FClock.Now() + uint32_t(SettleTime.count()), false,
               [&](const QByteArray &got) { return AfterCrs(got).size() > command.Count; });
    // What came short of a signature is what the kit answered.
    gathered += FPort.Take();
    Taken(command, gathered);
    crAlone = !gathered.isEmpty() && AfterCrs(gathered).isEmpty();
    return AfterCrs(gathered).left(CrReplyMost);
}

// Another first byte ("?" from a bootloader that knows no "b") is a no at once. What else comes
// is dropped before the next command.
TResult TProtocol::BlockSize() {
    const TCommand &command = Commands::BlockSupport;
    if (!FView.KeepGoing())
        return {.Kind = TResult::Stopped};
    Put(command, Frame(command, -1));
    QByteArray reply;
    Gather(reply, FClock.Now() + uint32_t(command.Limit.count()), false,
           [&](const QByteArray &got) {
               return !got.isEmpty() && (got[0] != 'Y' || got.size() >= command.Count);
           });
    Taken(command, reply);
    if (reply.size() < command.Count || reply[0] != 'Y')
        return {};
    if (Rules.Exact && reply.size() > command.Count)
        return Acknowledge(command, TResult::Surplus, reply);
    const auto size = uint16_t(uint8_t(reply[1]) << 8 | uint8_t(reply[2]));
    if (size == 0 || size % 2 != 0)
        return {};
    if (Rules.Exact)
        FAccepted = {command, FAddress};
    return {.Value = size};
}

// A block's bytes are on the line for 10 bits each, beyond the command's own time.
TResult TProtocol::WriteBlock(const QByteArray &bytes) {
    TCommand command = Commands::WriteBlock;
    command.Limit += LineTime(bytes.size());
    return MovedOn(Exchange(command, Frame(command, bytes, uint16_t(bytes.size()))),
                   uint32_t(bytes.size()));
}

TResult TProtocol::ReadBlock(uint16_t size) {
    TCommand command = Commands::ReadBlock;
    command.Limit += LineTime(size);
    command.Count = size;
    return MovedOn(Exchange(command, Frame(command, {}, size)), size);
}

TResult TProtocol::Settle() {
    QByteArray came;
    if (FAccepted && Gather(came, FClock.Now() + uint32_t(SettleTime.count()), false,
                            [](const QByteArray &got) { return !got.isEmpty(); })) {
        const TAccepted accepted = *std::exchange(FAccepted, std::nullopt);
        FAddress = accepted.Address;
        Taken(accepted.Command, came);
        return Acknowledge(accepted.Command, TResult::Surplus, came);
    }
    FAccepted.reset();
    return {};
}

std::chrono::milliseconds TProtocol::LineTime(qsizetype bytes) const {
    return std::chrono::milliseconds((bytes * 10'000 + FPort.Baud - 1) / FPort.Baud);
}

// A reply belongs to its command: what came before the frame (the late reply of the command
// before, noise on the line) is dropped, never taken as this command's reply.
void TProtocol::Put(const TCommand &command, const QByteArray &frame) {
    FPort.Discard();
    if (Trace)
        Trace(true, frame, command);
    FPort.Write(frame);
}

void TProtocol::Taken(const TCommand &command, const QByteArray &bytes) {
    if (bytes.isEmpty())
        return;
    if (!std::exchange(FHeard, true))
        FView.Heard();
    if (Trace)
        Trace(false, bytes, command);
}

// Once the user has ended the run, nothing more goes out. The window awaits a counted reply for
// 40000 ticks; with bounded replies, only as long as a reply takes on the line.
TResult TProtocol::Exchange(TCommand command, const QByteArray &frame, bool told) {
    if (!FView.KeepGoing())
        return {.Kind = TResult::Stopped};
    if (TResult quiet = Quiet(); !quiet)
        return quiet;
    if (Rules.Bounded && command.Limit == CountedTime)
        command.Limit = ReplyTime + LineTime(command.Count);
    Put(command, frame);
    QByteArray reply;
    const TResult::TKind kind = Await(command, reply);
    if (TResult result = Acknowledge(command, kind, reply, told); !result)
        return result;
    switch (command.Reply) {
    case TReplyForm::Counted:
        return {.Data = reply};
    case TReplyForm::ZeroEnded:
        return {.Data = reply.left(reply.indexOf('\0'))};
    default:
        return {};
    }
}

// The one wait: until `complete` holds for what was gathered and what came since (it is then
// all taken into `gathered`: true), or `end` on the tick count passes, the link is dead, or (where
// the user's input is handled) the user ends the run. What came of a reply that is not complete
// stays queued. Between the port's reads the face's whileWaiting runs: the window stays alive.
bool TProtocol::Gather(QByteArray &gathered, uint32_t end, bool userInput,
                       const TComplete &complete) {
    for (;;) {
        if (complete(gathered + FPort.Waiting())) {
            gathered += FPort.Take();
            return true;
        }
        if (!FPort.Opened() || (userInput && !FView.KeepGoing()) ||
            int32_t(FClock.Now() - end) >= 0)
            return false;
        FWhileWaiting(FPort.Descriptor(), FClock.MillisecondsUntil(end), userInput);
        FPort.Receive();
    }
}

namespace {

// The byte that ends a reply of this form; 0 with TReplyForm::ZeroEnded, none for the others.
std::optional<char> Terminator(TReplyForm form) {
    switch (form) {
    case TReplyForm::Cr:
        return '\r';
    case TReplyForm::ZeroEnded:
        return '\0';
    default:
        return std::nullopt;
    }
}

bool Unknown(const TCommand &command, const QByteArray &reply) {
    return command.MayBeUnknown && reply.startsWith('?');
}

} // namespace

// A reply that ends at a byte (a CR, a 0) ends there, all that came with it taken too, and is
// over once more than its limit has passed; bytes past CrReplyMost without it are a flood. A
// counted reply is taken the moment its bytes are in; its wait handles the user's input, as the
// polls of a counted reply always did, so that a port chosen meanwhile takes effect at once.
// Bytes that came without making a reply are one the kit gave otherwise: Data then holds them.
TResult::TKind TProtocol::Await(const TCommand &command, QByteArray &reply) {
    if (command.Reply == TReplyForm::None)
        return TResult::Done;
    const std::optional<char> terminator = Terminator(command.Reply);
    const uint32_t end = FClock.Now() + uint32_t(command.Limit.count()) + (terminator ? 1 : 0);
    const bool complete = Gather(reply, end, !terminator, [&](const QByteArray &got) {
        if (!terminator)
            return got.size() >= command.Count;
        return got.left(CrReplyMost).contains(*terminator) || got.size() >= CrReplyMost ||
               Unknown(command, got);
    });
    if (!complete) {
        reply = FPort.Waiting();
        Taken(command, reply);
        return reply.isEmpty() || !FPort.Opened() ? Missing() : TResult::Unexpected;
    }
    Taken(command, reply);
    if (!terminator)
        return Counted(command, reply);
    if (Unknown(command, reply))
        return TResult::Done;
    if (!reply.left(CrReplyMost).contains(*terminator))
        return TResult::Flood;
    // A list is data: held as a counted reply is, nothing may follow it.
    if (Rules.Exact && command.Reply == TReplyForm::ZeroEnded) {
        if (reply.indexOf('\0') + 1 != reply.size())
            return TResult::Surplus;
        FAccepted = {command, FAddress};
    }
    return TResult::Done;
}

// With exact replies, one byte more than the count makes it no reply; a great many more, a flood.
TResult::TKind TProtocol::Counted(const TCommand &command, const QByteArray &reply) {
    if (!Rules.Exact)
        return TResult::Done;
    if (reply.size() == command.Count) {
        FAccepted = {command, FAddress};
        return TResult::Done;
    }
    return reply.size() - command.Count >= CrReplyMost ? TResult::Flood : TResult::Surplus;
}

// A closed link (its device vanished, or a port change did not reopen it) never answers.
TResult::TKind TProtocol::Missing() const {
    return FPort.Opened() ? TResult::NoReply : TResult::PortGone;
}

// A failure is told once, here, naming the command (unless the caller words it); after a stop
// nothing is told.
TResult TProtocol::Acknowledge(const TCommand &command, TResult::TKind kind, const QByteArray &data,
                               bool told) {
    if (kind == TResult::Done)
        return {};
    if (!FView.KeepGoing())
        return {.Kind = TResult::Stopped};
    const TResult failure{.Kind = kind,
                          .Letter = command.Letter,
                          .Command = command.Name,
                          .Limit = command.Limit,
                          .Count = command.Count,
                          .At = command.Placed ? std::optional(FAddress) : std::nullopt,
                          .Data = data};
    if (told)
        FView.Fail(failure);
    return failure;
}

// With exact replies, a byte that came after the last counted reply shows it was none.
TResult TProtocol::Quiet() {
    const std::optional<TAccepted> accepted = std::exchange(FAccepted, std::nullopt);
    if (!accepted || !FPort.Receive() || FPort.Queued() == 0)
        return {};
    const QByteArray came = FPort.Take();
    FAddress = accepted->Address;
    Taken(accepted->Command, came);
    return Acknowledge(accepted->Command, TResult::Surplus, came);
}
