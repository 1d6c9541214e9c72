#pragma once
// Reading Intel HEX files into a firmware image: one line's record, the scanning pass that sizes
// the image, the whole load, and the words for a load's problem on a terminal.

#include "firmware.h"
#include "platform/exceptions.h"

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

// A conversion error in a HEX file's line: the platform's error, with the line's number (from 1)
// for those who can show it.
class EHexLineError : public EConvertError {
public:
    EHexLineError(const EConvertError &error, int line) : EConvertError(error), FLine(line) {}
    int Line() const { return FLine; }

private:
    int FLine;
};

// Why a file, or one of its lines, is refused.
enum class THexProblem {
    None,
    NoRecordStart, // the line does not begin with ':'
    Checksum,      // the line's checksum differs from the one its bytes give
    CutShort,      // the line ends before its count of data bytes and its checksum
    TrailingJunk,  // more than blanks after the checksum: two records on a line, or garbage
    Above64K,      // a non-zero extended linear address: beyond every chip's flash
    AfterEnd,      // a record after the end-of-file record: files joined, or an old tail
    NoEndRecord,   // no end-of-file record: the file was cut, or is no Intel HEX
    ElfFile,       // an ELF file (7F 'E' 'L' 'F'), not yet converted
    BinaryFile,    // a raw binary image: no ':' first, and bytes no text holds
    Utf16Text,     // text saved as UTF-16 (PowerShell's '>'): a NUL beside every character
    Utf8Bom,       // text saved as UTF-8 with a byte order mark before the first ':'
};

// What ParseHexLine found wrong with a line: the problem, for Checksum the two sums, for
// TrailingJunk where the junk starts.
struct THexLineFault {
    THexProblem Problem = THexProblem::None;
    uint8_t Checksum = 0;       // as the line has it
    uint8_t WantedChecksum = 0; // as its other bytes give it
    int Column = 0;             // TrailingJunk: where the junk starts, from 1
    char Junk = 0;              // TrailingJunk: its first character
};

// How a load ended: completed, or refused ("Error reading the file."), and why. A refused line
// has its number; a problem of the whole file (no end record, ELF, binary, UTF-16 or UTF-8 with
// a byte order mark) has line 0.
struct THexLoad {
    bool Completed = false;
    int RejectedLine = 0; // from 1
    int Column = 0;       // TrailingJunk: where the junk starts, from 1
    THexProblem Problem = THexProblem::None;
    uint8_t Checksum = 0;       // Checksum: as the line has it
    uint8_t WantedChecksum = 0; // Checksum: as its other bytes give it
    uint16_t LinearAddress = 0; // Above64K: the record's upper 16 address bits
    char Junk = 0;              // TrailingJunk: the character at Column
    int EndLine = 0;            // the end-of-file record's line, from 1
    // Completed: the distinct image bytes that data records set (one record over another's
    // bytes counts them once), and by image address (up to the last one set) which those are.
    // Braced so that a designated initializer may leave it out without a warning.
    size_t DataBytes = 0;
    std::vector<bool> Placed{};

    // Whether page `page` (of pageSize bytes) holds a byte the file set.
    bool PageHoldsData(size_t page, size_t pageSize) const;
    // How many pages of pageSize bytes hold a byte the file set.
    size_t DataPages(size_t pageSize) const;
};

// Decodes one line into record and data; a rejected line gets RecType -1 and the fault says why.
// Only blanks (space, tab, vertical tab, form feed) may follow the checksum. Throws EConvertError
// at a field that holds a non-hex character.
THexLineFault ParseHexLine(std::string_view line, THexData &data, THexRecord &record);
int32_t ScanHexFile(const TStringList &lines);
// Reads the file into firmware.FImage, padded to whole pages of firmware.FPageSize, and sets
// FLoaded when the load completes. Throws EFOpenError (with the system's Reason()) when the file
// cannot be read and EHexLineError at a malformed field.
THexLoad LoadHexFile(const QString &fileName, TFirmware &firmware);
// The same load, with every problem also worded on stderr (Diagnostic) for those who started
// the program from a terminal; the exceptions still leave.
THexLoad LoadHexFileTelling(const QString &fileName, TFirmware &firmware);
// Extends the image with 0xFF to a whole number of pages.
void PadToPages(std::vector<uint8_t> &image, size_t pageSize);

// A flash image as Intel HEX, as avr-objcopy writes one: 16-byte data records (CR LF) up to the
// last byte that is not erased (0xFF), then the end-of-file record. At most 64 KiB.
QByteArray IntelHexText(const QByteArray &image);

// A load's problem in one line for a terminal, "blink.hex:3: checksum is 0x3F, should be 0x40";
// empty for a completed load. Junk after a checksum also gets its column ("blink.hex:3:44: ...").
// Control characters show escaped (\x1B), never raw.
QString HexProblem(const QString &fileName, const THexLoad &load);
// The same for a conversion error: "blink.hex:2: '0G' is not a hex number".
QString HexProblem(const QString &fileName, const EHexLineError &error);
// The same for a file that cannot be opened: "cannot open blink.hex: Permission denied".
QString HexProblem(const QString &fileName, const EFOpenError &error);
