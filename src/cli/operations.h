#pragma once
// The command line's operations, one record each: the engine's operation it runs, its option and
// its line in --help, whether it saves the flash to a file, its first line, its closing line and
// what mends a run of it cut short. The parsing of the arguments and the run both go by these
// records: a new operation is one record here and its run (engine/channel.h).

#include "engine/channel.h"
#include "engine/firmware.h"
#include "engine/hexfile.h"

#include <QString>

#include <span>

// What a run's first line says.
struct THeaderFacts {
    const TChipType &Chip;
    QString Device;
    QString File;
    QString Output; // where a read goes
    const THexLoad &Load;
};

struct TOperationRecord {
    const TOperation *Work;
    const char *Option; // its option; nullptr: a FILE given alone
    const char *Help;   // the option's line in --help
    bool SavesFile;     // it writes the flash to a file
    // Its first line, once the chip is known: "Mega16 on /dev/ttyUSB0: 2048 bytes in 16 pages
    // from blink.hex".
    QString (*Header)(const THeaderFacts &facts);
    bool ShowsMode;    // the mode's line follows the first
    const char *Done;  // its closing line: %1 the file, %2 the seconds
    const char *Again; // what mends a run cut short
    // What a kit whose work is done did not acknowledge (the way out of its bootloader, or of
    // programming mode), and what to do.
    const char *Unconfirmed;

    // It takes a file of the kit's flash, HEX or ELF.
    bool ReadsFile() const { return Work->TakesFile; }
};

// The first is the one a FILE given alone asks for.
extern const std::span<const TOperationRecord> OperationRecords;
