#pragma once
// AVR ELF files from their bytes, as avr-gcc links them: the ELF32 header and its program
// headers, read in standard C++ alone. What a loader takes of such a file are its loadable
// segments (PT_LOAD) at their load addresses (p_paddr), each with its file image (p_filesz):
// .text and .data's load image in flash, the others (.eeprom, .fuse, .lock, .signature) at the
// addresses the AVR tool chain gives those memories. Section headers are not read: a linked
// program's segments say all that is loaded, and a stripped one may have no sections at all.

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

// The memories of an AVR program by load address: flash from 0, then the windows that avr-gcc's
// linker scripts give the others.
enum class TElfMemory { Flash, Eeprom, Fuse, Lock, Signature };

// One loadable segment with bytes in the file.
struct TElfSegment {
    int Index = 0; // its program header, from 0 (as readelf numbers them)
    TElfMemory Memory = TElfMemory::Flash;
    uint32_t Address = 0; // its load address (p_paddr)
    uint32_t Offset = 0;  // where its bytes start in the file
    uint32_t Size = 0;    // how many bytes it loads (p_filesz)
};

enum class TElfProblem {
    None,
    CutHeader,         // shorter than the ELF header: Needed bytes, the file Size
    BadIdent,          // an ELF identification that no ELF file has (class, data or version)
    Class64,           // a 64-bit ELF file
    BigEndian,         // a big-endian ELF file
    NotAvr,            // built for another machine: Value its e_machine
    NotProgram,        // no linked program (an object file, a shared object): Value its e_type
    NoProgramHeaders,  // nothing says what to load
    BadHeaderSize,     // program headers of Value bytes, not 32
    CutProgramHeaders, // the program headers end past the file: Needed bytes, the file Size
    CutSegment,        // Segment's bytes end past the file: Needed bytes, the file Size
    OutOfRange,        // Segment (Start to End) lies in no memory that an AVR program loads into
    Overlap,           // Segment (Start to End) overlaps segment Other
};

// Why a file cannot be loaded; addresses are load addresses, End the last byte's.
struct TElfFault {
    TElfProblem Problem = TElfProblem::None;
    uint32_t Value = 0;
    uint64_t Needed = 0;
    uint64_t Size = 0;
    int Segment = -1;
    int Other = -1;
    uint32_t Start = 0;
    uint32_t End = 0;
};

struct TElfFile {
    TElfFault Fault{};
    // Problem None: the loadable segments with bytes, in program header order.
    std::vector<TElfSegment> Segments{};
};

// Whether the bytes start as an ELF file does (7F 'E' 'L' 'F').
bool IsElfFile(std::span<const uint8_t> bytes);
// The file's loadable segments, or why there are none to take: every header and every segment's
// bytes lie within the file, each segment lies wholly in one memory, and no two overlap.
TElfFile ReadElfFile(std::span<const uint8_t> bytes);
// The machine's name for the ELF machine numbers a wrong build most often has ("x86-64");
// nullptr for the others.
const char *ElfMachineName(uint32_t machine);
