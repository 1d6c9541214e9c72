// "Load File": the hex conversion and the line list, the HEX line parser, the scan and loads of
// real files' bytes on the engine alone, each by the window's rules and by avr-objcopy's, as the
// command line reads them (with what they refuse, why, in the words a terminal gets, and what the
// file set), checked also against an independent converter; and the window's "Load File" button,
// its dialog and its boxes, and "Program" writing what the window's rules load.

#include "engine/hexfile.h"
#include "engine/hextoint.h"
#include "engine/stringlist.h"
#include "platform/files.h"
#include "run.h"
#include "stream.h"
#include "support.h"
#include "testing.h"
#include "window/main.h"
#include "wording/filewords.h"

#include <QApplication>
#include <QComboBox>
#include <QDir>
#include <QFileInfo>
#include <QListView>
#include <QProcess>
#include <QPushButton>
#include <QRandomGenerator>
#include <QScopeGuard>
#include <QStandardPaths>
#include <QStringEncoder>
#include <QTemporaryDir>
#include <QTest>

#include <algorithm>
#include <climits>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <tuple>

namespace {

using TPlacements = QList<std::pair<int, QByteArray>>;

// A load that completed: no problem.
constexpr int NoProblem = -1;

// What a load leaves behind: the image, the loaded flag, and how it ended (its fault), in
// FileProblem's words for the file's name.
struct TLoadOutcome {
    int Length = 0;
    TPlacements Placed;
    bool Loaded = false;
    int Problem = NoProblem; // the fault's THexProblem
    int Line = 0;            // the fault's line; 0 for a problem of the whole file
    QByteArray Field;        // NotANumber: the field, which the window's error report shows
    QString Words;
};

// The window's general error report for a field that is no number (its box adds a period).
const QString Invalid = QStringLiteral("'$%1' is not a valid integer value");

TLoadOutcome Completed(int length, const TPlacements &placed = {}) {
    return {length, placed, true, NoProblem, 0, {}, {}};
}

// A refused load (at a line, or line 0 for the whole file): the earlier image is gone, and
// nothing is loaded.
TLoadOutcome Refused(THexProblem problem, int line, const QString &words) {
    return {1, {}, false, int(problem), line, {}, words};
}

// The %1 takes the file's name without its folder, as Words writes it. No line number follows,
// since the fault belongs to the file as a whole.
const QString NoEndRecord =
    QStringLiteral("%1: no end-of-file record: the file is cut short, or no Intel HEX file");

// hex_earlier.hex: loaded before every load under test, so that what a load replaces shows.
const QString EarlierFile = QStringLiteral(TEST_DATA_DIR "/hex_earlier.hex");
// The last earlier record ends at 0x1F0 + 16 = 0x200 = 512. That is a multiple of both 64 and 128,
// so the length holds for either page size.
constexpr int EarlierLength = 512;

// 0xEE differs from the 0xFF of unset bytes, so an earlier byte that survives a load stands out in
// the comparison. One record lies at the start of the image and one at its very end.
TPlacements EarlierPlaced() {
    const QByteArray filled(16, '\xEE');
    return {{0, filled}, {0x1F0, filled}};
}

// A malformed field is found before the earlier image is touched: it stays, but no longer counts
// as loaded.
TLoadOutcome Dropped(const QByteArray &field, int line, const QString &words) {
    return {EarlierLength, EarlierPlaced(), false, int(THexProblem::NotANumber),
            line,          field,           words};
}

// A file that cannot be read never reaches the engine: the earlier image stays as it was (the
// window drops its flag itself: loadFileButton).
TLoadOutcome Unread(const QString &words) {
    return {EarlierLength, EarlierPlaced(), true, int(THexProblem::Unreadable), 0, {}, words};
}

std::span<const uint8_t> Span(const QByteArray &bytes) {
    return {reinterpret_cast<const uint8_t *>(bytes.constData()), size_t(bytes.size())};
}

std::string_view View(const QByteArray &bytes) {
    return {bytes.constData(), size_t(bytes.size())};
}

// A face's load of a file: its bytes as the platform reads them, then the window's load, or the
// command line's (as avr-objcopy reads Intel HEX); a file that cannot be read is refused as the
// faces refuse it.
THexLoad Load(THexRules rules, const QString &fileName, TFirmware &firmware) {
    QString reason;
    const std::optional<TBytes> bytes = ReadFileBytes(fileName, reason);
    if (!bytes)
        return {.Fault =
                    THexFault{.Problem = THexProblem::Unreadable, .Reason = reason.toStdString()}};
    return rules == THexRules::Window ? LoadHexBytes(*bytes, firmware)
                                      : LoadFirmwareBytes(*bytes, firmware);
}

// TEST_DATA_DIR is a string literal, joined to the slash at compile time. The name may be of a
// file that does not exist, as for the missing-file rows.
QString DataFile(const QString &name) {
    return QStringLiteral(TEST_DATA_DIR "/") + name;
}

// FileProblem's words, as a QString.
QString Words(const THexFault &fault, const QString &fileName) {
    return QString::fromStdString(FileProblem(fault, fileName.toStdString()));
}

// The words for the load's fault, with the file's name without its folder, as the rows write it;
// none for a completed load.
QString Words(const THexLoad &load, const QString &fileName) {
    return load.Fault ? Words(*load.Fault, QFileInfo(fileName).fileName()) : QString();
}

int ProblemOf(const THexLoad &load) {
    return load.Fault ? int(load.Fault->Problem) : NoProblem;
}

QByteArray FieldOf(const THexLoad &load) {
    return load.Fault ? QByteArray::fromStdString(load.Fault->Field) : QByteArray();
}

// Builds the expected image from nothing but the length and the placements, so that it does not
// depend on the loader under test.
QByteArray ImageOf(int length, const TPlacements &placed) {
    QByteArray image(length, '\xFF');
    // As many bytes are replaced as are put in, so the length stays as given. This holds while a
    // placement ends within the image; one that ran past the end would lengthen it.
    for (const auto &[address, bytes] : placed)
        image.replace(address, bytes.size(), bytes);
    return image;
}

// The bytes 0x00, 0x01, ... up to count - 1, as the fixtures of whole lines hold them.
QByteArray Counting(int count) {
    QByteArray bytes(count, 0);
    for (int k = 0; k < count; ++k)
        bytes[k] = char(k);
    return bytes;
}

// Copies the bytes, so the result stays valid when the firmware's image is changed or freed later.
// An empty vector gives an empty array.
QByteArray Bytes(const std::vector<uint8_t> &bytes) {
    return QByteArray(reinterpret_cast<const char *>(bytes.data()), qsizetype(bytes.size()));
}

// The platform's message with the full path and no closing period; the window's report adds the
// period, and the rows for it append one.
QString CannotOpen(const QString &fileName) {
    return QStringLiteral("Cannot open file %1").arg(QDir::toNativeSeparators(fileName));
}

// A HEX line with its checksum, for lines too long to write out by hand.
QByteArray HexLine(int address, int type, const QByteArray &data) {
    // The record is built as raw bytes and turned into digits at the end. The count is one byte,
    // so data may be at most 255 bytes long, and of the address only the low 16 bits are kept: a
    // higher one needs a segment record before it.
    QByteArray record;
    record.append(char(data.size())).append(char(address >> 8)).append(char(address));
    record.append(char(type)).append(data);
    int sum = 0;
    for (const char c : record)
        sum += uint8_t(c);
    // The checksum makes the sum of the record's bytes 0 modulo 256. For HexLine(0x20, 0,
    // "\x11\x22") the bytes 02 00 20 00 11 22 add up to 0x55, so the checksum is 0xAB and the line
    // is :020020001122AB.
    record.append(char(-sum));
    // The colon stands outside the sum. No line break is added: callers choose one, or join two
    // records on a line on purpose.
    return ':' + record.toHex().toUpper();
}

// A random HEX file: data records of 1 to 255 random bytes in random order, with gaps and, when
// asked, overlaps; segment records move the records up to almost 1 MiB. No record runs past the
// end of its segment, where converters differ on wrapping.
struct TRandomHex {
    // The whole file as bytes, its line breaks mixed, ending in the end-of-file record.
    QByteArray Text;
    int Lowest = 0;          // the lowest address that a record places
    std::set<int> Addresses; // every address that a record places
};

// Makes the records in rising order of their start and shuffles them at the end. The addresses are
// those of the whole image, up to 20 bits; RandomHexFile splits them into segment and offset.
QList<std::pair<int, QByteArray>> RandomRecords(QRandomGenerator &random, bool overlaps) {
    QList<std::pair<int, QByteArray>> records;
    int next = random.bounded(0x100);
    // Between 1 and 79 records, fewer when the addresses run out. The first start is below 0x100,
    // so there is at least one. The last start is below 0xE0000 and a record has at most 255
    // bytes, so no segment base needs more than the 16 bits of a segment record.
    for (int n = random.bounded(1, 80); n > 0 && next < 0xE0000; --n) {
        // The upper bound is excluded: 1 to 255 bytes, what the count byte can hold without an
        // empty record.
        QByteArray bytes(random.bounded(1, 256), 0);
        for (char &byte : bytes)
            byte = char(random.bounded(256));
        records.append({next, bytes});
        // With overlaps, about one record in three is followed by one that starts inside it,
        // possibly at the same address. Otherwise the next start lies behind this record, after a
        // gap of 0 to 63 bytes or, one time in eight, of up to 0x1FFFF, which carries it into
        // another segment.
        if (overlaps && random.bounded(3) == 0)
            next += random.bounded(bytes.size());
        else
            next += bytes.size() +
                    (random.bounded(8) == 0 ? random.bounded(0x20000) : random.bounded(64));
    }
    // The file's order now differs from the address order, so which of two overlapping records
    // wins depends on their place in the file. The same generator is used, so the seed settles
    // this too.
    std::shuffle(records.begin(), records.end(), random);
    return records;
}

// One seed gives one file, so a failing row, named after its seed, can be run again with the same
// data. Besides the text it collects the addresses that the records set, against which the load's
// counts are checked.
TRandomHex RandomHexFile(quint32 seed, bool overlaps) {
    QRandomGenerator random(seed);
    // INT_MAX lets the first record's start become the lowest; there is at least one record, so it
    // does not remain.
    TRandomHex file{{}, INT_MAX, {}};
    // Until a segment record comes, offsets count from address 0.
    int base = 0;
    for (const auto &[start, bytes] : RandomRecords(random, overlaps)) {
        const int size = int(bytes.size());
        // The record must begin at or after the base and end within its 64 KiB. At base 0 and
        // start 0xFFF0, 16 bytes still fit (0xFFF0 + 16 = 0x10000), 17 do not.
        const bool fits = start >= base && start - base + size <= 0x10000;
        // A record that does not fit needs a new base. One in four that fits gets one as well, so
        // that segments overlap and the same address is reached through different bases.
        if (!fits || random.bounded(4) == 0) {
            // The base lies a random distance below the start. Rounding down to a multiple of 16
            // can add up to 15 to the offset, so 15 is taken off beforehand to keep the record's
            // end inside the segment; the minimum with start keeps the base from going negative.
            // With start 0x12345, size 0x20 and 0x100 drawn, 0x12245 rounds to base 0x12240, and
            // the offset is 0x105.
            base = (start - random.bounded(std::min(start, 0x10000 - size - 15) + 1)) & ~0xF;
            QByteArray segment;
            // The record holds the base divided by 16, high byte first: base 0x12240 is 0x1224,
            // written as 12 24.
            segment.append(char(base >> 12)).append(char(base >> 4));
            file.Text += HexLine(0, 2, segment) + '\n';
        }
        // The offset fits the 16-bit address field, because the record has at least one byte and
        // ends within 0x10000 of the base.
        const QByteArray line = HexLine(start - base, 0, bytes);
        // Lower-case digits in about a quarter of the lines and mixed line breaks must make no
        // difference to either reader.
        file.Text += (random.bounded(4) == 0 ? line.toLower() : line);
        file.Text += random.bounded(2) == 0 ? "\n" : "\r\n";
        file.Lowest = std::min(file.Lowest, start);
        // A set, so an address that two records cover counts once, as in the load's DataBytes.
        for (int at = start; at < start + size; ++at)
            file.Addresses.insert(at);
    }
    file.Text += ":00000001FF\n";
    return file;
}

// Text in another encoding than ASCII, with or without its byte order mark.
QByteArray Encoded(const QString &text, QStringConverter::Encoding encoding, bool mark) {
    QStringEncoder encoder(encoding, mark ? QStringConverter::Flag::WriteBom
                                          : QStringConverter::Flag::Default);
    return encoder.encode(text);
}

// Opened without text mode, so line breaks arrive as they are. A file that cannot be opened gives
// an empty array, just as an empty one does; callers notice it by the content or length they
// compare.
QByteArray ReadAll(const QString &fileName) {
    QFile file(fileName);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// The content rather than the path: such rows go through WriteFile like the ones written out in
// the table.
QByteArray Fixture(const char *name) {
    return ReadAll(DataFile(QString::fromLatin1(name)));
}

// What a file dialog lists as it shows. Installed after the window's answerer, it sees the dialog
// first: it waits there until `awaited` is listed (the folder is read on another thread), before
// any answer is queued.
class TDialogListing : public QObject {
public:
    // The filter sits on the application, and the one installed last is asked first. So the object
    // must be made after the window and before the dialog is opened.
    explicit TDialogListing(const QString &awaited) : FAwaited(awaited) {
        qApp->installEventFilter(this);
    }
    QStringList Listed;
    bool Found = false; // whether `awaited` was listed in time

protected:
    // Returns false on both paths: the event is only watched, and it still has to reach the
    // answerer, which closes the dialog, and the dialog itself.
    bool eventFilter(QObject *watched, QEvent *event) override {
        auto *dialog = qobject_cast<QFileDialog *>(watched);
        if (dialog == nullptr || event->type() != QEvent::Show)
            return false;
        // "listView" is the object name of the list inside Qt's own file dialog; a dialog drawn by
        // the desktop would have no such child.
        const auto *list = dialog->findChild<QListView *>(QStringLiteral("listView"));
        // qWaitFor runs the event loop between its looks, which the dialog needs to take in what
        // the reading thread found. After 5 seconds Found stays false, and the test reports that,
        // not the filter.
        Found = QTest::qWaitFor(
            [&] {
                // Cleared at each look, so the list kept is that of the last look and not a sum of
                // all of them.
                Listed.clear();
                // The model is a tree of the file system: the entries shown are the children of
                // the view's root index, not the model's top rows.
                const QModelIndex folder = list->rootIndex();
                for (int row = 0; row < list->model()->rowCount(folder); ++row)
                    Listed << list->model()->index(row, 0, folder).data().toString();
                return Listed.contains(FAwaited);
            },
            5000);
        return false;
    }

private:
    QString FAwaited;
};

} // namespace

class THexFileTest : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanup();
    void hexToInt_data();
    void hexToInt();
    void lineList_data();
    void lineList();
    void parseHexLine_data();
    void parseHexLine();
    void scanHexFile_data();
    void scanHexFile();
    void load_data();
    void load();
    void lineBreaks_data();
    void lineBreaks();
    void refusedContent_data();
    void refusedContent();
    void problemWords_data();
    void problemWords();
    void conversionWords_data();
    void conversionWords();
    void countsWhatTheFileSets_data();
    void countsWhatTheFileSets();
    void matchesIndependentConverter_data();
    void matchesIndependentConverter();
    void loadFileButton_data();
    void loadFileButton();
    void programsWhatTheWindowLoads_data();
    void programsWhatTheWindowLoads();
    void dialogOpensInCurrentDirectoryWithLastName();
    void offeredFileOpensTheDialogOnIt();
    void dialogListsHexFilesOnly();

private:
    QString WriteFile(const QByteArray &bytes, const QString &name = QStringLiteral("written.hex"));
    void Convert(const QString &tool, const QString &hexFile, int lowest, QByteArray &image);
    void LoadAfterEarlier(THexRules rules, int pageSize, const QString &fileName,
                          const TLoadOutcome &expected);
    void ShowWindow();

    // Null in the tests of the engine alone; made by ShowWindow and dropped in cleanup.
    std::unique_ptr<TShownWindow> FWindow;
    // The folder and what the tests wrote into it are removed when the test object is destroyed.
    QTemporaryDir FFiles;
};

void THexFileTest::initTestCase() {
    QVERIFY(FFiles.isValid());
    // Sparse, for the load's size limit: it takes no room on the disk.
    QFile huge(FFiles.filePath(QStringLiteral("huge.hex")));
    // One byte over the limit of 64 MiB. The load tests use the file by its name, huge.hex.
    QVERIFY(huge.open(QIODevice::WriteOnly) && huge.resize(64 * 1024 * 1024 + 1));
}

void THexFileTest::cleanup() {
    // Runs after each row. ShowWindow makes its new window before the assignment lets go of an old
    // one, so without this two windows, and two answerers, would be alive at once.
    FWindow.reset();
}

QString THexFileTest::WriteFile(const QByteArray &bytes, const QString &name) {
    QFile file(FFiles.filePath(name));
    if (!file.open(QIODevice::WriteOnly) || file.write(bytes) != bytes.size())
        qFatal("cannot write %s", qPrintable(file.fileName()));
    return file.fileName();
}

void THexFileTest::LoadAfterEarlier(THexRules rules, int pageSize, const QString &fileName,
                                    const TLoadOutcome &expected) {
    TFirmware firmware{{}, false, uint16_t(pageSize)};
    QVERIFY(Load(rules, EarlierFile, firmware).Completed());
    const THexLoad load = Load(rules, fileName, firmware);
    QCOMPARE(firmware.FLoaded, expected.Loaded);
    QCOMPARE(load.Completed(), expected.Problem == NoProblem);
    QCOMPARE(load.Fault ? load.Fault->Line : 0, expected.Line);
    QCOMPARE(ProblemOf(load), expected.Problem);
    QCOMPARE(FieldOf(load), expected.Field);
    QCOMPARE(Words(load, fileName), expected.Words);
    QCOMPARE(Bytes(firmware.FImage), ImageOf(expected.Length, expected.Placed));
}

void THexFileTest::hexToInt_data() {
    QTest::addColumn<QByteArray>("digits");
    QTest::addColumn<std::optional<uint32_t>>("value");
    const std::optional<uint32_t> none;
    QTest::newRow("one digit") << QByteArray("7") << std::optional<uint32_t>(7);
    QTest::newRow("either case") << QByteArray("aBcD") << std::optional<uint32_t>(0xABCD);
    QTest::newRow("leading zeros") << QByteArray("0000000000ff") << std::optional<uint32_t>(0xFF);
    QTest::newRow("32 bits") << QByteArray("FFFFFFFF") << std::optional<uint32_t>(0xFFFFFFFF);
    QTest::newRow("beyond 32 bits") << QByteArray("100000000") << none;
    QTest::newRow("empty") << QByteArray() << none;
    QTest::newRow("blank") << QByteArray(" 1") << none;
    QTest::newRow("sign") << QByteArray("+1") << none;
    QTest::newRow("prefix") << QByteArray("0x1") << none;
    QTest::newRow("letter past F") << QByteArray("1G") << none;
}

void THexFileTest::hexToInt() {
    QFETCH(QByteArray, digits);
    QFETCH(std::optional<uint32_t>, value);
    const std::optional<uint32_t> converted = HexToInt(View(digits));
    QCOMPARE(converted.has_value(), value.has_value());
    QCOMPARE(converted.value_or(0), value.value_or(0));
}

void THexFileTest::lineList_data() {
    QTest::addColumn<QByteArray>("content");
    QTest::addColumn<char>("end");
    QTest::addColumn<QByteArrayList>("lines");
    const auto row = [](const char *name, const QByteArray &content, const QByteArrayList &lines,
                        char end = '\0') { QTest::newRow(name) << content << end << lines; };
    row("LF", "a\nbc\n", {"a", "bc"});
    row("CR", "a\rbc\r", {"a", "bc"});
    row("CR LF", "a\r\nbc\r\n", {"a", "bc"});
    row("no final break", "a\nbc", {"a", "bc"});
    row("LF CR is two breaks", "a\n\rb", {"a", "", "b"});
    row("CR CR LF is two breaks", "a\r\r\nb", {"a", "", "b"});
    row("empty lines", "\n\na\n\n", {"", "", "a", ""});
    row("a break alone", "\r\n", {""});
    row("empty file", {}, {});
    row("NUL ends the text", QByteArray("a\nb\0c\nd", 7), {"a", "b"});
    row("NUL first", QByteArray("\0a\n", 3), {});
    row("other bytes are characters", "\t\x1a\xff \x80\n", {"\t\x1a\xff \x80"});
    // As avr-objcopy's rules read a text: DOS's end of file ends it, a NUL is a character.
    row("another end byte ends the text", "a\r\nb\x1a:c\r\n", {"a", "b"}, '\x1a');
    row("a NUL is a character where another byte ends the text", QByteArray("a\0b\n", 4),
        {QByteArray("a\0b", 3)}, '\x1a');
}

void THexFileTest::lineList() {
    QFETCH(QByteArray, content);
    QFETCH(char, end);
    QFETCH(QByteArrayList, lines);
    const TStringList list(Span(content), end);
    QByteArrayList read;
    for (const std::string_view line : list)
        read << QByteArray(line.data(), qsizetype(line.size()));
    QCOMPARE(read, lines);
}

namespace {

// What ParseHexLine must leave in the caller's record where it writes nothing.
constexpr int32_t KeptType = 9;
// Values that the table's good records do not hold, so a field the parser touched by mistake is
// told from one it left alone.
constexpr int32_t KeptAddress = 0x1234;
constexpr uint16_t KeptCount = 77;
// Fills the data buffer before the call. Whatever follows the bytes a row expects must still hold
// it.
constexpr char KeptByte = '\xA5';

// The conversion error at a field, as the parseHexLine table writes it.
QString NotANumber(std::string_view field) {
    return QStringLiteral("not a number '%1'")
        .arg(QLatin1String(field.data(), qsizetype(field.size())));
}

// A line's fault as the parseHexLine table writes it.
QString FaultText(const std::optional<THexFault> &fault) {
    if (!fault)
        return {};
    switch (fault->Problem) {
    case THexProblem::NotANumber:
        return NotANumber(fault->Field);
    case THexProblem::NoRecordStart:
        return QStringLiteral("no record start");
    case THexProblem::CutShort:
        return QStringLiteral("cut short");
    case THexProblem::Checksum:
        return QStringLiteral("checksum %1, should be %2")
            .arg(uint(fault->Checksum), 2, 16, QLatin1Char('0'))
            .arg(uint(fault->WantedChecksum), 2, 16, QLatin1Char('0'));
    case THexProblem::TrailingJunk:
        return QStringLiteral("junk '%1' at column %2")
            .arg(QChar(uchar(fault->Junk)))
            .arg(fault->Column);
    default:
        return QStringLiteral("problem %1").arg(int(fault->Problem));
    }
}

// Which of the reader's two rule sets a row holds for.
enum class TFor { Both, Window, Objcopy };

// Adds a row for each rule set it holds for, named after the rules where it holds for one alone;
// the rules are the row's first column.
template <class... TValues> void AddRows(const char *name, TFor holds, const TValues &...values) {
    for (const THexRules rules : {THexRules::Window, THexRules::Objcopy}) {
        const bool window = rules == THexRules::Window;
        if (holds == (window ? TFor::Objcopy : TFor::Window))
            continue;
        const char *suffix = holds == TFor::Both ? "" : window ? ", window" : ", objcopy";
        ((QTest::addRow("%s%s", name, suffix) << rules) << ... << values);
    }
}

} // namespace

void THexFileTest::parseHexLine_data() {
    QTest::addColumn<THexRules>("rules");
    QTest::addColumn<QByteArray>("line");
    QTest::addColumn<int>("recType");
    QTest::addColumn<int>("address");
    QTest::addColumn<int>("count");
    QTest::addColumn<QByteArray>("data");
    QTest::addColumn<QString>("fault");
    const auto row = [](const char *name, TFor holds, const QByteArray &line, int recType,
                        int address, int count, const QByteArray &data, const QString &fault) {
        AddRows(name, holds, line, recType, address, count, data, fault);
    };
    const TFor both = TFor::Both;
    const TFor window = TFor::Window;
    const TFor objcopy = TFor::Objcopy;
    const int kept = int(KeptCount);
    row("end of file", both, ":00000001FF", 1, 0, 0, {}, {});
    row("data", both, ":0300300002337A1E", 0, 48, 3, "\x02\x33\x7A", {});
    row("lower case", both, ":0300300002337a1e", 0, 48, 3, "\x02\x33\x7A", {});
    row("checksum fails, data stays", both, ":0300300002337A1F", -1, KeptAddress, kept,
        "\x02\x33\x7A", "checksum 1f, should be 1e");
    row("checksum 00 where FF is due", both, ":0000000100", -1, KeptAddress, kept, {},
        "checksum 00, should be ff");
    row("extended segment address", both, ":020000021000EC", 2, 0, 2, QByteArray("\x10\x00", 2),
        {});
    row("cases mixed in one field", both, ":020000021000eC", 2, 0, 2, QByteArray("\x10\x00", 2),
        {});
    row("end of file with data", both, ":02000001AABB98", 1, 0, 2, "\xAA\xBB", {});
    row("empty line", both, {}, -1, KeptAddress, kept, {}, "no record start");
    row("blank before the colon", both, " :00000001FF", -1, KeptAddress, kept, {},
        "no record start");
    row("blanks after the checksum", both, ":00000001FF \t\v\f ", 1, 0, 0, {}, {});
    // The window ignores whatever follows a checksum; objcopy's rules take only blanks there.
    row("a record start after the checksum and a blank", window, ":00000001FF :0G\t\xff", 1, 0, 0,
        {}, {});
    row("a record start after the checksum and a blank", objcopy, ":00000001FF :0G\t\xff", -1,
        KeptAddress, kept, {}, "junk ':' at column 13");
    row("a word after the checksum", window, ":00000001FF junk", 1, 0, 0, {}, {});
    row("a word after the checksum", objcopy, ":00000001FF junk", -1, KeptAddress, kept, {},
        "junk 'j' at column 13");
    row("a hex digit right after the checksum", window, ":00000001FF0", 1, 0, 0, {}, {});
    row("a hex digit right after the checksum", objcopy, ":00000001FF0", -1, KeptAddress, kept, {},
        "junk '0' at column 12");
    // A line break ends a line before it is parsed: one left in the line is no blank.
    row("a carriage return after the checksum", window, ":00000001FF\r", 1, 0, 0, {}, {});
    row("a carriage return after the checksum", objcopy, ":00000001FF\r", -1, KeptAddress, kept, {},
        "junk '\r' at column 12");
    row("checksum looked at before what follows it", both, ":00000001FE junk", -1, KeptAddress,
        kept, {}, "checksum fe, should be ff");
    // By the window's rules a field cut short by the line's end is what is left of it; none left
    // is the conversion error with "$" alone.
    row("colon alone", window, ":", KeptType, KeptAddress, kept, {}, NotANumber(""));
    row("colon alone", objcopy, ":", -1, KeptAddress, kept, {}, "cut short");
    row("cut inside the address", window, ":01000", KeptType, KeptAddress, kept, {},
        NotANumber(""));
    row("cut inside the address", objcopy, ":01000", -1, KeptAddress, kept, {}, "cut short");
    row("checksum cut to one digit", window, ":00000001F", -1, KeptAddress, kept, {},
        "checksum 0f, should be ff");
    row("checksum cut to one digit", objcopy, ":00000001F", -1, KeptAddress, kept, {}, "cut short");
    row("cut short in its data, checksum missing", window, ":10000000AB", KeptType, KeptAddress,
        kept, {}, NotANumber(""));
    row("cut short in its data, checksum missing", objcopy, ":10000000AB", -1, KeptAddress, kept,
        {}, "cut short");
    // The checksum's place is looked at before the data: a cut line is cut, whatever it holds.
    row("cut short, a non-hex digit in its data", window, ":10000000AG", KeptType, KeptAddress,
        kept, {}, NotANumber(""));
    row("cut short, a non-hex digit in its data", objcopy, ":10000000AG", -1, KeptAddress, kept, {},
        "cut short");
    row("type FF", both, ":000000FF01", 255, 0, 0, {}, {});
    row("count 0G", both, ":0G0000", KeptType, KeptAddress, kept, {}, NotANumber("0G"));
    row("bad address", both, ":03003G0002337A1E", KeptType, KeptAddress, kept, {},
        NotANumber("003G"));
    row("bad type reported before bad checksum", both, ":000000ZZYY", KeptType, KeptAddress, kept,
        {}, NotANumber("ZZ"));
    row("blank inside a field", both, ": 0000001FF", KeptType, KeptAddress, kept, {},
        NotANumber(" 0"));
    row("bad data byte after a good one", both, ":0300300002G37A1E", KeptType, KeptAddress, kept,
        "\x02", NotANumber("G3"));
    QByteArray bytes(255, 0);
    for (int k = 0; k < bytes.size(); ++k)
        bytes[k] = char(255 - k);
    row("255 bytes", both, HexLine(0x0100, 0, bytes), 0, 0x0100, 255, bytes, {});
    const QByteArray first = bytes.left(16);
    const QByteArray twoRecords = HexLine(0, 0, first) + HexLine(0x10, 0, bytes.mid(16, 16));
    row("two records on a line, the first one taken", window, twoRecords, 0, 0, 16, first, {});
    row("two records on a line, the first one's data stays", objcopy, twoRecords, -1, KeptAddress,
        kept, first, "junk ':' at column 44");
}

void THexFileTest::parseHexLine() {
    QFETCH(THexRules, rules);
    QFETCH(QByteArray, line);
    QFETCH(int, recType);
    QFETCH(int, address);
    QFETCH(int, count);
    QFETCH(QByteArray, data);
    QFETCH(QString, fault);
    THexData buffer;
    buffer.fill(uint8_t(KeptByte));
    THexRecord record{KeptType, KeptAddress, KeptCount};
    QCOMPARE(FaultText(ParseHexLine(View(line), buffer, record, rules)), fault);
    QCOMPARE(record.RecType, recType);
    QCOMPARE(record.Address, address);
    QCOMPARE(int(record.Count), count);
    const QByteArray written(reinterpret_cast<const char *>(buffer.data()), 256);
    QCOMPARE(written, data + QByteArray(256 - data.size(), KeptByte));
}

void THexFileTest::scanHexFile_data() {
    QTest::addColumn<THexRules>("rules");
    QTest::addColumn<QByteArray>("content");
    QTest::addColumn<int>("highest");
    QTest::addColumn<int>("problem");
    QTest::addColumn<QByteArray>("field"); // NotANumber's
    const auto row = [](const char *name, TFor holds, const QByteArray &content, int highest,
                        std::optional<THexProblem> problem) {
        AddRows(name, holds, content, highest, problem ? int(*problem) : NoProblem, QByteArray());
    };
    const QByteArray end(":00000001FF\n");
    const QByteArray data20 = HexLine(0x20, 0, "\x11\x22") + '\n';
    // A record that places nothing, then data beyond it: passed over, not a stop.
    const auto before = [&](int type, const QByteArray &value) {
        return HexLine(0, type, value) + '\n' + data20 + end;
    };
    const std::nullopt_t none = std::nullopt;
    const TFor both = TFor::Both;
    const TFor window = TFor::Window;
    const TFor objcopy = TFor::Objcopy;
    row("highest byte of the data records", both, Fixture("hex_gaps.hex"), 0x11, none);
    row("segment base", both, Fixture("hex_segment.hex"), 0x10000, none);
    row("empty record ends before its address", both, Fixture("hex_count0.hex"), 0x4F, none);
    row("empty file", window, Fixture("hex_empty.hex"), 0, none);
    row("empty file", objcopy, Fixture("hex_empty.hex"), 0, THexProblem::NoEndRecord);
    // The scan sizes the load's image as the placing pass places the data, so records that
    // place nothing no longer stop it at 0.
    row("zero linear address is passed over", both, Fixture("hex_type4_then_data.hex"), 0x13, none);
    row("start segment address is passed over", both, before(3, QByteArray(4, '\x01')), 0x21, none);
    row("start linear address is passed over", both, before(5, QByteArray(4, '\x02')), 0x21, none);
    row("unknown type is passed over", window, before(6, "\x33"), 0x21, none);
    row("unknown type gives 0", objcopy, before(6, "\x33"), 0, THexProblem::UnknownType);
    row("short segment record gives 0", objcopy, Fixture("hex_short_segment.hex"), 0,
        THexProblem::RecordLength);
    // A file cut short is refused by objcopy's rules, but the scan still reached its last line.
    row("no end-of-file record", window, Fixture("hex_cut_at_line.hex"), 0x1F, none);
    row("no end-of-file record", objcopy, Fixture("hex_cut_at_line.hex"), 0x1F,
        THexProblem::NoEndRecord);
    row("rejected line after data gives 0", both, Fixture("hex_bad_checksum.hex"), 0,
        THexProblem::Checksum);
    row("two records on a line: the first taken", window, Fixture("hex_two_records_on_line.hex"),
        0x1F, none);
    row("two records on a line give 0", objcopy, Fixture("hex_two_records_on_line.hex"), 0,
        THexProblem::TrailingJunk);
    row("non-zero linear address gives 0", both,
        data20 + HexLine(0, 4, QByteArray("\x00\x81", 2)) + '\n' + end, 0, THexProblem::Above64K);
    row("record after the end-of-file record placed", window, Fixture("hex_after_eof.hex"), 0x21,
        none);
    row("record after the end-of-file record gives 0", objcopy, Fixture("hex_after_eof.hex"), 0,
        THexProblem::AfterEnd);
    AddRows("conversion error", both, Fixture("hex_bad_count.hex"), 0, int(THexProblem::NotANumber),
            QByteArray("0G"));
}

void THexFileTest::scanHexFile() {
    QFETCH(THexRules, rules);
    QFETCH(QByteArray, content);
    QFETCH(int, highest);
    QFETCH(int, problem);
    QFETCH(QByteArray, field);
    const TStringList lines(Span(content));
    THexLoad scan;
    if (rules == THexRules::Window)
        QCOMPARE(ScanHexFile(lines), highest);
    QCOMPARE(ScanHexFile(lines, scan, rules), highest);
    QCOMPARE(ProblemOf(scan), problem);
    QCOMPARE(FieldOf(scan), field);
    QCOMPARE(scan.Completed(), problem == NoProblem);
}

void THexFileTest::load_data() {
    QTest::addColumn<THexRules>("rules");
    QTest::addColumn<int>("pageSize");
    QTest::addColumn<QString>("file");
    QTest::addColumn<TLoadOutcome>("outcome");
    const auto row = [](const char *name, TFor holds, int pageSize, const QString &file,
                        const TLoadOutcome &outcome) {
        AddRows(name, holds, pageSize, DataFile(file), outcome);
    };
    const TFor both = TFor::Both;
    const TFor window = TFor::Window;
    const TFor objcopy = TFor::Objcopy;
    const QByteArray data55("\x55");
    row("gap between records", both, 64, "hex_gaps.hex",
        Completed(64, {{0, "\xDE\xAD\xBE\xEF"}, {0x10, "\xCA\xFE"}}));
    row("gap, 128-byte pages", both, 128, "hex_gaps.hex",
        Completed(128, {{0, "\xDE\xAD\xBE\xEF"}, {0x10, "\xCA\xFE"}}));
    row("later record overwrites", both, 64, "hex_overwrite.hex",
        Completed(64, {{0, "\x11\x22\xAA\xBB"}}));
    row("segment base 0x1000", both, 64, "hex_segment.hex",
        Completed(0x10040, {{0x10000, data55}}));
    row("segment base 0x1000, 128-byte pages", both, 128, "hex_segment.hex",
        Completed(0x10080, {{0x10000, data55}}));
    // The window's edge case: the extended segment address and the data, without an end record.
    row("segment base 0x1000 without an end record", window, 64, "hex_segment_no_end.hex",
        Completed(0x10040, {{0x10000, data55}}));
    row("segment base 0x1000 without an end record", objcopy, 64, "hex_segment_no_end.hex",
        Refused(THexProblem::NoEndRecord, 0, NoEndRecord.arg("hex_segment_no_end.hex")));
    // The command line refuses a file without data (NoData) after its load.
    row("end of file only", both, 128, "hex_eof_only.hex", Completed(128));
    row("last byte 0x3F fills the page", both, 64, "hex_end_3f.hex",
        Completed(64, {{0x3F, "\x3F"}}));
    row("last byte 0x40 starts a page", both, 64, "hex_end_40.hex",
        Completed(128, {{0x3F, "\x3F\x40"}}));
    row("empty record still raises the end", both, 64, "hex_count0.hex", Completed(128));
    row("short segment record, zeroed buffer", window, 64, "hex_short_segment.hex",
        Completed(64, {{0, "\xAB\xCD"}, {0x10, data55}}));
    row("short segment record", objcopy, 64, "hex_short_segment.hex",
        Refused(THexProblem::RecordLength, 1,
                "hex_short_segment.hex:1: an extended segment address record (type 02) of 0 "
                "bytes, not 2"));
    // A zero extended linear address places nothing: the image is sized by the data alone.
    row("zero linear address, then the first byte", both, 64, "hex_type4_then_first_byte.hex",
        Completed(64, {{0, data55}}));
    row("zero linear address, then an empty record", both, 64, "hex_type4_then_empty_record.hex",
        Completed(256));
    row("zero linear address, then data", both, 64, "hex_type4_then_data.hex",
        Completed(64, {{0x10, "\x11\x22\x33\x44"}}));
    row("first line without colon", both, 64, "hex_no_colon.hex",
        Refused(THexProblem::NoRecordStart, 1, "hex_no_colon.hex:1: no record start (':')"));
    row("checksum fails after data", both, 64, "hex_bad_checksum.hex",
        Refused(THexProblem::Checksum, 2,
                "hex_bad_checksum.hex:2: checksum is 0x00, should be 0x98"));
    // The window's checksum is read before the data and lies beyond the line's end: a conversion
    // error of no characters.
    row("line cut short in its data", window, 64, "hex_cut_data.hex",
        Dropped("", 2, "hex_cut_data.hex:2: the line is cut short: an empty hex field"));
    row("line cut short in its data", objcopy, 64, "hex_cut_data.hex",
        Refused(THexProblem::CutShort, 2, "hex_cut_data.hex:2: the line is cut short"));
    // The window ignores what follows a checksum; taking the first record alone would leave the
    // second one's bytes erased, so the command line refuses such a line.
    row("two records on a line", window, 64, "hex_two_records_on_line.hex",
        Completed(64, {{0, Counting(32)}}));
    row("two records on a line", objcopy, 64, "hex_two_records_on_line.hex",
        Refused(THexProblem::TrailingJunk, 2,
                "hex_two_records_on_line.hex:2:44: another record (':') after the record's "
                "checksum"));
    row("a word after the end record's checksum", window, 64, "hex_junk_after_checksum.hex",
        Completed(64, {{0, data55}}));
    row("a word after the end record's checksum", objcopy, 64, "hex_junk_after_checksum.hex",
        Refused(THexProblem::TrailingJunk, 2,
                "hex_junk_after_checksum.hex:2:13: 'j' after the record's checksum"));
    // Two files joined, or a shorter file written over a longer one: the window places both, the
    // command line takes not a byte of either.
    row("records after end of file", window, 64, "hex_after_eof.hex",
        Completed(64, {{0, "\x01\x02"}, {0x20, "\x03\x04"}}));
    row("records after end of file", objcopy, 64, "hex_after_eof.hex",
        Refused(THexProblem::AfterEnd, 3,
                "hex_after_eof.hex:3: a record after the end-of-file record at line 2: two files "
                "joined?"));
    row("a malformed line after end of file keeps its problem", both, 64,
        "hex_bad_line_after_eof.hex",
        Refused(THexProblem::Checksum, 3,
                "hex_bad_line_after_eof.hex:3: checksum is 0x00, should be 0x98"));
    row("extended linear address 0081", both, 64, "hex_linear_0081.hex",
        Refused(THexProblem::Above64K, 2,
                "hex_linear_0081.hex:2: address above 64 KiB (extended linear address 0x0081)"));
    // Without its end-of-file record a file may have lost any number of lines: the window needs
    // none, the command line refuses it.
    row("cut at a line boundary", window, 64, "hex_cut_at_line.hex",
        Completed(64, {{0, Counting(32)}}));
    row("cut at a line boundary", objcopy, 64, "hex_cut_at_line.hex",
        Refused(THexProblem::NoEndRecord, 0, NoEndRecord.arg("hex_cut_at_line.hex")));
    row("empty file", window, 64, "hex_empty.hex", Completed(64));
    row("empty file", objcopy, 64, "hex_empty.hex",
        Refused(THexProblem::NoEndRecord, 0, NoEndRecord.arg("hex_empty.hex")));
    // The window's text ends at the first NUL; to the command line a NUL is a character.
    row("NULs after a good line", window, 64, "hex_nul_after_line.hex",
        Completed(64, {{0, Counting(16)}}));
    row("NULs after a good line", objcopy, 64, "hex_nul_after_line.hex",
        Refused(THexProblem::NoRecordStart, 2, "hex_nul_after_line.hex:2: no record start (':')"));
    // The window's box is the same for every rejected first line; its terminal learns what the
    // file is.
    row("ELF file", window, 64, "hex_blink.elf",
        Refused(THexProblem::ElfFile, 0,
                "hex_blink.elf is an ELF file, and the window reads Intel HEX only: program it "
                "with bellorin hex_blink.elf"));
    row("ELF file cut short", objcopy, 64, "hex_blink.elf",
        Refused(THexProblem::ElfRefused, 0,
                "hex_blink.elf: the file is cut short: its program headers end at byte 116, the "
                "file has 52"));
    row("binary image", both, 64, "hex_blink.bin",
        Refused(THexProblem::BinaryFile, 0,
                "hex_blink.bin is a binary image, not Intel HEX: make one with avr-objcopy -I "
                "binary -O ihex hex_blink.bin hex_blink.hex"));
    row("conversion error after a zero linear address", both, 64, "hex_bad_count_after_type4.hex",
        Dropped("0G", 2, "hex_bad_count_after_type4.hex:2: '0G' is not a hex number"));
    row("conversion error", both, 64, "hex_bad_count.hex",
        Dropped("0G", 2, "hex_bad_count.hex:2: '0G' is not a hex number"));
    const QString missing = DataFile(QStringLiteral("hex_missing.hex"));
    AddRows("missing file", both, 64, missing,
            Unread("cannot open hex_missing.hex: No such file or directory"));
    const QString folder = QStringLiteral(TEST_DATA_DIR);
    AddRows("folder", both, 64, folder, Unread("cannot open data: not a regular file"));
    const QString huge = FFiles.filePath(QStringLiteral("huge.hex"));
    AddRows("larger than 64 MiB", both, 64, huge,
            Unread("cannot open huge.hex: larger than 64 MiB"));
}

void THexFileTest::load() {
    QFETCH(THexRules, rules);
    QFETCH(int, pageSize);
    QFETCH(QString, file);
    QFETCH(TLoadOutcome, outcome);
    LoadAfterEarlier(rules, pageSize, file, outcome);
}

void THexFileTest::lineBreaks_data() {
    QTest::addColumn<THexRules>("rules");
    QTest::addColumn<QByteArray>("content");
    QTest::addColumn<TLoadOutcome>("outcome");
    const TFor both = TFor::Both;
    const TFor window = TFor::Window;
    const TFor objcopy = TFor::Objcopy;
    const QByteArray first(":0100000055AA");
    const QByteArray second(":010001006698");
    const QByteArray end(":00000001FF");
    const TLoadOutcome both55 = Completed(64, {{0, "\x55\x66"}});
    const auto emptyLine = [](int line) {
        return Refused(THexProblem::NoRecordStart, line,
                       QStringLiteral("written.hex:%1: no record start (':')").arg(line));
    };
    AddRows("LF", both, first + '\n' + second + '\n' + end + '\n', both55);
    AddRows("CR", both, first + '\r' + second + '\r' + end + '\r', both55);
    AddRows("CR LF", both, first + "\r\n" + second + "\r\n" + end + "\r\n", both55);
    AddRows("no final break", both, first + '\n' + second + '\n' + end, both55);
    AddRows("blanks before the breaks", both, first + " \t\r\n" + second + "\f\n" + end + "\v \n",
            both55);
    // The window rejects an empty line; the command line reads past blank lines, as objcopy
    // reads past empty ones.
    AddRows("LF CR holds an empty line", window, first + "\n\r" + second + '\n' + end,
            emptyLine(2));
    AddRows("LF CR holds an empty line", objcopy, first + "\n\r" + second + '\n' + end, both55);
    AddRows("two final breaks hold an empty line", window, first + '\n' + end + "\n\n",
            emptyLine(3));
    AddRows("two final breaks hold an empty line", objcopy, first + '\n' + end + "\n\n",
            Completed(64, {{0, "\x55"}}));
    AddRows("blank lines", objcopy,
            "\r\n \t\r\n" + first + "\r\n\r\n" + second + "\r\n  \r\n" + end + "\r\n\t\r\n \r\n",
            both55);
    // DOS's end of file: what follows it is not read.
    AddRows("Ctrl-Z after the end record", objcopy, first + "\r\n" + end + "\r\n\x1A",
            Completed(64, {{0, "\x55"}}));
    AddRows("Ctrl-Z on the end record's line", objcopy,
            first + "\r\n" + end + "\x1A" + ":0G garbage", Completed(64, {{0, "\x55"}}));
    AddRows("Ctrl-Z before the end record", objcopy, first + "\r\n\x1A" + end + "\r\n",
            Refused(THexProblem::NoEndRecord, 0, NoEndRecord.arg("written.hex")));
    AddRows("Ctrl-Z after the end record", window, first + "\r\n" + end + "\r\n\x1A", emptyLine(3));
    AddRows("NUL ends the text", window,
            first + '\n' + second + '\n' + end + '\n' + QByteArray("\0:0G", 4), both55);
    AddRows("NUL after the end record", objcopy,
            first + '\n' + second + '\n' + end + '\n' + QByteArray("\0:0G", 4),
            Refused(THexProblem::NoRecordStart, 4, "written.hex:4: no record start (':')"));
    AddRows("NUL hides the end record", window, first + '\n' + second + '\n' + '\0' + end + '\n',
            both55);
    AddRows("NUL before the end record", objcopy, first + '\n' + second + '\n' + '\0' + end + '\n',
            Refused(THexProblem::NoRecordStart, 3, "written.hex:3: no record start (':')"));
    AddRows("NUL inside a line", window,
            first + '\n' + second.left(9) + '\0' + second.mid(9) + '\n' + end,
            Dropped("", 2, "written.hex:2: the line is cut short: an empty hex field"));
    AddRows("NUL inside a line", objcopy,
            first + '\n' + second.left(9) + '\0' + second.mid(9) + '\n' + end,
            Dropped(QByteArray("\0"
                               "6",
                               2),
                    2, "written.hex:2: '\\x006' is not a hex number"));
}

void THexFileTest::lineBreaks() {
    QFETCH(THexRules, rules);
    QFETCH(QByteArray, content);
    QFETCH(TLoadOutcome, outcome);
    LoadAfterEarlier(rules, 64, WriteFile(content), outcome);
}

// What the file's first bytes say before any line is read, and what the terminal is shown of the
// file's bytes.
void THexFileTest::refusedContent_data() {
    QTest::addColumn<THexRules>("rules");
    QTest::addColumn<QByteArray>("content");
    QTest::addColumn<TLoadOutcome>("outcome");
    const TFor both = TFor::Both;
    const TFor window = TFor::Window;
    const TFor objcopy = TFor::Objcopy;
    const QString binary = QStringLiteral("written.hex is a binary image, not Intel HEX: make one "
                                          "with avr-objcopy -I binary -O ihex written.hex "
                                          "written.hex.hex");
    const auto noRecordStart = [](int line) {
        return Refused(THexProblem::NoRecordStart, line,
                       QStringLiteral("written.hex:%1: no record start (':')").arg(line));
    };
    const auto encoded = [](THexProblem problem, const char *encoding) {
        return Refused(
            problem, 0,
            QStringLiteral("written.hex: saved as %1 text: save it as plain ASCII").arg(encoding));
    };
    const TLoadOutcome utf16Text = encoded(THexProblem::Utf16Text, "UTF-16");
    const TLoadOutcome utf32Text = encoded(THexProblem::Utf32Text, "UTF-32");
    const QString hex = QStringLiteral(":0100000055AA\r\n:00000001FF\r\n");
    // The window's text ends at the first NUL: a file that starts with one has no lines, and
    // loads as one erased page. The command line looks at the bytes themselves.
    AddRows("binary image starting with NUL", window, QByteArray("\0\0\x0C\x94\x2A\x00", 6),
            Completed(64));
    AddRows("binary image starting with NUL", objcopy, QByteArray("\0\0\x0C\x94\x2A\x00", 6),
            Refused(THexProblem::BinaryFile, 0, binary));
    AddRows("binary image of bytes beyond ASCII", both, QByteArray("\xFF\xCF\xFE\xCF"),
            Refused(THexProblem::BinaryFile, 0, binary));
    AddRows("text without record start", both, QByteArray("blink\n:00000001FF\n"),
            noRecordStart(1));
    AddRows("a tab before the colon is text", both, QByteArray("\t:00000001FF\r\n"),
            noRecordStart(1));
    AddRows("UTF-8 byte order mark", both, QByteArray("\xEF\xBB\xBF:00000001FF\r\n"),
            Refused(THexProblem::Utf8Bom, 0,
                    "written.hex: saved as UTF-8 text with a byte order mark: save it as plain "
                    "ASCII"));
    // What PowerShell's '>' and editors' "Unicode" write: never taken for a binary image, also
    // where the text starts with a line break or a blank.
    AddRows("UTF-16 LE with byte order mark", both, Encoded(hex, QStringConverter::Utf16LE, true),
            utf16Text);
    AddRows("UTF-16 BE with byte order mark", both, Encoded(hex, QStringConverter::Utf16BE, true),
            utf16Text);
    AddRows("UTF-32 LE with byte order mark", both, Encoded(hex, QStringConverter::Utf32LE, true),
            utf32Text);
    AddRows("UTF-32 BE with byte order mark", window, Encoded(hex, QStringConverter::Utf32BE, true),
            Completed(64));
    AddRows("UTF-32 BE with byte order mark", objcopy,
            Encoded(hex, QStringConverter::Utf32BE, true), utf32Text);
    AddRows("UTF-16 LE without byte order mark", objcopy,
            Encoded(hex, QStringConverter::Utf16LE, false), utf16Text);
    AddRows("UTF-16 BE without byte order mark", objcopy,
            Encoded(hex, QStringConverter::Utf16BE, false), utf16Text);
    AddRows("UTF-16 LE without byte order mark, a blank line first", objcopy,
            Encoded(QStringLiteral("\r\n") + hex, QStringConverter::Utf16LE, false), utf16Text);
    AddRows("UTF-16 BE without byte order mark, a blank first", objcopy,
            Encoded(QStringLiteral(" ") + hex, QStringConverter::Utf16BE, false), utf16Text);
    AddRows("UTF-32 LE without byte order mark", objcopy,
            Encoded(hex, QStringConverter::Utf32LE, false), utf32Text);
    AddRows("UTF-32 BE without byte order mark, a blank line first", objcopy,
            Encoded(QStringLiteral("\r\n") + hex, QStringConverter::Utf32BE, false), utf32Text);
    // Without a mark the window reads the text up to its first NUL: ":" alone is a field of no
    // characters; nothing at all is a file of no lines.
    AddRows("UTF-16 LE without byte order mark", window,
            Encoded(hex, QStringConverter::Utf16LE, false),
            Dropped("", 1, "written.hex:1: the line is cut short: an empty hex field"));
    AddRows("UTF-16 BE without byte order mark", window,
            Encoded(hex, QStringConverter::Utf16BE, false), Completed(64));
    AddRows("UTF-16 LE without byte order mark, a blank line first", window,
            Encoded(QStringLiteral("\r\n") + hex, QStringConverter::Utf16LE, false), utf16Text);
    AddRows("a Ctrl-Z line after the end record", window, QByteArray(":00000001FF\r\n\x1A"),
            noRecordStart(2));
    AddRows("a Ctrl-Z line after the end record", objcopy, QByteArray(":00000001FF\r\n\x1A"),
            Completed(64));
    AddRows("a second end record", window, QByteArray(":00000001FF\r\n:00000001FF\r\n"),
            Completed(64));
    AddRows("a second end record", objcopy, QByteArray(":00000001FF\r\n:00000001FF\r\n"),
            Refused(THexProblem::AfterEnd, 2,
                    "written.hex:2: a record after the end-of-file record at line 1: two files "
                    "joined?"));
    AddRows("non-text bytes after a good first line", both, QByteArray(":00000001FF\n\x01\x02\n"),
            noRecordStart(2));
    // The window's box shows the field as it is (loadFileButton); the terminal, escaped.
    AddRows("control characters in a field", both,
            QByteArray(":\x1B\x9B"
                       "0000\n:00000001FF\n"),
            Dropped("\x1B\x9B", 1, "written.hex:1: '\\x1B\\x9B' is not a hex number"));
    // Address records of another length than their type's, and types the format does not
    // define: the window's rules pass them over, objcopy's refuse them.
    const QByteArray data = HexLine(0, 0, "\x55") + "\r\n";
    const QByteArray eof = HexLine(0, 1, {}) + "\r\n";
    for (const auto &[type, count, words] :
         {std::tuple{2, 0, "an extended segment address record (type 02) of 0 bytes, not 2"},
          std::tuple{3, 2, "a start segment address record (type 03) of 2 bytes, not 4"},
          std::tuple{4, 1, "an extended linear address record (type 04) of 1 byte, not 2"},
          std::tuple{5, 3, "a start linear address record (type 05) of 3 bytes, not 2 or 4"}}) {
        const QByteArray record = HexLine(0, type, QByteArray(count, '\0')) + "\r\n";
        const QByteArray name =
            QStringLiteral("type %1 of %2 bytes").arg(type).arg(count).toLatin1();
        AddRows(name.constData(), window, record + data + eof, Completed(64, {{0, "\x55"}}));
        AddRows(name.constData(), objcopy, record + data + eof,
                Refused(THexProblem::RecordLength, 1,
                        QStringLiteral("written.hex:1: %1").arg(QLatin1String(words))));
    }
    for (const int type : {6, 0xFF}) {
        const QByteArray content = data + HexLine(0x10, type, "\x33") + "\r\n" + eof;
        const QByteArray name = QStringLiteral("record type %1").arg(type).toLatin1();
        AddRows(name.constData(), window, content, Completed(64, {{0, "\x55"}}));
        AddRows(name.constData(), objcopy, content,
                Refused(THexProblem::UnknownType, 2,
                        QStringLiteral("written.hex:2: record type %1, which Intel HEX does not "
                                       "define (00 to 05)")
                            .arg(QString::number(type, 16).rightJustified(2, u'0').toUpper())));
    }
}

void THexFileTest::refusedContent() {
    QFETCH(THexRules, rules);
    QFETCH(QByteArray, content);
    QFETCH(TLoadOutcome, outcome);
    LoadAfterEarlier(rules, 64, WriteFile(content), outcome);
}

// FileProblem's words for what the loads above do not show: the converted file's name, and names
// that the words must not mangle.
void THexFileTest::problemWords_data() {
    QTest::addColumn<QString>("fileName");
    QTest::addColumn<THexFault>("fault");
    QTest::addColumn<QString>("words");
    const auto row = [](const char *name, const QString &fileName, const THexFault &fault,
                        const QString &words) {
        QTest::newRow(name) << fileName << fault << words;
    };
    row("checksum", "blink.hex",
        {.Problem = THexProblem::Checksum, .Line = 3, .Checksum = 0x3F, .WantedChecksum = 0x40},
        "blink.hex:3: checksum is 0x3F, should be 0x40");
    row("extended linear address", "blink.hex",
        {.Problem = THexProblem::Above64K, .Line = 9, .LinearAddress = 1},
        "blink.hex:9: address above 64 KiB (extended linear address 0x0001)");
    row("another record after the checksum", "blink.hex",
        {.Problem = THexProblem::TrailingJunk, .Line = 3, .Column = 44, .Junk = ':'},
        "blink.hex:3:44: another record (':') after the record's checksum");
    row("a letter after the checksum", "blink.hex",
        {.Problem = THexProblem::TrailingJunk, .Line = 1, .Column = 13, .Junk = 'j'},
        "blink.hex:1:13: 'j' after the record's checksum");
    row("a control character after the checksum", "blink.hex",
        {.Problem = THexProblem::TrailingJunk, .Line = 1, .Column = 12, .Junk = '\x1B'},
        "blink.hex:1:12: '\\x1B' after the record's checksum");
    // The file's bytes are characters one a byte: a C1 control among them shows escaped too.
    row("a C1 control after the checksum", "blink.hex",
        {.Problem = THexProblem::TrailingJunk, .Line = 1, .Column = 12, .Junk = '\x9B'},
        "blink.hex:1:12: '\\x9B' after the record's checksum");
    row("a record after the end", "blink.hex",
        {.Problem = THexProblem::AfterEnd, .Line = 7, .EndLine = 5},
        "blink.hex:7: a record after the end-of-file record at line 5: two files joined?");
    row("UTF-16", "blink.hex", {.Problem = THexProblem::Utf16Text},
        "blink.hex: saved as UTF-16 text: save it as plain ASCII");
    row("UTF-8 with byte order mark", "blink.hex", {.Problem = THexProblem::Utf8Bom},
        "blink.hex: saved as UTF-8 text with a byte order mark: save it as plain ASCII");
    // The converted file's name: the suffix replaced, but never the file itself.
    row("binary without suffix, in a folder with a dot", "fw.v2/blink",
        {.Problem = THexProblem::BinaryFile},
        "fw.v2/blink is a binary image, not Intel HEX: make one with avr-objcopy -I binary -O "
        "ihex fw.v2/blink fw.v2/blink.hex");
    row("binary named .HEX is not overwritten", "blink.HEX", {.Problem = THexProblem::BinaryFile},
        "blink.HEX is a binary image, not Intel HEX: make one with avr-objcopy -I binary -O ihex "
        "blink.HEX blink.HEX.hex");
    row("UTF-32", "blink.hex", {.Problem = THexProblem::Utf32Text},
        "blink.hex: saved as UTF-32 text: save it as plain ASCII");
    row("an ELF file in the window", "fw/blink.elf", {.Problem = THexProblem::ElfFile},
        "fw/blink.elf is an ELF file, and the window reads Intel HEX only: program it with "
        "bellorin fw/blink.elf");
    row("a start linear address record of 1 byte", "blink.hex",
        {.Problem = THexProblem::RecordLength, .Line = 4, .RecordType = 5, .Count = 1},
        "blink.hex:4: a start linear address record (type 05) of 1 byte, not 2 or 4");
    row("record type 0x1F", "blink.hex",
        {.Problem = THexProblem::UnknownType, .Line = 2, .RecordType = 0x1F},
        "blink.hex:2: record type 1F, which Intel HEX does not define (00 to 05)");
    row("percent sign in the name", "100%1.hex", {.Problem = THexProblem::NoRecordStart, .Line = 2},
        "100%1.hex:2: no record start (':')");
    row("control characters in the name", "a\x1B[2J\x7F.hex", {.Problem = THexProblem::NoEndRecord},
        NoEndRecord.arg("a\\x1B[2J\\x7F.hex"));
    // Where the opener gives no reason (the loads above show the system's).
    row("unreadable without a reason", "blink.hex", {.Problem = THexProblem::Unreadable},
        "cannot open blink.hex");
}

void THexFileTest::problemWords() {
    QFETCH(QString, fileName);
    QFETCH(THexFault, fault);
    QFETCH(QString, words);
    QCOMPARE(Words(fault, fileName), words);
}

// A conversion error on a terminal names the field alone; the window's report shows it in the
// platform's message (loadFileButton).
void THexFileTest::conversionWords_data() {
    QTest::addColumn<QByteArray>("field");
    QTest::addColumn<QString>("words");
    QTest::newRow("a letter past F") << QByteArray("0G") << "blink.hex:2: '0G' is not a hex number";
    QTest::newRow("an empty field")
        << QByteArray() << "blink.hex:2: the line is cut short: an empty hex field";
    QTest::newRow("percent sign in the field")
        << QByteArray("%1") << "blink.hex:2: '%1' is not a hex number";
    // One character a byte, as the file holds them.
    QTest::newRow("a byte beyond ASCII in the field")
        << QByteArray("\xE9"
                      "0")
        << QStringLiteral("blink.hex:2: '\u00E90' is not a hex number");
}

// The fault as the load makes it of a field that does not convert.
void THexFileTest::conversionWords() {
    QFETCH(QByteArray, field);
    QFETCH(QString, words);
    QVERIFY(!HexToInt(View(field)));
    const THexFault fault{
        .Problem = THexProblem::NotANumber, .Line = 2, .Field = field.toStdString()};
    QCOMPARE(Words(fault, QStringLiteral("blink.hex")), words);
}

// The bytes that the file's data records set, and the pages that hold them, on the image's
// addresses; the page size is the chip's, which may change after the load.
void THexFileTest::countsWhatTheFileSets_data() {
    QTest::addColumn<QByteArray>("content");
    QTest::addColumn<int>("pageSize");
    QTest::addColumn<QList<int>>("placed");
    QTest::addColumn<QList<int>>("pages");
    const QByteArray end(":00000001FF\n");
    QTest::newRow("gap between records")
        << Fixture("hex_gaps.hex") << 64 << QList<int>{0, 1, 2, 3, 0x10, 0x11} << QList<int>{0};
    // The later record covers two bytes that are already set, so four addresses count and not six
    // bytes written.
    QTest::newRow("later record over an earlier one counts once")
        << Fixture("hex_overwrite.hex") << 64 << QList<int>{0, 1, 2, 3} << QList<int>{0};
    // 0x3F is the last byte of page 0 and 0x40 the first of page 1. In pages of 128, as in the
    // next row, both lie in page 0.
    QTest::newRow("record across a page boundary")
        << Fixture("hex_end_40.hex") << 64 << QList<int>{0x3F, 0x40} << QList<int>{0, 1};
    QTest::newRow("the same record in 128-byte pages")
        << Fixture("hex_end_40.hex") << 128 << QList<int>{0x3F, 0x40} << QList<int>{0};
    // 0x80 / 64 = 2: page 1 is part of the image but holds no data from the file.
    QTest::newRow("the page between two records holds none")
        << HexLine(0, 0, "\x11") + '\n' + HexLine(0x80, 0, "\x22\x33") + '\n' + end << 64
        << QList<int>{0, 0x80, 0x81} << QList<int>{0, 2};
    QTest::newRow("segment base") << Fixture("hex_segment.hex") << 64 << QList<int>{0x10000}
                                  << QList<int>{0x400};
    // Segment 0x0010 is base 0x100, so the three bytes at offset 0 fall on the two that are
    // already there. Five bytes are written to three addresses, all in page 0x100 / 64 = 4.
    QTest::newRow("the same bytes through a segment count once")
        << HexLine(0x100, 0, "\xAA\xBB") + '\n' + HexLine(0, 2, QByteArray("\x00\x10", 2)) + '\n' +
               HexLine(0, 0, "\xCC\xDD\xEE") + '\n' + end
        << 64 << QList<int>{0x100, 0x101, 0x102} << QList<int>{4};
    // The image is two pages long here, yet no page holds data: the image's length says nothing
    // about what the file set.
    QTest::newRow("empty record sets nothing")
        << Fixture("hex_count0.hex") << 64 << QList<int>{} << QList<int>{};
    QTest::newRow("end of file only")
        << Fixture("hex_eof_only.hex") << 128 << QList<int>{} << QList<int>{};
}

void THexFileTest::countsWhatTheFileSets() {
    QFETCH(QByteArray, content);
    QFETCH(int, pageSize);
    QFETCH(QList<int>, placed);
    QFETCH(QList<int>, pages);
    TFirmware firmware{{}, false, uint16_t(pageSize)};
    const THexLoad load = LoadHexBytes(Span(content), firmware);
    QVERIFY(load.Completed());
    QList<int> set;
    for (size_t at = 0; at < load.Placed.size(); ++at)
        if (load.Placed[at])
            set << int(at);
    QCOMPARE(set, placed);
    QCOMPARE(load.DataBytes, size_t(placed.size()));
    QList<int> held;
    for (size_t page = 0; page < firmware.FImage.size() / size_t(pageSize); ++page)
        if (load.PageHoldsData(page, size_t(pageSize)))
            held << int(page);
    QCOMPARE(held, pages);
    QCOMPARE(load.DataPages(size_t(pageSize)), size_t(pages.size()));
}

// The image that the converter makes of the file, from address 0 on, its gaps filled with 0xFF.
void THexFileTest::Convert(const QString &tool, const QString &hexFile, int lowest,
                           QByteArray &image) {
    const QString binary = FFiles.filePath(QStringLiteral("converted.bin"));
    // Removed first, so that a tool that writes nothing cannot pass with the result of an earlier
    // row.
    QFile::remove(binary);
    QProcess process;
    if (tool == u"objcopy") {
        // objcopy's image starts at the lowest address that the file places.
        process.start(tool, {"-I", "ihex", "-O", "binary", "--gap-fill", "0xFF", hexFile, binary});
    } else {
        // -multiple: a later record may overwrite an earlier one's bytes.
        process.start(tool, {"-multiple", hexFile, "-Intel", "-fill", "0xFF", "0",
                             "-maximum-address", hexFile, "-Intel", "-o", binary, "-binary"});
        // srec_cat fills from address 0 on, so its image needs no bytes put in front of it. This
        // changes the local copy of the argument only.
        lowest = 0;
    }
    // Also fails when the tool did not start or took longer than 60 seconds. What it wrote to its
    // error output becomes the message.
    QVERIFY2(process.waitForFinished(60000) && process.exitCode() == 0,
             process.readAllStandardError().constData());
    // The bytes in front stand for the addresses below the file's first record, which objcopy
    // leaves out: with the lowest address at 0x40, 64 bytes of 0xFF.
    image = QByteArray(lowest, '\xFF') + ReadAll(binary);
}

void THexFileTest::matchesIndependentConverter_data() {
    QTest::addColumn<QString>("tool");
    QTest::addColumn<quint32>("seed");
    QTest::addColumn<int>("pageSize");
    QTest::addColumn<bool>("overlaps");
    // objcopy's --gap-fill writes 0xFF after a record that lies within a longer one, over the
    // longer one's bytes; so overlaps go to srec_cat only.
    for (quint32 seed = 1; seed <= 8; ++seed) {
        // Odd seeds test pages of 128 bytes and even ones pages of 64, so both tools see both
        // sizes.
        const int pageSize = seed % 2 == 0 ? 64 : 128;
        QTest::addRow("objcopy, seed %u", seed) << "objcopy" << seed << pageSize << false;
        QTest::addRow("srec_cat, seed %u", seed) << "srec_cat" << seed << pageSize << true;
    }
}

void THexFileTest::matchesIndependentConverter() {
    QFETCH(QString, tool);
    QFETCH(quint32, seed);
    QFETCH(int, pageSize);
    QFETCH(bool, overlaps);
    if (QStandardPaths::findExecutable(tool).isEmpty())
        QSKIP(qPrintable(
            tool + QStringLiteral(" is not installed (binutils, srecord); ./test.sh installs it")));
    const TRandomHex file = RandomHexFile(seed, overlaps);
    const QString hexFile = WriteFile(file.Text);
    QByteArray expected;
    Convert(tool, hexFile, file.Lowest, expected);
    if (QTest::currentTestFailed())
        return;
    expected.append((pageSize - expected.size() % pageSize) % pageSize, '\xFF');
    TFirmware firmware{{}, false, uint16_t(pageSize)};
    const THexLoad load = LoadHexBytes(Span(file.Text), firmware);
    QVERIFY(load.Completed());
    QVERIFY(firmware.FLoaded);
    const QByteArray image = Bytes(firmware.FImage);
    QCOMPARE(image.size(), expected.size());
    // On a difference, name its first address rather than print a megabyte.
    const auto difference = std::mismatch(image.begin(), image.end(), expected.begin()).first;
    QCOMPARE(difference - image.begin(), image.size());
    // What the file set, against the records as they were written.
    QCOMPARE(load.DataBytes, file.Addresses.size());
    std::set<int> pages;
    for (const int address : file.Addresses)
        pages.insert(address / pageSize);
    QCOMPARE(load.DataPages(size_t(pageSize)), pages.size());
}

void THexFileTest::ShowWindow() {
    FWindow = std::make_unique<TShownWindow>(TestPorts());
    // Ends only this function when it fails; the test that called it goes on.
    QVERIFY(FWindow->Exposed);
}

// The window's part of "Load File": the chip's page size, the dialog, and the boxes that show how
// the load ended; the loads themselves are the engine's, tested above. The window reads files by
// its own rules: the rows that the command line refuses load here.
void THexFileTest::loadFileButton_data() {
    QTest::addColumn<int>("chip");
    QTest::addColumn<QString>("answer");
    QTest::addColumn<QByteArray>("image");
    QTest::addColumn<bool>("loaded");
    QTest::addColumn<QString>("box");
    QTest::addColumn<QMessageBox::Icon>("icon");
    const QByteArray earlier = ImageOf(EarlierLength, EarlierPlaced());
    // The general error report shows the message with a closing period.
    const QString report = Invalid + u'.';
    const QString refused = QStringLiteral("Error reading the file.");
    const auto row = [](const char *name, int chip, const char *file, const QByteArray &image,
                        bool loaded, const QString &box, QMessageBox::Icon icon) {
        QTest::newRow(name) << chip << (*file == 0 ? QString() : DataFile(QLatin1String(file)))
                            << image << loaded << box << icon;
    };
    const auto none = QMessageBox::NoIcon;
    row("good load, 128-byte pages", 1, "hex_gaps.hex",
        ImageOf(128, {{0, "\xDE\xAD\xBE\xEF"}, {0x10, "\xCA\xFE"}}), true, {}, none);
    row("dialog cancelled", 0, "", earlier, true, {}, none);
    row("rejected line", 0, "hex_no_colon.hex", ImageOf(1, {}), false, refused, none);
    row("no end-of-file record", 0, "hex_cut_at_line.hex", ImageOf(64, {{0, Counting(32)}}), true,
        {}, none);
    row("the extended segment address and its data, without an end record", 0,
        "hex_segment_no_end.hex", ImageOf(0x10040, {{0x10000, "\x55"}}), true, {}, none);
    row("characters after a checksum", 0, "hex_junk_after_checksum.hex", ImageOf(64, {{0, "\x55"}}),
        true, {}, none);
    row("two records on a line: the first taken", 0, "hex_two_records_on_line.hex",
        ImageOf(64, {{0, Counting(32)}}), true, {}, none);
    row("records after the end-of-file record", 0, "hex_after_eof.hex",
        ImageOf(64, {{0, "\x01\x02"}, {0x20, "\x03\x04"}}), true, {}, none);
    row("a file with no lines", 1, "hex_empty.hex", ImageOf(128, {}), true, {}, none);
    row("only the end-of-file record", 0, "hex_eof_only.hex", ImageOf(64, {}), true, {}, none);
    row("ELF file", 1, "hex_blink.elf", ImageOf(1, {}), false, refused, none);
    row("extended linear address", 0, "hex_linear_0081.hex", ImageOf(1, {}), false, refused, none);
    row("conversion error", 0, "hex_bad_count.hex", earlier, false, report.arg("0G"),
        QMessageBox::Critical);
    row("line cut short in its data", 0, "hex_cut_data.hex", earlier, false, report.arg(""),
        QMessageBox::Critical);
    QTest::newRow("missing file typed without extension")
        << 0 << DataFile(QStringLiteral("hex_missing")) << earlier << false
        << CannotOpen(DataFile(QStringLiteral("hex_missing.hex"))) + u'.' << QMessageBox::Critical;
    // The platform's message holds the field one character per byte, as it is.
    QTest::newRow("control characters in a field")
        << 0
        << WriteFile(QByteArray(":\x1B\x9B"
                                "0000\n:00000001FF\n"),
                     QStringLiteral("control.hex"))
        << earlier << false << report.arg(QString::fromLatin1("\x1B\x9B")) << QMessageBox::Critical;
}

void THexFileTest::loadFileButton() {
    QFETCH(int, chip);
    QFETCH(QString, answer);
    QFETCH(QByteArray, image);
    QFETCH(bool, loaded);
    QFETCH(QString, box);
    QFETCH(QMessageBox::Icon, icon);
    ShowWindow();
    // Chosen before either load, since a load takes the page size from the firmware as it starts.
    ChooseEntry(Part<QComboBox>(*FWindow, "ComboBox1"), chip);
    // References, so the checks below see the boxes and the flag as they are after the loads.
    const TModalAnswerer &answerer = FWindow->Answerer;
    const TFirmware &firmware = FWindow->Firmware();
    LoadFile(*FWindow, FWindow->Answerer, EarlierFile);
    // No box so far, so those counted below belong to the row's own load.
    QVERIFY(answerer.Boxes.isEmpty());
    QVERIFY(firmware.FLoaded);
    // An empty answer cancels the dialog.
    LoadFile(*FWindow, FWindow->Answerer, answer);
    QCOMPARE(firmware.FLoaded, loaded);
    QCOMPARE(answerer.Texts(), box.isEmpty() ? QStringList{} : QStringList{box});
    if (!answerer.Boxes.isEmpty()) {
        QCOMPARE(answerer.Boxes[0].Icon, icon);
        // The title is the application's name for both kinds of box, the plain one and the report.
        QCOMPARE(answerer.Boxes[0].Title, QCoreApplication::applicationName());
    }
    QCOMPARE(Bytes(firmware.FImage), image);
}

// What "Program" makes of the files that only the window's rules take: the image that Load File
// built, written to the kit on its pseudo-terminal and read back; an image of 64 KiB or more
// reaches beyond the bootloader's word address and is refused before anything is sent.
void THexFileTest::programsWhatTheWindowLoads_data() {
    QTest::addColumn<QByteArray>("content");
    QTest::addColumn<QByteArray>("image"); // the image written; none: nothing is sent
    QTest::addColumn<QStringList>("boxes");
    const QStringList sent{QStringLiteral("Program send.")};
    const QByteArray eof(":00000001FF\r\n");
    QTest::newRow("characters after the checksums")
        << QByteArray(":0100000055AA ; the reset vector\r\n:00000001FF\x1A\r\n")
        << ImageOf(64, {{0, "\x55"}}) << sent;
    QTest::newRow("records after the end-of-file record")
        << Fixture("hex_after_eof.hex") << ImageOf(64, {{0, "\x01\x02"}, {0x20, "\x03\x04"}})
        << sent;
    QTest::newRow("no end-of-file record")
        << Fixture("hex_cut_at_line.hex") << ImageOf(64, {{0, Counting(32)}}) << sent;
    QTest::newRow("two records on a line: the first taken")
        << Fixture("hex_two_records_on_line.hex") << ImageOf(64, {{0, Counting(32)}}) << sent;
    QTest::newRow("no lines: one erased page") << QByteArray() << ImageOf(64, {}) << sent;
    QTest::newRow("only the end-of-file record: one erased page") << eof << ImageOf(64, {}) << sent;
    QTest::newRow("the extended segment address and its data, without an end record")
        << Fixture("hex_segment_no_end.hex") << QByteArray()
        << QStringList{QStringLiteral("The firmware is larger than 64 KiB.")};
    QTest::newRow("a line cut short in its data: nothing loaded")
        << Fixture("hex_cut_data.hex") << QByteArray()
        << QStringList{Invalid.arg("") + u'.', QStringLiteral("You must load a file first")};
}

void THexFileTest::programsWhatTheWindowLoads() {
    QFETCH(QByteArray, content);
    QFETCH(QByteArray, image);
    QFETCH(QStringList, boxes);
    TKit kit(TChip::Mega8);
    FWindow = std::make_unique<TShownWindow>(TestPorts(kit.Device()));
    QVERIFY(FWindow->Exposed);
    LoadFile(*FWindow, FWindow->Answerer, WriteFile(content));
    QTest::mouseClick(Part<QPushButton>(*FWindow, "Button1"), Qt::LeftButton);
    QCOMPARE(FWindow->Answerer.Texts(), boxes);
    QTRY_COMPARE(kit.Log(), image.isEmpty() ? QList<QByteArray>() : WholeRun(image, 64));
    const QByteArray flash = kit.Flash();
    if (!image.isEmpty())
        QCOMPARE(flash.left(image.size()), image);
}

void THexFileTest::dialogOpensInCurrentDirectoryWithLastName() {
    ShowWindow();
    const QString start = QDir::currentPath();
    // Puts the current directory back even when a check ends the test early; the directory belongs
    // to the whole process and would otherwise carry over into later tests.
    const auto restore = qScopeGuard([&start] { QDir::setCurrent(start); });
    LoadFile(*FWindow, FWindow->Answerer, DataFile(QStringLiteral("hex_gaps.hex")));
    QVERIFY(FWindow->Firmware().FLoaded);
    // The current directory now differs from the folder of the file loaded before, so the checks
    // below can tell which of the two the dialog opens in.
    QVERIFY(QDir::setCurrent(FFiles.path()));
    LoadFile(*FWindow, FWindow->Answerer, QString());
    const QList<TDialogSeen> &dialogs = FWindow->Answerer.Dialogs;
    QCOMPARE(dialogs.size(), 2);
    // The folder comes from the current directory and only the name from the last load; the two
    // together need not be an existing file.
    QCOMPARE(dialogs[1].Directory, QDir::currentPath());
    QCOMPARE(dialogs[1].Name, QStringLiteral("hex_gaps.hex"));
    // The second dialog was cancelled, so the first load still stands.
    QVERIFY(FWindow->Firmware().FLoaded);
}

// A file given at the start is offered: the dialog opens on it, and nothing is loaded until the
// user says OK.
void THexFileTest::offeredFileOpensTheDialogOnIt() {
    ShowWindow();
    const QString file = DataFile(QStringLiteral("hex_gaps.hex"));
    // No answer is queued, so this dialog closes without a file.
    FWindow->OfferFile(file);
    QVERIFY(!FWindow->Firmware().FLoaded);
    // Queued before the call, because the dialog is modal: OfferFile does not return until it is
    // answered.
    FWindow->Answerer.FileAnswers << file;
    FWindow->OfferFile(file);
    const QList<TDialogSeen> &dialogs = FWindow->Answerer.Dialogs;
    QCOMPARE(dialogs.size(), 2);
    for (const TDialogSeen &dialog : dialogs) {
        // Here the folder is the offered file's own, unlike the dialog of the button, which starts
        // in the current directory.
        QCOMPARE(dialog.Directory, QFileInfo(file).absolutePath());
        QCOMPARE(dialog.Name, QStringLiteral("hex_gaps.hex"));
    }
    QVERIFY(FWindow->Firmware().FLoaded);
}

void THexFileTest::dialogListsHexFilesOnly() {
    const QDir folder(FFiles.filePath(QStringLiteral("listing")));
    // Makes the folder itself; a QDir object alone creates nothing on the disk.
    QVERIFY(folder.mkpath(QStringLiteral(".")));
    // Empty files will do, as the dialog filters by name and none of them is loaded.
    for (const char *name : {"firmware.hex", "firmware.bin", "notes.txt"}) {
        QFile file(folder.filePath(QString::fromLatin1(name)));
        QVERIFY(file.open(QIODevice::WriteOnly));
    }
    ShowWindow();
    const QString start = QDir::currentPath();
    const auto restore = qScopeGuard([&start] { QDir::setCurrent(start); });
    QVERIFY(QDir::setCurrent(folder.path()));
    // Made after the window, so that its filter comes before the answerer's, and before LoadFile
    // opens the dialog.
    TDialogListing listing(QStringLiteral("firmware.hex"));
    LoadFile(*FWindow, FWindow->Answerer, QString());
    QCOMPARE(FWindow->Answerer.Dialogs.size(), 1);
    // Checked first: if the wait ran out, the list below would be incomplete for a reason other
    // than the filter.
    QVERIFY(listing.Found);
    // The whole list is compared, so firmware.bin or notes.txt in it would fail the test.
    QCOMPARE(listing.Listed, QStringList{QStringLiteral("firmware.hex")});
}

// Makes the application object that the window and the dialogs need and runs the tests. The moc
// file is included below because a class with Q_OBJECT is defined in this source and not in a
// header.
QTEST_MAIN(THexFileTest)
#include "tst_hexfile.moc"
