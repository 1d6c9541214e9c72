#pragma once
// Firmware files and the image: one Intel HEX line's record (ParseHexLine), the scanning pass
// that sizes the image (ScanHexFile), the window's load of a HEX file (LoadHexFile), the load of
// a file as the AVR tool chain writes it for the other faces (LoadFirmwareFile: ELF or Intel
// HEX), the words for a file's problem on a terminal, and the flash written back as an Intel HEX
// file (for --read). A load's problems are results, told once to the view that is given: no
// error leaves the load.

#include "elffile.h"
#include "firmware.h"
#include "view.h"

#include <QString>
#include <QStringList>

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

class TStringList;

// The two ways the one HEX reader reads a file.
// Window: the window's Load File, by its own lax rules: a field that the line's end cuts short is
// the characters that are there (none is a conversion error), whatever follows a record's
// checksum is ignored, records after an end-of-file record are placed like those before it, and
// no end-of-file record is needed.
// Objcopy: the command line's and the station's, as avr-objcopy reads Intel HEX: each record whole
// and alone on its line (blanks may follow it), blank lines read past, the text ended by a DOS end
// of file (Ctrl-Z), the end-of-file record needed and last, address records of their type's
// length, and no record type that the format does not define.
enum class THexRules { Window, Objcopy };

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

// What an ELF file holds for a memory that the bootloader cannot write.
struct TUnwritten {
    TElfMemory Memory;
    size_t Bytes;
};

// How a load ended: completed, or refused ("Error reading the file.") with where and why; and
// what the file set.
struct THexLoad {
    bool Completed = false;
    THexFault Fault{};
    // Completed: the distinct image bytes that the file set (one record over another's bytes
    // counts them once), and by image address (up to the last one set) which those are.
    size_t DataBytes = 0;
    std::vector<bool> Placed{};
    // Completed from an ELF file: what it holds beyond the flash, by memory, in memory order.
    std::vector<TUnwritten> Unwritten{};
    // The SHA-256 of the file's bytes as the load read them.
    QByteArray Sha256{};

    // Whether page `page` (of pageSize bytes) holds a byte the file set.
    bool PageHoldsData(size_t page, size_t pageSize) const;
    // How many pages of pageSize bytes hold a byte the file set.
    size_t DataPages(size_t pageSize) const;
};

// Decodes one line into record and data; a rejected line gets RecType -1 and the fault says why.
// Throws EConvertError at a field that holds a character that is no hex digit, or (Window) that
// the line's end leaves empty.
THexLineFault ParseHexLine(std::string_view line, THexData &data, THexRecord &record,
                           THexRules rules = THexRules::Window);
// The scanning pass: the highest address that the data records reach, as the placing pass
// places them (start-address records, a zero extended linear address and, by the window's rules,
// types the format does not define place nothing, and are passed over); 0 when it stops early,
// at a line or record the load refuses, which `scan` then names with the file's other problems
// (by avr-objcopy's rules, no end record). Throws EConvertError at a malformed field, as
// ParseHexLine does.
int32_t ScanHexFile(const TStringList &lines);
int32_t ScanHexFile(const TStringList &lines, THexLoad &scan, THexRules rules = THexRules::Window);
// The window's Load File: reads the Intel HEX file by the window's rules into firmware.FImage,
// padded to whole pages of firmware.FPageSize, and sets FLoaded when the load completes. A
// refused file (it cannot be read, a malformed field, a rejected line, ...) is told to the view
// (FileRefused) and leaves nothing loaded.
THexLoad LoadHexFile(const QString &fileName, TFirmware &firmware, TEngineView &view);
// The same for the command line and the station: an ELF file (known by its content, whatever its
// name) by its flash segments, anything else as Intel HEX by avr-objcopy's rules; text in another
// encoding and a raw binary image are named as such.
THexLoad LoadFirmwareFile(const QString &fileName, TFirmware &firmware, TEngineView &view);
// Extends the image with 0xFF to a whole number of pages.
void PadToPages(std::vector<uint8_t> &image, size_t pageSize);

// A file's problem in one line for a terminal, "blink.hex:3: checksum is 0x3F, should be 0x40";
// junk after a checksum also gets its column ("blink.hex:3:44: ..."), a malformed field its
// characters ("blink.hex:2: '0G' is not a hex number"), an unreadable file the system's reason.
// Control characters show escaped (\x1B), never raw.
QString HexProblem(const THexFault &fault);
// What a completed load has to say beside the image: what an ELF file holds that is not written
// ("blink.elf also holds 12 bytes of EEPROM data, which bellorin does not write").
QStringList FileNotes(const THexLoad &load);

// A flash image as Intel HEX, as avr-objcopy writes one: 16-byte data records (CR LF) up to the
// last byte that is not erased (0xFF), then the end-of-file record. At most 64 KiB.
QByteArray IntelHexText(const QByteArray &image);

// Where the flash read goes: a regular file or a new name, written beside it and renamed once
// whole, so that a cut run leaves no half file; "-" is standard output. A symbolic link is
// followed, as cp follows it, also where it dangles: the file it names takes the flash. Nothing
// but a regular file is ever replaced: a FIFO or a device (as root, /dev/null) is refused by
// Open, before anything is sent. Every failure says the system's own reason.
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
