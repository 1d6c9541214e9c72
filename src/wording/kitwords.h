#pragma once
// The words for what a kit's run came to and how it stands, as the command line, the station and
// the page say them (the window's boxes have their own): a result in full with what to do, the
// same in a few words, the stage lines of the log, the mode, a kit's name. One place, so that every
// face shows the same reason; each kind of result is worded once, in a visitor with no
// catch-all.

#include "engine/channel.h"
#include "engine/kittries.h"
#include "engine/results.h"
#include "engine/view.h"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

// What the words of a result refer to: the file, where a read goes, the kit's port, the chip given
// and the operation.
struct TWordsOf {
    std::string File{};
    std::string Output{};
    std::string Device{};
    std::optional<TChipType> Chip{};
    const TOperation *Operation = &Operations::Program;
};

// A result in full, a line each, as stderr says it: the problem, and what to do where there is
// something to do.
std::vector<std::string> Reasons(const TResult &result, const TWordsOf &of);
// What to do about a kit's result, in a few words, for a row that has no room for the reason in
// full: "check the lead, and reset the kit into its bootloader"; empty for a result that is done.
std::string WhatToDo(const TResult &result);
// A result in a few words, for a summary, a row and the report: "done", "nothing answered",
// "read back otherwise at 0x0008", ...
std::string Briefly(const TResult &result);
// A programming run's outcome that is no success: "Error while writing Firmware", with the first
// difference where the read-back differed, and where the chip was not confirmed a hint to check
// it.
std::vector<std::string> WritingErrors(const TResult &outcome);
// A kit's failure in full, as the command line's batch and the station say it: a programming
// run's read-back that differed as WritingErrors says it, anything else as Reasons.
std::vector<std::string> KitReasons(const TResult &failure, const TWordsOf &of);
// What a run that ended early left on the chip; `again` is what mends it.
std::string WhatWasWritten(TStage stage, std::string_view again);
// A run stopped by `by` (a signal, the station's Stop): at which line of its log, after how many
// seconds, and what that left on the chip.
std::string StopLine(std::string_view by, std::string_view line, std::string_view seconds,
                     TStage left, std::string_view again);
// A kit stopped by `by` while it waited for its run.
std::string StoppedBeforeRun(std::string_view by);

// The log's line for a stage, the same line with its percentage, and the line that ends it: the
// erase taken ("Erase Program Memory... OK"), the read-back equal or not.
std::string StageLine(TStage stage);
std::string ProgressLine(TStage stage, uint16_t percent);
std::string EndLine(TStage stage, bool ok);
// The log's line for where a run stands: the stage's line as it begins, with its percentage as it
// goes, its end once it is over.
std::string LineOf(const TKitState &state);
// The stage a run is at, in words and without its percentage: "erasing", "writing", "reading
// back", "reading"; empty before the first.
std::string StageWords(TStage stage);
// How far a programming run is, as one percentage: the erase is quick, the writing and the
// read-back move the same number of bytes, the read-back a little slower.
int RunPercent(const TKitState &state);
// "block mode, 128-byte blocks", "byte mode"; empty until the run is planned.
std::string ModeText(const TKitState &state);
// A kit as a person at the bench finds it: its port (without "/dev/"), and where known its socket
// and serial number, and after the first kit on a port which one it is: "ttyUSB0 (socket 1.2,
// A50285BI)", "ttyUSB0, kit 2". What came from outside is shown escaped.
std::string Label(const TKitName &kit);
// "0x1E 0x93 0x07"; with the text where some bytes are printable: 0x68 0x69 ("hi"). A flood
// shows its start.
std::string Bytes(const TBytes &bytes);
// The bytes as text in quotes, those that are not printable ASCII as \xNN: "Y\x00\x80"; empty
// when none is printable.
std::string ByteText(const TBytes &bytes);
