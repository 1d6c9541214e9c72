#pragma once
// The command line: `bellorin [options] FILE` and its operations. One record per operation
// (Operations) drives both the parsing of the arguments and the run (console.h), which the entry
// hands in. --help and --version print and end; without an operation the window opens, where
// there is one.

#include "channel.h"
#include "firmware.h"
#include "platform/portnames.h"

#include <QList>
#include <QString>

#include <array>
#include <functional>
#include <optional>

enum TExit {
    ExitVerified = 0,
    ExitDiffered = 1,
    ExitLink = 2,
    ExitFile = 3,
    ExitUsage = 64,
    ExitSignalled = 128, // plus the signal's number
};

// One operation of the command line.
struct TOperationRecord {
    TOperation Operation;
    const char *Option; // its option; nullptr: a FILE given alone
    const char *Help;   // the option's line in --help
    bool ReadsFile;     // it takes a file of the kit's flash, HEX or ELF (program, verify)
    bool SavesFile;     // it writes the flash to a file (read)
    bool Writes;        // it writes the kit: a run cut short leaves the chip changed
    const char *Done;   // its closing line: %1 the file, %2 the seconds
    const char *Again;  // what mends a run cut short
};

inline constexpr std::array<TOperationRecord, 4> Operations{{
    {TOperation::Program, nullptr, "", true, false, true, "Program send. (%2 s)",
     "program it again"},
    {TOperation::Read, "read",
     "Saves the whole flash as an Intel HEX file (- for standard output); a cut run leaves no "
     "file.",
     false, true, false, "Read into %1. (%2 s)", ""},
    {TOperation::Verify, "verify",
     "Compares the kit's flash with the file's bytes, without erasing or writing anything.", true,
     false, false, "The kit holds %1. (%2 s)", ""},
    {TOperation::Erase, "erase", "Erases the whole flash.", false, false, true, "Erased. (%2 s)",
     "erase it again"},
}};

// A kit's port as given: a number of the window's list, or a device by name (Port then 1).
struct TPortChoice {
    int Port = 1;
    QString Device{};
};

struct TOptions {
    const TOperationRecord *Operation = &Operations[0];
    QString File;                  // to program or verify, or to read into ("-": stdout)
    std::optional<TChipType> Chip; // nothing: detect it
    int Port = 1;
    QString Device;          // a device given by name, for port 1 to stand for
    QList<TPortChoice> Kits; // every --port
    bool All = false;        // every adapter present
    bool Watch = false;      // each adapter as it is plugged in
    int Retry = 0;           // tries again after a failure
    QString Report;          // the CSV file of the tries
    bool Plain = false;      // only what the window sends
    bool Force = false;      // go on with a kit that names another chip
    bool Verbose = false;    // every command and reply on stderr
    bool Quiet = false;      // problems only

    // Several kits at once, as a batch with its summary.
    bool Batch() const { return Kits.size() > 1 || All || Watch || Retry > 0 || !Report.isEmpty(); }
};

// A window to open: the loader's, with port 1 standing for the device given with --port (if any)
// and the file given offered to Load File, or the station, with the kits, the chip, the tries and
// the file given. A program without a console shows a message in a box instead (and ends with
// Status).
struct TWindowRequest {
    bool Station = false;
    QString Device{};
    QString Offered{};
    TOptions Options{};
    QString Message{};
    int Status = 0;
};

// The faces a program has: the command line and the window (bellorin on Linux), the command line
// alone (bellorin-cli), or the window alone (bellorin.exe on Windows, which has no console: it
// must never flash unseen).
enum class TFaces { Both, CommandLine, Window };

// The exit status when the arguments ask for no window (an operation, carried out by `operate`,
// or help, the version, bad usage); nothing when a window is to open, as `window` says.
std::optional<int> RunCommandLine(int argc, char *argv[], TWindowRequest &window,
                                  const std::function<int(const TOptions &)> &operate,
                                  TFaces faces = TFaces::Both);
// The kits of a batch: every --port given, or with --all (or no --port at the station) every
// adapter present.
QList<TPortInfo> KitsOf(const TOptions &options, const TPortNames &names);
// Says on stderr that the window cannot open for want of a display; gives the exit status.
int SayNoDisplay();
