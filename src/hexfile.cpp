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
// Enough of the file's start to tell an ELF file or a binary image from text.
constexpr qint64 HeadLength = 16;

// Converts the field of `length` digits at `position`; false when the line ends inside it.
bool ReadField(std::string_view line, size_t position, size_t length, uint32_t &value) {
    if (line.size() < position + length)
        return false;
    value = HexToInt(line.substr(position, length));
    return true;
}

THexLineFault Reject(THexRecord &record, const THexLineFault &fault) {
    record.RecType = -1;
    return fault;
}

// Only blanks may follow the checksum at `end`: anything else is a second record on the line, or
// a damaged one, and taking the first record alone would drop the rest unseen.
THexLineFault JunkAfter(std::string_view line, size_t end) {
    const size_t junk = line.find_first_not_of(" \t\v\f", end);
    if (junk == std::string_view::npos)
        return {};
    return {.Problem = THexProblem::TrailingJunk, .Column = int(junk + 1), .Junk = line[junk]};
}

// Both passes build the base alike from the record's first two buffer bytes.
int32_t SegmentBase(const THexData &data) {
    return (data[0] * 256 + data[1]) * 16;
}

// Stores one data record in the image that the sizing pass made for it, and marks its bytes as
// the file's. Byte by byte: the bytes were just stored one at a time, and a wider load of them
// (memmove) stalls until those stores are done, which made the placing pass three times slower.
void PlaceRecord(std::vector<uint8_t> &image, std::vector<bool> &placed, size_t start,
                 const THexData &data, size_t count) {
    // Both passes walk the same lines alike, so this never happens; it guards the image.
    if (start + count > image.size())
        throw std::logic_error("a HEX record beyond the sized image");
    for (size_t k = 0; k < count; ++k)
        image[start + k] = data[k];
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

// Walks the records as the image takes them, calling place(absolute address, data, count) for
// each data record. Start-address records (types 3 and 5) and types this loader does not know
// place nothing. An extended linear address other than 0 would put the data beyond the
// bootloader's reach, so that line is refused like a rejected one. A record after the end-of-file
// record means files joined, or a shorter file written over a longer one: the file is refused
// there. Gives where and why the walk stopped; a file without an end-of-file record was cut short
// (or is no Intel HEX at all), so it is refused as a whole.
template <class TPlace> THexLoad WalkHexLines(const TStringList &lines, TPlace place) {
    THexData data{};
    THexRecord record;
    int32_t base = 0;
    THexLoad walk;
    THexFault &fault = walk.Fault;
    fault.Line = ForEachLine(lines, [&](std::string_view line, int number) {
        const THexLineFault rejected = ParseHexLine(line, data, record);
        if (record.RecType != -1 && fault.EndLine != 0)
            return StopWalk(walk, {.Problem = THexProblem::AfterEnd});
        switch (record.RecType) {
        case -1:
            return StopWalk(walk, rejected);
        case 0:
            place(base + record.Address, data, record.Count);
            return true;
        case 1:
            fault.EndLine = number;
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
    if (fault.Line == 0 && fault.EndLine == 0)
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

// Nothing of a refused file is kept, and the view is told why. A file that cannot be read, or a
// malformed field (found by the scan, before the image is sized), leaves the earlier image as it
// was, though no longer loaded.
THexLoad Refused(TFirmware &firmware, THexLoad load, const QString &fileName, TEngineView &view) {
    const THexProblem problem = load.Fault.Problem;
    if (problem != THexProblem::Unreadable && problem != THexProblem::NotANumber)
        SizeImage(firmware.FImage, 1, firmware.FPageSize);
    load.Completed = false;
    load.Fault.FileName = fileName;
    view.Fail({.Kind = TResult::FileRefused, .File = load.Fault});
    return load;
}

THexLoad Unreadable(const QString &fileName, const QString &reason) {
    return {.Fault = {.Problem = THexProblem::Unreadable,
                      .Message = EFOpenError::ForFile(fileName).Message(),
                      .Reason = reason}};
}

// The file's first bytes, read before its lines (which end at the first NUL, where a binary
// image may start); nothing when it cannot be read, and `refused` says why. A FIFO or a device
// would block or never end; no HEX file for these chips comes near 64 MiB.
QByteArray ReadHead(const QString &fileName, THexLoad &refused) {
    const QFileInfo info(fileName);
    QString reason;
    if (info.exists() && !info.isFile())
        reason = QStringLiteral("not a regular file");
    else if (info.size() > MaxFileSize)
        reason = QStringLiteral("larger than 64 MiB");
    QFile file(fileName);
    QByteArray head;
    if (reason.isEmpty() && file.open(QIODevice::ReadOnly))
        head = file.read(HeadLength);
    if (reason.isEmpty() && file.error() != QFileDevice::NoError)
        reason = file.errorString();
    if (!reason.isEmpty())
        refused = Unreadable(fileName, reason);
    return head;
}

// A byte that no HEX text holds: a control character other than a line break or a tab, DEL, or
// a byte beyond ASCII.
bool IsBinaryByte(char c) {
    const auto byte = uint8_t(c);
    return byte >= 0x7F || (byte < 0x20 && c != '\r' && c != '\n' && c != '\t');
}

// How a file that is no plain ASCII text starts.
struct TFileMark {
    std::string_view Head;
    THexProblem Problem;
};

// A text editor's or a shell's encoding is named, not taken for a binary to convert. UTF-16
// without a byte order mark (PowerShell's '>') shows as a NUL beside the record start.
constexpr std::array FileMarks{
    TFileMark{"\177ELF"sv, THexProblem::ElfFile},
    TFileMark{"\xFF\xFE"sv, THexProblem::Utf16Text},
    TFileMark{"\xFE\xFF"sv, THexProblem::Utf16Text},
    TFileMark{":\0"sv, THexProblem::Utf16Text},
    TFileMark{"\0:"sv, THexProblem::Utf16Text},
    TFileMark{"\xEF\xBB\xBF"sv, THexProblem::Utf8Bom},
};

// An ELF file, text in another encoding, or a raw binary image, told by its first bytes.
THexProblem ForeignFormat(const QByteArray &head) {
    for (const TFileMark &mark : FileMarks)
        if (head.startsWith(QByteArrayView(mark.Head.data(), qsizetype(mark.Head.size()))))
            return mark.Problem;
    if (head.isEmpty() || head.front() == ':')
        return THexProblem::None;
    return std::any_of(head.begin(), head.end(), IsBinaryByte) ? THexProblem::BinaryFile
                                                               : THexProblem::None;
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

THexLineFault ParseHexLine(std::string_view line, THexData &data, THexRecord &record) {
    if (line.empty() || line.front() != ':')
        return Reject(record, {.Problem = THexProblem::NoRecordStart});
    uint32_t count = 0;
    uint32_t address = 0;
    uint32_t type = 0;
    uint32_t checksum = 0;
    // The checksum comes before the data: a line cut short in its data is cut short, whatever
    // its data hold.
    if (!ReadField(line, 1, 2, count) || !ReadField(line, 3, 4, address) ||
        !ReadField(line, 7, 2, type) || !ReadField(line, 9 + 2 * count, 2, checksum))
        return Reject(record, {.Problem = THexProblem::CutShort});
    uint32_t sum = count + (address >> 8) + (address & 0xFF) + type;
    for (uint32_t k = 0; k < count; ++k) {
        data[k] = uint8_t(HexToInt(std::string_view(line.data() + 9 + 2 * k, 2)));
        sum += data[k];
    }
    const auto wanted = uint8_t(0x100 - (sum & 0xFF));
    if (checksum != wanted)
        return Reject(record, {THexProblem::Checksum, uint8_t(checksum), wanted});
    const THexLineFault junk = JunkAfter(line, 11 + 2 * count);
    if (junk.Problem != THexProblem::None)
        return Reject(record, junk);
    record = {int32_t(type), int32_t(address), uint16_t(count)};
    return {};
}

int32_t ScanHexFile(const TStringList &lines) {
    THexLoad scan;
    return ScanHexFile(lines, scan);
}

int32_t ScanHexFile(const TStringList &lines, THexLoad &scan) {
    int32_t highest = 0;
    scan = WalkHexLines(lines, [&](int32_t start, const THexData &, int32_t count) {
        highest = std::max(highest, start + count - 1);
    });
    // A file without an end record is sized all the same; its load refuses it as a whole.
    return scan.Fault.Line == 0 ? highest : 0;
}

namespace {

// The passes over the file's lines: the scan sizes the image, the placing pass fills it; the
// lines are the same, so once the scan has found nothing to refuse, neither does the placing.
THexLoad LoadLines(const QString &fileName, TFirmware &firmware) {
    TStringList lines;
    lines.LoadFromFile(fileName);
    THexLoad load;
    const int32_t highest = ScanHexFile(lines, load);
    load.Sha256 = QCryptographicHash::hash(lines.Bytes(), QCryptographicHash::Sha256);
    if (!load.Completed)
        return load;
    SizeImage(firmware.FImage, size_t(highest) + 1, firmware.FPageSize);
    load.Placed.assign(firmware.FImage.size(), false);
    WalkHexLines(lines, [&](int32_t start, const THexData &data, int32_t count) {
        PlaceRecord(firmware.FImage, load.Placed, size_t(start), data, size_t(count));
    });
    load.DataBytes = size_t(std::count(load.Placed.begin(), load.Placed.end(), true));
    PadToPages(firmware.FImage, firmware.FPageSize);
    return load;
}

// The platform's errors stay here: a file that cannot be read, a malformed field.
THexLoad LoadText(const QString &fileName, TFirmware &firmware) {
    try {
        return LoadLines(fileName, firmware);
    } catch (const EFOpenError &) {
        return Unreadable(fileName, {});
    } catch (const TLineConvertError &e) {
        return {.Fault = {.Problem = THexProblem::NotANumber,
                          .Line = e.Line,
                          .Field = e.Field(),
                          .Message = e.Message()}};
    }
}

} // namespace

THexLoad LoadHexFile(const QString &fileName, TFirmware &firmware, TEngineView &view) {
    // Whatever happens from here on, only a completed load vouches for an image.
    firmware.FLoaded = false;
    THexLoad load;
    const QByteArray head = ReadHead(fileName, load);
    if (load.Fault.Problem != THexProblem::None)
        return Refused(firmware, load, fileName, view);
    if (const THexProblem foreign = ForeignFormat(head); foreign != THexProblem::None)
        return Refused(firmware, {.Fault = {.Problem = foreign}}, fileName, view);
    load = LoadText(fileName, firmware);
    if (!load.Completed)
        return Refused(firmware, load, fileName, view);
    load.Fault.FileName = fileName;
    firmware.FLoaded = true;
    return load;
}

namespace {

QString Hex(uint value, int digits) {
    return QStringLiteral("%1").arg(value, digits, 16, QLatin1Char('0')).toUpper();
}

// The name for the converted file: the suffix replaced by .hex, but never the file itself.
QString HexName(const QString &fileName) {
    const qsizetype suffix = QFileInfo(fileName).suffix().size();
    const QString name =
        (suffix == 0 ? fileName : fileName.chopped(suffix + 1)) + QStringLiteral(".hex");
    return name.compare(fileName, Qt::CaseInsensitive) == 0 ? fileName + QStringLiteral(".hex")
                                                            : name;
}

QString WholeFileProblem(const QString &fileName, THexProblem problem) {
    switch (problem) {
    case THexProblem::NoEndRecord:
        return QStringLiteral("%1: no end-of-file record: the file is cut short, or no Intel "
                              "HEX file")
            .arg(fileName);
    case THexProblem::ElfFile:
        return QStringLiteral("%1 is an ELF file, not Intel HEX: make one with avr-objcopy -O "
                              "ihex %1 %2")
            .arg(fileName, HexName(fileName));
    case THexProblem::BinaryFile:
        return QStringLiteral("%1 is a binary image, not Intel HEX: make one with avr-objcopy -I "
                              "binary -O ihex %1 %2")
            .arg(fileName, HexName(fileName));
    case THexProblem::Utf16Text:
        return QStringLiteral("%1: saved as UTF-16 text: save it as plain ASCII").arg(fileName);
    case THexProblem::Utf8Bom:
        return QStringLiteral("%1: saved as UTF-8 text with a byte order mark: save it as plain "
                              "ASCII")
            .arg(fileName);
    default:
        return {};
    }
}

// What follows a record's checksum: a colon starts another record.
QString JunkWords(char junk) {
    return junk == ':' ? QStringLiteral("another record (':')")
                       : QStringLiteral("'%1'").arg(QChar(uchar(junk)));
}

QString LineProblem(const THexFault &fault) {
    switch (fault.Problem) {
    case THexProblem::NotANumber:
        return fault.Field.isEmpty() ? QStringLiteral("an empty hex field")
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
        return WholeFileProblem(fault.FileName, fault.Problem);
    return LinePlace(fault) + QStringLiteral(": ") + LineProblem(fault);
}

} // namespace

QString HexProblem(const THexFault &fault) {
    return Printable(FileProblem(fault));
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

QString THexOutput::Open() {
    if (IsStandardOutput())
        return {};
    const QFileInfo target(FName);
    if (target.exists() && !target.isFile())
        return target.isDir() ? QStringLiteral("a folder, not a file")
                              : QStringLiteral("not a regular file");
    // A link is followed: the file it names takes the flash.
    FTarget = target.exists() ? target.canonicalFilePath() : target.absoluteFilePath();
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
