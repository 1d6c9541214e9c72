// "Load File": the platform's hex conversion and line list, the HEX line parser, the scan and
// loads of real files on the engine alone (with what they refuse, why, in the words a terminal
// gets, and what the file set), checked also against an independent converter; and the window's
// "Load File" button, its dialog and its boxes.

#include "hexfile.h"
#include "main.h"
#include "platform/exceptions.h"
#include "platform/hextoint.h"
#include "platform/stringlist.h"
#include "run.h"
#include "support.h"
#include "testing.h"

#include <QApplication>
#include <QComboBox>
#include <QDir>
#include <QFileInfo>
#include <QListView>
#include <QProcess>
#include <QRandomGenerator>
#include <QScopeGuard>
#include <QStandardPaths>
#include <QStringEncoder>
#include <QTemporaryDir>
#include <QTest>

#include <algorithm>
#include <climits>
#include <memory>
#include <set>

namespace {

using TPlacements = QList<std::pair<int, QByteArray>>;

// What a load leaves behind: the image, the loaded flag, and how it ended (its fault), in
// HexProblem's words for the file's name.
struct TLoadOutcome {
    // The image's length in bytes, whole pages for a finished load. ImageOf builds an image of
    // this length and leaves 0xFF wherever Placed puts nothing.
    int Length = 0;
    // Address and bytes, applied in list order, so a later entry overwrites an earlier one where
    // they meet.
    TPlacements Placed;
    // The firmware's own flag, kept apart from Completed, which the load returns: the two are set
    // in different objects, and LoadAfterEarlier compares both.
    bool Loaded = false;
    bool Completed = false;
    int Line = 0; // the fault's line; 0 for a problem of the whole file
    THexProblem Problem = THexProblem::None;
    QString Error; // the fault's Message: the platform's error, for the general error report
    QString Words;
};

// The dollar sign belongs to the message, not to the field: Invalid.arg("0G") gives '$0G', while
// the error's Field stays 0G.
const QString Invalid = QStringLiteral("'$%1' is not a valid integer value");

// The values follow the field order of TLoadOutcome. Loaded and Completed are both bool, so
// swapping those two fields there would still compile. Without placements the expected image is
// 0xFF throughout.
TLoadOutcome Completed(int length, const TPlacements &placed = {}) {
    return {length, placed, true, true, 0, THexProblem::None, {}, {}};
}

// A refused load (at a line, or line 0 for the whole file): the earlier image is gone, and
// nothing is loaded.
TLoadOutcome Refused(THexProblem problem, int line, const QString &words) {
    // A refused load leaves an image of length 1, not an empty one: with no placements, ImageOf
    // makes it a single 0xFF byte.
    return {1, {}, false, false, line, problem, {}, words};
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

// The platform's errors (a file that cannot be opened, a malformed field) come before the earlier
// image is touched: it stays, but no longer counts as loaded.
TLoadOutcome Dropped(THexProblem problem, const QString &error, int line, const QString &words) {
    // Length and bytes are the earlier file's while both flags are false, which sets this outcome
    // apart from Refused, where the image shrinks to one byte.
    return {EarlierLength, EarlierPlaced(), false, false, line, problem, error, words};
}

// TEST_DATA_DIR is a string literal, joined to the slash at compile time. The name may be of a
// file that does not exist, as for the missing-file rows.
QString DataFile(const QString &name) {
    return QStringLiteral(TEST_DATA_DIR "/") + name;
}

// HexProblem's words for the fault, with the file's name without its folder, as the rows write
// it.
QString Words(THexFault fault) {
    // The fault is taken by value, so cutting the folder off changes a copy. LoadAfterEarlier
    // still compares the load's own FileName with the full path after calling this.
    fault.FileName = QFileInfo(fault.FileName).fileName();
    return HexProblem(fault);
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

// A small HEX file as a UTF-16 text, with or without its byte order mark.
QByteArray Utf16(QStringConverter::Encoding encoding, bool mark) {
    // The same text with or without the mark: without it, only the pattern of the bytes can show
    // that this is UTF-16.
    QStringEncoder encoder(encoding, mark ? QStringConverter::Flag::WriteBom
                                          : QStringConverter::Flag::Default);
    // Read as plain ASCII this is a good file, one data byte and the end record, so a refusal can
    // come from the encoding alone.
    return encoder.encode(QStringLiteral(":0100000055AA\r\n:00000001FF\r\n"));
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

// Qt Test runs the private slots as tests, with the _data slot of the same name filling the table
// whose rows QFETCH reads. The engine's loads mostly go through WriteFile and LoadAfterEarlier,
// the window's through ShowWindow. A test that needs a helper's check to have passed has to ask
// for it, since a failed QVERIFY leaves only the function it stands in.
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
    void dialogOpensInCurrentDirectoryWithLastName();
    void offeredFileOpensTheDialogOnIt();
    void dialogListsHexFilesOnly();

private:
    // Writes one and the same file, written.hex, at each call and returns its path. The content
    // behind a path from an earlier call is therefore gone, and the expected words can name the
    // file.
    QString WriteFile(const QByteArray &bytes);
    // Returns through a reference because QVERIFY2 can stand only in a function that returns
    // nothing.
    void Convert(const QString &tool, const QString &hexFile, int lowest, QByteArray &image);
    void LoadAfterEarlier(int pageSize, const QString &fileName, const TLoadOutcome &expected);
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

QString THexFileTest::WriteFile(const QByteArray &bytes) {
    QFile file(FFiles.filePath(QStringLiteral("written.hex")));
    // A short write counts as a failure too. The function returns a value, so QVERIFY cannot be
    // used; qFatal ends the run instead of letting tests go on with stale content.
    if (!file.open(QIODevice::WriteOnly) || file.write(bytes) != bytes.size())
        qFatal("cannot write %s", qPrintable(file.fileName()));
    // The file is closed as the function returns, which flushes the buffered bytes before the
    // caller opens the path.
    return file.fileName();
}

// Loads the earlier file, then the one under test into the same firmware, and compares everything
// the second load leaves: both flags, the fault, its words, what the view was told, and the image.
void THexFileTest::LoadAfterEarlier(int pageSize, const QString &fileName,
                                    const TLoadOutcome &expected) {
    // Starts with no image, not loaded, and the row's page size, which rounds up the image of both
    // loads.
    TFirmware firmware{{}, false, uint16_t(pageSize)};
    TRecordingView view;
    // If the earlier load failed, the comparison below could not tell what the second one
    // replaced.
    QVERIFY(LoadHexFile(EarlierFile, firmware, view).Completed);
    TResult told;
    // Set after the earlier load, so the failure kept here can come only from the load under test.
    view.OnFail = [&told](const TResult &failure) { told = failure; };
    const THexLoad load = LoadHexFile(fileName, firmware, view);
    QCOMPARE(firmware.FLoaded, expected.Loaded);
    QCOMPARE(load.Completed, expected.Completed);
    QCOMPARE(load.Fault.Line, expected.Line);
    // Compared as numbers, so that a mismatch prints both values.
    QCOMPARE(int(load.Fault.Problem), int(expected.Problem));
    QCOMPARE(load.Fault.Message, expected.Error);
    QCOMPARE(Words(load.Fault), expected.Words);
    // A refused file is told once, with the fault that the load gives.
    QCOMPARE(view.Told,
             load.Completed ? QStringList{} : QStringList{QStringLiteral("file refused")});
    // The view's failure and the load's return value are two ways to the same fault, one for a
    // user interface and one for the caller. They must agree in the file's full name, the words
    // and the platform's message.
    if (!load.Completed) {
        QCOMPARE(load.Fault.FileName, fileName);
        QCOMPARE(told.File.FileName, fileName);
        QCOMPARE(HexProblem(told.File), HexProblem(load.Fault));
        QCOMPARE(told.File.Message, load.Fault.Message);
    }
    // Compared for failed loads too: one 0xFF byte after a refusal, the earlier image after a
    // platform error.
    QCOMPARE(Bytes(firmware.FImage), ImageOf(expected.Length, expected.Placed));
}

void THexFileTest::hexToInt_data() {
    QTest::addColumn<QByteArray>("digits");
    // For a row with an error the value plays no part, since the conversion must throw before
    // there is one.
    QTest::addColumn<uint>("value");
    QTest::addColumn<QString>("error");
    QTest::newRow("one digit") << QByteArray("7") << 7u << QString();
    QTest::newRow("either case") << QByteArray("aBcD") << 0xABCDu << QString();
    // The value is limited, not the number of digits: twelve digits pass here, while the nine of
    // 100000000 need a 33rd bit and fail.
    QTest::newRow("leading zeros") << QByteArray("0000000000ff") << 0xFFu << QString();
    QTest::newRow("32 bits") << QByteArray("FFFFFFFF") << 0xFFFFFFFFu << QString();
    QTest::newRow("beyond 32 bits") << QByteArray("100000000") << 0u << Invalid.arg("100000000");
    QTest::newRow("empty") << QByteArray() << 0u << Invalid.arg("");
    // The conversion takes hex digits and nothing else: a blank, a sign or a 0x prefix, which
    // library converters often accept, is an error here.
    QTest::newRow("blank") << QByteArray(" 1") << 0u << Invalid.arg(" 1");
    QTest::newRow("sign") << QByteArray("+1") << 0u << Invalid.arg("+1");
    QTest::newRow("prefix") << QByteArray("0x1") << 0u << Invalid.arg("0x1");
    QTest::newRow("letter past F") << QByteArray("1G") << 0u << Invalid.arg("1G");
}

void THexFileTest::hexToInt() {
    QFETCH(QByteArray, digits);
    QFETCH(uint, value);
    QFETCH(QString, error);
    try {
        // The view carries the length, so the digits need no closing NUL. If an expected error
        // does not come, this comparison or the check of error below fails the row.
        QCOMPARE(HexToInt(std::string_view(digits.constData(), size_t(digits.size()))), value);
        QVERIFY(error.isEmpty());
    } catch (const EConvertError &e) {
        QCOMPARE(e.Message(), error);
        // The field comes back just as it was given, without the quotes and dollar sign of the
        // message. HexProblem builds the terminal's words from it.
        QCOMPARE(e.Field(), QString::fromLatin1(digits));
    }
}

void THexFileTest::lineList_data() {
    QTest::addColumn<QByteArray>("content");
    QTest::addColumn<QByteArrayList>("lines");
    QTest::newRow("LF") << QByteArray("a\nbc\n") << QByteArrayList{"a", "bc"};
    QTest::newRow("CR") << QByteArray("a\rbc\r") << QByteArrayList{"a", "bc"};
    QTest::newRow("CR LF") << QByteArray("a\r\nbc\r\n") << QByteArrayList{"a", "bc"};
    QTest::newRow("no final break") << QByteArray("a\nbc") << QByteArrayList{"a", "bc"};
    // CR LF is one break but LF CR is two, so an empty line lies between them. HEX files with such
    // breaks are refused for that line.
    QTest::newRow("LF CR is two breaks") << QByteArray("a\n\rb") << QByteArrayList{"a", "", "b"};
    QTest::newRow("CR CR LF is two breaks")
        << QByteArray("a\r\r\nb") << QByteArrayList{"a", "", "b"};
    // A break ends a line and does not begin one: the two breaks after "a" give one empty line,
    // not two.
    QTest::newRow("empty lines") << QByteArray("\n\na\n\n") << QByteArrayList{"", "", "a", ""};
    QTest::newRow("a break alone") << QByteArray("\r\n") << QByteArrayList{""};
    QTest::newRow("empty file") << QByteArray() << QByteArrayList{};
    // The length 7 is given because the literal holds a NUL, at which a plain C string would end.
    // The line before the NUL is kept although no break closes it.
    QTest::newRow("NUL ends the text") << QByteArray("a\nb\0c\nd", 7) << QByteArrayList{"a", "b"};
    QTest::newRow("NUL first") << QByteArray("\0a\n", 3) << QByteArrayList{};
    QTest::newRow("other bytes are characters")
        << QByteArray("\t\x1a\xff \x80\n") << QByteArrayList{"\t\x1a\xff \x80"};
}

void THexFileTest::lineList() {
    QFETCH(QByteArray, content);
    QFETCH(QByteArrayList, lines);
    TStringList list;
    // Goes through a real file, so reading from the disk is tested along with the splitting.
    list.LoadFromFile(WriteFile(content));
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

// A line's fault as the parseHexLine table writes it.
QString FaultText(const THexLineFault &fault) {
    // Turns the fault into one string that holds just the fields belonging to its problem, so one
    // table column can cover them all.
    switch (fault.Problem) {
    case THexProblem::None:
        return {};
    case THexProblem::NoRecordStart:
        return QStringLiteral("no record start");
    case THexProblem::CutShort:
        return QStringLiteral("cut short");
    case THexProblem::Checksum:
        // Two lower-case digits with a leading zero, for the checksum found and the one that the
        // record's bytes call for.
        return QStringLiteral("checksum %1, should be %2")
            .arg(uint(fault.Checksum), 2, 16, QLatin1Char('0'))
            .arg(uint(fault.WantedChecksum), 2, 16, QLatin1Char('0'));
    case THexProblem::TrailingJunk:
        // Through uchar, so a byte above 0x7F becomes its Latin-1 character and not a
        // sign-extended value.
        return QStringLiteral("junk '%1' at column %2")
            .arg(QChar(uchar(fault.Junk)))
            .arg(fault.Column);
    // A problem that the parser alone is not expected to report shows up as its number and fails
    // the comparison.
    default:
        return QStringLiteral("problem %1").arg(int(fault.Problem));
    }
}

} // namespace

// A line can end in three ways. A good one fills in the record. A fault sets the type to -1 and
// leaves address and count as they were. A conversion error is thrown and leaves even the type.
// Data bytes are written as they are read, so in all three the buffer may already hold some.
void THexFileTest::parseHexLine_data() {
    QTest::addColumn<QByteArray>("line");
    QTest::addColumn<int>("recType");
    QTest::addColumn<int>("address");
    QTest::addColumn<int>("count");
    QTest::addColumn<QByteArray>("data");
    QTest::addColumn<QString>("fault");
    QTest::addColumn<QString>("error");
    // The columns are type, address, count and data as they must be after the call, then the
    // fault's text and the thrown message, of which at most one is filled.
    const auto row = [](const char *name, const QByteArray &line, int recType, int address,
                        int count, const QByteArray &data, const QString &fault,
                        const QString &error) {
        QTest::newRow(name) << line << recType << address << count << data << fault << error;
    };
    const int kept = int(KeptCount);
    row("end of file", ":00000001FF", 1, 0, 0, {}, {}, {});
    // The bytes 03 00 30 00 02 33 7A add up to 0xE2, and 0x100 - 0xE2 = 0x1E, the checksum. The
    // next rows vary this line.
    row("data", ":0300300002337A1E", 0, 48, 3, "\x02\x33\x7A", {}, {});
    row("lower case", ":0300300002337a1e", 0, 48, 3, "\x02\x33\x7A", {}, {});
    row("checksum fails, data stays", ":0300300002337A1F", -1, KeptAddress, kept, "\x02\x33\x7A",
        "checksum 1f, should be 1e", {});
    // A checksum of 00 is compared like any other: the bytes add up to 1, so FF is due.
    row("checksum 00 where FF is due", ":0000000100", -1, KeptAddress, kept, {},
        "checksum 00, should be ff", {});
    // The parser hands over the segment's two bytes as data and applies no base; that is left to
    // the scan and the load. The length is given because the second byte is NUL.
    row("extended segment address", ":020000021000EC", 2, 0, 2, QByteArray("\x10\x00", 2), {}, {});
    row("cases mixed in one field", ":020000021000eC", 2, 0, 2, QByteArray("\x10\x00", 2), {}, {});
    // An end record may carry data as far as the parser is concerned: count and bytes are filled
    // in as for a data record.
    row("end of file with data", ":02000001AABB98", 1, 0, 2, "\xAA\xBB", {}, {});
    row("empty line", {}, -1, KeptAddress, kept, {}, "no record start", {});
    row("blank before the colon", " :00000001FF", -1, KeptAddress, kept, {}, "no record start", {});
    // Blank, tab, vertical tab and form feed may follow the checksum; anything else there is junk.
    row("blanks after the checksum", ":00000001FF \t\v\f ", 1, 0, 0, {}, {}, {});
    row("a record start after the checksum and a blank", ":00000001FF :0G\t\xff", -1, KeptAddress,
        kept, {}, "junk ':' at column 13", {});
    // Columns count from 1 at the colon. The end record takes 11 characters and the blank is the
    // 12th, so the junk stands at 13.
    row("a word after the checksum", ":00000001FF junk", -1, KeptAddress, kept, {},
        "junk 'j' at column 13", {});
    row("a hex digit right after the checksum", ":00000001FF0", -1, KeptAddress, kept, {},
        "junk '0' at column 12", {});
    // A line break ends a line before it is parsed: one left in the line is no blank.
    row("a carriage return after the checksum", ":00000001FF\r", -1, KeptAddress, kept, {},
        "junk '\r' at column 12", {});
    // Two things are wrong here; the checksum is the one reported.
    row("checksum looked at before what follows it", ":00000001FE junk", -1, KeptAddress, kept, {},
        "checksum fe, should be ff", {});
    row("colon alone", ":", -1, KeptAddress, kept, {}, "cut short", {});
    // Too few characters for the header is a cut line, not a conversion error, although the digits
    // that are there convert well.
    row("cut inside the address", ":01000", -1, KeptAddress, kept, {}, "cut short", {});
    row("checksum cut to one digit", ":00000001F", -1, KeptAddress, kept, {}, "cut short", {});
    row("cut short in its data, checksum missing", ":10000000AB", -1, KeptAddress, kept, {},
        "cut short", {});
    // The checksum's place is looked at before the data: a cut line is cut, whatever it holds.
    row("cut short, a non-hex digit in its data", ":10000000AG", -1, KeptAddress, kept, {},
        "cut short", {});
    // The parser accepts any type byte, and the bytes' sum 0xFF calls for checksum 01. Types run
    // from 0 to 255, so the -1 of a fault cannot be mistaken for one.
    row("type FF", ":000000FF01", 255, 0, 0, {}, {}, {});
    // The type stays at KeptType where the faults above give -1: the exception leaves before the
    // record is written.
    row("count 0G", ":0G0000", KeptType, KeptAddress, kept, {}, {}, Invalid.arg("0G"));
    row("bad address", ":03003G0002337A1E", KeptType, KeptAddress, kept, {}, {},
        Invalid.arg("003G"));
    // The fields are converted in the order of the line, so the type throws before the checksum,
    // which is no number either, is looked at.
    row("bad type reported before bad checksum", ":000000ZZYY", KeptType, KeptAddress, kept, {}, {},
        Invalid.arg("ZZ"));
    row("blank inside a field", ": 0000001FF", KeptType, KeptAddress, kept, {}, {},
        Invalid.arg(" 0"));
    // The first data byte is already in the buffer when the second one throws. The caller must not
    // take the buffer as untouched after an error.
    row("bad data byte after a good one", ":0300300002G37A1E", KeptType, KeptAddress, kept, "\x02",
        {}, Invalid.arg("G3"));
    // 255 is the largest count a record can state. The values fall from 255 to 1, so a byte put in
    // the wrong place shows.
    QByteArray bytes(255, 0);
    for (int k = 0; k < bytes.size(); ++k)
        bytes[k] = char(255 - k);
    row("255 bytes", HexLine(0x0100, 0, bytes), 0, 0x0100, 255, bytes, {}, {});
    const QByteArray first = bytes.left(16);
    // A record of 16 bytes takes 1 + 8 + 32 + 2 = 43 characters, so the second record's colon
    // stands at column 44.
    row("two records on a line, the first one's data stays",
        HexLine(0, 0, first) + HexLine(0x10, 0, bytes.mid(16, 16)), -1, KeptAddress, kept, first,
        "junk ':' at column 44", {});
}

void THexFileTest::parseHexLine() {
    QFETCH(QByteArray, line);
    QFETCH(int, recType);
    QFETCH(int, address);
    QFETCH(int, count);
    QFETCH(QByteArray, data);
    QFETCH(QString, fault);
    QFETCH(QString, error);
    THexData buffer;
    buffer.fill(uint8_t(KeptByte));
    // Filled with the kept values, so the comparisons below also show which fields were not
    // written.
    THexRecord record{KeptType, KeptAddress, KeptCount};
    QString found;
    QString message;
    try {
        found = FaultText(
            ParseHexLine(std::string_view(line.constData(), size_t(line.size())), buffer, record));
    } catch (const EConvertError &e) {
        // The fault's text stays empty here, as nothing was returned; the table leaves it empty in
        // the rows that throw.
        message = e.Message();
    }
    QCOMPARE(message, error);
    QCOMPARE(found, fault);
    QCOMPARE(record.RecType, recType);
    QCOMPARE(record.Address, address);
    QCOMPARE(int(record.Count), count);
    const QByteArray written(reinterpret_cast<const char *>(buffer.data()), 256);
    // The whole buffer of 256 bytes is compared, so a write past the record's data fails the row
    // as well.
    QCOMPARE(written, data + QByteArray(256 - data.size(), KeptByte));
}

void THexFileTest::scanHexFile_data() {
    QTest::addColumn<QByteArray>("content");
    QTest::addColumn<int>("highest");
    QTest::addColumn<int>("problem");
    QTest::addColumn<QString>("error");
    const auto row = [](const char *name, const QByteArray &content, int highest,
                        THexProblem problem) {
        QTest::newRow(name) << content << highest << int(problem) << QString();
    };
    const QByteArray end(":00000001FF\n");
    // Two bytes at 0x20, so the highest address is 0x21, the result wherever the record before it
    // is passed over.
    const QByteArray data20 = HexLine(0x20, 0, "\x11\x22") + '\n';
    // A record that places nothing, then data beyond it: passed over, not a stop.
    const auto before = [&](int type, const QByteArray &value) {
        return HexLine(0, type, value) + '\n' + data20 + end;
    };
    const THexProblem none = THexProblem::None;
    // The highest address is start + count - 1 of the record that reaches farthest: two bytes at
    // 0x10 end at 0x11.
    row("highest byte of the data records", Fixture("hex_gaps.hex"), 0x11, none);
    row("segment base", Fixture("hex_segment.hex"), 0x10000, none);
    // The same sum for a record without data gives the address before its own: 0x50 + 0 - 1 =
    // 0x4F.
    row("empty record ends before its address", Fixture("hex_count0.hex"), 0x4F, none);
    // The 0 alone would not tell this file from one whose data ends at address 0; the fault does.
    row("empty file", Fixture("hex_empty.hex"), 0, THexProblem::NoEndRecord);
    // The scan sizes the load's image as the placing pass places the data, so records that
    // place nothing no longer stop it at 0.
    row("zero linear address is passed over", Fixture("hex_type4_then_data.hex"), 0x13, none);
    row("start segment address is passed over", before(3, QByteArray(4, '\x01')), 0x21, none);
    row("start linear address is passed over", before(5, QByteArray(4, '\x02')), 0x21, none);
    row("unknown type is passed over", before(6, "\x33"), 0x21, none);
    // A file cut short is refused, but the scan still reached its last line.
    row("no end-of-file record", Fixture("hex_cut_at_line.hex"), 0x1F, THexProblem::NoEndRecord);
    // The data before the bad line is forgotten: a caller that reads only the number cannot size
    // an image by half a file.
    row("rejected line after data gives 0", Fixture("hex_bad_checksum.hex"), 0,
        THexProblem::Checksum);
    row("two records on a line give 0", Fixture("hex_two_records_on_line.hex"), 0,
        THexProblem::TrailingJunk);
    // The data record in front reaches 0x21, so the 0 shows that the linear address took that
    // result back.
    row("non-zero linear address gives 0",
        data20 + HexLine(0, 4, QByteArray("\x00\x81", 2)) + '\n' + end, 0, THexProblem::Above64K);
    row("record after the end-of-file record gives 0", Fixture("hex_after_eof.hex"), 0,
        THexProblem::AfterEnd);
    // Its line is the load's to name (load).
    QTest::newRow("conversion error")
        << Fixture("hex_bad_count.hex") << 0 << int(none) << Invalid.arg("0G");
}

void THexFileTest::scanHexFile() {
    QFETCH(QByteArray, content);
    QFETCH(int, highest);
    QFETCH(int, problem);
    QFETCH(QString, error);
    TStringList lines;
    lines.LoadFromFile(WriteFile(content));
    THexLoad scan;
    QString thrown;
    try {
        // The form without a THexLoad must give the same address as the one with it. In the row
        // that throws, this first call throws already, so scan keeps its defaults.
        QCOMPARE(ScanHexFile(lines), highest);
        QCOMPARE(ScanHexFile(lines, scan), highest);
    } catch (const EConvertError &e) {
        thrown = e.Message();
    } catch (...) {
        QFAIL("the scan threw another error than EConvertError");
    }
    QCOMPARE(thrown, error);
    QCOMPARE(int(scan.Fault.Problem), problem);
    // A thrown error leaves Problem at None, so None alone does not mean a good scan; Completed is
    // what tells the two apart.
    QCOMPARE(scan.Completed, problem == int(THexProblem::None) && error.isEmpty());
}

void THexFileTest::load_data() {
    QTest::addColumn<int>("pageSize");
    QTest::addColumn<QString>("file");
    QTest::addColumn<TLoadOutcome>("outcome");
    const auto row = [](const char *name, int pageSize, const QString &file,
                        const TLoadOutcome &outcome) {
        QTest::newRow(name) << pageSize << DataFile(file) << outcome;
    };
    const QByteArray data55("\x55");
    // The last byte is at 0x11, so 18 bytes are needed, rounded up to one page of 64. The bytes
    // between the two records stay 0xFF.
    row("gap between records", 64, "hex_gaps.hex",
        Completed(64, {{0, "\xDE\xAD\xBE\xEF"}, {0x10, "\xCA\xFE"}}));
    row("gap, 128-byte pages", 128, "hex_gaps.hex",
        Completed(128, {{0, "\xDE\xAD\xBE\xEF"}, {0x10, "\xCA\xFE"}}));
    row("later record overwrites", 64, "hex_overwrite.hex",
        Completed(64, {{0, "\x11\x22\xAA\xBB"}}));
    // One byte at 0x10000 needs 0x10001 bytes, which is 0x10040 in pages of 64 and 0x10080 in
    // pages of 128.
    row("segment base 0x1000", 64, "hex_segment.hex", Completed(0x10040, {{0x10000, data55}}));
    row("segment base 0x1000, 128-byte pages", 128, "hex_segment.hex",
        Completed(0x10080, {{0x10000, data55}}));
    // Without data the highest address is 0, which still makes one page, and the file counts as
    // loaded.
    row("end of file only", 128, "hex_eof_only.hex", Completed(128));
    // This row and the next one stand on both sides of a page's end: 0x3F needs 64 bytes, 0x40
    // needs 65 and so a second page.
    row("last byte 0x3F fills the page", 64, "hex_end_3f.hex", Completed(64, {{0x3F, "\x3F"}}));
    row("last byte 0x40 starts a page", 64, "hex_end_40.hex", Completed(128, {{0x3F, "\x3F\x40"}}));
    // The record's end at 0x4F asks for 80 bytes, hence two pages of 64, though it places nothing
    // in them.
    row("empty record still raises the end", 64, "hex_count0.hex", Completed(128));
    row("short segment record, zeroed buffer", 64, "hex_short_segment.hex",
        Completed(64, {{0, "\xAB\xCD"}, {0x10, data55}}));
    // A zero extended linear address places nothing: the image is sized by the data alone.
    row("zero linear address, then the first byte", 64, "hex_type4_then_first_byte.hex",
        Completed(64, {{0, data55}}));
    row("zero linear address, then an empty record", 64, "hex_type4_then_empty_record.hex",
        Completed(256));
    row("zero linear address, then data", 64, "hex_type4_then_data.hex",
        Completed(64, {{0x10, "\x11\x22\x33\x44"}}));
    row("first line without colon", 64, "hex_no_colon.hex",
        Refused(THexProblem::NoRecordStart, 1, "hex_no_colon.hex:1: no record start (':')"));
    row("checksum fails after data", 64, "hex_bad_checksum.hex",
        Refused(THexProblem::Checksum, 2,
                "hex_bad_checksum.hex:2: checksum is 0x00, should be 0x98"));
    // The fault belongs to the line; the image built from the lines before it is dropped as well.
    row("line cut short in its data", 64, "hex_cut_data.hex",
        Refused(THexProblem::CutShort, 2, "hex_cut_data.hex:2: the line is cut short"));
    // Taking the first record alone would leave the second one's bytes erased.
    row("two records on a line", 64, "hex_two_records_on_line.hex",
        Refused(THexProblem::TrailingJunk, 2,
                "hex_two_records_on_line.hex:2:44: another record (':') after the record's "
                "checksum"));
    // The checksum itself is right here. What follows it is enough to refuse the file, even on its
    // last record.
    row("a word after the end record's checksum", 64, "hex_junk_after_checksum.hex",
        Refused(THexProblem::TrailingJunk, 2,
                "hex_junk_after_checksum.hex:2:13: 'j' after the record's checksum"));
    // Two files joined, or a shorter file written over a longer one: not a byte of either.
    row("records after end of file", 64, "hex_after_eof.hex",
        Refused(THexProblem::AfterEnd, 3,
                "hex_after_eof.hex:3: a record after the end-of-file record at line 2: two files "
                "joined?"));
    // A line is parsed before its place after the end record is judged, so a bad checksum is
    // reported and not AfterEnd.
    row("a malformed line after end of file keeps its problem", 64, "hex_bad_line_after_eof.hex",
        Refused(THexProblem::Checksum, 3,
                "hex_bad_line_after_eof.hex:3: checksum is 0x00, should be 0x98"));
    row("extended linear address 0081", 64, "hex_linear_0081.hex",
        Refused(THexProblem::Above64K, 2,
                "hex_linear_0081.hex:2: address above 64 KiB (extended linear address 0x0081)"));
    // Without its end-of-file record a file may have lost any number of lines.
    row("cut at a line boundary", 64, "hex_cut_at_line.hex",
        Refused(THexProblem::NoEndRecord, 0, NoEndRecord.arg("hex_cut_at_line.hex")));
    row("empty file", 64, "hex_empty.hex",
        Refused(THexProblem::NoEndRecord, 0, NoEndRecord.arg("hex_empty.hex")));
    row("NULs after a good line", 64, "hex_nul_after_line.hex",
        Refused(THexProblem::NoEndRecord, 0, NoEndRecord.arg("hex_nul_after_line.hex")));
    row("ELF file", 64, "hex_blink.elf",
        Refused(THexProblem::ElfFile, 0,
                "hex_blink.elf is an ELF file, not Intel HEX: make one with avr-objcopy -O ihex "
                "hex_blink.elf hex_blink.hex"));
    row("binary image", 64, "hex_blink.bin",
        Refused(THexProblem::BinaryFile, 0,
                "hex_blink.bin is a binary image, not Intel HEX: make one with avr-objcopy -I "
                "binary -O ihex hex_blink.bin hex_blink.hex"));
    row("conversion error after a zero linear address", 64, "hex_bad_count_after_type4.hex",
        Dropped(THexProblem::NotANumber, Invalid.arg("0G"), 2,
                "hex_bad_count_after_type4.hex:2: '0G' is not a hex number"));
    row("conversion error", 64, "hex_bad_count.hex",
        Dropped(THexProblem::NotANumber, Invalid.arg("0G"), 2,
                "hex_bad_count.hex:2: '0G' is not a hex number"));
    // The platform's message holds the full path and no reason; the terminal's words hold the
    // short name and the system's reason.
    const QString missing = DataFile(QStringLiteral("hex_missing.hex"));
    QTest::newRow("missing file") << 64 << missing
                                  << Dropped(THexProblem::Unreadable, CannotOpen(missing), 0,
                                             "cannot open hex_missing.hex: No such file or "
                                             "directory");
    // The words name the folder "data" because Words keeps the last part of the path.
    const QString folder = QStringLiteral(TEST_DATA_DIR);
    QTest::newRow("folder") << 64 << folder
                            << Dropped(THexProblem::Unreadable, CannotOpen(folder), 0,
                                       "cannot open data: not a regular file");
    // Made in initTestCase, which Qt Test runs before it asks for this table.
    const QString huge = FFiles.filePath(QStringLiteral("huge.hex"));
    QTest::newRow("larger than 64 MiB") << 64 << huge
                                        << Dropped(THexProblem::Unreadable, CannotOpen(huge), 0,
                                                   "cannot open huge.hex: larger than 64 MiB");
}

void THexFileTest::load() {
    QFETCH(int, pageSize);
    QFETCH(QString, file);
    QFETCH(TLoadOutcome, outcome);
    LoadAfterEarlier(pageSize, file, outcome);
}

void THexFileTest::lineBreaks_data() {
    QTest::addColumn<QByteArray>("content");
    QTest::addColumn<TLoadOutcome>("outcome");
    const QByteArray first(":0100000055AA");
    // The byte 0x66 at address 1: 01 + 00 + 01 + 00 + 66 = 0x68, so the checksum is 0x98.
    const QByteArray second(":010001006698");
    const QByteArray end(":00000001FF");
    const TLoadOutcome both = Completed(64, {{0, "\x55\x66"}});
    const auto emptyLine = [](int line) {
        return Refused(THexProblem::NoRecordStart, line,
                       QStringLiteral("written.hex:%1: no record start (':')").arg(line));
    };
    QTest::newRow("LF") << first + '\n' + second + '\n' + end + '\n' << both;
    QTest::newRow("CR") << first + '\r' + second + '\r' + end + '\r' << both;
    QTest::newRow("CR LF") << first + "\r\n" + second + "\r\n" + end + "\r\n" << both;
    QTest::newRow("no final break") << first + '\n' + second + '\n' + end << both;
    // Each of the blanks that may follow a checksum is used once or more, before LF as well as CR
    // LF, so no editor's padding gets a file refused.
    QTest::newRow("blanks before the breaks") << first + " \t\r\n" + second + "\f\n" + end + "\v \n"
                                              << both;
    QTest::newRow("LF CR holds an empty line")
        << first + "\n\r" + second + '\n' + end << emptyLine(2);
    QTest::newRow("two final breaks hold an empty line") << first + '\n' + end + "\n\n"
                                                         << emptyLine(3);
    // What stands behind the NUL would be a conversion error if it were read.
    QTest::newRow("NUL ends the text")
        << first + '\n' + second + '\n' + end + '\n' + QByteArray("\0:0G", 4) << both;
    // The data lines are complete, but the end record lies behind the NUL and so does not count.
    QTest::newRow("NUL hides the end record")
        << first + '\n' + second + '\n' + '\0' + end + '\n'
        << Refused(THexProblem::NoEndRecord, 0, NoEndRecord.arg("written.hex"));
    // The first nine characters are :01000100, a whole header without data or checksum. The line
    // list ends there as well, but the cut line is met first and is what gets reported.
    QTest::newRow("NUL inside a line")
        << first + '\n' + second.left(9) + '\0' + second.mid(9) + '\n' + end
        << Refused(THexProblem::CutShort, 2, "written.hex:2: the line is cut short");
}

void THexFileTest::lineBreaks() {
    QFETCH(QByteArray, content);
    QFETCH(TLoadOutcome, outcome);
    LoadAfterEarlier(64, WriteFile(content), outcome);
}

// What the file's first bytes say before any line is read, and what the terminal is shown of the
// file's bytes.
void THexFileTest::refusedContent_data() {
    QTest::addColumn<QByteArray>("content");
    QTest::addColumn<TLoadOutcome>("outcome");
    // The file's name already ends in .hex, so the suggested output gets a second .hex and does
    // not overwrite its own input.
    const QString binary = QStringLiteral("written.hex is a binary image, not Intel HEX: make one "
                                          "with avr-objcopy -I binary -O ihex written.hex "
                                          "written.hex.hex");
    const auto noRecordStart = [](int line) {
        return Refused(THexProblem::NoRecordStart, line,
                       QStringLiteral("written.hex:%1: no record start (':')").arg(line));
    };
    const TLoadOutcome utf16Text =
        Refused(THexProblem::Utf16Text, 0,
                QStringLiteral("written.hex: saved as UTF-16 text: save it as plain ASCII"));
    // The line list ends at the first NUL: only the bytes themselves tell this one.
    QTest::newRow("binary image starting with NUL")
        << QByteArray("\0\0\x0C\x94\x2A\x00", 6) << Refused(THexProblem::BinaryFile, 0, binary);
    QTest::newRow("binary image of bytes beyond ASCII")
        << QByteArray("\xFF\xCF\xFE\xCF") << Refused(THexProblem::BinaryFile, 0, binary);
    // Printable bytes before the first break make this a text with a bad line, so the words give a
    // line number rather than advice for a binary image.
    QTest::newRow("text without record start")
        << QByteArray("blink\n:00000001FF\n") << noRecordStart(1);
    // The parser allows blanks after a record, not before it, and a tab does not make the file
    // binary.
    QTest::newRow("a tab before the colon is text")
        << QByteArray("\t:00000001FF\r\n") << noRecordStart(1);
    QTest::newRow("UTF-8 byte order mark")
        << QByteArray("\xEF\xBB\xBF:00000001FF\r\n")
        << Refused(THexProblem::Utf8Bom, 0,
                   "written.hex: saved as UTF-8 text with a byte order mark: save it as plain "
                   "ASCII");
    // What PowerShell's '>' and editors' "Unicode" write: never taken for a binary image.
    QTest::newRow("UTF-16 LE with byte order mark")
        << Utf16(QStringConverter::Utf16LE, true) << utf16Text;
    QTest::newRow("UTF-16 BE with byte order mark")
        << Utf16(QStringConverter::Utf16BE, true) << utf16Text;
    // Without a mark every second byte of this ASCII text is NUL, much as in a binary image; it
    // still has to be recognised as text.
    QTest::newRow("UTF-16 LE without byte order mark")
        << Utf16(QStringConverter::Utf16LE, false) << utf16Text;
    QTest::newRow("UTF-16 BE without byte order mark")
        << Utf16(QStringConverter::Utf16BE, false) << utf16Text;
    QTest::newRow("a Ctrl-Z line after the end record")
        << QByteArray(":00000001FF\r\n\x1A") << noRecordStart(2);
    // Even a harmless second end record is refused: the rule is that no record follows the first
    // one, whatever its type.
    QTest::newRow("a second end record")
        << QByteArray(":00000001FF\r\n:00000001FF\r\n")
        << Refused(THexProblem::AfterEnd, 2,
                   "written.hex:2: a record after the end-of-file record at line 1: two files "
                   "joined?");
    // Such bytes mean a binary image only at the start of a file. After a good record they are
    // just a bad line.
    QTest::newRow("non-text bytes after a good first line")
        << QByteArray(":00000001FF\n\x01\x02\n") << noRecordStart(2);
    // The window's box shows the message as the platform words it; the terminal, escaped.
    QTest::newRow("control characters in a field")
        << QByteArray(":\x1B\x9B"
                      "0000\n:00000001FF\n")
        << Dropped(THexProblem::NotANumber, Invalid.arg(QString::fromLatin1("\x1B\x9B")), 1,
                   "written.hex:1: '\\x1B\\x9B' is not a hex number");
}

void THexFileTest::refusedContent() {
    QFETCH(QByteArray, content);
    QFETCH(TLoadOutcome, outcome);
    LoadAfterEarlier(64, WriteFile(content), outcome);
}

// HexProblem's words for what the loads above do not show: the converted file's name, and names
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
    // The linear address is padded to four hex digits, the width of its field in the record.
    row("extended linear address", "blink.hex",
        {.Problem = THexProblem::Above64K, .Line = 9, .LinearAddress = 1},
        "blink.hex:9: address above 64 KiB (extended linear address 0x0001)");
    // A colon gets words of its own, since it means a lost line break and not a stray character.
    row("another record after the checksum", "blink.hex",
        {.Problem = THexProblem::TrailingJunk, .Line = 3, .Column = 44, .Junk = ':'},
        "blink.hex:3:44: another record (':') after the record's checksum");
    row("a letter after the checksum", "blink.hex",
        {.Problem = THexProblem::TrailingJunk, .Line = 1, .Column = 13, .Junk = 'j'},
        "blink.hex:1:13: 'j' after the record's checksum");
    // Escaped, because ESC printed as it is could start a control sequence on the terminal.
    row("a control character after the checksum", "blink.hex",
        {.Problem = THexProblem::TrailingJunk, .Line = 1, .Column = 12, .Junk = '\x1B'},
        "blink.hex:1:12: '\\x1B' after the record's checksum");
    row("a record after the end", "blink.hex",
        {.Problem = THexProblem::AfterEnd, .Line = 7, .EndLine = 5},
        "blink.hex:7: a record after the end-of-file record at line 5: two files joined?");
    row("UTF-16", "blink.hex", {.Problem = THexProblem::Utf16Text},
        "blink.hex: saved as UTF-16 text: save it as plain ASCII");
    row("UTF-8 with byte order mark", "blink.hex", {.Problem = THexProblem::Utf8Bom},
        "blink.hex: saved as UTF-8 text with a byte order mark: save it as plain ASCII");
    // The dot in the folder's name must not count as a suffix: .hex is added to the whole path,
    // and nothing is cut at fw.
    row("ELF without suffix, in a folder with a dot", "fw.v2/blink",
        {.Problem = THexProblem::ElfFile},
        "fw.v2/blink is an ELF file, not Intel HEX: make one with avr-objcopy -O ihex fw.v2/blink "
        "fw.v2/blink.hex");
    // The suffix is compared without regard to case, so .HEX is not replaced by .hex but gets .hex
    // added behind it.
    row("ELF named .HEX is not overwritten", "blink.HEX", {.Problem = THexProblem::ElfFile},
        "blink.HEX is an ELF file, not Intel HEX: make one with avr-objcopy -O ihex blink.HEX "
        "blink.HEX.hex");
    // The name holds a %1 of its own. If it were put into the text before a later arg(), that call
    // would fill it in.
    row("percent sign in the name", "100%1.hex", {.Problem = THexProblem::NoRecordStart, .Line = 2},
        "100%1.hex:2: no record start (':')");
    row("control characters in the name", "a\x1B[2J\x7F.hex", {.Problem = THexProblem::NoEndRecord},
        NoEndRecord.arg("a\\x1B[2J\\x7F.hex"));
    // Where the opener gives no reason (the loads above show the system's).
    row("unreadable without a reason", "blink.hex", {.Problem = THexProblem::Unreadable},
        "cannot open blink.hex");
    // Without a problem there are no words, not even the file's name; LoadAfterEarlier relies on
    // this for loads that complete.
    row("no problem", "blink.hex", {}, QString());
}

void THexFileTest::problemWords() {
    QFETCH(QString, fileName);
    QFETCH(THexFault, fault);
    QFETCH(QString, words);
    // The rows give the name in a column of its own, and it is put into the fault here.
    fault.FileName = fileName;
    QCOMPARE(HexProblem(fault), words);
}

// A conversion error on a terminal names the field alone; the window's report keeps the
// platform's message (load, loadFileButton).
void THexFileTest::conversionWords_data() {
    QTest::addColumn<QByteArray>("field");
    QTest::addColumn<QString>("words");
    QTest::newRow("a letter past F") << QByteArray("0G") << "blink.hex:2: '0G' is not a hex number";
    QTest::newRow("an empty field") << QByteArray() << "blink.hex:2: an empty hex field";
    // As with a file's name, a %1 in the field has to come through unchanged.
    QTest::newRow("percent sign in the field")
        << QByteArray("%1") << "blink.hex:2: '%1' is not a hex number";
}

// The fault as the load makes it of the platform's error.
void THexFileTest::conversionWords() {
    QFETCH(QByteArray, field);
    QFETCH(QString, words);
    try {
        // Called for its exception alone. If it returned, QFAIL would end the test, as a fault
        // cannot be built without the error.
        HexToInt(std::string_view(field.constData(), size_t(field.size())));
        QFAIL("converted");
    } catch (const EConvertError &e) {
        const THexFault fault{.FileName = QStringLiteral("blink.hex"),
                              .Problem = THexProblem::NotANumber,
                              .Line = 2,
                              .Field = e.Field(),
                              .Message = e.Message()};
        QCOMPARE(HexProblem(fault), words);
    }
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
    TRecordingView view;
    const THexLoad load = LoadHexFile(WriteFile(content), firmware, view);
    QVERIFY(load.Completed);
    QList<int> set;
    // Placed has one flag for each address, so a data byte of 0xFF still counts as set, which the
    // image alone could not show.
    for (size_t at = 0; at < load.Placed.size(); ++at)
        if (load.Placed[at])
            set << int(at);
    QCOMPARE(set, placed);
    QCOMPARE(load.DataBytes, size_t(placed.size()));
    QList<int> held;
    // The image is made of whole pages, so the division leaves no rest and the last page is asked
    // about too.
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
    // Without the tool the row is skipped and not failed; the other tests do not need it.
    if (QStandardPaths::findExecutable(tool).isEmpty())
        QSKIP(qPrintable(
            tool + QStringLiteral(" is not installed (binutils, srecord); ./test.sh installs it")));
    const TRandomHex file = RandomHexFile(seed, overlaps);
    const QString hexFile = WriteFile(file.Text);
    QByteArray expected;
    Convert(tool, hexFile, file.Lowest, expected);
    // A failed check in Convert leaves Convert alone. Without this, the test would go on with an
    // empty expected image and report a second, misleading failure.
    if (QTest::currentTestFailed())
        return;
    // The load rounds its image up to whole pages, the converter does not. The outer remainder
    // turns a full page of padding into none: 130 bytes in pages of 64 get (64 - 2) % 64 = 62
    // more, 128 bytes get 0.
    expected.append((pageSize - expected.size() % pageSize) % pageSize, '\xFF');
    TFirmware firmware{{}, false, uint16_t(pageSize)};
    TRecordingView view;
    const THexLoad load = LoadHexFile(hexFile, firmware, view);
    QVERIFY(load.Completed);
    QVERIFY(firmware.FLoaded);
    const QByteArray image = Bytes(firmware.FImage);
    // Must come before the search for a difference: std::mismatch reads as many bytes of expected
    // as image has, without looking at its end.
    QCOMPARE(image.size(), expected.size());
    // On a difference, name its first address rather than print a megabyte.
    const auto difference = std::mismatch(image.begin(), image.end(), expected.begin()).first;
    // Without a difference the iterator stands at the image's end, so the offset equals the size.
    // Otherwise the failure prints the offset of the first byte that differs.
    QCOMPARE(difference - image.begin(), image.size());
    // What the file set, against the records as they were written.
    QCOMPARE(load.DataBytes, file.Addresses.size());
    // A set again: many addresses fall into one page, which counts once.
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
// the load ended; the loads themselves are the engine's, tested above.
void THexFileTest::loadFileButton_data() {
    // The entry's index in the chip list. Entry 1 gives pages of 128 bytes, as the first row shows
    // by the length of its image.
    QTest::addColumn<int>("chip");
    QTest::addColumn<QString>("answer");
    QTest::addColumn<QByteArray>("image");
    QTest::addColumn<bool>("loaded");
    QTest::addColumn<QString>("box");
    QTest::addColumn<QMessageBox::Icon>("icon");
    // What the window holds before each row's load, and must still hold when the dialog is
    // cancelled or the platform reports an error.
    const QByteArray earlier = ImageOf(EarlierLength, EarlierPlaced());
    // The general error report shows the message with a closing period.
    const QString report = Invalid + u'.';
    QTest::newRow("good load, 128-byte pages")
        << 1 << DataFile(QStringLiteral("hex_gaps.hex"))
        << ImageOf(128, {{0, "\xDE\xAD\xBE\xEF"}, {0x10, "\xCA\xFE"}}) << true << QString()
        << QMessageBox::NoIcon;
    // Cancelling is no failed load: the earlier image stays and still counts as loaded, and no box
    // comes up.
    QTest::newRow("dialog cancelled")
        << 0 << QString() << earlier << true << QString() << QMessageBox::NoIcon;
    // The engine's refusals share one box without details; the line and the reason are words for a
    // terminal.
    QTest::newRow("rejected line")
        << 0 << DataFile(QStringLiteral("hex_no_colon.hex")) << ImageOf(1, {}) << false
        << QStringLiteral("Error reading the file.") << QMessageBox::NoIcon;
    QTest::newRow("no end-of-file record")
        << 0 << DataFile(QStringLiteral("hex_cut_at_line.hex")) << ImageOf(1, {}) << false
        << QStringLiteral("Error reading the file.") << QMessageBox::NoIcon;
    QTest::newRow("two records on a line")
        << 0 << DataFile(QStringLiteral("hex_two_records_on_line.hex")) << ImageOf(1, {}) << false
        << QStringLiteral("Error reading the file.") << QMessageBox::NoIcon;
    QTest::newRow("records after the end-of-file record")
        << 0 << DataFile(QStringLiteral("hex_after_eof.hex")) << ImageOf(1, {}) << false
        << QStringLiteral("Error reading the file.") << QMessageBox::NoIcon;
    QTest::newRow("ELF file") << 1 << DataFile(QStringLiteral("hex_blink.elf")) << ImageOf(1, {})
                              << false << QStringLiteral("Error reading the file.")
                              << QMessageBox::NoIcon;
    // A platform error goes to the general report, with its own text and the critical icon. The
    // image is still the earlier one, but the flag no longer lets it count as loaded.
    QTest::newRow("conversion error")
        << 0 << DataFile(QStringLiteral("hex_bad_count.hex")) << earlier << false
        << report.arg("0G") << QMessageBox::Critical;
    // The answer has no extension and the box names hex_missing.hex, so the name was completed
    // before the file was opened.
    QTest::newRow("missing file typed without extension")
        << 0 << DataFile(QStringLiteral("hex_missing")) << earlier << false
        << CannotOpen(DataFile(QStringLiteral("hex_missing.hex"))) + u'.' << QMessageBox::Critical;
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
