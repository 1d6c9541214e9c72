#pragma once
// The command line's runs against the kit, without a window and without the GUI platform: program
// a file, read the flash into one, verify the kit against one, or erase it. Stage lines go to
// stdout, problems to stderr; each run ends with its exit status.

#include "firmware.h"

#include <QString>

#include <optional>

enum TExit {
    ExitVerified = 0,
    ExitDiffered = 1,
    ExitLink = 2,
    ExitFile = 3,
    ExitUsage = 64,
    ExitSignalled = 128, // plus the signal's number
};

enum class TOperation { Program, Read, Verify, Erase };

struct TOptions {
    TOperation Operation = TOperation::Program;
    QString File;                  // to program or verify, or to read into ("-": stdout)
    std::optional<TChipType> Chip; // nothing: detect it
    int Port = 1;
    QString Device;       // a device given by name, for port 1 to stand for
    bool Plain = false;   // only what the window sends
    bool Force = false;   // go on with a kit that names another chip
    bool Verbose = false; // every command and reply on stderr
    bool Quiet = false;   // problems only
};

int RunOperation(const TOptions &options);

// Text for stdout, flushed at once.
void Print(const QString &text);
