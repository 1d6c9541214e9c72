// libFuzzer target: a file's load on arbitrary contents, on the engine alone, by both faces'
// rules: the window's Load File (Intel HEX by its own rules) and the command line's (ELF by its
// segments, or Intel HEX as avr-objcopy reads it); and the ELF reader on the bytes, also behind an
// ELF file's magic so that every input reaches its headers. ASan and UBSan watch every access; a
// completed load must leave a whole, non-empty number of pages and count no more than it placed;
// a refused one must be told once, with words for the terminal that hold no raw control
// character of the file; the reader's segments must lie within the file and within one memory
// each, and never overlap.

#include "elffile.h"
#include "firmware.h"
#include "hexfile.h"
#include "view.h"

#include <QFile>
#include <QTemporaryDir>

#include <algorithm>
#include <cstdlib>
#include <span>
#include <vector>

namespace {

// The load reads a real file, as "Load File" does.
void WriteInput(const QString &fileName, const uint8_t *data, size_t size) {
    QFile file(fileName);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate) ||
        file.write(reinterpret_cast<const char *>(data), qint64(size)) != qint64(size))
        std::abort();
}

// Counts and keeps the failures told: a refused load tells one, a completed one none.
class TFaultView : public TEngineView {
public:
    int Told = 0;
    TResult Failure;

    void ShowStatus(const QString &, TStatusMode) override {}
    void Report(TStage, uint32_t, uint32_t) override {}
    void Fail(const TResult &failure) override {
        ++Told;
        Failure = failure;
    }
    void Conclude(const TResult &) override {}
    bool KeepGoing() override { return true; }
};

bool HoldsControl(const QString &text) {
    return std::any_of(text.begin(), text.end(), [](QChar c) {
        return c.unicode() < 0x20 || (c.unicode() >= 0x7F && c.unicode() < 0xA0);
    });
}

bool WholePages(const TFirmware &firmware, const THexLoad &load) {
    const size_t size = firmware.FImage.size();
    const size_t pageSize = firmware.FPageSize;
    return size > 0 && size % pageSize == 0 && load.DataBytes <= size &&
           load.DataPages(pageSize) * pageSize <= size;
}

using TLoad = THexLoad (*)(const QString &, TFirmware &, TEngineView &);

void CheckLoad(TLoad loadFile, const QString &fileName, uint16_t pageSize) {
    TFirmware firmware;
    firmware.FPageSize = pageSize;
    TFaultView view;
    const THexLoad load = loadFile(fileName, firmware, view);
    const bool refused = view.Told == 1 && view.Failure.Kind == TResult::FileRefused;
    const QString words = refused ? HexProblem(view.Failure.File) : QString();
    bool notesClean = true;
    for (const QString &note : FileNotes(load))
        notesClean = notesClean && !HoldsControl(note);
    if (load.Completed != firmware.FLoaded || view.Told != (load.Completed ? 0 : 1) ||
        words.isEmpty() != load.Completed || HoldsControl(words) || !notesClean ||
        (firmware.FLoaded && !WholePages(firmware, load)))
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
    static const QTemporaryDir files;
    static const QString fileName = files.filePath(QStringLiteral("input.hex"));
    WriteInput(fileName, data, size);
    // Each chip's page size in turn, chosen by the input so that a crash replays alike.
    const uint16_t pageSize = ChipTypes[size % ChipTypes.size()].PageSize;
    CheckLoad(LoadHexFile, fileName, pageSize);
    CheckLoad(LoadFirmwareFile, fileName, pageSize);
    const std::span<const uint8_t> bytes(data, size);
    CheckElf(bytes);
    if (!IsElfFile(bytes)) {
        std::vector<uint8_t> elf{0x7F, 'E', 'L', 'F'};
        elf.insert(elf.end(), data, data + size);
        CheckElf(elf);
    }
    return 0;
}
