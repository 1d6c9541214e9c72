#pragma once
// The command line: `bellorin [options] FILE` and its operations. One record per operation
// (OperationRecords, operations.h) drives both the parsing of the arguments and the run
// (kitface.h, batchface.h), which the entry hands in. --help and --version print and end; without
// an operation the window opens, where there is one.

#include "cli/exitstatus.h"
#include "cli/operations.h"
#include "engine/firmware.h"
#include "platform/portnames.h"

#include <QList>
#include <QString>

#include <functional>
#include <optional>

// A kit's port as given: a number of the window's list, or a device by name (Port then 1).
struct TPortChoice {
    int Port = 1;
    QString Device{};
};

struct TOptions {
    const TOperationRecord *Operation = &OperationRecords[0];
    QString File;                  // to program or verify, or to read into ("-": stdout)
    std::optional<TChipType> Chip; // nothing: detect it
    QList<TPortChoice> Kits;       // every --port
    bool All = false;              // every adapter present
    bool Watch = false;            // each adapter as it is plugged in
    int Retry = 0;                 // tries again after a failure
    QString Report;                // the CSV file of the tries
    bool Plain = false;            // only what the window sends
    bool Force = false;            // go on with a kit that names another chip
    bool Verbose = false;          // every command and reply on stderr
    bool Quiet = false;            // problems only

    // The one kit's port (port 1 where none was given).
    TPortChoice Kit() const { return Kits.value(0); }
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
