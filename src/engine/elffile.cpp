/*
 * Turns the bytes of an AVR ELF file into a list of the segments that load something, or the first
 * fault found. ReadElfFile checks the magic, then the header, then each program header in turn,
 * and last compares the segments with each other. The order matters: the field readers check no
 * bounds, so each step relies on the sizes that an earlier one has proved. No segment data is
 * copied; a segment keeps its offset into the caller's bytes.
 */
#include "engine/elffile.h"

#include <algorithm>
#include <array>

namespace {

constexpr size_t HeaderSize = 52;
constexpr size_t ProgramHeaderSize = 32;
constexpr uint32_t ElfClass32 = 1;
constexpr uint32_t ElfClass64 = 2;
constexpr uint32_t LittleEndian = 1;
constexpr uint32_t BigEndianData = 2;
constexpr uint32_t CurrentVersion = 1;
constexpr uint32_t Executable = 2; // ET_EXEC
constexpr uint32_t Loadable = 1;   // PT_LOAD
constexpr uint32_t MachineAvr = 83;
// What avr-gcc wrote before EM_AVR was assigned; binutils still takes it.
constexpr uint32_t MachineAvrOld = 0x1057;

// The ranges that avr-gcc's linker scripts load each memory into.
struct TWindow {
    TElfMemory Memory;
    uint64_t Start;
    uint64_t End; // past its last address
};

// The gap from 0x800000 to 0x80FFFF is where avr-gcc places RAM: a segment with its load address
// there fits no window and is refused as OutOfRange.
constexpr std::array Windows{
    TWindow{TElfMemory::Flash, 0x000000, 0x800000},
    TWindow{TElfMemory::Eeprom, 0x810000, 0x820000},
    TWindow{TElfMemory::Fuse, 0x820000, 0x830000},
    TWindow{TElfMemory::Lock, 0x830000, 0x840000},
    TWindow{TElfMemory::Signature, 0x840000, 0x850000},
};

// Little-endian fields; the caller has checked that they lie within the bytes.
uint32_t Half(std::span<const uint8_t> bytes, size_t at) {
    // Built byte by byte, so neither the host's byte order nor the field's alignment matters: 53
    // 00 gives 0x53, which is 83.
    return uint32_t(bytes[at]) | uint32_t(bytes[at + 1]) << 8;
}

uint32_t Word(std::span<const uint8_t> bytes, size_t at) {
    return Half(bytes, at) | Half(bytes, at + 2) << 16;
}

TElfFile Refuse(const TElfFault &fault) {
    return {.Fault = fault};
}

// What the identification and the header say against loading the file at all.
TElfFault HeaderFault(std::span<const uint8_t> bytes) {
    constexpr size_t Ident = 7; // magic, class, data, version
    if (bytes.size() < Ident)
        return {.Problem = TElfProblem::CutHeader, .Needed = HeaderSize, .Size = bytes.size()};
    // A 64-bit or big-endian file is named as such even when it is also too short for ours.
    if (bytes[4] == ElfClass64)
        return {.Problem = TElfProblem::Class64};
    if (bytes[5] == BigEndianData)
        return {.Problem = TElfProblem::BigEndian};
    // 64-bit and big-endian files have returned by now, so this catches only values that name no
    // known format.
    if (bytes[4] != ElfClass32 || bytes[5] != LittleEndian || bytes[6] != CurrentVersion)
        return {.Problem = TElfProblem::BadIdent};
    if (bytes.size() < HeaderSize)
        return {.Problem = TElfProblem::CutHeader, .Needed = HeaderSize, .Size = bytes.size()};
    // From here the whole 52-byte header is present, so its fixed offsets can be read. The machine
    // is tested before the type: an object file for another machine is reported as NotAvr.
    if (const uint32_t machine = Half(bytes, 18); machine != MachineAvr && machine != MachineAvrOld)
        return {.Problem = TElfProblem::NotAvr, .Value = machine};
    if (const uint32_t type = Half(bytes, 16); type != Executable)
        return {.Problem = TElfProblem::NotProgram, .Value = type};
    const uint32_t count = Half(bytes, 44);
    if (count == 0)
        return {.Problem = TElfProblem::NoProgramHeaders};
    if (const uint32_t size = Half(bytes, 42); size != ProgramHeaderSize)
        return {.Problem = TElfProblem::BadHeaderSize, .Value = size};
    // Summed in 64 bits, because an offset near 4 GiB would wrap in 32 and pass the test below.
    // With the table at 52 and two headers, the end is 52 + 2 * 32 = 116.
    const uint64_t end = uint64_t(Word(bytes, 28)) + uint64_t(count) * ProgramHeaderSize;
    if (end > bytes.size())
        return {.Problem = TElfProblem::CutProgramHeaders, .Needed = end, .Size = bytes.size()};
    return {};
}

// The range must fit one window whole. Since `end` is past the last byte, a segment ending at
// exactly 0x800000 is still flash.
const TWindow *WindowOf(uint64_t start, uint64_t end) {
    for (const TWindow &window : Windows)
        if (start >= window.Start && end <= window.End)
            return &window;
    return nullptr;
}

// The segment of program header `index`, when it loads bytes; its fault, when it cannot.
TElfFault ReadSegment(std::span<const uint8_t> bytes, int index, std::vector<TElfSegment> &into) {
    // Needs a header that HeaderFault has passed: that is what keeps this entry's 32 bytes within
    // the file.
    const size_t at = Word(bytes, 28) + size_t(index) * ProgramHeaderSize;
    const uint32_t offset = Word(bytes, at + 4);
    const uint32_t address = Word(bytes, at + 12);
    const uint32_t size = Word(bytes, at + 16);
    // Skipped before its offset and address are judged, so a segment that only reserves memory, as
    // .bss does, cannot cause a refusal.
    if (Word(bytes, at) != Loadable || size == 0)
        return {};
    const uint64_t end = uint64_t(offset) + size;
    if (end > bytes.size())
        return {.Problem = TElfProblem::CutSegment,
                .Needed = end,
                .Size = bytes.size(),
                .Segment = index};
    // In 32 bits a segment near the top of the address space would wrap to a low end. 0xFFFFFFF0
    // with 0x20 bytes ends at 0x100000010, and the fault's End is then capped at 0xFFFFFFFF.
    const uint64_t last = uint64_t(address) + size;
    const TWindow *window = WindowOf(address, last);
    if (window == nullptr)
        return {.Problem = TElfProblem::OutOfRange,
                .Segment = index,
                .Start = address,
                .End = uint32_t(std::min<uint64_t>(last - 1, UINT32_MAX))};
    into.push_back({index, window->Memory, address, offset, size});
    return {};
}

// Two segments that load the same address: one would silently replace the other's bytes.
TElfFault Overlap(std::vector<TElfSegment> segments) {
    // Sorts its own copy, so the caller's list stays in program header order. Once sorted,
    // comparing neighbours is enough: a segment that reaches into a later one also reaches into
    // the one right after it.
    std::sort(segments.begin(), segments.end(),
              [](const TElfSegment &a, const TElfSegment &b) { return a.Address < b.Address; });
    for (size_t i = 1; i < segments.size(); ++i) {
        const TElfSegment &before = segments[i - 1];
        const TElfSegment &next = segments[i];
        const uint64_t beforeEnd = uint64_t(before.Address) + before.Size;
        if (next.Address >= beforeEnd)
            continue;
        // The shared range stops at whichever segment ends first: 0x40 bytes at 0x100 and 0x10
        // bytes at 0x120 share 0x120 to 0x12F.
        const uint64_t shared = std::min<uint64_t>(beforeEnd, uint64_t(next.Address) + next.Size);
        return {.Problem = TElfProblem::Overlap,
                .Segment = std::max(before.Index, next.Index),
                .Other = std::min(before.Index, next.Index),
                .Start = next.Address,
                .End = uint32_t(shared - 1)};
    }
    return {};
}

} // namespace

bool IsElfFile(std::span<const uint8_t> bytes) {
    constexpr std::array<uint8_t, 4> Magic{0x7F, 'E', 'L', 'F'};
    // The size is tested first, so a file shorter than four bytes is never read past its end.
    return bytes.size() >= Magic.size() && std::equal(Magic.begin(), Magic.end(), bytes.begin());
}

TElfFile ReadElfFile(std::span<const uint8_t> bytes) {
    if (!IsElfFile(bytes))
        return Refuse({.Problem = TElfProblem::BadIdent});
    if (const TElfFault fault = HeaderFault(bytes); fault.Problem != TElfProblem::None)
        return Refuse(fault);
    TElfFile file;
    const int count = int(Half(bytes, 44));
    for (int index = 0; index < count; ++index)
        if (const TElfFault fault = ReadSegment(bytes, index, file.Segments);
            fault.Problem != TElfProblem::None)
            return Refuse(fault);
    if (const TElfFault fault = Overlap(file.Segments); fault.Problem != TElfProblem::None)
        return Refuse(fault);
    return file;
}

const char *ElfMachineName(uint32_t machine) {
    struct TMachine {
        uint32_t Number;
        const char *Name;
    };
    static constexpr std::array Machines{
        TMachine{0, "no machine"}, TMachine{3, "x86"},        TMachine{8, "MIPS"},
        TMachine{20, "PowerPC"},   TMachine{21, "PowerPC64"}, TMachine{40, "ARM"},
        TMachine{62, "x86-64"},    TMachine{94, "Xtensa"},    TMachine{105, "MSP430"},
        TMachine{183, "AArch64"},  TMachine{243, "RISC-V"},
    };
    for (const TMachine &known : Machines)
        if (known.Number == machine)
            return known.Name;
    return nullptr;
}
