#include "hexfile.h"

#include "platform/exceptions.h"
#include "platform/hextoint.h"
#include "platform/stringlist.h"

#include <QCryptographicHash>
#include <QFile>
#include <QFileInfo>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <optional>
#include <span>
#include <stdexcept>
#include <utility>

#ifdef Q_OS_UNIX
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

using namespace std::string_view_literals;

namespace {

constexpr qint64 MaxFileSize = 64 * 1024 * 1024;
// Enough of the file's start to tell its encoding, or a binary image, from ASCII text.
constexpr qsizetype HeadLength = 64;
constexpr std::string_view Blanks = " \t\v\f";
// DOS's end of a text file; editors and `copy` of old still write it after the last line.
constexpr char DosEndOfFile = '\x1A';

// Converts the field of `length` digits at `position`. By the window's rules a field is what of
// it the line holds, possibly nothing, which the conversion refuses; by objcopy's the field is
// whole, or the line is cut short (false).
bool ReadField(std::string_view line, size_t position, size_t length, THexRules rules,
               uint32_t &value) {
    if (rules == THexRules::Objcopy && line.size() < position + length)
        return false;
    value = HexToInt(line.substr(std::min(position, line.size()), length));
    return true;
}

THexLineFault Reject(THexRecord &record, const THexLineFault &fault) {
    record.RecType = -1;
    return fault;
}

// Only blanks may follow the checksum at `end`: anything else is a second record on the line, or
// a damaged one, and taking the first record alone would drop the rest unseen.
THexLineFault JunkAfter(std::string_view line, size_t end) {
    const size_t junk = line.find_first_not_of(Blanks, end);
    if (junk == std::string_view::npos)
        return {};
    return {.Problem = THexProblem::TrailingJunk, .Column = int(junk + 1), .Junk = line[junk]};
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
THexProblem RecordProblem(const THexRecord &record) {
    switch (record.RecType) {
    case 0:
    case 1:
        return THexProblem::None;
    case 2:
    case 4:
        return record.Count == 2 ? THexProblem::None : THexProblem::RecordLength;
    case 3:
        return record.Count == 4 ? THexProblem::None : THexProblem::RecordLength;
    case 5:
        return record.Count == 2 || record.Count == 4 ? THexProblem::None
                                                      : THexProblem::RecordLength;
    default:
        return THexProblem::UnknownType;
    }
}

// Stores bytes in the image that was sized for them, and marks them as the file's. Byte by byte:
// a HEX record's bytes were just stored one at a time, and a wider load of them (memmove) stalls
// until those stores are done, which made the placing pass three times slower.
void PlaceBytes(std::vector<uint8_t> &image, std::vector<bool> &placed, size_t start,
                const uint8_t *bytes, size_t count) {
    // Both passes walk the same lines alike, and an ELF image is sized by its segments, so this
    // never happens; it guards the image.
    if (start + count > image.size())
        throw std::logic_error("bytes beyond the sized image");
    for (size_t k = 0; k < count; ++k)
        image[start + k] = bytes[k];
    std::fill_n(placed.begin() + ptrdiff_t(start), count, true);
}

// A conversion error at a line of the file.
class TLineConvertError : public EConvertError {
public:
    TLineConvertError(const EConvertError &error, int line) : EConvertError(error), Line(line) {}
    int Line;
};

// Calls step(line, its number from 1) with each line in file order while it gives true; gives the
// number of the line at which it gave false, or 0. A conversion error leaves with the number of
// its line.
template <class TStep> int ForEachLine(const TStringList &lines, TStep step) {
    int number = 0;
    try {
        for (const std::string_view line : lines) {
            ++number;
            if (!step(line, number))
                return number;
        }
    } catch (const EConvertError &e) {
        throw TLineConvertError(e, number);
    }
    return 0;
}

// Takes the fault as the walk's end; false, to stop it.
bool StopWalk(THexLoad &walk, const THexLineFault &fault) {
    walk.Fault.Problem = fault.Problem;
    walk.Fault.Checksum = fault.Checksum;
    walk.Fault.WantedChecksum = fault.WantedChecksum;
    walk.Fault.Column = fault.Column;
    walk.Fault.Junk = fault.Junk;
    return false;
}

bool StopAtRecord(THexLoad &walk, THexProblem problem, const THexRecord &record) {
    walk.Fault.RecordType = record.RecType;
    walk.Fault.Count = record.Count;
    return StopWalk(walk, {.Problem = problem});
}

// Walks the records as the image takes them, calling place(absolute address, data, count) for
// each data record. Start-address records (types 3 and 5) place nothing. An extended linear
// address other than 0 would put the data beyond the bootloader's reach, so that line is refused
// like a rejected one. By the window's rules, types the format does not define place nothing, and
// records after the end-of-file record are placed. By objcopy's, blank lines are read past, a
// record after the end-of-file record means files joined, or a shorter file written over a longer
// one, and is refused there, as is a record objcopy refuses; a file without an end-of-file record
// was cut short (or is no Intel HEX at all), so it is refused as a whole. Gives where and why the
// walk stopped.
template <class TPlace>
THexLoad WalkHexLines(const TStringList &lines, THexRules rules, TPlace place) {
    const bool objcopy = rules == THexRules::Objcopy;
    THexData data{};
    THexRecord record;
    int32_t base = 0;
    THexLoad walk;
    THexFault &fault = walk.Fault;
    fault.Line = ForEachLine(lines, [&](std::string_view line, int number) {
        if (objcopy && IsBlank(line))
            return true;
        const THexLineFault rejected = ParseHexLine(line, data, record, rules);
        if (record.RecType == -1)
            return StopWalk(walk, rejected);
        if (objcopy && fault.EndLine != 0)
            return StopWalk(walk, {.Problem = THexProblem::AfterEnd});
        if (const THexProblem problem = RecordProblem(record);
            objcopy && problem != THexProblem::None)
            return StopAtRecord(walk, problem, record);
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
            fault.Problem = fault.LinearAddress == 0 ? THexProblem::None : THexProblem::Above64K;
            return fault.LinearAddress == 0;
        default:
            return true;
        }
    });
    if (objcopy && fault.Line == 0 && fault.EndLine == 0)
        fault.Problem = THexProblem::NoEndRecord;
    walk.Completed = fault.Problem == THexProblem::None;
    return walk;
}

size_t PaddedLength(size_t length, size_t pageSize) {
    const size_t rest = length % pageSize;
    return rest == 0 ? length : length + pageSize - rest;
}

// Erased, with room for the padding: padding then never copies the image, and the earlier image
// is gone before the new one takes its memory.
void SizeImage(std::vector<uint8_t> &image, size_t length, size_t pageSize) {
    image = std::vector<uint8_t>();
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

// Nothing of a refused file is kept, and the view is told why. A file that cannot be read, or a
// malformed field (found by the scan, before the image is sized), leaves the earlier image as it
// was, though no longer loaded.
THexLoad Refused(TFirmware &firmware, THexLoad load, TEngineView &view) {
    const THexProblem problem = load.Fault.Problem;
    if (problem != THexProblem::Unreadable && problem != THexProblem::NotANumber)
        SizeImage(firmware.FImage, 1, firmware.FPageSize);
    load.Completed = false;
    view.Fail({.Kind = TResult::FileRefused, .File = load.Fault});
    return load;
}

THexLoad Unreadable(const QString &fileName, const QString &reason) {
    return {.Fault = {.Problem = THexProblem::Unreadable,
                      .Message = EFOpenError::ForFile(fileName).Message(),
                      .Reason = reason}};
}

// The file's bytes, read whole once; nothing when it cannot be read, and `refused` says why. A
// FIFO or a device would block or never end; no firmware for these chips comes near 64 MiB.
std::optional<QByteArray> ReadFileBytes(const QString &fileName, THexLoad &refused) {
    const QFileInfo info(fileName);
    QString reason;
    if (info.exists() && !info.isFile())
        reason = QStringLiteral("not a regular file");
    else if (info.size() > MaxFileSize)
        reason = QStringLiteral("larger than 64 MiB");
    QFile file(fileName);
    QByteArray bytes;
    if (reason.isEmpty() && file.open(QIODevice::ReadOnly))
        bytes = file.readAll();
    if (reason.isEmpty() && file.error() != QFileDevice::NoError)
        reason = file.errorString();
    // One that grew meanwhile.
    if (reason.isEmpty() && bytes.size() > MaxFileSize)
        reason = QStringLiteral("larger than 64 MiB");
    if (!reason.isEmpty()) {
        refused = Unreadable(fileName, reason);
        return std::nullopt;
    }
    return bytes;
}

// A byte that no HEX text holds: a control character other than a line break or a tab, DEL, or
// a byte beyond ASCII.
bool IsBinaryByte(char c) {
    const auto byte = uint8_t(c);
    return byte >= 0x7F || (byte < 0x20 && c != '\r' && c != '\n' && c != '\t');
}

// Text in UTF-16 (width 2) or UTF-32 (width 4) without a byte order mark, in either byte order:
// each of its characters, all ASCII in a HEX file, one unit of NULs beside the character's byte.
bool IsWideText(QByteArrayView head, qsizetype width) {
    const qsizetype units = head.size() / width;
    for (const qsizetype at : {qsizetype(0), width - 1}) {
        bool wide = units > 0;
        for (qsizetype unit = 0; wide && unit < units; ++unit)
            for (qsizetype k = 0; k < width; ++k) {
                const char c = head[unit * width + k];
                wide = wide && (k == at ? c != '\0' && !IsBinaryByte(c) : c == '\0');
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

// An ELF file, text in another encoding, or a raw binary image, told by its first bytes.
THexProblem ForeignFormat(const QByteArray &bytes) {
    for (const TFileMark &mark : FileMarks)
        if (bytes.startsWith(QByteArrayView(mark.Head.data(), qsizetype(mark.Head.size()))))
            return mark.Problem;
    const QByteArrayView head = QByteArrayView(bytes).first(std::min(bytes.size(), HeadLength));
    if (IsWideText(head, 4))
        return THexProblem::Utf32Text;
    if (IsWideText(head, 2))
        return THexProblem::Utf16Text;
    if (head.isEmpty() || head.front() == ':')
        return THexProblem::None;
    return std::any_of(head.begin(), head.end(), IsBinaryByte) ? THexProblem::BinaryFile
                                                               : THexProblem::None;
}

// The passes over the file's lines: the scan sizes the image, the placing pass fills it; the
// lines are the same, so once the scan has found nothing to refuse, neither does the placing.
THexLoad LoadLines(const TStringList &lines, THexRules rules, TFirmware &firmware) {
    THexLoad load;
    const int32_t highest = ScanHexFile(lines, load, rules);
    if (!load.Completed)
        return load;
    StartImage(firmware, load, size_t(highest) + 1);
    WalkHexLines(lines, rules, [&](int32_t start, const THexData &data, int32_t count) {
        PlaceBytes(firmware.FImage, load.Placed, size_t(start), data.data(), size_t(count));
    });
    FinishImage(firmware, load);
    return load;
}

// The text's lines, as the rules read them, into the image. A malformed field is the platform's
// error, and stays here.
THexLoad LoadText(const QByteArray &bytes, THexRules rules, TFirmware &firmware) {
    TStringList lines;
    lines.LoadFromBytes(bytes, rules == THexRules::Window ? '\0' : DosEndOfFile);
    try {
        return LoadLines(lines, rules, firmware);
    } catch (const TLineConvertError &e) {
        return {.Fault = {.Problem = THexProblem::NotANumber,
                          .Line = e.Line,
                          .Field = e.Field(),
                          .Message = e.Message()}};
    }
}

// The window reads every file as HEX text; its terminal is told what a file refused at its first
// line is instead (its box says no more than any refused file's).
THexLoad LoadWindowFile(const QByteArray &bytes, TFirmware &firmware) {
    THexLoad load = LoadText(bytes, THexRules::Window, firmware);
    const THexProblem problem = load.Fault.Problem;
    const bool boxed = problem != THexProblem::NotANumber && problem != THexProblem::None;
    if (const THexProblem foreign = ForeignFormat(bytes);
        boxed && load.Fault.Line == 1 && foreign != THexProblem::None)
        load.Fault = {.Problem = foreign};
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
        return {.Fault = {.Problem = THexProblem::ElfRefused, .Elf = elf.Fault}};
    THexLoad load{.Completed = true};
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

// As the AVR tool chain writes a program: ELF by its content, whatever the file's name, or Intel
// HEX as avr-objcopy reads it.
THexLoad LoadToolchainFile(const QByteArray &bytes, TFirmware &firmware) {
    const std::span<const uint8_t> file(reinterpret_cast<const uint8_t *>(bytes.constData()),
                                        size_t(bytes.size()));
    if (IsElfFile(file))
        return LoadElf(file, firmware);
    if (const THexProblem foreign = ForeignFormat(bytes); foreign != THexProblem::None)
        return {.Fault = {.Problem = foreign}};
    return LoadText(bytes, THexRules::Objcopy, firmware);
}

// A whole load, by the rules of the face: the file read once, its bytes loaded, the view told
// when it is refused.
THexLoad LoadFile(const QString &fileName, TFirmware &firmware, TEngineView &view,
                  THexRules rules) {
    // Whatever happens from here on, only a completed load vouches for an image.
    firmware.FLoaded = false;
    THexLoad load;
    if (const std::optional<QByteArray> bytes = ReadFileBytes(fileName, load)) {
        load = rules == THexRules::Window ? LoadWindowFile(*bytes, firmware)
                                          : LoadToolchainFile(*bytes, firmware);
        load.Sha256 = QCryptographicHash::hash(*bytes, QCryptographicHash::Sha256);
    }
    load.Fault.FileName = fileName;
    if (!load.Completed)
        return Refused(firmware, load, view);
    firmware.FLoaded = true;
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

void PadToPages(std::vector<uint8_t> &image, size_t pageSize) {
    image.resize(PaddedLength(image.size(), pageSize), 0xFF);
}

THexLineFault ParseHexLine(std::string_view line, THexData &data, THexRecord &record,
                           THexRules rules) {
    if (line.empty() || line.front() != ':')
        return Reject(record, {.Problem = THexProblem::NoRecordStart});
    uint32_t count = 0;
    uint32_t address = 0;
    uint32_t type = 0;
    uint32_t checksum = 0;
    // The checksum comes before the data: a line cut short in its data is cut short, whatever
    // its data hold. Where the checksum is there, so are the data.
    if (!ReadField(line, 1, 2, rules, count) || !ReadField(line, 3, 4, rules, address) ||
        !ReadField(line, 7, 2, rules, type) || !ReadField(line, 9 + 2 * count, 2, rules, checksum))
        return Reject(record, {.Problem = THexProblem::CutShort});
    uint32_t sum = count + (address >> 8) + (address & 0xFF) + type;
    for (uint32_t k = 0; k < count; ++k) {
        data[k] = uint8_t(HexToInt(std::string_view(line.data() + 9 + 2 * k, 2)));
        sum += data[k];
    }
    const auto wanted = uint8_t(0x100 - (sum & 0xFF));
    if (checksum != wanted)
        return Reject(record, {THexProblem::Checksum, uint8_t(checksum), wanted});
    if (rules == THexRules::Objcopy)
        if (const THexLineFault junk = JunkAfter(line, 11 + 2 * count);
            junk.Problem != THexProblem::None)
            return Reject(record, junk);
    record = {int32_t(type), int32_t(address), uint16_t(count)};
    return {};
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
    return scan.Fault.Line == 0 ? highest : 0;
}

THexLoad LoadHexFile(const QString &fileName, TFirmware &firmware, TEngineView &view) {
    return LoadFile(fileName, firmware, view, THexRules::Window);
}

THexLoad LoadFirmwareFile(const QString &fileName, TFirmware &firmware, TEngineView &view) {
    return LoadFile(fileName, firmware, view, THexRules::Objcopy);
}

namespace {

QString Hex(uint value, int digits) {
    return QStringLiteral("%1").arg(value, digits, 16, QLatin1Char('0')).toUpper();
}

// "1 byte", "12 bytes".
QString Counted(size_t count) {
    return QStringLiteral("%1 byte%2").arg(count).arg(count == 1 ? "" : "s");
}

// The name for the converted file: the suffix replaced by .hex, but never the file itself.
QString HexName(const QString &fileName) {
    const qsizetype suffix = QFileInfo(fileName).suffix().size();
    const QString name =
        (suffix == 0 ? fileName : fileName.chopped(suffix + 1)) + QStringLiteral(".hex");
    return name.compare(fileName, Qt::CaseInsensitive) == 0 ? fileName + QStringLiteral(".hex")
                                                            : name;
}

#ifdef Q_OS_WIN
constexpr const char *CommandLine = "bellorin-cli";
#else
constexpr const char *CommandLine = "bellorin";
#endif

QString Address(uint32_t address) {
    return QStringLiteral("0x") + Hex(address, 6);
}

QString MachineWords(uint32_t machine) {
    const char *name = ElfMachineName(machine);
    return name == nullptr
               ? QStringLiteral("ELF machine %1").arg(machine)
               : QStringLiteral("%1 (ELF machine %2)").arg(QLatin1String(name)).arg(machine);
}

QString ElfProblem(const QString &fileName, const TElfFault &elf) {
    switch (elf.Problem) {
    case TElfProblem::CutHeader:
        return QStringLiteral("%1: the file is cut short: an ELF header takes %2 bytes, the file "
                              "has %3")
            .arg(fileName)
            .arg(elf.Needed)
            .arg(elf.Size);
    case TElfProblem::BadIdent:
        return QStringLiteral("%1: a damaged ELF file: its identification is no ELF file's")
            .arg(fileName);
    case TElfProblem::Class64:
        return QStringLiteral("%1 is a 64-bit ELF file, not an AVR program: build it with "
                              "avr-gcc")
            .arg(fileName);
    case TElfProblem::BigEndian:
        return QStringLiteral("%1 is a big-endian ELF file, not an AVR program: build it with "
                              "avr-gcc")
            .arg(fileName);
    case TElfProblem::NotAvr:
        return QStringLiteral("%1 is built for %2, not for the AVR: build it with avr-gcc")
            .arg(fileName, MachineWords(elf.Value));
    case TElfProblem::NotProgram:
        return elf.Value == 1 ? QStringLiteral("%1 is an object file, not a linked program: link "
                                               "it with avr-gcc first")
                                    .arg(fileName)
                              : QStringLiteral("%1 is no linked program (ELF type %2)")
                                    .arg(fileName)
                                    .arg(elf.Value);
    case TElfProblem::NoProgramHeaders:
        return QStringLiteral("%1 has no program headers: nothing says what to load").arg(fileName);
    case TElfProblem::BadHeaderSize:
        return QStringLiteral("%1: a damaged ELF header: program headers of %2 bytes, not 32")
            .arg(fileName)
            .arg(elf.Value);
    case TElfProblem::CutProgramHeaders:
        return QStringLiteral("%1: the file is cut short: its program headers end at byte %2, "
                              "the file has %3")
            .arg(fileName)
            .arg(elf.Needed)
            .arg(elf.Size);
    case TElfProblem::CutSegment:
        return QStringLiteral("%1: the file is cut short: segment %2 ends at byte %3, the file "
                              "has %4")
            .arg(fileName)
            .arg(elf.Segment)
            .arg(elf.Needed)
            .arg(elf.Size);
    case TElfProblem::OutOfRange:
        return QStringLiteral("%1: segment %2 loads at %3 to %4, outside the flash, EEPROM, "
                              "fuses, lock bits and signature")
            .arg(fileName)
            .arg(elf.Segment)
            .arg(Address(elf.Start), Address(elf.End));
    case TElfProblem::Overlap:
        return QStringLiteral("%1: segments %2 and %3 both load %4 to %5")
            .arg(fileName)
            .arg(elf.Other)
            .arg(elf.Segment)
            .arg(Address(elf.Start), Address(elf.End));
    case TElfProblem::None:
        break;
    }
    return {};
}

QString WholeFileProblem(const THexFault &fault) {
    const QString &fileName = fault.FileName;
    switch (fault.Problem) {
    case THexProblem::NoEndRecord:
        return QStringLiteral("%1: no end-of-file record: the file is cut short, or no Intel "
                              "HEX file")
            .arg(fileName);
    case THexProblem::ElfFile:
        return QStringLiteral("%1 is an ELF file, and the window reads Intel HEX only: program "
                              "it with %2 %1")
            .arg(fileName, QLatin1String(CommandLine));
    case THexProblem::ElfRefused:
        return ElfProblem(fileName, fault.Elf);
    case THexProblem::BinaryFile:
        return QStringLiteral("%1 is a binary image, not Intel HEX: make one with avr-objcopy -I "
                              "binary -O ihex %1 %2")
            .arg(fileName, HexName(fileName));
    case THexProblem::Utf16Text:
        return QStringLiteral("%1: saved as UTF-16 text: save it as plain ASCII").arg(fileName);
    case THexProblem::Utf32Text:
        return QStringLiteral("%1: saved as UTF-32 text: save it as plain ASCII").arg(fileName);
    case THexProblem::Utf8Bom:
        return QStringLiteral("%1: saved as UTF-8 text with a byte order mark: save it as plain "
                              "ASCII")
            .arg(fileName);
    default:
        return {};
    }
}

// An address record's name, and the counts its type takes.
QString RecordLengthWords(int type, int count) {
    static const std::array<std::pair<const char *, const char *>, 4> Records{{
        {"an extended segment address record", "2"},
        {"a start segment address record", "4"},
        {"an extended linear address record", "2"},
        {"a start linear address record", "2 or 4"},
    }};
    const auto &[name, counts] = Records[size_t(type - 2)];
    return QStringLiteral("%1 (type %2) of %3, not %4")
        .arg(QLatin1String(name), Hex(uint(type), 2), Counted(count), QLatin1String(counts));
}

// What follows a record's checksum: a colon starts another record.
QString JunkWords(char junk) {
    return junk == ':' ? QStringLiteral("another record (':')")
                       : QStringLiteral("'%1'").arg(QChar(uchar(junk)));
}

QString LineProblem(const THexFault &fault) {
    switch (fault.Problem) {
    case THexProblem::NotANumber:
        return fault.Field.isEmpty() ? QStringLiteral("the line is cut short: an empty hex field")
                                     : QStringLiteral("'%1' is not a hex number").arg(fault.Field);
    case THexProblem::NoRecordStart:
        return QStringLiteral("no record start (':')");
    case THexProblem::Checksum:
        return QStringLiteral("checksum is 0x%1, should be 0x%2")
            .arg(Hex(fault.Checksum, 2), Hex(fault.WantedChecksum, 2));
    case THexProblem::CutShort:
        return QStringLiteral("the line is cut short");
    case THexProblem::TrailingJunk:
        return QStringLiteral("%1 after the record's checksum").arg(JunkWords(fault.Junk));
    case THexProblem::Above64K:
        return QStringLiteral("address above 64 KiB (extended linear address 0x%1)")
            .arg(Hex(fault.LinearAddress, 4));
    case THexProblem::AfterEnd:
        return QStringLiteral("a record after the end-of-file record at line %1: two files "
                              "joined?")
            .arg(fault.EndLine);
    case THexProblem::RecordLength:
        return RecordLengthWords(fault.RecordType, fault.Count);
    case THexProblem::UnknownType:
        return QStringLiteral("record type %1, which Intel HEX does not define (00 to 05)")
            .arg(Hex(uint(fault.RecordType), 2));
    default:
        return {};
    }
}

// "file:line", and the column where the problem has one.
QString LinePlace(const THexFault &fault) {
    const QString place = QStringLiteral("%1:%2").arg(fault.FileName, QString::number(fault.Line));
    return fault.Column == 0 ? place : place + u':' + QString::number(fault.Column);
}

QString FileProblem(const THexFault &fault) {
    if (fault.Problem == THexProblem::Unreadable)
        return fault.Reason.isEmpty()
                   ? QStringLiteral("cannot open %1").arg(fault.FileName)
                   : QStringLiteral("cannot open %1: %2").arg(fault.FileName, fault.Reason);
    if (fault.Line == 0)
        return WholeFileProblem(fault);
    return LinePlace(fault) + QStringLiteral(": ") + LineProblem(fault);
}

} // namespace

QString HexProblem(const THexFault &fault) {
    return Printable(FileProblem(fault));
}

QStringList FileNotes(const THexLoad &load) {
    if (load.Unwritten.empty())
        return {};
    static const std::array<const char *, 5> Contents{"", "EEPROM data", "fuse settings",
                                                      "lock bits", "chip signature"};
    QStringList held;
    for (const TUnwritten &unwritten : load.Unwritten)
        held << QStringLiteral("%1 of %2")
                    .arg(Counted(unwritten.Bytes),
                         QLatin1String(Contents[size_t(unwritten.Memory)]));
    const QString last = held.takeLast();
    const QString all = held.isEmpty() ? last : held.join(QStringLiteral(", ")) + " and " + last;
    return {Printable(
        QStringLiteral("%1 %2 %3, which bellorin does not write")
            .arg(load.Fault.FileName,
                 load.DataBytes > 0 ? QStringLiteral("also holds") : QStringLiteral("holds"),
                 all))};
}

namespace {

QByteArray HexRecordText(qsizetype address, int type, const QByteArray &data) {
    QByteArray bytes;
    for (const auto byte : {data.size(), address >> 8, address, qsizetype(type)})
        bytes += char(byte);
    bytes += data;
    uint8_t sum = 0;
    for (const char byte : bytes)
        sum = uint8_t(sum + uint8_t(byte));
    bytes += char(-sum);
    return ':' + bytes.toHex().toUpper() + "\r\n";
}

} // namespace

QByteArray IntelHexText(const QByteArray &image) {
    qsizetype end = std::min<qsizetype>(image.size(), 65536);
    while (end > 0 && uint8_t(image[end - 1]) == 0xFF)
        --end;
    QByteArray text;
    for (qsizetype at = 0; at < end; at += 16)
        text += HexRecordText(at, 0, image.mid(at, std::min<qsizetype>(16, end - at)));
    return text + HexRecordText(0, 1, {});
}

namespace {

// The reason the system gives for errno.
QString SystemReason(int error) {
    return QString::fromLocal8Bit(std::strerror(error));
}

QString WriteStandardOutput(const QByteArray &text) {
    errno = 0;
    if (std::fwrite(text.constData(), 1, size_t(text.size()), stdout) == size_t(text.size()) &&
        std::fflush(stdout) == 0)
        return {};
    return SystemReason(errno != 0 ? errno : EIO);
}

#ifdef Q_OS_UNIX
mode_t CurrentUmask() {
    const mode_t mask = ::umask(0);
    ::umask(mask);
    return mask;
}
#endif

} // namespace

THexOutput::THexOutput(QString name) : FName(std::move(name)) {}

THexOutput::~THexOutput() {
#ifdef Q_OS_UNIX
    if (FFd >= 0)
        ::close(FFd);
    if (!FTemporary.isEmpty())
        ::unlink(FTemporary.constData());
#else
    if (!FTemporary.isEmpty())
        QFile::remove(QFile::decodeName(FTemporary));
#endif
}

namespace {

// The file a name stands for: its links followed, as cp follows them, also to a file that does
// not exist yet; empty when they loop.
QString LinkedFile(const QString &name) {
    constexpr int MostLinks = 40; // as the system's own limit (ELOOP)
    QFileInfo file(name);
    for (int links = 0; file.isSymLink(); ++links) {
        if (links == MostLinks)
            return {};
        file.setFile(file.symLinkTarget());
    }
    return file.absoluteFilePath();
}

} // namespace

QString THexOutput::Open() {
    if (IsStandardOutput())
        return {};
    // A link is followed: the file it names takes the flash, and the link stays.
    FTarget = LinkedFile(FName);
    if (FTarget.isEmpty())
        return QStringLiteral("too many levels of symbolic links");
    const QFileInfo target(FTarget);
    if (target.exists() && !target.isFile())
        return target.isDir() ? QStringLiteral("a folder, not a file")
                              : QStringLiteral("not a regular file");
    return OpenBeside();
}

QString THexOutput::Write(const QByteArray &text) {
    return IsStandardOutput() ? WriteStandardOutput(text) : WriteBeside(text);
}

#ifdef Q_OS_UNIX
// A file that exists keeps its mode; one that is new gets the one the umask gives.
QString THexOutput::OpenBeside() {
    const QByteArray target = QFile::encodeName(FTarget);
    struct stat existing {};
    mode_t mode = 0666 & ~CurrentUmask();
    if (::stat(target.constData(), &existing) == 0) {
        const int probe = ::open(target.constData(), O_WRONLY | O_CLOEXEC);
        if (probe < 0)
            return SystemReason(errno);
        ::close(probe);
        mode = existing.st_mode & 07777;
    }
    QByteArray temporary = target + ".XXXXXX";
    FFd = ::mkstemp(temporary.data());
    if (FFd < 0)
        return QStringLiteral("cannot make a file beside it in %1: %2")
            .arg(QFileInfo(FTarget).path(), SystemReason(errno));
    FTemporary = temporary;
    ::fchmod(FFd, mode);
    return {};
}

QString THexOutput::WriteBeside(const QByteArray &text) {
    for (qsizetype at = 0; at < text.size();) {
        const ssize_t n = ::write(FFd, text.constData() + at, size_t(text.size() - at));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return SystemReason(n < 0 ? errno : EIO);
        at += n;
    }
    if (::fsync(FFd) != 0 || ::close(std::exchange(FFd, -1)) != 0 ||
        ::rename(FTemporary.constData(), QFile::encodeName(FTarget).constData()) != 0)
        return SystemReason(errno);
    FTemporary.clear();
    return {};
}
#else
QString THexOutput::OpenBeside() {
    QFile temporary(FTarget + QStringLiteral(".part"));
    if (!temporary.open(QIODevice::WriteOnly | QIODevice::NewOnly))
        return temporary.errorString();
    FTemporary = QFile::encodeName(temporary.fileName());
    return {};
}

QString THexOutput::WriteBeside(const QByteArray &text) {
    QFile temporary(QFile::decodeName(FTemporary));
    if (!temporary.open(QIODevice::WriteOnly) || temporary.write(text) != text.size() ||
        !temporary.flush())
        return temporary.errorString();
    temporary.close();
    if ((QFile::exists(FTarget) && !QFile::remove(FTarget)) ||
        !QFile::rename(temporary.fileName(), FTarget))
        return temporary.errorString();
    FTemporary.clear();
    return {};
}
#endif
