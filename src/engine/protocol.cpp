#include "engine/protocol.h"

#include <algorithm>
#include <utility>

TBytes Frame(const TCommand &command, int32_t argument) {
    TBytes frame{uint8_t(command.Letter)};
    if (command.Frame == TFrame::Address)
        frame.push_back(uint8_t(argument >> 8));
    if (command.Frame == TFrame::Address || argument >= 0)
        frame.push_back(uint8_t(argument));
    return frame;
}

// Only the flash ("F") is ever a block's memory here.
TBytes Frame(const TCommand &command, const TBytes &block, uint16_t size) {
    TBytes frame(4 + block.size());
    frame[0] = uint8_t(command.Letter);
    frame[1] = uint8_t(size >> 8);
    frame[2] = uint8_t(size);
    frame[3] = 'F';
    std::copy(block.begin(), block.end(), frame.begin() + 4);
    return frame;
}

std::chrono::milliseconds LineTime(size_t bytes) {
    return std::chrono::milliseconds((int64_t(bytes) * 10'000 + LineBaud - 1) / LineBaud);
}

TProtocol::TProtocol(TPort &port, TEngineView &view, const TClock &clock, TRules rules)
    : FPort(port), FView(view), FClock(clock), FRules(rules) {}

TResult TProtocol::OpenPort() {
    FAccepted.reset();
    FHeard = false;
    const std::optional<std::string> refused = FPort.Open();
    if (!refused)
        return {};
    const TResult failure{.What = TPortNotOpened{*refused}};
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

uint32_t TProtocol::Until(std::chrono::milliseconds limit) const {
    return FClock.Now() + uint32_t(limit.count());
}

namespace {

// A reply without the CRs ahead of it.
TBytes AfterCrs(const TBytes &reply) {
    return TBytes(std::find_if(reply.begin(), reply.end(), [](uint8_t b) { return b != '\r'; }),
                  reply.end());
}

bool Contains(const TBytes &bytes, uint8_t byte, size_t within = CrReplyMost) {
    const auto end = bytes.begin() + ptrdiff_t(std::min(bytes.size(), within));
    return std::find(bytes.begin(), end, byte) != end;
}

TBytes Joined(TBytes first, const TBytes &second) {
    first.insert(first.end(), second.begin(), second.end());
    return first;
}

} // namespace

TCommandFailure TProtocol::Failed(const TCommand &command) const {
    return {command, command.Placed ? std::optional(FAddress) : std::nullopt};
}

// A lone CR is a byte of ours taken as a parameter (an AVR109 bootloader left waiting for the one
// of its "y"): the question is asked once more.
TResult TProtocol::ReadSignature() {
    const TCommand &command = Commands::Signature;
    TBytes reply;
    for (int asked = 1; asked <= 2; ++asked) {
        if (!Put(command, Frame(command, -1)))
            return {.What = TStopped{}};
        bool crAlone = false;
        reply = SignatureReply(crAlone);
        if (!crAlone)
            break;
    }
    if (!FPort.Opened())
        return {.What = TPortGone{Failed(command)}};
    if (reply.empty())
        return {.What = TNoReply{Failed(command), FHeard}};
    if (reply.size() != size_t(command.Count))
        return {.What = TSurplus{Failed(command), reply}};
    return {.What = TDone{.Data = reply}};
}

// The bytes that answer "s" within SignatureTime, without CRs ahead of them: such a CR is the
// late reply of a command before ours (a run killed during its erase), and the signature follows
// it at once; or it was all (crAlone). No chip of the kit has 0x0D in its signature. With exact
// replies, three bytes are the signature only if the line stays quiet after them.
TBytes TProtocol::SignatureReply(bool &crAlone) {
    const TCommand &command = Commands::Signature;
    const auto signature = [&](const TBytes &got) {
        return AfterCrs(got).size() >= size_t(command.Count);
    };
    TBytes gathered;
    Gather(gathered, Until(command.Limit), false,
           [&](const TBytes &got) { return signature(got) || Contains(got, '\r', got.size()); });
    if (!signature(gathered) && Contains(gathered, '\r', gathered.size()))
        Gather(gathered, Until(ReplyTime), false, signature);
    if (FRules.Exact && signature(gathered))
        Gather(gathered, Until(QuietTime), false,
               [&](const TBytes &got) { return AfterCrs(got).size() > size_t(command.Count); });
    // What came short of a signature is what the kit answered.
    gathered = Joined(std::move(gathered), FPort.Take());
    Taken(command, gathered);
    crAlone = !gathered.empty() && AfterCrs(gathered).empty();
    TBytes reply = AfterCrs(gathered);
    reply.resize(std::min<size_t>(reply.size(), CrReplyMost));
    return reply;
}

// Another first byte ("?" from a bootloader that knows no "b") is a no at once. What else comes
// is dropped before the next command.
TResult TProtocol::BlockSize() {
    const TCommand &command = Commands::BlockSupport;
    if (!Put(command, Frame(command, -1)))
        return {.What = TStopped{}};
    TBytes reply;
    Gather(reply, Until(command.Limit), false, [&](const TBytes &got) {
        return !got.empty() && (got[0] != 'Y' || got.size() >= size_t(command.Count));
    });
    Taken(command, reply);
    if (reply.size() < size_t(command.Count) || reply[0] != 'Y')
        return {};
    if (FRules.Exact && reply.size() > size_t(command.Count))
        return Acknowledge({.What = TSurplus{Failed(command), reply}});
    const auto size = uint16_t(reply[1] << 8 | reply[2]);
    if (size == 0 || size % 2 != 0)
        return {};
    if (FRules.Exact)
        FAccepted = TAccepted{command, FAddress};
    return {.What = TDone{.Value = size}};
}

// A block's bytes are on the line for 10 bits each, beyond the command's own time.
TResult TProtocol::WriteBlock(const TBytes &bytes) {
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
    TBytes came;
    if (FAccepted &&
        Gather(came, Until(QuietTime), false, [](const TBytes &got) { return !got.empty(); }))
        return SurplusAfter(*std::exchange(FAccepted, std::nullopt), came);
    FAccepted.reset();
    return {};
}

// A reply belongs to its command: what came before the frame (the late reply of the command
// before, noise on the line) is dropped, never taken as this command's reply.
// Once the user has ended the run, nothing more goes out.
bool TProtocol::Put(const TCommand &command, const TBytes &frame) {
    if (!FView.KeepGoing())
        return false;
    FPort.Discard();
    if (Trace)
        Trace(true, frame, command);
    FPort.Write(frame);
    return true;
}

void TProtocol::Taken(const TCommand &command, const TBytes &bytes) {
    if (bytes.empty())
        return;
    if (!std::exchange(FHeard, true))
        FView.Heard();
    if (Trace)
        Trace(false, bytes, command);
}

// The window awaits a counted reply for 40000 ticks; with bounded replies, only as long as a
// reply takes on the line.
TResult TProtocol::Exchange(TCommand command, const TBytes &frame, bool told) {
    if (TResult quiet = Quiet(); !quiet)
        return quiet;
    if (FRules.Bounded && command.Reply == TReplyForm::Counted)
        command.Limit = std::min(command.Limit, ReplyTime + LineTime(size_t(command.Count)));
    if (!Put(command, frame))
        return {.What = TStopped{}};
    TBytes reply;
    if (TResult result = Await(command, reply); !result)
        return Acknowledge(result, told);
    switch (command.Reply) {
    case TReplyForm::Counted:
        return {.What = TDone{.Data = reply}};
    case TReplyForm::ZeroEnded:
        return {.What =
                    TDone{.Data = TBytes(reply.begin(), std::find(reply.begin(), reply.end(), 0))}};
    default:
        return {};
    }
}

// The one wait: until `complete` holds for what was gathered and what came since (it is then
// all taken into `gathered`: true), or `end` on the clock passes, the link is dead, or (where the
// user's input is handled) the user ends the run. What came of a reply that is not complete stays
// waiting. Between the looks the port waits; a face's port keeps its window alive meanwhile.
bool TProtocol::Gather(TBytes &gathered, uint32_t end, bool userInput, const TComplete &complete) {
    for (;;) {
        if (complete(Joined(gathered, FPort.Waiting()))) {
            gathered = Joined(std::move(gathered), FPort.Take());
            return true;
        }
        if (!FPort.Opened() || (userInput && !FView.KeepGoing()) || Reached(FClock, end))
            return false;
        FPort.Wait(end, userInput);
    }
}

namespace {

// The byte that ends a reply of this form; 0 with TReplyForm::ZeroEnded, none for the others.
std::optional<uint8_t> Terminator(TReplyForm form) {
    switch (form) {
    case TReplyForm::Cr:
        return '\r';
    case TReplyForm::ZeroEnded:
        return 0;
    default:
        return std::nullopt;
    }
}

bool Unknown(const TCommand &command, const TBytes &reply) {
    return command.MayBeUnknown && !reply.empty() && reply[0] == '?';
}

} // namespace

// A reply that ends at a byte (a CR, a 0) ends there, all that came with it taken too, and is
// over once more than its limit has passed; bytes past CrReplyMost without it are a flood. A
// counted reply is taken the moment its bytes are in; its wait handles the user's input, as the
// polls of a counted reply always did, so that a port chosen meanwhile takes effect at once.
// Bytes that came without making a reply are one the kit gave otherwise.
TResult TProtocol::Await(const TCommand &command, TBytes &reply) {
    if (command.Reply == TReplyForm::None)
        return {};
    const std::optional<uint8_t> terminator = Terminator(command.Reply);
    const uint32_t end = Until(command.Limit) + (terminator ? 1 : 0);
    const bool complete = Gather(reply, end, !terminator, [&](const TBytes &got) {
        if (!terminator)
            return got.size() >= size_t(command.Count);
        return Contains(got, *terminator) || got.size() >= size_t(CrReplyMost) ||
               Unknown(command, got);
    });
    if (!complete) {
        reply = FPort.Waiting();
        Taken(command, reply);
        if (reply.empty() || !FPort.Opened())
            return Missing(command);
        return {.What = TUnexpected{Failed(command), reply}};
    }
    Taken(command, reply);
    if (!terminator)
        return Counted(command, reply);
    if (Unknown(command, reply))
        return {};
    if (!Contains(reply, *terminator))
        return {.What = TFlood{Failed(command)}};
    // A list is data: held as a counted reply is, nothing may follow it.
    if (FRules.Exact && command.Reply == TReplyForm::ZeroEnded) {
        if (reply.back() != 0 || std::count(reply.begin(), reply.end(), 0) != 1)
            return {.What = TSurplus{Failed(command), reply}};
        FAccepted = TAccepted{command, FAddress};
    }
    return {};
}

// With exact replies, one byte more than the count makes it no reply; a great many more, a flood.
TResult TProtocol::Counted(const TCommand &command, const TBytes &reply) {
    if (!FRules.Exact)
        return {};
    if (reply.size() == size_t(command.Count)) {
        FAccepted = TAccepted{command, FAddress};
        return {};
    }
    if (reply.size() - size_t(command.Count) >= size_t(CrReplyMost))
        return {.What = TFlood{Failed(command)}};
    return {.What = TSurplus{Failed(command), reply}};
}

// A closed link (its device vanished, or a port change did not reopen it) never answers.
TResult TProtocol::Missing(const TCommand &command) const {
    if (FPort.Opened())
        return {.What = TNoReply{Failed(command), FHeard}};
    return {.What = TPortGone{Failed(command)}};
}

// A failure is told once, here (unless the caller words it); after a stop nothing is told.
TResult TProtocol::Acknowledge(TResult failure, bool told) {
    if (!FView.KeepGoing())
        return {.What = TStopped{}};
    if (told)
        FView.Fail(failure);
    return failure;
}

// The accepted reply was none: a byte came after it.
TResult TProtocol::SurplusAfter(const TAccepted &accepted, const TBytes &came) {
    FAddress = accepted.Address;
    Taken(accepted.Command, came);
    return Acknowledge({.What = TSurplus{Failed(accepted.Command), came}});
}

// With exact replies, a byte that came after the last counted reply shows it was none.
TResult TProtocol::Quiet() {
    const std::optional<TAccepted> accepted = std::exchange(FAccepted, std::nullopt);
    if (!accepted)
        return {};
    FPort.Wait(FClock.Now(), false);
    if (FPort.Waiting().empty())
        return {};
    return SurplusAfter(*accepted, FPort.Take());
}
