/*
 * Turns the events of a kit's run into a state, and a finished try into a CSV report row.
 * TKitTracker's overrides write what the engine reports into State and call Moved after a change;
 * that state then travels inside a TTry. Settled corrects it by the try's result, so it belongs
 * before SignatureText and ReportRow, which read the chip from the state. Text cells all pass
 * through CsvCell and Printable on their way out.
 */
#include "engine/kittries.h"

#include <cstdio>
#include <ctime>

namespace {

std::string HexByte(uint8_t byte) {
    char text[3];
    std::snprintf(text, sizeof text, "%02X", byte);
    return text;
}

// A cell of the report: one that a spreadsheet would take for a formula starts with a ' instead,
// control characters are escaped, and it is quoted where it holds a separator or a quote; no line
// break is left to quote.
std::string CsvCell(std::string_view text) {
    // Tested on the raw text, because Printable turns a leading tab or CR into a backslash
    // sequence that would no longer match. For example, =1,2 gets the apostrophe first and then
    // quotes: "'=1,2".
    const bool formula =
        !text.empty() && std::string_view("=+-@\t\r").find(text[0]) != std::string_view::npos;
    std::string shown(text);
    if (formula)
        shown.insert(shown.begin(), '\'');
    const std::string cell = Printable(shown);
    if (cell.find_first_of(",\"") == std::string::npos)
        return cell;
    std::string quoted = "\"";
    for (const char c : cell)
        quoted += c == '"' ? std::string("\"\"") : std::string(1, c);
    return quoted + '"';
}

std::string CsvRow(const std::vector<std::string> &cells) {
    std::string row;
    // An empty row stands for "no cell yet", so the first cell must not be empty or its comma is
    // lost; both callers start with the time column.
    for (const std::string &cell : cells)
        row.append(row.empty() ? "" : ",").append(CsvCell(cell));
    return row + "\r\n";
}

std::string UtcTime(std::chrono::system_clock::time_point when) {
    const std::time_t seconds = std::chrono::system_clock::to_time_t(when);
    std::tm utc{};
#ifdef _WIN32
    gmtime_s(&utc, &seconds);
#else
    gmtime_r(&seconds, &utc);
#endif
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &utc);
    return text;
}

std::string Fixed(double value) {
    char text[32];
    std::snprintf(text, sizeof text, "%.1f", value);
    return text;
}

} // namespace

// Works byte by byte: U+0085, stored as C2 85, becomes \x85, with the extra ++i consuming the
// second byte. Other multi-byte characters pass through unchanged, and so does a backslash already
// in the text.
std::string Printable(std::string_view text) {
    std::string shown;
    shown.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        const auto byte = uint8_t(text[i]);
        // C1 controls are U+0080 to U+009F: C2 80 to C2 9F in UTF-8.
        const bool c1 = byte == 0xC2 && i + 1 < text.size() && uint8_t(text[i + 1]) >= 0x80 &&
                        uint8_t(text[i + 1]) < 0xA0;
        if (byte < 0x20 || byte == 0x7F)
            shown += "\\x" + HexByte(byte);
        else if (c1)
            shown += "\\x" + HexByte(uint8_t(text[++i]));
        else
            shown += char(byte);
    }
    return shown;
}

void TKitTracker::Progress(const TProgress &progress) {
    if (progress.Stage == TStage::Idle)
        return;
    // A reference into State, so the comparison must come before the assignment below. A step with
    // Done at 0 passes even at an equal percentage, which lets a restarted stage show. Skipped
    // steps are not stored, so State's Done can lag behind the engine's.
    const TProgress &was = State.Progress;
    if (progress.Stage == was.Stage && progress.Done != 0 &&
        Percent(progress.Done, progress.Total) == Percent(was.Done, was.Total))
        return;
    State.Progress = progress;
    State.Ended.reset();
    Moved();
}

void TKitTracker::Ended(TStage stage, bool ok) {
    // Done and Total stay as last stored; only the stage and its outcome change.
    State.Progress.Stage = stage;
    State.Ended = ok;
    Moved();
}

void TKitTracker::Heard() {
    State.Heard = true;
    Moved();
}

void TKitTracker::Begin(const TIdentified &identified) {
    State.Identified = identified;
    State.Planned = true;
    Moved();
}

TTry Settled(TTry attempt) {
    const TResult &result = attempt.Result;
    if (const TWrongChip *wrong = result.As<TWrongChip>())
        attempt.State.Identified =
            TIdentified{.Chip = wrong->Is, .Confirmed = true, .Signature = SignatureOf(wrong->Is)};
    if (result.Is<TUnknownChip>())
        attempt.State.Identified = std::nullopt;
    // Comes last so that it also overrides the chip set above: without an answer, only Progress
    // survives, and Ended, Identified and Planned return to their defaults.
    if (!attempt.State.Heard)
        attempt.State = {.Progress = attempt.State.Progress};
    return attempt;
}

std::string SignatureText(const TTry &attempt) {
    TBytes signature;
    // The result is asked first, since Settled clears Identified for an unknown chip and the
    // signature then remains only there.
    if (const TUnknownChip *unknown = attempt.Result.As<TUnknownChip>())
        signature = unknown->Signature;
    else if (attempt.State.Identified)
        signature = attempt.State.Identified->Signature;
    std::string text;
    for (const uint8_t byte : signature)
        text.append(text.empty() ? "" : " ").append(HexByte(byte));
    return text;
}

bool Mendable(const TResult &result) {
    return result.Is<TNoReply>() || result.Is<TUnexpected>() || result.Is<TSurplus>() ||
           result.Is<TFlood>() || result.Is<TDiffered>();
}

bool Failed(const TTry &attempt) {
    return !attempt.Result;
}

std::string ReportHeader() {
    return CsvRow({"time", "port", "socket", "serial number", "chip", "signature", "file", "sha256",
                   "mode", "result", "seconds", "try", "kit"});
}

std::string ReportRow(const TTry &attempt, std::string_view fileName, std::string_view sha256,
                      std::string_view mode, std::string_view result) {
    // The cells must keep the order and number of ReportHeader's columns. An unidentified kit
    // leaves its chip cell empty, so later columns do not shift.
    const std::optional<TIdentified> &identified = attempt.State.Identified;
    return CsvRow({UtcTime(attempt.Started), attempt.Kit.Device, attempt.Kit.Socket,
                   attempt.Kit.Serial, identified ? std::string(identified->Chip.Name) : "",
                   SignatureText(attempt), std::string(fileName), std::string(sha256),
                   std::string(mode), std::string(result), Fixed(attempt.Seconds),
                   std::to_string(attempt.Number), std::to_string(attempt.Kit.Arrival)});
}
