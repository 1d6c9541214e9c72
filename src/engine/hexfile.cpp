#include "engine/hexfile.h"

#include "engine/hextoint.h"

#include <algorithm>
#include <array>
#include <stdexcept>
#include <utility>

using namespace std::string_view_literals;

namespace {

// Enough of the file's start to tell its encoding, or a binary image, from ASCII text.
constexpr size_t HeadLength = 64;
constexpr std::string_view Blanks = " \t\v\f";
// DOS's end of a text file; editors and `copy` of old still write it after the last line.
constexpr char DosEndOfFile = '\x1A';

// A field as the rules read it: by the window's, what of it the line holds, possibly nothing (the
// conversion refuses that); by objcopy's the whole field, or the line is cut short.
struct TField {
    bool CutShort = false;
    std::optional<uint32_t> Value{};
    std::string_view Text{};
};

TField ReadField(std::string_view line, size_t position, size_t length, THexRules rules) {
    if (rules == THexRules::Objcopy && line.size() < position + length)
        return {.CutShort = true};
    const std::string_view text = line.substr(std::min(position, line.size()), length);
    return {.Value = HexToInt(text), .Text = text};
}

std::optional<THexFault> Reject(THexRecord &record, const THexFault &fault) {
    record.RecType = -1;
    return fault;
}

// The conversion error of a field: it stops the load there; the record is not written.
THexFault NotANumber(std::string_view field) {
    return {.Problem = THexProblem::NotANumber, .Field = std::string(field)};
}

// Only blanks may follow the checksum at `end`: anything else is a second record on the line, or
// a damaged one, and taking the first record alone would drop the rest unseen.
std::optional<THexFault> JunkAfter(std::string_view line, size_t end) {
    const size_t junk = line.find_first_not_of(Blanks, end);
    if (junk == std::string_view::npos)
        return std::nullopt;
    return THexFault{
        .Problem = THexProblem::TrailingJunk, .Column = int(junk + 1), .Junk = line[junk]};
}

bool IsBlank(std::string_view line) {
    return line.find_first_not_of(Blanks) == std::string_view::npos;
}

// Both passes build the base alike from the record's first two buffer bytes.
int32_t SegmentBase(const THexData &data) {
    return (data[0] * 256 + data[1]) * 16;
}

// What avr-objcopy refuses of a record that passed its checksum: a type the format does not
// define, or an address record whose count is not its type's (its address would come from bytes
// the record does not carry).
std::optional<THexProblem> RecordProblem(const THexRecord &record) {
    switch (record.RecType) {
    case 0:
    case 1:
        return std::nullopt;
    case 2:
    case 4:
        return record.Count == 2 ? std::nullopt : std::optional(THexProblem::RecordLength);
    case 3:
        return record.Count == 4 ? std::nullopt : std::optional(THexProblem::RecordLength);
    case 5:
        return record.Count == 2 || record.Count == 4 ? std::nullopt
                                                      : std::optional(THexProblem::RecordLength);
    default:
        return THexProblem::UnknownType;
    }
}

// Stores bytes in the image that was sized for them, and marks them as the file's. Byte by byte:
// a HEX record's bytes were just stored one at a time, and a wider load of them (memmove) stalls
// until those stores are done, which made the placing pass three times slower.
void PlaceBytes(TBytes &image, std::vector<bool> &placed, size_t start, const uint8_t *bytes,
                size_t count) {
    // Both passes walk the same lines alike, and an ELF image is sized by its segments, so this
    // never happens; it guards the image.
    if (start + count > image.size())
        throw std::logic_error("bytes beyond the sized image");
    for (size_t k = 0; k < count; ++k)
        image[start + k] = bytes[k];
    std::fill_n(placed.begin() + ptrdiff_t(start), count, true);
}

// The walk's end at a line's fault, which keeps where the end record was; false, to stop it.
bool StopWalk(THexLoad &walk, const THexFault &fault) {
    const int endLine = walk.Fault->EndLine;
    *walk.Fault = fault;
    walk.Fault->EndLine = endLine;
    return false;
}

bool StopAtRecord(THexLoad &walk, THexProblem problem, const THexRecord &record) {
    return StopWalk(walk,
                    {.Problem = problem, .RecordType = record.RecType, .Count = record.Count});
}

// Calls step(line, its number from 1) with each line in file order while it gives true; gives the
// number of the line at which it gave false, or 0.
template <class TStep> int ForEachLine(const TStringList &lines, TStep step) {
    int number = 0;
    for (const std::string_view line : lines) {
        ++number;
        if (!step(line, number))
            return number;
    }
    return 0;
}

// Walks the records as the image takes them, calling place(absolute address, data, count) for
// each data record. Start-address records (types 3 and 5) place nothing. An extended linear
// address other than 0 would put the data beyond the bootloader's reach, so that line is refused
// like a rejected one. By the window's rules, types the format does not define place nothing, and
// records after the end-of-file record are placed. By objcopy's, blank lines are read past, a
// record after the end-of-file record means files joined, or a shorter file written over a longer
// one, and is refused there, as is a record objcopy refuses; a file without an end-of-file record
// was cut short (or is no Intel HEX at all), so it is refused as a whole. Gives where and why the
// walk stopped (the fault's Line 0 and EndLine when it did not).
template <class TPlace>
THexLoad WalkHexLines(const TStringList &lines, THexRules rules, TPlace place) {
    const bool objcopy = rules == THexRules::Objcopy;
    THexData data{};
    THexRecord record;
    int32_t base = 0;
    THexLoad walk{.Fault = THexFault{}};
    THexFault &fault = *walk.Fault;
    bool refused = false;
    fault.Line = ForEachLine(lines, [&](std::string_view line, int number) {
        if (objcopy && IsBlank(line))
            return true;
        const std::optional<THexFault> rejected = ParseHexLine(line, data, record, rules);
        refused = true;
        if (rejected)
            return StopWalk(walk, *rejected);
        if (objcopy && fault.EndLine != 0)
            return StopWalk(walk, {.Problem = THexProblem::AfterEnd});
        if (const std::optional<THexProblem> problem = RecordProblem(record); objcopy && problem)
            return StopAtRecord(walk, *problem, record);
        refused = false;
        switch (record.RecType) {
        case 0:
            place(base + record.Address, data, record.Count);
            return true;
        case 1:
            fault.EndLine = fault.EndLine == 0 ? number : fault.EndLine;
            return true;
        case 2:
            base = SegmentBase(data);
            return true;
        case 4:
            fault.LinearAddress = uint16_t(data[0] * 256 + data[1]);
            refused = fault.LinearAddress != 0;
            fault.Problem = THexProblem::Above64K;
            return !refused;
        default:
            return true;
        }
    });
    if (objcopy && !refused && fault.EndLine == 0) {
        fault.Problem = THexProblem::NoEndRecord;
        refused = true;
    }
    if (!refused)
        walk.Fault.reset();
    return walk;
}

// Erased, with room for the padding: padding then never copies the image, and the earlier image
// is gone before the new one takes its memory.
void SizeImage(TBytes &image, size_t length, size_t pageSize) {
    image = TBytes();
    image.reserve(PaddedLength(length, pageSize));
    image.assign(length, 0xFF);
}

// The image of `length` bytes, erased, and no byte of it the file's yet.
void StartImage(TFirmware &firmware, THexLoad &load, size_t length) {
    SizeImage(firmware.FImage, length, firmware.FPageSize);
    load.Placed.assign(firmware.FImage.size(), false);
}

// What the file set, counted, and the image padded to whole pages.
void FinishImage(TFirmware &firmware, THexLoad &load) {
    load.DataBytes = size_t(std::count(load.Placed.begin(), load.Placed.end(), true));
    PadToPages(firmware.FImage, firmware.FPageSize);
}

// A byte that no HEX text holds: a control character other than a line break or a tab, DEL, or
// a byte beyond ASCII.
bool IsBinaryByte(uint8_t byte) {
    return byte >= 0x7F || (byte < 0x20 && byte != '\r' && byte != '\n' && byte != '\t');
}

// Text in UTF-16 (width 2) or UTF-32 (width 4) without a byte order mark, in either byte order:
// each of its characters, all ASCII in a HEX file, one unit of NULs beside the character's byte.
bool IsWideText(std::span<const uint8_t> head, size_t width) {
    const size_t units = head.size() / width;
    for (const size_t at : {size_t(0), width - 1}) {
        bool wide = units > 0;
        for (size_t unit = 0; wide && unit < units; ++unit)
            for (size_t k = 0; k < width; ++k) {
                const uint8_t c = head[unit * width + k];
                wide = wide && (k == at ? c != 0 && !IsBinaryByte(c) : c == 0);
            }
        if (wide)
            return true;
    }
    return false;
}

// How a file that is no plain ASCII text starts.
struct TFileMark {
    std::string_view Head;
    THexProblem Problem;
};

// A text editor's or a shell's encoding is named, not taken for a binary to convert. UTF-32's
// marks come first: the little-endian one starts as UTF-16's does.
constexpr std::array FileMarks{
    TFileMark{"\177ELF"sv, THexProblem::ElfFile},
    TFileMark{"\xFF\xFE\0\0"sv, THexProblem::Utf32Text},
    TFileMark{"\0\0\xFE\xFF"sv, THexProblem::Utf32Text},
    TFileMark{"\xFF\xFE"sv, THexProblem::Utf16Text},
    TFileMark{"\xFE\xFF"sv, THexProblem::Utf16Text},
    TFileMark{"\xEF\xBB\xBF"sv, THexProblem::Utf8Bom},
};

bool StartsWith(std::span<const uint8_t> bytes, std::string_view head) {
    return bytes.size() >= head.size() &&
           std::equal(head.begin(), head.end(), bytes.begin(),
                      [](char a, uint8_t b) { return uint8_t(a) == b; });
}

// An ELF file, text in another encoding, or a raw binary image, told by its first bytes.
std::optional<THexProblem> ForeignFormat(std::span<const uint8_t> bytes) {
    for (const TFileMark &mark : FileMarks)
        if (StartsWith(bytes, mark.Head))
            return mark.Problem;
    const std::span<const uint8_t> head = bytes.first(std::min(bytes.size(), HeadLength));
    if (IsWideText(head, 4))
        return THexProblem::Utf32Text;
    if (IsWideText(head, 2))
        return THexProblem::Utf16Text;
    if (head.empty() || head.front() == ':')
        return std::nullopt;
    if (std::any_of(head.begin(), head.end(), IsBinaryByte))
        return THexProblem::BinaryFile;
    return std::nullopt;
}

// The passes over the file's lines: the scan sizes the image, the placing pass fills it; the
// lines are the same, so once the scan has found nothing to refuse, neither does the placing.
THexLoad LoadText(std::span<const uint8_t> bytes, THexRules rules, TFirmware &firmware) {
    const TStringList lines(bytes, rules == THexRules::Window ? '\0' : DosEndOfFile);
    THexLoad load;
    const int32_t highest = ScanHexFile(lines, load, rules);
    if (!load.Completed())
        return load;
    StartImage(firmware, load, size_t(highest) + 1);
    WalkHexLines(lines, rules, [&](int32_t start, const THexData &data, int32_t count) {
        PlaceBytes(firmware.FImage, load.Placed, size_t(start), data.data(), size_t(count));
    });
    FinishImage(firmware, load);
    return load;
}

TUnwritten &UnwrittenOf(THexLoad &load, TElfMemory memory) {
    const auto at = std::find_if(load.Unwritten.begin(), load.Unwritten.end(),
                                 [memory](const TUnwritten &u) { return u.Memory >= memory; });
    if (at != load.Unwritten.end() && at->Memory == memory)
        return *at;
    return *load.Unwritten.insert(at, {memory, 0});
}

// An ELF file's flash segments at their load addresses; what it holds for the other memories is
// only counted.
THexLoad LoadElf(std::span<const uint8_t> file, TFirmware &firmware) {
    const TElfFile elf = ReadElfFile(file);
    if (elf.Fault.Problem != TElfProblem::None)
        return {.Fault = THexFault{.Problem = THexProblem::ElfRefused, .Elf = elf.Fault}};
    THexLoad load;
    size_t end = 1;
    for (const TElfSegment &segment : elf.Segments)
        if (segment.Memory == TElfMemory::Flash)
            end = std::max(end, size_t(segment.Address) + segment.Size);
    StartImage(firmware, load, end);
    for (const TElfSegment &segment : elf.Segments) {
        if (segment.Memory == TElfMemory::Flash)
            PlaceBytes(firmware.FImage, load.Placed, segment.Address, &file[segment.Offset],
                       segment.Size);
        else
            UnwrittenOf(load, segment.Memory).Bytes += segment.Size;
    }
    FinishImage(firmware, load);
    return load;
}

// Only a completed load vouches for an image. Nothing of a refused file is kept; one refused at a
// malformed field (found by the scan, before the image is sized) leaves the earlier image as it
// was.
THexLoad Loaded(THexLoad load, TFirmware &firmware) {
    firmware.FLoaded = load.Completed();
    if (load.Fault && load.Fault->Problem != THexProblem::NotANumber)
        SizeImage(firmware.FImage, 1, firmware.FPageSize);
    return load;
}

} // namespace

bool THexLoad::PageHoldsData(size_t page, size_t pageSize) const {
    return HoldsData(Placed, page * pageSize, (page + 1) * pageSize);
}

size_t THexLoad::DataPages(size_t pageSize) const {
    size_t pages = 0;
    for (size_t page = 0; pageSize > 0 && page * pageSize < Placed.size(); ++page)
        pages += PageHoldsData(page, pageSize) ? 1 : 0;
    return pages;
}

std::optional<THexFault> ParseHexLine(std::string_view line, THexData &data, THexRecord &record,
                                      THexRules rules) {
    if (line.empty() || line.front() != ':')
        return Reject(record, {.Problem = THexProblem::NoRecordStart});
    uint32_t fields[4] = {};
    // Count, address, type; the checksum comes before the data: a line cut short in its data is
    // cut short, whatever its data hold. Where the checksum is there, so are the data.
    const std::pair<size_t, size_t> places[4] = {{1, 2}, {3, 4}, {7, 2}, {0, 2}};
    for (size_t i = 0; i < 4; ++i) {
        const size_t position = i == 3 ? 9 + 2 * fields[0] : places[i].first;
        const TField field = ReadField(line, position, places[i].second, rules);
        if (field.CutShort)
            return Reject(record, {.Problem = THexProblem::CutShort});
        if (!field.Value)
            return NotANumber(field.Text);
        fields[i] = *field.Value;
    }
    const auto [count, address, type, checksum] = fields;
    uint32_t sum = count + (address >> 8) + (address & 0xFF) + type;
    for (uint32_t k = 0; k < count; ++k) {
        const std::string_view digits(line.data() + 9 + 2 * k, 2);
        const std::optional<uint32_t> byte = HexToInt(digits);
        if (!byte)
            return NotANumber(digits);
        data[k] = uint8_t(*byte);
        sum += data[k];
    }
    const auto wanted = uint8_t(0x100 - (sum & 0xFF));
    if (checksum != wanted)
        return Reject(record, {.Problem = THexProblem::Checksum,
                               .Checksum = uint8_t(checksum),
                               .WantedChecksum = wanted});
    if (rules == THexRules::Objcopy)
        if (const std::optional<THexFault> junk = JunkAfter(line, 11 + 2 * count))
            return Reject(record, *junk);
    record = {int32_t(type), int32_t(address), uint16_t(count)};
    return std::nullopt;
}

int32_t ScanHexFile(const TStringList &lines) {
    THexLoad scan;
    return ScanHexFile(lines, scan);
}

int32_t ScanHexFile(const TStringList &lines, THexLoad &scan, THexRules rules) {
    int32_t highest = 0;
    scan = WalkHexLines(lines, rules, [&](int32_t start, const THexData &, int32_t count) {
        highest = std::max(highest, start + count - 1);
    });
    // A file without an end record is sized all the same; its load refuses it as a whole.
    return !scan.Fault || scan.Fault->Line == 0 ? highest : 0;
}

// The window reads every file as HEX text; what a file refused at its first line is instead is
// named (for its terminal: its box says no more than any refused file's).
THexLoad LoadHexBytes(std::span<const uint8_t> bytes, TFirmware &firmware) {
    THexLoad load = LoadText(bytes, THexRules::Window, firmware);
    if (const std::optional<THexProblem> foreign = ForeignFormat(bytes);
        foreign && load.Fault && load.Fault->Line == 1 &&
        load.Fault->Problem != THexProblem::NotANumber)
        load.Fault = THexFault{.Problem = *foreign};
    return Loaded(std::move(load), firmware);
}

// As the AVR tool chain writes a program: ELF by its content, whatever the file's name, or Intel
// HEX as avr-objcopy reads it.
THexLoad LoadFirmwareBytes(std::span<const uint8_t> bytes, TFirmware &firmware) {
    if (IsElfFile(bytes))
        return Loaded(LoadElf(bytes, firmware), firmware);
    if (const std::optional<THexProblem> foreign = ForeignFormat(bytes))
        return Loaded({.Fault = THexFault{.Problem = *foreign}}, firmware);
    return Loaded(LoadText(bytes, THexRules::Objcopy, firmware), firmware);
}

namespace {

void AppendRecord(std::string &text, size_t address, int type, std::span<const uint8_t> data) {
    static constexpr char Digits[] = "0123456789ABCDEF";
    std::vector<uint8_t> bytes{uint8_t(data.size()), uint8_t(address >> 8), uint8_t(address),
                               uint8_t(type)};
    bytes.insert(bytes.end(), data.begin(), data.end());
    uint8_t sum = 0;
    for (const uint8_t byte : bytes)
        sum = uint8_t(sum + byte);
    bytes.push_back(uint8_t(-sum));
    text += ':';
    for (const uint8_t byte : bytes) {
        text += Digits[byte >> 4];
        text += Digits[byte & 0xF];
    }
    text += "\r\n";
}

} // namespace

std::string IntelHexText(std::span<const uint8_t> image) {
    size_t end = std::min<size_t>(image.size(), 65536);
    while (end > 0 && image[end - 1] == 0xFF)
        --end;
    std::string text;
    for (size_t at = 0; at < end; at += 16)
        AppendRecord(text, at, 0, image.subspan(at, std::min<size_t>(16, end - at)));
    AppendRecord(text, 0, 1, {});
    return text;
}
