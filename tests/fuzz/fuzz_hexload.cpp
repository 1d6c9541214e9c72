// libFuzzer target: a file's load on arbitrary bytes, on the engine alone, by both faces' rules:
// the window's Load File (Intel HEX by its own rules) and the command line's (ELF by its
// segments, or Intel HEX as avr-objcopy reads it); and the ELF reader on the bytes, also behind an
// ELF file's magic so that every input reaches its headers. ASan and UBSan watch every access; a
// completed load must leave a whole, non-empty number of pages and count no more than it placed;
// a refused one must have a fault, in words for the terminal that hold no raw control character
// of the file; the reader's segments must lie within the file and within one memory each, and
// never overlap.

#include "engine/elffile.h"
#include "engine/firmware.h"
#include "engine/hexfile.h"
#include "wording/filewords.h"

#include <algorithm>
#include <cstdlib>
#include <span>
#include <string>
#include <vector>

namespace {

// The length of the UTF-8 sequence that starts with `byte`, 0 for a byte that starts none.
size_t SequenceLength(uint8_t byte) {
    if (byte < 0x80)
        return 1;
    if (byte >= 0xC2 && byte < 0xE0)
        return 2;
    if (byte >= 0xE0 && byte < 0xF0)
        return 3;
    if (byte >= 0xF0 && byte < 0xF5)
        return 4;
    return 0;
}

// Whether the words are no text that a terminal shows as it is: a byte of the file that is no
// UTF-8 (a field's byte 0x9B would be a raw C1 control to a Latin-1 terminal, and is garbled to
// a UTF-8 one), a C0 control, DEL, or a C1 control (U+0080 to U+009F: C2 80 to C2 9F).
bool HoldsControl(const std::string &text) {
    for (size_t i = 0; i < text.size();) {
        const auto byte = uint8_t(text[i]);
        const size_t length = SequenceLength(byte);
        if (length == 0 || i + length > text.size() || byte < 0x20 || byte == 0x7F)
            return true;
        for (size_t k = 1; k < length; ++k)
            if ((uint8_t(text[i + k]) & 0xC0) != 0x80)
                return true;
        if (byte == 0xC2 && uint8_t(text[i + 1]) < 0xA0)
            return true;
        i += length;
    }
    return false;
}

bool WholePages(const TFirmware &firmware, const THexLoad &load) {
    const size_t size = firmware.FImage.size();
    const size_t pageSize = firmware.FPageSize;
    return size > 0 && size % pageSize == 0 && load.DataBytes <= size &&
           load.DataPages(pageSize) * pageSize <= size;
}

using TLoad = THexLoad (*)(std::span<const uint8_t>, TFirmware &);

void CheckLoad(TLoad loadBytes, std::span<const uint8_t> bytes, uint16_t pageSize) {
    static constexpr const char *FileName = "input.hex";
    TFirmware firmware;
    firmware.FPageSize = pageSize;
    const THexLoad load = loadBytes(bytes, firmware);
    const std::string words = load.Fault ? FileProblem(*load.Fault, FileName) : std::string();
    bool notesClean = true;
    for (const std::string &note : FileNotes(load, FileName))
        notesClean = notesClean && !HoldsControl(note);
    if (load.Completed() != firmware.FLoaded || words.empty() != load.Completed() ||
        HoldsControl(words) || !notesClean || (firmware.FLoaded && !WholePages(firmware, load)))
        std::abort();
}

// The memory each segment's addresses lie in, from its first to its last byte.
bool InItsMemory(const TElfSegment &segment) {
    const uint64_t start = segment.Address;
    const uint64_t end = start + segment.Size;
    if (segment.Memory == TElfMemory::Flash)
        return end <= 0x800000;
    const uint64_t window = 0x810000 + 0x10000 * (uint64_t(segment.Memory) - 1);
    return start >= window && end <= window + 0x10000;
}

void CheckElf(std::span<const uint8_t> bytes) {
    const TElfFile elf = ReadElfFile(bytes);
    const bool refused = elf.Fault.Problem != TElfProblem::None;
    if (refused && !elf.Segments.empty())
        std::abort();
    std::vector<std::pair<uint64_t, uint64_t>> ranges;
    int index = -1;
    for (const TElfSegment &segment : elf.Segments) {
        if (segment.Size == 0 || segment.Index <= index ||
            uint64_t(segment.Offset) + segment.Size > bytes.size() || !InItsMemory(segment))
            std::abort();
        index = segment.Index;
        ranges.emplace_back(segment.Address, uint64_t(segment.Address) + segment.Size);
    }
    std::sort(ranges.begin(), ranges.end());
    for (size_t i = 1; i < ranges.size(); ++i)
        if (ranges[i].first < ranges[i - 1].second)
            std::abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    const std::span<const uint8_t> bytes(data, size);
    // Each chip's page size in turn, chosen by the input so that a crash replays alike.
    const uint16_t pageSize = ChipTypes[size % ChipTypes.size()].PageSize;
    CheckLoad(LoadHexBytes, bytes, pageSize);
    CheckLoad(LoadFirmwareBytes, bytes, pageSize);
    CheckElf(bytes);
    if (!IsElfFile(bytes)) {
        std::vector<uint8_t> elf{0x7F, 'E', 'L', 'F'};
        elf.insert(elf.end(), data, data + size);
        CheckElf(elf);
    }
    return 0;
}
