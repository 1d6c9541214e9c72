#pragma once
// Firmware files from their bytes into the image: one Intel HEX line's record (ParseHexLine), the
// scanning pass that sizes the image (ScanHexFile), the window's load of a HEX file
// (LoadHexBytes), the load of a file as the AVR tool chain writes it for the other faces
// (LoadFirmwareBytes: ELF or Intel HEX); and the flash written back as Intel HEX (for --read).
// Reading the file is the face's; so is wording what is wrong with it.

#include "engine/elffile.h"
#include "engine/firmware.h"
#include "engine/stringlist.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

// Why a firmware file (Intel HEX, or ELF where a face reads it), or one of its lines, is refused.
enum class THexProblem {
    Unreadable,    // it cannot be opened or read: Reason, as the system says it
    NotANumber,    // a field holds a character that is no hex digit, or none: Field
    NoRecordStart, // the line does not begin with ':'
    Checksum,      // the line's checksum differs from the one its bytes give
    CutShort,      // the line ends before its count of data bytes and its checksum
    TrailingJunk,  // more than blanks after the checksum: two records on a line, or garbage
    Above64K,      // a non-zero extended linear address: beyond every chip's flash
    AfterEnd,      // a record after the end-of-file record: files joined, or an old tail
    NoEndRecord,   // no end-of-file record: the file was cut, or is no Intel HEX
    RecordLength,  // an address record (types 02 to 05) of another length than its type's
    UnknownType,   // a record type that Intel HEX does not define (06 to FF)
    ElfFile,       // an ELF file (7F 'E' 'L' 'F') where only Intel HEX is read: the window
    ElfRefused,    // an ELF file that cannot be loaded: Elf says why
    BinaryFile,    // a raw binary image: no ':' first, and bytes no text holds
    Utf16Text,     // text saved as UTF-16 (PowerShell's '>'), with or without a byte order mark
    Utf32Text,     // text saved as UTF-32, with or without a byte order mark
    Utf8Bom,       // text saved as UTF-8 with a byte order mark before the first ':'
};

// Where and why a file was refused. A line's problem has its number; a problem of the whole
// file has line 0.
struct THexFault {
    THexProblem Problem = THexProblem::Unreadable;
    int Line = 0;               // from 1
    int Column = 0;             // TrailingJunk: where the junk starts, from 1
    char Junk = 0;              // TrailingJunk: the character at Column
    uint8_t Checksum = 0;       // Checksum: as the line has it
    uint8_t WantedChecksum = 0; // Checksum: as its other bytes give it
    uint16_t LinearAddress = 0; // Above64K: the record's upper 16 address bits
    int EndLine = 0;            // the first end-of-file record's line, once one was read
    int RecordType = 0;         // RecordLength, UnknownType: the record's type
    int Count = 0;              // RecordLength: its count of data bytes
    std::string Field{};        // NotANumber: the field's characters
    std::string Reason{};       // Unreadable: the system's reason
    TElfFault Elf{};            // ElfRefused
};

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

// What an ELF file holds for a memory that the bootloader cannot write.
struct TUnwritten {
    TElfMemory Memory;
    size_t Bytes;
};

// How a load ended: completed, or refused (Fault) with where and why; and what the file set.
struct THexLoad {
    std::optional<THexFault> Fault{};
    // Completed: the distinct image bytes that the file set (one record over another's bytes
    // counts them once), and by image address (up to the last one set) which those are.
    size_t DataBytes = 0;
    std::vector<bool> Placed{};
    // Completed from an ELF file: what it holds beyond the flash, by memory, in memory order.
    std::vector<TUnwritten> Unwritten{};

    bool Completed() const { return !Fault; }
    // Whether page `page` (of pageSize bytes) holds a byte the file set.
    bool PageHoldsData(size_t page, size_t pageSize) const;
    // How many pages of pageSize bytes hold a byte the file set.
    size_t DataPages(size_t pageSize) const;
};

// Decodes one line into record and data; a rejected line gets RecType -1 and the fault says why
// (its Line is the caller's to set). A field that holds a character that is no hex digit, or
// (Window) that the line's end leaves empty, is the conversion error (NotANumber, with the field's
// characters): the record is not written, the data bytes read before it stay in the buffer.
std::optional<THexFault> ParseHexLine(std::string_view line, THexData &data, THexRecord &record,
                                      THexRules rules = THexRules::Window);
// The scanning pass: the highest address that the data records reach, as the placing pass
// places them (start-address records, a zero extended linear address and, by the window's rules,
// types the format does not define place nothing, and are passed over); 0 when it stops early,
// at a line or record the load refuses, which `scan` then names with the file's other problems
// (by avr-objcopy's rules, no end record).
int32_t ScanHexFile(const TStringList &lines);
int32_t ScanHexFile(const TStringList &lines, THexLoad &scan, THexRules rules = THexRules::Window);
// The window's Load File: the file's bytes as Intel HEX by the window's rules into
// firmware.FImage, padded to whole pages of firmware.FPageSize; FLoaded once the load completes.
// A file refused at its first line that is something else (ELF, UTF-16 text, ...) is named as
// that.
THexLoad LoadHexBytes(std::span<const uint8_t> bytes, TFirmware &firmware);
// The same for the command line, the station and the page: an ELF file (known by its content) by
// its flash segments, anything else as Intel HEX by avr-objcopy's rules; text in another encoding
// and a raw binary image are named as such.
THexLoad LoadFirmwareBytes(std::span<const uint8_t> bytes, TFirmware &firmware);

// A flash image as Intel HEX, as avr-objcopy writes one: 16-byte data records (CR LF) up to the
// last byte that is not erased (0xFF), then the end-of-file record. At most 64 KiB.
std::string IntelHexText(std::span<const uint8_t> image);
