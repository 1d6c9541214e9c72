#pragma once
// Intel HEX files and the firmware image: one line's record (ParseHexLine), the scanning pass
// that sizes the image (ScanHexFile), the whole load, the words for a file's problem on a
// terminal, and the flash written back as an Intel HEX file (for --read). A load's problems are
// results, told once to the view that is given: no error leaves the load.

#include "firmware.h"
#include "view.h"

#include <QString>

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

class TStringList;

// One decoded Intel HEX line; RecType -1 marks a rejected line.
struct THexRecord {
    int32_t RecType = 0;
    int32_t Address = 0;
    uint16_t Count = 0;
};

using THexData = std::array<uint8_t, 256>;

// What ParseHexLine found wrong with a line: the problem, for Checksum the two sums, for
// TrailingJunk where the junk starts.
struct THexLineFault {
    THexProblem Problem = THexProblem::None;
    uint8_t Checksum = 0;       // as the line has it
    uint8_t WantedChecksum = 0; // as its other bytes give it
    int Column = 0;             // TrailingJunk: where the junk starts, from 1
    char Junk = 0;              // TrailingJunk: its first character
};

// How a load ended: completed, or refused ("Error reading the file.") with where and why; and
// what the file set.
struct THexLoad {
    bool Completed = false;
    THexFault Fault{};
    // Completed: the distinct image bytes that data records set (one record over another's
    // bytes counts them once), and by image address (up to the last one set) which those are.
    size_t DataBytes = 0;
    std::vector<bool> Placed{};
    // The SHA-256 of the file's bytes as the load read them.
    QByteArray Sha256{};

    // Whether page `page` (of pageSize bytes) holds a byte the file set.
    bool PageHoldsData(size_t page, size_t pageSize) const;
    // How many pages of pageSize bytes hold a byte the file set.
    size_t DataPages(size_t pageSize) const;
};

// Decodes one line into record and data; a rejected line gets RecType -1 and the fault says why.
// Only blanks (space, tab, vertical tab, form feed) may follow the checksum. Throws EConvertError
// at a field that holds a non-hex character.
THexLineFault ParseHexLine(std::string_view line, THexData &data, THexRecord &record);
// The scanning pass: the highest address that the data records reach, as the placing pass
// places them (start-address records, a zero extended linear address and types this loader does
// not know place nothing, and are passed over); 0 when it stops early, at a line or record the
// load refuses, which `scan` then names with the file's other problems (no end record). Throws
// EConvertError at a malformed field, as ParseHexLine does.
int32_t ScanHexFile(const TStringList &lines);
int32_t ScanHexFile(const TStringList &lines, THexLoad &scan);
// Reads the file into firmware.FImage, padded to whole pages of firmware.FPageSize, and sets
// FLoaded when the load completes. A refused file (it cannot be read, a malformed field, a
// rejected line, ...) is told to the view (FileRefused) and leaves nothing loaded.
THexLoad LoadHexFile(const QString &fileName, TFirmware &firmware, TEngineView &view);
// Extends the image with 0xFF to a whole number of pages.
void PadToPages(std::vector<uint8_t> &image, size_t pageSize);

// A file's problem in one line for a terminal, "blink.hex:3: checksum is 0x3F, should be 0x40";
// junk after a checksum also gets its column ("blink.hex:3:44: ..."), a malformed field its
// characters ("blink.hex:2: '0G' is not a hex number"), an unreadable file the system's reason.
// Control characters show escaped (\x1B), never raw.
QString HexProblem(const THexFault &fault);

// A flash image as Intel HEX, as avr-objcopy writes one: 16-byte data records (CR LF) up to the
// last byte that is not erased (0xFF), then the end-of-file record. At most 64 KiB.
QByteArray IntelHexText(const QByteArray &image);

// Where the flash read goes: a regular file or a new name, written beside it and renamed once
// whole, so that a cut run leaves no half file; "-" is standard output. Nothing but a regular
// file is ever replaced: a FIFO or a device (as root, /dev/null) is refused by Open, before
// anything is sent. Every failure says the system's own reason.
class THexOutput {
public:
    explicit THexOutput(QString name);
    ~THexOutput();
    THexOutput(const THexOutput &) = delete;
    THexOutput &operator=(const THexOutput &) = delete;

    bool IsStandardOutput() const { return FName == u"-"; }
    // The problem that keeps the name from taking the flash; empty when it can.
    QString Open();
    // Empty when the text is whole in its place; else the problem.
    QString Write(const QByteArray &text);

private:
    QString OpenBeside();
    QString WriteBeside(const QByteArray &text);

    const QString FName;
    QString FTarget;
    QByteArray FTemporary;
    int FFd = -1;
};
