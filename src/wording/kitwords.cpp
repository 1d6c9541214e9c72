/*
 * Puts the outcome of a kit's run, its progress and the bytes it sent into words. An outcome is a
 * variant, and three visitors answer it differently: TReasons with full lines, TBriefly with a
 * phrase, TWhatToDo with advice; a new kind of outcome needs an overload in all three before this
 * compiles. KitReasons chooses between the general reasons and WritingErrors, which tells a failed
 * programming run in its own way. For a run under way, LineOf picks the status line and RunPercent
 * the overall percentage from the same TKitState. Nothing is kept between calls.
 */
#include "wording/kitwords.h"

#include "wording/filewords.h"
#include "wording/text.h"

#include <algorithm>

namespace {

std::string Name(const TChipType &chip) {
    return std::string(chip.Name);
}

// Space (0x20) to tilde (0x7E); 0x7F is the DEL control character. The fixed range, unlike
// isprint, does not depend on the locale.
bool IsPrintable(uint8_t byte) {
    return byte >= 0x20 && byte < 0x7F;
}

// "write page ("m")", and where the command worked when it names a place: "write page ("m") at
// 0x0180".
std::string CommandName(const TCommandFailure &failure) {
    const std::string name =
        Format("%1 (\"%2\")", {failure.Command.Name, std::string(1, failure.Command.Letter)});
    // The test is whether there is an address, not what it is: a command that failed at address 0
    // still gets " at 0x0000".
    return failure.At ? name + " at 0x" + Hex(*failure.At, 4) : name;
}

// What a reply of the failed command should have been: "CR", "2 bytes".
std::string AwaitedForm(const TCommand &command) {
    switch (command.Reply) {
    case TReplyForm::Counted:
        return Counted(size_t(command.Count), "byte");
    case TReplyForm::ZeroEnded:
        return "a list ended by 0";
    case TReplyForm::Cr:
    case TReplyForm::None:
        break;
    }
    // Reached for Cr, and for None as well, which has no form of its own here.
    return "CR";
}

// "the first difference at 0x008C: the file has 0xDC, the kit 0xDD"
std::string Difference(const TDiffered &differed) {
    // Leaves out how many bytes differ, which the TDiffered line of TReasons tells; WritingErrors
    // puts its own beginning before this.
    return Format("the first difference at 0x%1: the file has %2, the kit %3",
                  {Hex(differed.Address, 4), HexByte(differed.Wanted), HexByte(differed.Got)});
}

// Goes through Bytes, as the received signature does, so that both stand in the same form side by
// side in the TUnknownChip message.
std::string SignatureWords(const TChipType &chip) {
    return Bytes(SignatureOf(chip));
}

// Each kind in full.
struct TReasons {
    // Only a reference: the words must outlive the visitor. Reasons builds it for a single visit,
    // and the lines returned are strings of their own.
    const TWordsOf &Of;

    using TLines = std::vector<std::string>;

    // Success and a stop have nothing to explain, so both give no lines; callers must expect an
    // empty list. StopLine words a stop.
    TLines operator()(const TDone &) const { return {}; }
    TLines operator()(const TStopped &) const { return {}; }
    TLines operator()(const TNoReply &failure) const {
        // With nothing heard at all, the port or the kit's state is the likelier cause, so the
        // message asks about those and leaves out the command. Once something was heard, the
        // command and its time limit are what help.
        if (!failure.Heard)
            return {Format("nothing answered on %1: is the kit in its bootloader, and is this its "
                           "port?",
                           {Of.Device})};
        // count() gives a bare number, so the "ms" in the text holds only as long as Limit is kept
        // in milliseconds.
        return {Format("Communication error: no reply to %1 within %2 ms",
                       {CommandName(failure), std::to_string(failure.Command.Limit.count())})};
    }
    TLines operator()(const TUnexpected &failure) const {
        return {Format("Communication error: the kit answered %1 with %2, not %3",
                       {CommandName(failure), Bytes(failure.Got), AwaitedForm(failure.Command)})};
    }
    // The expected size is read straight from Command.Count, not through AwaitedForm, so the
    // sentence suits commands with a counted reply.
    TLines operator()(const TSurplus &failure) const {
        return {Format("Communication error: the kit sent more than the %1 of %2: %3",
                       {Counted(size_t(failure.Command.Count), "byte"), CommandName(failure),
                        Bytes(failure.Got)})};
    }
    TLines operator()(const TFlood &failure) const {
        return {"Communication error: the line floods: far more bytes than a reply to " +
                CommandName(failure)};
    }
    TLines operator()(const TPortGone &failure) const {
        return {Format("Communication error: %1 went away during %2: unplugged?",
                       {Of.Device, CommandName(failure)})};
    }
    // Two lines, the particular reason first and the general one after it; code that shows only
    // one line of the list loses the other.
    TLines operator()(const TPortNotOpened &failure) const {
        return {failure.Reason, "Error opening the serial port."};
    }
    TLines operator()(const TNotLoaded &) const { return {"You must load a file first"}; }
    TLines operator()(const TTooLarge &) const { return {"The firmware is larger than 64 KiB."}; }
    TLines operator()(const TFileRefused &refused) const {
        return {FileProblem(refused.Fault, Of.File)};
    }
    TLines operator()(const TNoData &) const {
        // Operations are compared by address, so Of.Operation must point at the shared
        // Operations::Verify itself; a copy with the same contents would get the words for
        // programming.
        if (Of.Operation == &Operations::Verify)
            return {Of.File + ": nothing to verify: the file holds no data"};
        return {Of.File +
                ": nothing to program: the file holds no data; to erase the kit: --erase"};
    }
    TLines operator()(const TBeyondFlash &beyond) const {
        return {Format("%1: the image is %2 bytes, larger than the %3's flash of %4 bytes",
                       {Of.File, std::to_string(beyond.Size), Name(beyond.Chip),
                        std::to_string(beyond.Chip.FlashSize)})};
    }
    TLines operator()(const TWrongChip &wrong) const {
        // The third value is the chip's name in lower case because it is meant to be typed after
        // --chip.
        return {Format("the kit is a %1, not a %2: give --chip %3, or --force",
                       {Name(wrong.Is), Name(wrong.Named), Lower(wrong.Is.Name)})};
    }
    // With a chip named, the message sets the received signature against that chip's own and
    // offers --force. Without one there is nothing to compare, so it asks for --chip.
    TLines operator()(const TUnknownChip &unknown) const {
        if (unknown.Named)
            return {Format(
                "the kit's signature %1 is no %2's (%3): give --force to program it "
                "all the same",
                {Bytes(unknown.Signature), Name(*unknown.Named), SignatureWords(*unknown.Named)})};
        return {Format("no known chip answered the signature request (received: %1); give --chip "
                       "mega8, mega16 or mega32",
                       {Bytes(unknown.Signature)})};
    }
    // Unlike TUnknownChip, where a signature matched no chip, the reply here does not pass for a
    // signature at all, so the question is about the bootloader and not the chip.
    TLines operator()(const TNotASignature &other) const {
        return {Format("the kit answered the signature request with %1: is it in its bootloader?",
                       {Bytes(other.Got)})};
    }
    TLines operator()(const TNotSaved &failure) const {
        return {Format("cannot write %1: %2", {Of.Output, failure.Reason})};
    }
    // The verb follows the count: "1 byte differs", "3 bytes differ". KitReasons takes a
    // programming run's difference to WritingErrors instead, so it does not come here.
    TLines operator()(const TDiffered &differed) const {
        return {Format("%1: %2 %3 from the kit's flash; the first at 0x%4: the file has %5, the "
                       "kit %6",
                       {Of.File, Counted(differed.Count, "byte"),
                        differed.Count == 1 ? "differs" : "differ", Hex(differed.Address, 4),
                        HexByte(differed.Wanted), HexByte(differed.Got)})};
    }
    // An erased flash byte reads 0xFF, so one that still holds another value shows that the erase
    // did not work, whatever the kit answered.
    TLines operator()(const TNotErased &held) const {
        return {Format("the kit acknowledged the erase, but 0x%1 still holds %2: nothing was "
                       "written",
                       {Hex(held.Address, 4), HexByte(held.Got)})};
    }
    // A smaller flash leaves the upper address bits unused, so addresses repeat. On a chip with 8
    // KiB, what is written at 0x2000 shows at 0x0000 too, and would overwrite the first page.
    TLines operator()(const TWrapped &wrapped) const {
        return {Format("the kit's flash is smaller than a %1's: what was written at 0x%2 shows at "
                       "0x%3 too; give --chip the chip it is",
                       {Name(wrapped.Named), Hex(wrapped.Written, 4), Hex(wrapped.ShowsAt, 4)})};
    }
};

// Each kind in a few words.
struct TBriefly {
    // These phrases take everything from the result itself, so unlike TReasons they need no port
    // or file name and can stand where that is known already.
    std::string operator()(const TDone &) const { return "done"; }
    std::string operator()(const TStopped &) const { return "stopped"; }
    std::string operator()(const TNoReply &failure) const {
        // The std::string on the left makes + join text, and gives both branches a common type.
        return failure.Heard ? std::string("no reply to ") + failure.Command.Name
                             : "nothing answered";
    }
    std::string operator()(const TUnexpected &failure) const {
        return std::string("answered ") + failure.Command.Name + " otherwise";
    }
    std::string operator()(const TSurplus &failure) const {
        return std::string("more than its reply to ") + failure.Command.Name;
    }
    // Reads the same as TSurplus here; only the full reasons tell a flood from a few bytes too
    // many.
    std::string operator()(const TFlood &failure) const {
        return std::string("more than its reply to ") + failure.Command.Name;
    }
    std::string operator()(const TPortGone &failure) const {
        return std::string("unplugged during ") + failure.Command.Name;
    }
    std::string operator()(const TPortNotOpened &) const { return "port not opened"; }
    std::string operator()(const TNotLoaded &) const { return "no file loaded"; }
    std::string operator()(const TTooLarge &) const { return "file larger than 64 KiB"; }
    std::string operator()(const TFileRefused &) const { return "file refused"; }
    std::string operator()(const TNoData &) const { return "no data in the file"; }
    std::string operator()(const TBeyondFlash &) const { return "file larger than its flash"; }
    std::string operator()(const TWrongChip &wrong) const {
        return "a " + Name(wrong.Is) + ", not the chip named";
    }
    std::string operator()(const TUnknownChip &) const { return "no known chip"; }
    std::string operator()(const TNotASignature &) const { return "not in its bootloader?"; }
    std::string operator()(const TNotSaved &) const { return "flash not saved"; }
    std::string operator()(const TDiffered &differed) const {
        return "read back otherwise at 0x" + Hex(differed.Address, 4);
    }
    std::string operator()(const TNotErased &) const { return "the erase did not take"; }
    std::string operator()(const TWrapped &) const { return "flash smaller than the chip named"; }
};

// What to do about each kind.
struct TWhatToDo {
    using T = std::string;
    // Advice that several kinds share is kept in these helpers, so that a change of wording
    // reaches all of them.
    static T Reset() { return "reset the kit into its bootloader, and retry"; }
    static T OtherFile() { return "choose another file"; }
    static T ChipItIs(const TChipType &chip) {
        return "choose the chip it is (" + std::string(chip.Name) + "), or each kit's own";
    }

    // Empty when nothing needs doing; a caller that adds the advice to a line has to allow for
    // that.
    T operator()(const TDone &) const { return {}; }
    T operator()(const TStopped &) const { return "flash it again"; }
    T operator()(const TNoReply &failure) const {
        // Once the kit has been heard the port is no longer in doubt, so only the lead is left to
        // check.
        return failure.Heard ? "check the lead, and " + Reset()
                             : "check the lead and the port, and " + Reset();
    }
    // Bytes that do not fit may come from some other device on a wrong port, hence the question
    // after the reset. For a flood, below, the question comes first.
    T operator()(const TUnexpected &) const { return Reset() + "; is this the kit's port?"; }
    T operator()(const TSurplus &) const { return Reset() + "; is this the kit's port?"; }
    T operator()(const TFlood &) const { return "is this the kit's port? " + Reset(); }
    T operator()(const TPortGone &) const { return "unplug the kit, plug it in again, and retry"; }
    T operator()(const TPortNotOpened &) const {
        return "close the program that holds the port, and retry";
    }
    T operator()(const TNotLoaded &) const { return "choose a file"; }
    T operator()(const TTooLarge &) const { return OtherFile(); }
    T operator()(const TFileRefused &) const { return OtherFile(); }
    T operator()(const TNoData &) const { return OtherFile(); }
    T operator()(const TBeyondFlash &) const { return OtherFile(); }
    T operator()(const TWrongChip &wrong) const { return ChipItIs(wrong.Is); }
    T operator()(const TUnknownChip &) const { return "choose the chip it is"; }
    T operator()(const TNotASignature &) const { return Reset(); }
    T operator()(const TNotSaved &) const { return "choose another place for the file"; }
    // Flash cells wear out with erasing and writing, so a first difference is worth a retry and a
    // repeated one points to the chip.
    T operator()(const TDiffered &) const { return "retry; a kit that differs again is worn"; }
    T operator()(const TNotErased &) const { return "its bootloader erased nothing: " + Reset(); }
    T operator()(const TWrapped &wrapped) const {
        return "its flash is smaller than a " + std::string(wrapped.Named.Name) +
               "'s: choose the chip it is";
    }
};

} // namespace

std::string WhatToDo(const TResult &result) {
    return std::visit(TWhatToDo{}, result.What);
}

std::vector<std::string> Reasons(const TResult &result, const TWordsOf &of) {
    return std::visit(TReasons{of}, result.What);
}

std::string Briefly(const TResult &result) {
    return std::visit(TBriefly{}, result.What);
}

std::vector<std::string> WritingErrors(const TResult &outcome) {
    // Null when the outcome is of another kind; the bare line is then the whole answer, so the
    // list is never empty.
    const TDiffered *differed = outcome.As<TDiffered>();
    if (!differed)
        return {"Error while writing Firmware"};
    std::vector<std::string> lines{"Error while writing Firmware: " + Difference(*differed)};
    // Set when the kit did not confirm the chip it was taken for. A wrong --chip could then
    // explain the difference, so that hint follows as a second line.
    if (differed->Unconfirmed)
        lines.push_back(Format("the kit did not confirm it is a %1: check --chip",
                               {Name(*differed->Unconfirmed)}));
    return lines;
}

std::vector<std::string> KitReasons(const TResult &failure, const TWordsOf &of) {
    // The same difference means two things: after programming it is a failed write, otherwise just
    // a flash that does not match the file. As in TReasons, the operation is recognised by its
    // address.
    if (failure.Is<TDiffered>() && of.Operation == &Operations::Program)
        return WritingErrors(failure);
    return Reasons(failure, of);
}

// The stage is the one the run was in when it was left. The advice in again is used only where the
// flash may have changed; for Idle and Reading it is ignored and may be empty.
std::string WhatWasWritten(TStage stage, std::string_view again) {
    switch (stage) {
    case TStage::Idle:
    case TStage::Reading:
        return "nothing was written";
    // "May be", because a run left during the erase does not tell whether the kit had carried it
    // out.
    case TStage::Erasing:
        return "the chip may be erased: " + std::string(again);
    case TStage::Writing:
        return "the chip is erased and only partly written: " + std::string(again);
    case TStage::Verifying:
        break;
    }
    return "every page was written, but not all read back: " + std::string(again);
}

std::string StopLine(std::string_view by, std::string_view line, std::string_view seconds,
                     TStage left, std::string_view again) {
    // Without a status line the whole " at ..." part goes, quotes included, so that no empty
    // quotes show.
    const std::string at = line.empty() ? std::string() : Format(" at \"%1\"", {std::string(line)});
    // The sentence says without a test that the port is released, so it should be asked for only
    // after the port has been closed.
    return Format("stopped by %1%2 after %3 s; the port is released; %4",
                  {std::string(by), at, std::string(seconds), WhatWasWritten(left, again)});
}

std::string StoppedBeforeRun(std::string_view by) {
    // Idle gives "nothing was written", a case that leaves the advice out, so an empty one will
    // do.
    return Format("stopped by %1 before its run; %2",
                  {std::string(by), WhatWasWritten(TStage::Idle, {})});
}

// ProgressLine adds its percentage to these texts and EndLine its " OK" for the erase, so a change
// here shows in those lines too. Idle has no line and gives an empty string.
std::string StageLine(TStage stage) {
    switch (stage) {
    case TStage::Erasing:
        return "Erase Program Memory...";
    case TStage::Writing:
        return "Programing Memory...";
    case TStage::Verifying:
        return "Memory Verification...";
    case TStage::Reading:
        return "Reading Memory...";
    case TStage::Idle:
        break;
    }
    return {};
}

std::string ProgressLine(TStage stage, uint16_t percent) {
    return StageLine(stage) + std::to_string(percent) + "%";
}

std::string EndLine(TStage stage, bool ok) {
    if (stage == TStage::Erasing)
        return StageLine(stage) + " OK";
    return ok ? "Verifyng Memory...OK" : "Verifyng Memory...FAILED";
}

std::string LineOf(const TKitState &state) {
    const TProgress &progress = state.Progress;
    // Ended is tested for being set, not for its value: a stage that ended badly takes this branch
    // too, and the value inside tells how. It comes first because the progress counts stay in the
    // state after the end.
    if (state.Ended)
        return EndLine(progress.Stage, *state.Ended);
    // A stage that has done nothing yet shows its bare line, without a "0%". Later, 3 of 12 steps
    // of the writing read "Programing Memory...25%".
    if (progress.Done == 0)
        return StageLine(progress.Stage);
    return ProgressLine(progress.Stage, Percent(progress.Done, progress.Total));
}

std::string StageWords(TStage stage) {
    switch (stage) {
    case TStage::Erasing:
        return "erasing";
    case TStage::Writing:
        return "writing";
    case TStage::Verifying:
        return "reading back";
    case TStage::Reading:
        return "reading";
    case TStage::Idle:
        break;
    }
    return {};
}

// Maps the stages onto one scale: erasing 0 to 5, writing 5 to 55, reading back 55 to 100. Each
// share starts where the one before ends, so the figure does not jump back between stages; when
// one share is changed, the starts after it must move along.
int RunPercent(const TKitState &state) {
    // An ended stage counts as full whether it went well or not, and whatever its last counts
    // were.
    const int percent = state.Ended ? 100 : Percent(state.Progress.Done, state.Progress.Total);
    switch (state.Progress.Stage) {
    case TStage::Erasing:
        // Multiplied before dividing, as whole numbers drop the fraction: 40 percent gives 200 /
        // 100 = 2, while 40 / 100 first would give 0.
        return percent * 5 / 100;
    case TStage::Writing:
        // At 33 percent of the writing this is 5 + 1650 / 100 = 21, rounded down.
        return 5 + percent * 50 / 100;
    case TStage::Verifying:
        return 55 + percent * 45 / 100;
    case TStage::Idle:
    case TStage::Reading:
        break;
    }
    // Idle and Reading have no share of this scale, so a run that only reads the flash stays at 0
    // here.
    return 0;
}

std::string ModeText(const TKitState &state) {
    // Empty until the run is planned and the kit identified. The test also guards the next line,
    // which reads through Identified.
    if (!state.Planned || !state.Identified)
        return {};
    // A block size of 0 stands for a kit without block mode, which is told as byte mode.
    const uint16_t blocks = state.Identified->BlockSize;
    return blocks > 0 ? Format("block mode, %1-byte blocks", {std::to_string(blocks)})
                      : "byte mode";
}

// Builds a kit's name from what is known of it. Device "/dev/ttyUSB0", socket 3, serial "SN7" and
// arrival 2 give "ttyUSB0 (socket 3, SN7), kit 2"; with neither socket nor serial the brackets go
// as well.
std::string Label(const TKitName &kit) {
    std::vector<std::string> known;
    if (!kit.Socket.empty())
        known.push_back("socket " + kit.Socket);
    if (!kit.Serial.empty())
        known.push_back(kit.Serial);
    // rfind with position 0 looks at the very start only, so "/dev/" further on does not count.
    // The 5 is the length of that prefix and must change with it; "COM3" stays whole.
    const std::string port = kit.Device.rfind("/dev/", 0) == 0 ? kit.Device.substr(5) : kit.Device;
    std::string label = known.empty() ? port : port + " (" + Join(known, ", ") + ")";
    // The first arrival is not numbered; the number starts with the second, to tell apart kits
    // that came one after the other on one port.
    if (kit.Arrival > 1)
        label += ", kit " + std::to_string(kit.Arrival);
    return Printable(label);
}

std::string ByteText(const TBytes &bytes) {
    // Bytes without a single printable one would be nothing but escapes, so they give no text. The
    // test holds for an empty list too, and Bytes then leaves out the brackets.
    if (std::none_of(bytes.begin(), bytes.end(), IsPrintable))
        return {};
    std::string text;
    // The backslash is escaped as well, so that one in the text always begins an escape: 0x41 0x0D
    // gives "A\x0D", and a received backslash "\x5C".
    for (const uint8_t byte : bytes)
        text +=
            IsPrintable(byte) && byte != '\\' ? std::string(1, char(byte)) : "\\x" + Hex(byte, 2);
    return "\"" + text + "\"";
}

std::string Bytes(const TBytes &bytes) {
    // A limit on what is spelled out, so that a long run of stray bytes does not swamp the
    // message.
    constexpr size_t Shown = 16;
    // The smaller of the two sizes keeps the end iterator inside the list when there are fewer
    // than 16 bytes.
    const TBytes start(bytes.begin(), bytes.begin() + ptrdiff_t(std::min(bytes.size(), Shown)));
    std::vector<std::string> hex;
    for (const uint8_t byte : start)
        hex.push_back(HexByte(byte));
    // Made from the same cut list as the hex, so that both forms show the same bytes.
    const std::string text = ByteText(start);
    std::string shown = Join(hex, " ") + (text.empty() ? "" : " (" + text + ")");
    // Tells how many were left out: of 20 bytes, 16 are shown and " and 4 more" follows. At
    // exactly 16 nothing is added, and the subtraction cannot fall below zero.
    if (bytes.size() > Shown)
        shown += " and " + std::to_string(bytes.size() - Shown) + " more";
    return shown;
}
