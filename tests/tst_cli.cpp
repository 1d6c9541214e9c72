// The command line, `bellorin [options] FILE.hex`, run as a process of its own without a display,
// with the kit simulator on a pseudo-terminal as the chip: what it prints, its exit status, and
// what the kit received.

#include "fixture.h"
#include "kit.h"
#include "process.h"
#include "stream.h"
#include "testing.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QRegularExpression>
#include <QStringEncoder>
#include <QTemporaryDir>
#include <QTest>

#include <memory>
#include <numeric>

#include <QScopeGuard>

#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// <port>, <file> and <dir> stand for the run's device, its HEX file and the file's folder.
// The first line: the chip, and what the file holds.
QString Header(const QString &chip, qsizetype bytes, qsizetype pages) {
    return QStringLiteral("%1 on <port>: %2 bytes in %3 pages from <file>")
        .arg(chip)
        .arg(bytes)
        .arg(pages);
}
const QString ByteMode = QStringLiteral("byte mode");
const QString Erasing = QStringLiteral("Erase Program Memory...");
const QString Erased = QStringLiteral("Erase Program Memory... OK");
const QString Programming = QStringLiteral("Programing Memory...");
const QString Failed = QStringLiteral("Failed after # s.");
// A command that got no reply, named with its limit, and where it works if it names a place.
QString NoReply(const char *command, char letter, int ms, int at = -1) {
    const QString place = at < 0
                              ? QString()
                              : QStringLiteral(" at 0x%1")
                                    .arg(QString::number(at, 16).rightJustified(4, u'0').toUpper());
    return QStringLiteral("bellorin: Communication error: no reply to %1 (\"%2\")%3 within %4 ms")
        .arg(QLatin1String(command), QChar::fromLatin1(letter), place)
        .arg(ms);
}
const QString WritingError = QStringLiteral("bellorin: Error while writing Firmware");
// What a run that failed left on the chip.
const QString MayBeErased = QStringLiteral("bellorin: the chip may be erased: program it again");
const QString PartlyWritten =
    QStringLiteral("bellorin: the chip is erased and only partly written: program it again");

// A byte as messages show it: 0x0D.
QString HexByte(int byte) {
    return QStringLiteral("0x") + QStringLiteral("%1").arg(byte, 2, 16, QChar(u'0')).toUpper();
}

QStringList Resolve(QStringList lines, const QString &port, const QString &file) {
    for (QString &line : lines)
        line.replace(QStringLiteral("<port>"), port)
            .replace(QStringLiteral("<file>"), file)
            .replace(QStringLiteral("<dir>"), QFileInfo(file).path());
    return lines;
}

QString ChipName(TChip chip) {
    return QStringList{"Mega8", "Mega16", "Mega32"}.at(int(chip));
}

QByteArray Padded(const QByteArray &image, int pageSize) {
    const qsizetype rest = image.size() % pageSize;
    return rest == 0 ? image : image + QByteArray(pageSize - rest, char(0xFF));
}

// The commands of a run that goes well on a kit without block mode, over an image of whole pages
// from address 0, after the questions (the letters of `asked`: "s" the signature, "b" block
// mode): the window's when nothing is asked (--plain), else with the erase checked.
QList<QByteArray> CliRun(const QByteArray &image, int pageSize, const QByteArray &asked = "sb") {
    QList<QByteArray> questions;
    for (const char letter : asked)
        questions << Command(letter);
    if (asked.isEmpty())
        return WholeRun(image, pageSize);
    QList<int> pages(image.size() / pageSize);
    std::iota(pages.begin(), pages.end(), 0);
    return questions + PlannedRun(image, pageSize, pages, 0);
}

// What a run that goes well prints on a pipe: the file, the mode, each stage's first and last
// line.
QStringList SucceededLines(TChip chip, qsizetype bytes, qsizetype pages,
                           const QString &mode = ByteMode) {
    return {Header(ChipName(chip), bytes, pages),
            mode,
            Erasing,
            Erased,
            Programming,
            Programming + "100%",
            "Memory Verification...",
            "Verifyng Memory...OK",
            "Program send. (# s)"};
}

// A row of the failures of a programming run: the file (a fixture image of Size bytes, or the
// file of that name in tests/data), the options, what goes wrong at the kit, and what the run
// prints and exits with.
struct TFailureRow {
    QString File;
    int Size = 0;
    QStringList Options{};
    TMishap Mishap = TMishap::None;
    char Letter = 0; // the mishap comes at the nth command with this letter (0: any letter)
    int Nth = 0;
    int Status = 0;
    QStringList Out{};
    QStringList Errors{};
    int EndsAt = 0; // the nth command with Letter at which the run's stream ends; 0: Nth
};

// A row of the block mode's runs: the kit (its chip, the block size it offers: 0 none), the file
// (Size bytes with Gap bytes left out from 4 KiB on), what goes wrong, the block size of the run
// (0: byte mode), and its end: the exit status, stderr, and the nth command with the letter at
// which the run's stream ends (0: it goes to its end).
struct TBlockRow {
    TChip Chip = TChip::Mega16;
    int Offered = 0;
    int Size = 0;
    int Gap = 0;
    TMishap Mishap = TMishap::None;
    char Letter = 0;
    int Nth = 0;
    int BlockSize = 0;
    int Status = 0;
    QStringList Errors{};
    int EndsAt = 0;
};

// A row of the files the command line reads as the AVR tool chain writes them: the file's name
// and bytes, and how the run on a Mega16 kit ends: its exit status, stderr, and the image the kit
// was programmed with (none: nothing was sent).
struct TFileRow {
    QString Name;
    QByteArray Bytes;
    int Status = 0;
    QStringList Errors{};
    QByteArray Image{};
};

QByteArray DataBytes(const char *name) {
    QFile file(QStringLiteral(TEST_DATA_DIR "/") + QLatin1String(name));
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// The ELF fixture with a little-endian field of `size` bytes at `offset` set to `value`.
QByteArray PatchedElf(qsizetype offset, int size, uint32_t value) {
    QByteArray bytes = DataBytes("elf_program.elf");
    for (int k = 0; k < size; ++k)
        bytes[offset + k] = char(value >> (8 * k));
    return bytes;
}

// Where the fixture's program headers keep a field of segment n (52: the ELF header's size).
qsizetype SegmentField(int segment, int field) {
    return 52 + 32 * segment + field;
}

} // namespace

class TCliTest : public QObject {
    Q_OBJECT

private slots:
    void init();
    void programs_data();
    void programs();
    void detection_data();
    void detection();
    void chipGuard_data();
    void chipGuard();
    void blockMode_data();
    void blockMode();
    void reads_data();
    void reads();
    void readCutLeavesNoFile();
    void readFollowsLinks_data();
    void readFollowsLinks();
    void verifies_data();
    void verifies();
    void erases();
    void traceAndQuiet_data();
    void traceAndQuiet();
    void failures_data();
    void failures();
    void firmwareFiles_data();
    void firmwareFiles();
    void binaryImageAdviceIsRight();
    void badUsage_data();
    void badUsage();
    void helpAndVersion_data();
    void helpAndVersion();
    void noDisplay_data();
    void noDisplay();
    void commandLineAlone_data();
    void commandLineAlone();
    void interrupted_data();
    void interrupted();
    void closedOutputNeverCutsARun();
    void printingKitIsLeftAlone_data();
    void printingKitIsLeftAlone();
    void readOutput_data();
    void readOutput();
    void readFailures_data();
    void readFailures();
    void silentKitGetsNoHeader();
    void avr109RunsItsProgram();
    void avr109Session_data();
    void avr109Session();
    void eraseChecked_data();
    void eraseChecked();
    void silentPageWrite_data();
    void silentPageWrite();
    void wrappedWrite_data();
    void wrappedWrite();
    void lostLeave_data();
    void lostLeave();
    void surplusAtBoundaries_data();
    void surplusAtBoundaries();
    void relativePort();
    void permissionDeniedSaysWhatToRun();

private:
    TRun Run(const QStringList &arguments) const;
    TRun RunInShell(const QString &script, const QStringList &arguments) const;
    QString PlaceFile(const QString &name, int size) const;

    // The run's directory: its HEX files, and its working directory.
    std::unique_ptr<QTemporaryDir> FDir;
};

void TCliTest::init() {
    FDir = std::make_unique<QTemporaryDir>();
    QVERIFY(FDir->isValid());
}

TRun TCliTest::Run(const QStringList &arguments) const {
    QProcess process;
    Start(process, FDir->path(), arguments);
    return Finish(process);
}

// The program run by bash: `script` runs it as "$@" ("ulimit -f 4; exec \"$@\"").
TRun TCliTest::RunInShell(const QString &script, const QStringList &arguments) const {
    QProcess process;
    Start(process, FDir->path(), QStringList{"-c", script, "bash", BELLORIN_PROGRAM} + arguments,
          {}, QStringLiteral("bash"));
    return Finish(process);
}

// The run's file: a fixture image of size bytes, else a copy of the file of that name in
// tests/data if there is one.
QString TCliTest::PlaceFile(const QString &name, int size) const {
    const QString path = FDir->filePath(name);
    if (size > 0)
        WriteHexFile(path, FixtureImage(size));
    else
        QFile::copy(QStringLiteral(TEST_DATA_DIR "/") + name, path);
    return path;
}

void TCliTest::programs_data() {
    QTest::addColumn<TChip>("chip");
    QTest::addColumn<QStringList>("options");
    QTest::addColumn<int>("size");
    QTest::addColumn<QByteArray>("asked"); // the questions, before anything else
    const QStringList mega8{"--chip", "mega8"};
    // A chip given is checked against the signature first.
    QTest::newRow("--chip mega8, 5 pages") << TChip::Mega8 << mega8 << 5 * 64 << QByteArray("sb");
    QTest::newRow("--chip mega8, part of a page")
        << TChip::Mega8 << mega8 << 100 << QByteArray("sb");
    QTest::newRow("--chip MEGA16, 3 pages")
        << TChip::Mega16 << QStringList{"--chip", "MEGA16"} << 3 * 128 << QByteArray("sb");
    QTest::newRow("--chip atmega32, 7 pages")
        << TChip::Mega32 << QStringList{"--chip", "atmega32"} << 7 * 128 << QByteArray("sb");
    QTest::newRow("--chip m16, 3 pages")
        << TChip::Mega16 << QStringList{"--chip", "m16"} << 3 * 128 << QByteArray("sb");
    // Exactly the window's stream.
    QTest::newRow("--plain --chip mega8, part of a page")
        << TChip::Mega8 << QStringList{"--plain", "--chip", "mega8"} << 100 << QByteArray("");
    QTest::newRow("--plain --chip Mega32, 7 pages")
        << TChip::Mega32 << QStringList{"--plain", "--chip", "Mega32"} << 7 * 128 << QByteArray("");
    QTest::newRow("--chip mega16 --force, 3 pages")
        << TChip::Mega16 << QStringList{"--chip", "mega16", "--force"} << 3 * 128
        << QByteArray("b");
    QTest::newRow("detected Mega8, 5 pages")
        << TChip::Mega8 << QStringList() << 5 * 64 << QByteArray("sb");
    // Loaded in Mega8's pages of 64 bytes until the chip is known, then padded to its pages.
    QTest::newRow("--chip auto, detected Mega16, part of a page")
        << TChip::Mega16 << QStringList{"--chip", "auto"} << 300 << QByteArray("sb");
    QTest::newRow("detected Mega32, 7 pages")
        << TChip::Mega32 << QStringList() << 7 * 128 << QByteArray("sb");
}

void TCliTest::programs() {
    QFETCH(TChip, chip);
    QFETCH(QStringList, options);
    QFETCH(int, size);
    QFETCH(QByteArray, asked);
    TKit kit(chip);
    const QByteArray image = FixtureImage(size, int(chip));
    const QString file = FDir->filePath(QStringLiteral("firmware.hex"));
    QVERIFY(WriteHexFile(file, image));
    const TRun run = Run(options + QStringList{"--port", kit.Device(), file});

    const QByteArray padded = Padded(image, kit.PageSize());
    QCOMPARE(run.Status, 0);
    const QString mode = asked.isEmpty() ? QStringLiteral("byte mode, every page") : ByteMode;
    QCOMPARE(run.Out, Resolve(SucceededLines(chip, size, padded.size() / kit.PageSize(), mode),
                              kit.Device(), file));
    QCOMPARE(run.Err, QStringList());
    QTRY_COMPARE(kit.Log(), CliRun(padded, kit.PageSize(), asked));
    const QByteArray flash = kit.Flash();
    QCOMPARE(flash, padded + QByteArray(flash.size() - padded.size(), char(0xFF)));
}

void TCliTest::detection_data() {
    QTest::addColumn<QByteArray>("reply");
    QTest::addColumn<int>("status");
    QTest::addColumn<QStringList>("errors");
    const QString unknown =
        QStringLiteral("bellorin: no known chip answered the signature request (received: %1); "
                       "give --chip mega8, mega16 or mega32");
    QTest::newRow("no answer") << QByteArray() << 2
                               << QStringList{"bellorin: nothing answered on <port>: is the kit in "
                                              "its bootloader, and is this its port?"};
    const QString answered = QStringLiteral(
        "bellorin: the kit answered the signature request with %1: is it in its bootloader?");
    QTest::newRow("two bytes") << QByteArray("\x1E\x93", 2) << 2
                               << QStringList{answered.arg("0x1E 0x93")};
    QTest::newRow("a byte too many") << QByteArray("\x1E\x93\x07\x00", 4) << 2
                                     << QStringList{answered.arg("0x1E 0x93 0x07 0x00")};
    // A kit still running its own program, which prints.
    QTest::newRow("text") << QByteArray("Hi!\r\n") << 2
                          << QStringList{
                                 answered.arg("0x48 0x69 0x21 0x0D 0x0A (\"Hi!\\x0D\\x0A\")")};
    QTest::newRow("unknown signature")
        << QByteArray("\x1E\x96\x02", 3) << 2 << QStringList{unknown.arg("0x1E 0x96 0x02")};
    QTest::newRow("Mega8's, last byte first")
        << QByteArray("\x07\x93\x1E", 3) << 0 << QStringList();
}

void TCliTest::detection() {
    QFETCH(QByteArray, reply);
    QFETCH(int, status);
    QFETCH(QStringList, errors);
    TKit kit(TChip::Mega8);
    kit.AddMisdeed({.Letter = 's', .Reply = reply.toStdString()});
    const QByteArray image = FixtureImage(3 * 64);
    const QString file = FDir->filePath(QStringLiteral("firmware.hex"));
    QVERIFY(WriteHexFile(file, image));
    const TRun run = Run({"--port", kit.Device(), file});

    QCOMPARE(run.Status, status);
    QCOMPARE(run.Err, Resolve(errors, kit.Device(), file));
    const QList<QByteArray> whole = CliRun(image, 64);
    if (status == 0) {
        QCOMPARE(run.Out,
                 Resolve(SucceededLines(TChip::Mega8, image.size(), 3), kit.Device(), file));
        QTRY_COMPARE(kit.Log(), whole);
    } else {
        QCOMPARE(run.Out, QStringList{Failed});
        QTRY_COMPARE(kit.Log(), Through(whole, 's', 1));
    }
}

// A chip given is asked for first: a kit that names another chip is never erased.
void TCliTest::chipGuard_data() {
    QTest::addColumn<TChip>("kitChip");
    QTest::addColumn<std::optional<QByteArray>>("signature"); // the kit's answer to "s"
    QTest::addColumn<QStringList>("options");
    QTest::addColumn<int>("status");
    QTest::addColumn<QStringList>("errors");
    const std::optional<QByteArray> own;
    const QStringList mega8{"--chip", "mega8"};
    QTest::newRow("a Mega16 kit, --chip mega8")
        << TChip::Mega16 << own << mega8 << 2
        << QStringList{"bellorin: the kit is a Mega16, not a Mega8: give --chip mega16, or "
                       "--force"};
    QTest::newRow("a chip the kit has not")
        << TChip::Mega8 << std::optional(QByteArray::fromHex("1E9602")) << mega8 << 2
        << QStringList{"bellorin: the kit's signature 0x1E 0x96 0x02 is no Mega8's (0x1E 0x93 "
                       "0x07): give --force to program it all the same"};
    QTest::newRow("a bootloader without \"s\": taken at its word")
        << TChip::Mega8 << std::optional(QByteArray()) << mega8 << 0 << QStringList();
    // A reply that is no signature is no bootloader's: nothing is erased.
    QTest::newRow("two bytes")
        << TChip::Mega8 << std::optional(QByteArray::fromHex("1E93")) << mega8 << 2
        << QStringList{"bellorin: the kit answered the signature request with 0x1E 0x93: is it "
                       "in its bootloader?"};
    QTest::newRow("a Mega16's signature and a stray byte, --chip mega8")
        << TChip::Mega8 << std::optional(QByteArray::fromHex("1E940341")) << mega8 << 2
        << QStringList{"bellorin: the kit answered the signature request with 0x1E 0x94 0x03 "
                       "0x41 (\"\\x1E\\x94\\x03A\"): is it in its bootloader?"};
    QTest::newRow("a Mega8's signature and a stray byte, --chip mega8")
        << TChip::Mega8 << std::optional(QByteArray::fromHex("1E930700")) << mega8 << 2
        << QStringList{"bellorin: the kit answered the signature request with 0x1E 0x93 0x07 "
                       "0x00: is it in its bootloader?"};
    QTest::newRow("the signature last byte first")
        << TChip::Mega8 << std::optional(QByteArray::fromHex("07931E")) << mega8 << 0
        << QStringList();
}

void TCliTest::chipGuard() {
    QFETCH(TChip, kitChip);
    QFETCH(std::optional<QByteArray>, signature);
    QFETCH(QStringList, options);
    QFETCH(int, status);
    QFETCH(QStringList, errors);
    TKit kit(kitChip);
    if (signature)
        kit.AddMisdeed({.Letter = 's', .Reply = signature->toStdString()});
    const QByteArray image = FixtureImage(2 * 64);
    const QString file = FDir->filePath(QStringLiteral("firmware.hex"));
    QVERIFY(WriteHexFile(file, image));
    const TRun run = Run(options + QStringList{"--port", kit.Device(), file});

    QCOMPARE(run.Status, status);
    QCOMPARE(run.Err, errors);
    if (status == 0) {
        QTRY_COMPARE(kit.Log(), CliRun(image, 64));
    } else {
        // Refused before the erase: the kit's flash is as it was.
        QCOMPARE(run.Out, QStringList{Failed});
        QTRY_COMPARE(kit.Log(), QList<QByteArray>{Command('s')});
        QCOMPARE(kit.Flash().first(image.size()) == image, false);
    }
}

void TCliTest::blockMode_data() {
    QTest::addColumn<TBlockRow>("row");
    const auto Row = [](const char *name, const TBlockRow &row) { QTest::newRow(name) << row; };
    Row("Mega16, blocks of its page",
        {.Chip = TChip::Mega16, .Offered = 128, .Size = 3 * 128, .BlockSize = 128});
    Row("Mega32, 8 KiB left out: only the file's pages", {.Chip = TChip::Mega32,
                                                          .Offered = 128,
                                                          .Size = 16 * 1024,
                                                          .Gap = 8 * 1024,
                                                          .BlockSize = 128});
    Row("blocks below the page size split each page",
        {.Chip = TChip::Mega16, .Offered = 64, .Size = 3 * 128, .BlockSize = 64});
    Row("blocks above the page size: a page each",
        {.Chip = TChip::Mega8, .Offered = 128, .Size = 5 * 64, .BlockSize = 64});
    Row("no block mode, 8 KiB left out: byte mode, the file's pages",
        {.Chip = TChip::Mega32, .Offered = 0, .Size = 16 * 1024, .Gap = 8 * 1024, .BlockSize = 0});
    Row("\"b\" unanswered: byte mode", {.Chip = TChip::Mega16,
                                        .Offered = 128,
                                        .Size = 2 * 128,
                                        .Mishap = TMishap::NoReply,
                                        .Letter = 'b',
                                        .Nth = 1,
                                        .BlockSize = 0});
    // Word 69 (byte 138) is in the second block; the run ends with the block that found it, the
    // third "g" after the one that checked the erase.
    const int byte138 = uint8_t(FixtureImage(3 * 128)[138]);
    Row("a byte of a block reads back otherwise",
        {.Chip = TChip::Mega16,
         .Offered = 128,
         .Size = 3 * 128,
         .Mishap = TMishap::WornLow,
         .Letter = 'g',
         .Nth = 70,
         .BlockSize = 128,
         .Status = 1,
         .Errors =
             QStringList{WritingError + QStringLiteral(": the first difference at 0x008A: the file "
                                                       "has %1, the kit %2")
                                            .arg(HexByte(byte138), HexByte(byte138 ^ 0xFF))},
         .EndsAt = 3});
    Row("part of a block read",
        {.Chip = TChip::Mega16,
         .Offered = 128,
         .Size = 3 * 128,
         .Mishap = TMishap::ShortReply,
         .Letter = 'g',
         .Nth = 3,
         .BlockSize = 128,
         .Status = 1,
         .Errors = QStringList{"bellorin: Communication error: the kit answered read block (\"g\") "
                               "at 0x0080 with 0x00 0x00 0x00 0x00 0x00, not 128 bytes",
                               WritingError},
         .EndsAt = 3});
    Row("a block write answered otherwise",
        {.Chip = TChip::Mega16,
         .Offered = 128,
         .Size = 3 * 128,
         .Mishap = TMishap::Refused,
         .Letter = 'B',
         .Nth = 2,
         .BlockSize = 128,
         .Status = 2,
         .Errors = QStringList{"bellorin: Communication error: the kit answered write block "
                               "(\"B\") at 0x0080 with 0x00, not CR",
                               PartlyWritten},
         .EndsAt = 2});
    Row("no reply to a block write",
        {.Chip = TChip::Mega16,
         .Offered = 128,
         .Size = 3 * 128,
         .Mishap = TMishap::NoReply,
         .Letter = 'B',
         .Nth = 2,
         .BlockSize = 128,
         .Status = 2,
         .Errors = QStringList{NoReply("write block", 'B', 267, 0x80), PartlyWritten},
         .EndsAt = 2});
}

// The pages that hold the file's data are written and read back, by blocks where the kit offers
// them, and the run ends at the first command that failed.
void TCliTest::blockMode() {
    QFETCH(TBlockRow, row);
    const auto [chip, offered, size, gap, mishap, letter, nth, blockSize, status, errors, endsAt] =
        row;
    TKit kit(chip, TKitLink{.BlockSize = offered});
    const QByteArray image = FixtureImage(size);
    const QString file = FDir->filePath(QStringLiteral("firmware.hex"));
    QVERIFY(WriteHexFile(file, image, 4096, 4096 + gap));
    ApplyMishap(kit, mishap, letter, nth);
    const TRun run = Run({"--port", kit.Device(), file});

    const int pageSize = kit.PageSize();
    QList<int> pages;
    for (int page = 0; page < size / pageSize; ++page)
        if (page * pageSize < 4096 || page * pageSize >= 4096 + gap)
            pages << page;
    QList<QByteArray> whole = QList<QByteArray>{Command('s'), Command('b')} +
                              PlannedRun(image, pageSize, pages, blockSize, DeviceCode(chip));
    // Taken for the kit's own bootloader, an AVR109 one is left with "y": it waits for that
    // command's parameter byte, and has not taken it yet.
    if (offered > 0 && blockSize == 0)
        whole.removeLast();
    const QString mode =
        blockSize > 0 ? QStringLiteral("block mode, %1-byte blocks").arg(blockSize) : ByteMode;
    QCOMPARE(run.Status, status);
    QCOMPARE(run.Err, errors);
    QCOMPARE(run.Out.mid(0, 2),
             Resolve({Header(ChipName(chip), size - gap, pages.size()), mode}, kit.Device(), file));
    QCOMPARE(run.Out.last(), status == 0 ? QStringLiteral("Program send. (# s)") : Failed);
    if (endsAt > 0) {
        QTRY_COMPARE(kit.Log(), Through(whole, letter, endsAt));
        return;
    }
    QTRY_COMPARE(kit.Log(), whole);
    QByteArray expected = image;
    expected.replace(4096, gap, QByteArray(gap, char(0xFF)));
    QCOMPARE(kit.Flash().first(size), expected);
}

// The flash that an Intel HEX file gives, as objcopy reads it (from address 0).
QByteArray ObjcopyImage(const QString &hexFile) {
    const QString binary = hexFile + QStringLiteral(".bin");
    QProcess objcopy;
    objcopy.start(QStringLiteral("objcopy"), {"-I", "ihex", "-O", "binary", hexFile, binary});
    if (!objcopy.waitForFinished() || objcopy.exitCode() != 0)
        return QByteArrayLiteral("objcopy failed");
    QFile file(binary);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

QByteArray WithoutErasedEnd(QByteArray flash) {
    while (flash.endsWith(char(0xFF)))
        flash.chop(1);
    return flash;
}

void TCliTest::reads_data() {
    QTest::addColumn<TChip>("chip");
    QTest::addColumn<int>("offered"); // the kit's block size; 0: none
    QTest::addColumn<bool>("toStdout");
    QTest::newRow("Mega8, a word at a time") << TChip::Mega8 << 0 << false;
    QTest::newRow("Mega16, blocks of a page") << TChip::Mega16 << 128 << false;
    QTest::newRow("Mega8, to standard output") << TChip::Mega8 << 64 << true;
}

// The whole flash comes back as the kit holds it, up to its last byte that is not erased.
void TCliTest::reads() {
    QFETCH(TChip, chip);
    QFETCH(int, offered);
    QFETCH(bool, toStdout);
    TKit kit(chip, TKitLink{.BlockSize = offered});
    // The kit's flash, its end erased, programmed first.
    QByteArray flash = kit.Flash();
    flash.replace(flash.size() - 300, 300, QByteArray(300, char(0xFF)));
    const QString file = FDir->filePath(QStringLiteral("flash.hex"));
    QVERIFY(WriteHexFile(file, flash));
    QCOMPARE(Run({"--port", kit.Device(), file}).Status, 0);
    const QList<QByteArray> programmed = kit.Log();
    // Left with "E", an AVR109 bootloader runs the program until the kit is reset.
    kit.Reset();

    const QString saved = FDir->filePath(QStringLiteral("saved.hex"));
    const TRun run = Run({"--port", kit.Device(), "--read", toStdout ? "-" : saved});
    QCOMPARE(run.Status, 0);
    if (toStdout) {
        QFile out(saved);
        QVERIFY(out.open(QIODevice::WriteOnly));
        out.write(run.Out.join(u'\n').toLatin1() + '\n');
    }
    QCOMPARE(ObjcopyImage(saved), WithoutErasedEnd(flash));
    const int pageSize = kit.PageSize();
    QList<int> pages(flash.size() / pageSize);
    std::iota(pages.begin(), pages.end(), 0);
    QList<QByteArray> read = QList<QByteArray>{Command('s'), Command('b')};
    // An AVR109 bootloader reads in its session.
    if (offered > 0)
        read << SessionStart(DeviceCode(chip));
    read << PlannedReads(pageSize, pages, offered);
    if (offered > 0)
        read << Command('L');
    QTRY_COMPARE(kit.Log(), programmed + read);
    const QString mode =
        offered > 0 ? QStringLiteral("block mode, %1-byte blocks").arg(offered) : ByteMode;
    const QStringList lines =
        Resolve({"%1 on <port>: %2 bytes of flash into %3", mode, "Reading Memory...",
                 "Reading Memory...100%", "Read into %3. (# s)"},
                kit.Device(), saved)
            .replaceInStrings("%1", ChipName(chip))
            .replaceInStrings("%2", QString::number(flash.size()))
            .replaceInStrings("%3", toStdout ? "standard output" : saved);
    QCOMPARE(toStdout ? run.Err : run.Out, lines);
    QCOMPARE(toStdout ? QStringList() : run.Err, QStringList());
}

// Ctrl+C in the middle of a read: the file is not there, not even in part.
void TCliTest::readCutLeavesNoFile() {
    TKit kit(TChip::Mega32, true);
    const QString saved = FDir->filePath(QStringLiteral("saved.hex"));
    QProcess process;
    Start(process, FDir->path(), {"--port", kit.Device(), "--read", saved});
    QTRY_VERIFY_WITH_TIMEOUT(CountOf(kit.Log(), 'R') > 20, 60000);
    QCOMPARE(::kill(pid_t(process.processId()), SIGINT), 0);
    const TRun run = Finish(process);

    QCOMPARE(run.Status, 130);
    QCOMPARE(QDir(FDir->path()).entryList(QDir::Files | QDir::Hidden), QStringList());
    QCOMPARE(run.Err.size(), 1);
    QVERIFY2(run.Err[0].startsWith("bellorin: stopped by SIGINT at \"Reading Memory...") &&
                 run.Err[0].endsWith("; the port is released; nothing was written"),
             qPrintable(run.Err[0]));
    QVERIFY(!kit.Log().contains("e"));
}

void TCliTest::readFollowsLinks_data() {
    using TLinks = QList<std::pair<QString, QString>>; // a link, and what it says, in the folder
    QTest::addColumn<TLinks>("links");
    QTest::addColumn<QString>("target"); // the file that takes the flash
    QTest::addColumn<bool>("existing");
    QTest::addColumn<QString>("problem"); // none: the target takes the flash
    const TLinks direct{{"saved.hex", "out/flash.hex"}};
    QTest::newRow("a link to a file") << direct << "out/flash.hex" << true << QString();
    // As cp writes through a dangling link: the file it names is made.
    QTest::newRow("a dangling link") << direct << "out/flash.hex" << false << QString();
    QTest::newRow("a link to a dangling link")
        << TLinks{{"saved.hex", "out/link.hex"}, {"out/link.hex", "flash.hex"}} << "out/flash.hex"
        << false << QString();
    QTest::newRow("links in a loop")
        << TLinks{{"saved.hex", "out/link.hex"}, {"out/link.hex", "../saved.hex"}} << QString()
        << false << "cannot write <dir>/saved.hex: too many levels of symbolic links";
}

// --read onto a symbolic link writes the file it names, and the link stays a link.
void TCliTest::readFollowsLinks() {
    using TLinks = QList<std::pair<QString, QString>>;
    QFETCH(TLinks, links);
    QFETCH(QString, target);
    QFETCH(bool, existing);
    QFETCH(QString, problem);
    TKit kit(TChip::Mega8);
    const QDir dir(FDir->path());
    QVERIFY(dir.mkdir(QStringLiteral("out")));
    for (const auto &[link, to] : links)
        QCOMPARE(::symlink(qPrintable(to), qPrintable(dir.filePath(link))), 0);
    if (existing)
        QVERIFY(WriteHexFile(dir.filePath(target), "old"));
    const QString saved = dir.filePath(QStringLiteral("saved.hex"));
    const TRun run = Run({"--port", kit.Device(), "--read", saved});

    if (!problem.isEmpty()) {
        QCOMPARE(run.Status, 3);
        QCOMPARE(run.Err, Resolve({"bellorin: " + problem}, {}, saved));
        QCOMPARE(kit.Log(), QList<QByteArray>());
        return;
    }
    QCOMPARE(run.Status, 0);
    for (const auto &link : links)
        QVERIFY(QFileInfo(dir.filePath(link.first)).isSymLink());
    QCOMPARE(ObjcopyImage(dir.filePath(target)), WithoutErasedEnd(kit.Flash()));
}

void TCliTest::verifies_data() {
    QTest::addColumn<int>("offered"); // the kit's block size; 0: none
    QTest::addColumn<int>("size");    // of the file's image, the kit's flash and more beyond it
    QTest::addColumn<QList<int>>("changed"); // bytes of the file that differ from the kit's
    QTest::addColumn<int>("status");
    QTest::addColumn<QStringList>("errors");
    QTest::newRow("equal, a word at a time") << 0 << 6000 << QList<int>() << 0 << QStringList();
    QTest::newRow("equal, in blocks") << 64 << 6000 << QList<int>() << 0 << QStringList();
    QTest::newRow("one byte differs")
        << 64 << 6000 << QList<int>{301} << 1
        << QStringList{"bellorin: <file>: 1 byte differs from the kit's flash; the first at "
                       "0x012D: the file has %1, the kit %2"};
    // Byte 4500 is in the gap: not the file's.
    QTest::newRow("three bytes differ")
        << 0 << 6000 << QList<int>{700, 2, 4500, 5500} << 1
        << QStringList{"bellorin: <file>: 3 bytes differ from the kit's flash; the first at "
                       "0x0002: the file has %1, the kit %2"};
    QTest::newRow("larger than the chip")
        << 64 << 8256 << QList<int>() << 3
        << QStringList{"bellorin: <file>: the image is 8256 bytes, larger than the Mega8's flash "
                       "of 8192 bytes"};
}

// Only the file's pages are read (the gap's are not), nothing is erased or written.
void TCliTest::verifies() {
    QFETCH(int, offered);
    QFETCH(int, size);
    QFETCH(QList<int>, changed);
    QFETCH(int, status);
    QFETCH(QStringList, errors);
    TKit kit(TChip::Mega8, TKitLink{.BlockSize = offered});
    const QByteArray flash = kit.Flash();
    QByteArray image = (flash + FixtureImage(size)).first(size);
    for (const int at : changed)
        image[at] = char(~image[at]);
    const QString file = FDir->filePath(QStringLiteral("firmware.hex"));
    QVERIFY(WriteHexFile(file, image, 4096, 4096 + 1024));
    const TRun run = Run({"--port", kit.Device(), "--verify", file});

    QCOMPARE(run.Status, status);
    if (!changed.isEmpty()) {
        const int first = *std::min_element(changed.begin(), changed.end());
        errors = errors.replaceInStrings("%1", HexByte(uint8_t(image[first])))
                     .replaceInStrings("%2", HexByte(uint8_t(flash[first])));
    }
    QCOMPARE(run.Err, Resolve(errors, kit.Device(), file));
    QCOMPARE(run.Out.last(),
             status == 0 ? QStringLiteral("The kit holds %1. (# s)").arg(file) : Failed);
    QList<int> pages;
    for (int page = 0; page * 64 < image.size(); ++page)
        if (page * 64 < 4096 || page * 64 >= 4096 + 1024)
            pages << page;
    QList<QByteArray> read{Command('s'), Command('b')};
    if (offered > 0)
        read << SessionStart(DeviceCode(TChip::Mega8));
    read << PlannedReads(64, pages, offered);
    // Programming mode is left after work that is done.
    if (offered > 0 && status == 0)
        read << Command('L');
    QTRY_COMPARE(kit.Log(), status == 3 ? read.first(1) : read);
    QCOMPARE(kit.Flash(), flash);
}

void TCliTest::erases() {
    TKit kit(TChip::Mega16);
    const TRun run = Run({"--erase", "--chip", "m16", "--port", kit.Device()});
    QCOMPARE(run.Status, 0);
    QCOMPARE(run.Out, Resolve({"Mega16 on <port>", Erasing, Erased, "Erased. (# s)"}, kit.Device(),
                              QString()));
    QCOMPARE(run.Err, QStringList());
    // The erase is believed once the first page reads back erased.
    QTRY_COMPARE(kit.Log(), (QList<QByteArray>{Command('s'), Command('b')} + CheckedErase(128, 0)));
    QCOMPARE(kit.Flash(), QByteArray(16 * 1024, char(0xFF)));
}

void TCliTest::traceAndQuiet_data() {
    QTest::addColumn<QString>("option");
    QTest::newRow("-v") << "-v";
    QTest::newRow("--quiet") << "--quiet";
}

// The trace holds each command as the kit received it, in order, each with its reply; quiet
// leaves nothing but problems, and there are none.
void TCliTest::traceAndQuiet() {
    QFETCH(QString, option);
    TKit kit(TChip::Mega8);
    const QByteArray image = FixtureImage(2 * 64);
    const QString file = FDir->filePath(QStringLiteral("firmware.hex"));
    QVERIFY(WriteHexFile(file, image));
    const TRun run = Run({option, "--port", kit.Device(), file});

    QCOMPARE(run.Status, 0);
    QTRY_COMPARE(kit.Log(), CliRun(image, 64));
    if (option == u"--quiet") {
        QCOMPARE(run.Out, QStringList());
        QCOMPARE(run.Err, QStringList());
        return;
    }
    QCOMPARE(run.Out, Resolve(SucceededLines(TChip::Mega8, 128, 2), kit.Device(), file));
    // "    12 ms > 41 00 00  A  set address"; "    13 ms < 3F  "?"".
    static const QRegularExpression line(
        QStringLiteral(R"(^ *(\d+) ms ([<>]) ((?:[0-9A-F]{2} ?)+?)(?:  (.*))?$)"));
    QList<QByteArray> sent;
    QList<QByteArray> received;
    QStringList said;
    qint64 last = 0;
    for (const QString &text : run.Err) {
        const QRegularExpressionMatch match = line.match(text);
        QVERIFY2(match.hasMatch(), qPrintable(text));
        QVERIFY(match.captured(1).toLongLong() >= last);
        last = match.captured(1).toLongLong();
        const QByteArray bytes = QByteArray::fromHex(match.captured(3).toLatin1());
        (match.captured(2) == u">" ? sent : received) << bytes;
        said << match.captured(4);
    }
    QCOMPARE(sent, kit.Log());
    QCOMPARE(received.first(3), (QList<QByteArray>{"\x1E\x93\x07", "?", "\r"}));
    // Each command with its letter and what it does; a reply's printable bytes as text.
    QCOMPARE(said.first(6), (QStringList{"s  read signature", "", "b  ask for block mode", "\"?\"",
                                         "e  chip erase", ""}));
    QCOMPARE(said.last(), QStringLiteral("y  start the program"));
    // Every command but the last, "y", got its reply.
    QCOMPARE(received.size(), sent.size() - 1);
}

void TCliTest::failures_data() {
    QTest::addColumn<TFailureRow>("row");
    const auto Row = [](const char *name, const TFailureRow &row) { QTest::newRow(name) << row; };
    // A Mega8 kit; three pages of 64 bytes: 67 commands each, then "A" and 96 times "R". The
    // kit's log is the whole run's through the nth command with letter (none for nth 0).
    const QString firmware = QStringLiteral("firmware.hex");
    const QStringList mega8{"--chip", "mega8"};
    const QString header = Header("Mega8", 192, 3);
    const QStringList writing{header, ByteMode, Erasing, Erased, Programming};
    const QStringList differed{header,
                               ByteMode,
                               Erasing,
                               Erased,
                               Programming,
                               Programming + "100%",
                               "Memory Verification...",
                               "Verifyng Memory...FAILED",
                               Failed};
    const QString larger = QStringLiteral(
        "bellorin: <file>: the image is 8256 bytes, larger than the Mega8's flash of 8192 bytes");
    // What the chip is left with is said after the failure.
    Row("no reply to e", {.File = firmware,
                          .Size = 192,
                          .Options = mega8,
                          .Mishap = TMishap::NoReply,
                          .Letter = 'e',
                          .Nth = 1,
                          .Status = 2,
                          .Out = QStringList{header, ByteMode, Erasing, Failed},
                          .Errors = QStringList{NoReply("chip erase", 'e', 3000), MayBeErased}});
    Row("the line floods in reply to e",
        {.File = firmware,
         .Size = 192,
         .Options = mega8,
         .Mishap = TMishap::Flood,
         .Letter = 'e',
         .Nth = 1,
         .Status = 2,
         .Out = QStringList{header, ByteMode, Erasing, Failed},
         .Errors =
             QStringList{"bellorin: Communication error: the line floods: far more bytes than a "
                         "reply to chip erase (\"e\")",
                         MayBeErased}});
    Row("no reply to the 3rd c",
        {.File = firmware,
         .Size = 192,
         .Options = mega8,
         .Mishap = TMishap::NoReply,
         .Letter = 'c',
         .Nth = 3,
         .Status = 2,
         .Out = writing + QStringList{Failed},
         .Errors = QStringList{NoReply("load low byte", 'c', 200), PartlyWritten}});
    Row("no reply to c, page 2",
        {.File = firmware,
         .Size = 192,
         .Options = mega8,
         .Mishap = TMishap::NoReply,
         .Letter = 'c',
         .Nth = 40,
         .Status = 2,
         .Out = writing + QStringList{Programming + "33%", Failed},
         .Errors = QStringList{NoReply("load low byte", 'c', 200), PartlyWritten}});
    Row("kit gone at the 3rd c",
        {.File = firmware,
         .Size = 192,
         .Options = mega8,
         .Mishap = TMishap::Vanish,
         .Letter = 'c',
         .Nth = 3,
         .Status = 2,
         .Out = writing + QStringList{Failed},
         .Errors =
             QStringList{"bellorin: Communication error: <port> went away during load low byte "
                         "(\"c\"): unplugged?",
                         PartlyWritten}});
    // The first byte that differs, as --verify names it: word 70 is at 0x8C, its low byte.
    const int word70 = uint8_t(FixtureImage(192)[0x8C]);
    // The run ends at the "R" that read it, after the 32 that checked the erase.
    Row("word 70 differs",
        {.File = firmware,
         .Size = 192,
         .Options = mega8,
         .Mishap = TMishap::WornWord,
         .Letter = 'R',
         .Nth = 71,
         .Status = 1,
         .Out = differed,
         .Errors =
             QStringList{WritingError + QStringLiteral(": the first difference at 0x008C: the file "
                                                       "has %1, the kit %2")
                                            .arg(HexByte(word70), HexByte(word70 ^ 1))},
         .EndsAt = 32 + 71});
    // --plain asks nothing: the chip was never confirmed.
    Row("word 70 differs, --plain",
        {.File = firmware,
         .Size = 192,
         .Options = QStringList{"--plain", "--chip", "mega8"},
         .Mishap = TMishap::WornWord,
         .Letter = 'R',
         .Nth = 71,
         .Status = 1,
         .Out = QStringList{header, QStringLiteral("byte mode, every page")} + differed.mid(2),
         .Errors =
             QStringList{WritingError + QStringLiteral(": the first difference at 0x008C: the file "
                                                       "has %1, the kit %2")
                                            .arg(HexByte(word70), HexByte(word70 ^ 1)),
                         "bellorin: the kit did not confirm it is a Mega8: check --chip"}});
    Row("no port device",
        {.File = firmware,
         .Size = 192,
         .Options = mega8,
         .Mishap = TMishap::NoPort,
         .Status = 2,
         .Out = QStringList(),
         .Errors = QStringList{"bellorin: cannot open <port>: No such file or directory",
                               "bellorin: Error opening the serial port."}});
    Row("no file",
        {.File = "missing.hex",
         .Size = 0,
         .Options = mega8,
         .Status = 3,
         .Out = QStringList(),
         .Errors = QStringList{"bellorin: cannot open <file>: No such file or directory"}});
    Row("bad hex digit", {.File = "cli_bad_digit.hex",
                          .Size = 0,
                          .Options = mega8,
                          .Status = 3,
                          .Out = QStringList(),
                          .Errors = QStringList{"bellorin: <file>:2: '1G' is not a hex number"}});
    Row("bad checksum",
        {.File = "hex_bad_checksum.hex",
         .Size = 0,
         .Options = mega8,
         .Status = 3,
         .Out = QStringList(),
         .Errors = QStringList{"bellorin: <file>:2: checksum is 0x00, should be 0x98"}});
    // Half the data would be flashed: the file is refused, nothing is sent.
    Row("two records on one line",
        {.File = "hex_two_records_on_line.hex",
         .Size = 0,
         .Options = mega8,
         .Status = 3,
         .Out = QStringList(),
         .Errors = QStringList{
             "bellorin: <file>:2:44: another record (':') after the record's checksum"}});
    Row("junk after a checksum",
        {.File = "hex_junk_after_checksum.hex",
         .Size = 0,
         .Options = mega8,
         .Status = 3,
         .Out = QStringList(),
         .Errors = QStringList{"bellorin: <file>:2:13: 'j' after the record's checksum"}});
    Row("records after the end-of-file record",
        {.File = "hex_after_eof.hex",
         .Size = 0,
         .Options = mega8,
         .Status = 3,
         .Out = QStringList(),
         .Errors =
             QStringList{"bellorin: <file>:3: a record after the end-of-file record at line 2: two "
                         "files joined?"}});
    Row("UTF-16, as PowerShell's > writes it",
        {.File = "cli_utf16.hex",
         .Size = 0,
         .Options = mega8,
         .Status = 3,
         .Out = QStringList(),
         .Errors = QStringList{"bellorin: <file>: saved as UTF-16 text: save it as plain ASCII"}});
    // Nothing is sent for a file that was cut, holds no data, or is no Intel HEX at all.
    Row("cut at a line boundary",
        {.File = "hex_cut_at_line.hex",
         .Size = 0,
         .Options = mega8,
         .Status = 3,
         .Out = QStringList(),
         .Errors =
             QStringList{"bellorin: <file>: no end-of-file record: the file is cut short, or no "
                         "Intel HEX file"}});
    Row("no data", {.File = "hex_eof_only.hex",
                    .Size = 0,
                    .Options = mega8,
                    .Status = 3,
                    .Out = QStringList(),
                    .Errors = QStringList{"bellorin: <file>: nothing to program: the file holds "
                                          "no data; to erase the kit: --erase"}});
    Row("an ELF file cut short in its headers",
        {.File = "hex_blink.elf",
         .Size = 0,
         .Options = mega8,
         .Status = 3,
         .Out = QStringList(),
         .Errors = QStringList{"bellorin: <file>: the file is cut short: its program headers end "
                               "at byte 116, the file has 52"}});
    Row("larger than --chip mega8's flash", {.File = firmware,
                                             .Size = 8256,
                                             .Options = mega8,
                                             .Status = 3,
                                             .Out = QStringList(),
                                             .Errors = QStringList{larger}});
    // Only the signature request goes out: the detected chip's size is known after it.
    Row("larger than the detected Mega8's flash", {.File = firmware,
                                                   .Size = 8256,
                                                   .Options = QStringList(),
                                                   .Letter = 's',
                                                   .Nth = 1,
                                                   .Status = 3,
                                                   .Out = QStringList{Failed},
                                                   .Errors = QStringList{larger}});
    Row("64 KiB", {.File = "prog_64k.hex",
                   .Status = 3,
                   .Errors = QStringList{"bellorin: The firmware is larger than 64 KiB."}});
}

void TCliTest::failures() {
    QFETCH(TFailureRow, row);
    const auto [name, size, options, mishap, letter, nth, status, out, errors, endsAt] = row;
    TKit kit(TChip::Mega8);
    const QString file = PlaceFile(name, size);
    const QString port = ApplyMishap(kit, mishap, letter, nth);
    const TRun run = Run(options + QStringList{"--port", port, file});

    QCOMPARE(run.Status, status);
    QCOMPARE(run.Err, Resolve(errors, port, file));
    QCOMPARE(run.Out, Resolve(out, port, file));
    const QList<QByteArray> whole =
        CliRun(FixtureImage(size), 64, options.contains("--plain") ? "" : "sb");
    QTRY_COMPARE(kit.Log(), Through(whole, letter, endsAt > 0 ? endsAt : nth));
}

void TCliTest::firmwareFiles_data() {
    QTest::addColumn<TFileRow>("row");
    const auto Row = [](const char *name, const TFileRow &row) { QTest::newRow(name) << row; };
    const QByteArray elf = DataBytes("elf_program.elf");
    // avr-objcopy's image of its .text and .data load image.
    const QByteArray image = DataBytes("elf_program.bin");
    const QString unwritten = QStringLiteral(
        "bellorin: <file> also holds 12 bytes of EEPROM data, 2 bytes of fuse settings, 1 byte of "
        "lock bits and 3 bytes of chip signature, which bellorin does not write");
    const auto refusedElf = [&](const char *name, const QByteArray &bytes, const QString &words) {
        QTest::newRow(name) << TFileRow{
            QStringLiteral("program.elf"), bytes, 3, {QStringLiteral("bellorin: <file>") + words}};
    };
    Row("an ELF file with .data, EEPROM, fuses, lock bits and signature",
        {"program.elf", elf, 0, {unwritten}, image});
    // Known by its content, whatever its name.
    Row("an ELF file named .hex", {"program.hex", elf, 0, {unwritten}, image});
    // Its flash segments made of no type: only the other memories are left.
    QByteArray eepromOnly = elf;
    for (const int segment : {0, 1})
        eepromOnly.replace(SegmentField(segment, 0), 4, QByteArray(4, '\0'));
    Row("an ELF file without flash data",
        {"program.elf",
         eepromOnly,
         3,
         {"bellorin: <file>: nothing to program: the file holds no data; to erase the kit: "
          "--erase",
          "bellorin: <file> holds 12 bytes of EEPROM data, 2 bytes of fuse settings, 1 byte of "
          "lock bits and 3 bytes of chip signature, which bellorin does not write"}});
    refusedElf("an ELF file for another machine", PatchedElf(18, 2, 62),
               " is built for x86-64 (ELF machine 62), not for the AVR: build it with avr-gcc");
    refusedElf("a 64-bit ELF file", PatchedElf(4, 1, 2),
               " is a 64-bit ELF file, not an AVR program: build it with avr-gcc");
    refusedElf("a big-endian ELF file", PatchedElf(5, 1, 2),
               " is a big-endian ELF file, not an AVR program: build it with avr-gcc");
    refusedElf("an object file", PatchedElf(16, 2, 1),
               " is an object file, not a linked program: link it with avr-gcc first");
    // .data's load image moved into .text, then into the RAM's addresses.
    refusedElf("overlapping segments", PatchedElf(SegmentField(1, 12), 4, 0x80),
               ": segments 0 and 1 both load 0x000080 to 0x000085");
    refusedElf("a segment in no memory", PatchedElf(SegmentField(1, 12), 4, 0x800100),
               ": segment 1 loads at 0x800100 to 0x800105, outside the flash, EEPROM, fuses, lock "
               "bits and signature");
    refusedElf("cut short in its header", elf.left(40),
               ": the file is cut short: an ELF header takes 52 bytes, the file has 40");
    refusedElf("cut short in a segment", elf.left(0x1F0),
               ": the file is cut short: segment 3 ends at byte 506, the file has 496");
    // Intel HEX as avr-objcopy reads it.
    const QByteArray fixture = FixtureImage(200);
    QByteArray data;
    for (int at = 0; at < fixture.size(); at += 16)
        data += HexRecord(at, 0, fixture.mid(at, 16)) + (at == 96 ? " \t\r\n\r\n" : "");
    const QByteArray end = HexRecord(0, 1, {});
    Row("blank lines, and DOS's end of file after the end record",
        {"firmware.hex", "\r\n" + data + end + "\r\n\x1A", 0, {}, fixture});
    Row("an extended segment address record without its address",
        {"firmware.hex",
         HexRecord(0, 2, {}) + HexRecord(0x10, 0, "\x11\x22") + end,
         3,
         {"bellorin: <file>:1: an extended segment address record (type 02) of 0 bytes, not 2"}});
    Row("a record type Intel HEX does not define",
        {"firmware.hex",
         HexRecord(0, 0, "\x11\x22") + HexRecord(0, 6, "\x33") + end,
         3,
         {"bellorin: <file>:2: record type 06, which Intel HEX does not define (00 to 05)"}});
    QStringEncoder utf16(QStringConverter::Utf16LE);
    Row("UTF-16 without a byte order mark, a blank line first",
        {"firmware.hex",
         utf16.encode(QString::fromLatin1("\r\n" + data + end)),
         3,
         {"bellorin: <file>: saved as UTF-16 text: save it as plain ASCII"}});
    QStringEncoder utf32(QStringConverter::Utf32LE, QStringConverter::Flag::WriteBom);
    Row("UTF-32", {"firmware.hex",
                   utf32.encode(QString::fromLatin1(data + end)),
                   3,
                   {"bellorin: <file>: saved as UTF-32 text: save it as plain ASCII"}});
}

// Each file as the command line reads it, on a Mega16 kit: programmed as avr-objcopy would take
// it, with what it holds beyond the flash named; or refused with the reason before anything is
// sent.
void TCliTest::firmwareFiles() {
    QFETCH(TFileRow, row);
    TKit kit(TChip::Mega16);
    const QString file = FDir->filePath(row.Name);
    QFile written(file);
    QVERIFY(written.open(QIODevice::WriteOnly) && written.write(row.Bytes) == row.Bytes.size());
    written.close();
    const TRun run = Run({"--port", kit.Device(), file});

    QCOMPARE(run.Status, row.Status);
    QCOMPARE(run.Err, Resolve(row.Errors, kit.Device(), file));
    if (row.Image.isEmpty()) {
        QCOMPARE(run.Out, QStringList());
        QCOMPARE(kit.Log(), QList<QByteArray>());
        return;
    }
    const QByteArray padded = Padded(row.Image, kit.PageSize());
    QCOMPARE(run.Out, Resolve(SucceededLines(TChip::Mega16, row.Image.size(),
                                             padded.size() / kit.PageSize()),
                              kit.Device(), file));
    QTRY_COMPARE(kit.Log(), CliRun(padded, kit.PageSize()));
    QCOMPARE(kit.Flash().left(padded.size()), padded);
}

// A raw binary image is refused with the command that makes an Intel HEX file of it; that
// command, run as it is written, gives a file that programs the image.
void TCliTest::binaryImageAdviceIsRight() {
    TKit kit(TChip::Mega16);
    const QString binary = PlaceFile(QStringLiteral("elf_program.bin"), 0);
    const TRun refused = Run({"--port", kit.Device(), binary});
    QCOMPARE(refused.Status, 3);
    QCOMPARE(refused.Err.size(), 1);
    const QString advice = QStringLiteral("make one with ");
    const qsizetype at = refused.Err[0].indexOf(advice);
    QVERIFY2(at > 0, qPrintable(refused.Err[0]));
    const QStringList command = refused.Err[0].mid(at + advice.size()).split(u' ');
    QCOMPARE(command.mid(0, 5), (QStringList{"avr-objcopy", "-I", "binary", "-O", "ihex"}));
    QProcess convert;
    convert.start(command[0], command.mid(1));
    QVERIFY(convert.waitForFinished(60000) && convert.exitCode() == 0);

    const TRun run = Run({"--port", kit.Device(), command.last()});
    QCOMPARE(run.Status, 0);
    const QByteArray padded = Padded(DataBytes("elf_program.bin"), kit.PageSize());
    QTRY_COMPARE(kit.Log(), CliRun(padded, kit.PageSize()));
}

void TCliTest::badUsage_data() {
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<QString>("problem");
    // The run's directory is empty: were a row taken for a run, its file would not open.
    QTest::newRow("unknown option")
        << QStringList{"--speed", "9600", "firmware.hex"} << "Unknown option 'speed'.";
    QTest::newRow("unknown chip") << QStringList{"--chip", "Mega64", "firmware.hex"}
                                  << "unknown chip 'Mega64': auto, mega8, mega16 or mega32";
    QTest::newRow("--chip without a value")
        << QStringList{"firmware.hex", "--chip"} << "Missing value after '--chip'.";
    QTest::newRow("--chip without FILE")
        << QStringList{"--chip", "mega8"}
        << "--chip needs a FILE to program, or --read, --verify or --erase";
    // -v was the version once.
    QTest::newRow("-v without FILE")
        << QStringList{"-v"} << "--verbose needs a FILE to program, or --read, --verify or --erase";
    QTest::newRow("FILE and --read")
        << QStringList{"a.hex", "--read", "b.hex"}
        << "one operation at a time: a FILE to program, --read, --verify or --erase";
    QTest::newRow("--verify and --erase")
        << QStringList{"--verify", "a.hex", "--erase"}
        << "one operation at a time: a FILE to program, --read, --verify or --erase";
    QTest::newRow("--read without a name")
        << QStringList{"--read", "", "--chip", "mega8"} << "--read needs a file name";
    QTest::newRow("-v and -q") << QStringList{"-v", "-q", "a.hex"}
                               << "--verbose or --quiet, not both";
    QTest::newRow("two FILEs") << QStringList{"a.hex", "b.hex"} << "one FILE at a time";
    QTest::newRow("--port 0") << QStringList{"--port", "0", "firmware.hex"}
                              << "--port takes 1 to 4 or a device, not '0'";
    QTest::newRow("--port 5") << QStringList{"--port", "5", "firmware.hex"}
                              << "--port takes 1 to 4 or a device, not '5'";
    // Not taken for the window either.
    QTest::newRow("--port 5 without FILE")
        << QStringList{"--port", "5"} << "--port takes 1 to 4 or a device, not '5'";
    // A Makefile's unset variable must not mean port 1.
    QTest::newRow("--port empty") << QStringList{"--port", "", "firmware.hex"}
                                  << "--port takes 1 to 4 or a device, not ''";
    QTest::newRow("-port 2") << QStringList{"-port", "2", "firmware.hex"}
                             << "unknown option -port; did you mean --port?";
    QTest::newRow("-chip=mega8") << QStringList{"-chip=mega8", "firmware.hex"}
                                 << "unknown option -chip; did you mean --chip?";
    QTest::newRow("--plain without --chip") << QStringList{"--plain", "firmware.hex"}
                                            << "--plain asks the kit nothing: give --chip too";
    // Many kits: what goes with what.
    QTest::newRow("--all and --port")
        << QStringList{"--all", "--port", "1", "firmware.hex"} << "--all or --port, not both";
    QTest::newRow("--retry 100") << QStringList{"--all", "--retry", "100", "firmware.hex"}
                                 << "--retry takes 0 to 99, not '100'";
    QTest::newRow("--retry x") << QStringList{"--retry", "x", "firmware.hex"}
                               << "--retry takes 0 to 99, not 'x'";
    QTest::newRow("--report empty")
        << QStringList{"--all", "--report", "", "firmware.hex"} << "--report needs a file name";
    QTest::newRow("--read of two kits")
        << QStringList{"--port", "1,2", "--read", "b.hex"} << "--read works on one kit at a time";
    QTest::newRow("--all -v") << QStringList{"--all", "-v", "firmware.hex"}
                              << "--verbose works on one kit at a time";
    QTest::newRow("--port with an empty item") << QStringList{"--port", "1,,2", "firmware.hex"}
                                               << "--port takes 1 to 4 or a device, not ''";
    // The station flashes from its window: it takes the kits, the chip, the tries and a file.
    QTest::newRow("--station --read") << QStringList{"--station", "--read", "b.hex"}
                                      << "--station takes --port, --all, --chip, --retry and a "
                                         "FILE, not --read";
    QTest::newRow("--station --watch") << QStringList{"--station", "--watch"}
                                       << "--station takes --port, --all, --chip, --retry and a "
                                          "FILE, not --watch";
    QTest::newRow("--station --all --port")
        << QStringList{"--station", "--all", "--port", "1"} << "--all or --port, not both";
    QTest::newRow("--station --chip Mega64") << QStringList{"--station", "--chip", "Mega64"}
                                             << "unknown chip 'Mega64': auto, mega8, mega16 or "
                                                "mega32";
    // Qt's own options are no options of ours.
    QTest::newRow("--help-all") << QStringList{"--help-all"} << "Unknown option 'help-all'.";
    // An avrdude user's first try, answered in our options.
    QTest::newRow("avrdude's -p -P -U flash:w")
        << QStringList{"-p", "m16", "-P", "/dev/ttyUSB0", "-U", "flash:w:f.hex"}
        << "avrdude's options: use --chip mega16 --port /dev/ttyUSB0 f.hex";
    QTest::newRow("avrdude's options joined to their values, -c, -b and an ELF file")
        << QStringList{"-carduino",          "-b", "19200", "-pm32", "-P/dev/ttyACM0", "-U",
                       "flash:w:blink.elf:e"}
        << "avrdude's options: use --chip mega32 --port /dev/ttyACM0 blink.elf; -c and -b are not "
           "needed: bellorin talks to the kit's own bootloader at 19200 baud";
    QTest::newRow("avrdude's -e") << QStringList{"-p", "atmega16", "-e"}
                                  << "avrdude's options: use --chip mega16 --erase";
    QTest::newRow("avrdude's -e with a write: the write erases")
        << QStringList{"-e", "-U", "flash:w:f.hex:i"} << "avrdude's options: use f.hex";
    QTest::newRow("avrdude's read, of a chip the kit has not")
        << QStringList{"-p", "m328p", "-U", "flash:r:saved.hex:i"}
        << "avrdude's options: use --read saved.hex; the kit's chips are mega8, mega16 and mega32, "
           "not m328p";
    QTest::newRow("avrdude's verify, our -v kept")
        << QStringList{"-v", "-U", "flash:v:f.hex"} << "avrdude's options: use -v --verify f.hex";
    QTest::newRow("avrdude's EEPROM write")
        << QStringList{"-p", "m8", "-U", "eeprom:w:data.hex"}
        << "avrdude's options: use --chip mega8 FILE.hex; bellorin writes only the flash, not "
           "eeprom";
    QTest::newRow("avrdude's -P with a FILE of ours, a name to quote")
        << QStringList{"-P", "my kit", "blink 2.hex"}
        << "avrdude's options: use --port 'my kit' 'blink 2.hex'";
}

void TCliTest::badUsage() {
    QFETCH(QStringList, arguments);
    QFETCH(QString, problem);
    const TRun run = Run(arguments);
    QCOMPARE(run.Status, 64);
    QCOMPARE(run.Out, QStringList());
    QCOMPARE(run.Err, (QStringList{"bellorin: " + problem, "Try 'bellorin --help'."}));
}

void TCliTest::helpAndVersion_data() {
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<QStringList>("first");
    QTest::addColumn<QStringList>("mentions");
    const QStringList usage{"Usage: bellorin [options] [FILE]",
                            "Programs the vostel game kit's AVR chip through its serial "
                            "bootloader."};
    const QStringList options{"--read <FILE.hex>",
                              "--verify <FILE>",
                              "--erase",
                              "--chip <type>",
                              "--port <N|DEVICE>",
                              "--plain",
                              "--force",
                              "-v, --verbose",
                              "-q, --quiet",
                              "avrdude -U flash:r:FILE.hex:i",
                              "avrdude -U flash:w:FILE.elf:e",
                              "Intel HEX, or ELF as avr-gcc links it",
                              "Exit status: 0 done"};
    const QStringList version{"bellorin " BELLORIN_VERSION};
    QTest::newRow("--help") << QStringList{"--help"} << usage << options;
    QTest::newRow("-h") << QStringList{"-h"} << usage << options;
    QTest::newRow("--version") << QStringList{"--version"} << version << QStringList();
}

void TCliTest::helpAndVersion() {
    QFETCH(QStringList, arguments);
    QFETCH(QStringList, first);
    QFETCH(QStringList, mentions);
    const TRun run = Run(arguments);
    QCOMPARE(run.Status, 0);
    QCOMPARE(run.Out.mid(0, first.size()), first);
    for (const QString &text : mentions)
        QVERIFY2(run.Out.join(u'\n').contains(text), qPrintable(text));
    QCOMPARE(run.Err, QStringList());
}

void TCliTest::noDisplay_data() {
    QTest::addColumn<QString>("display");
    QTest::addColumn<QStringList>("arguments");
    QTest::newRow("no DISPLAY") << QString() << QStringList();
    QTest::newRow("a DISPLAY that cannot be opened") << QStringLiteral(":97") << QStringList();
    QTest::newRow("the station") << QString() << QStringList{"--station", "--all"};
}

void TCliTest::commandLineAlone_data() {
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<int>("status");
    QTest::addColumn<QString>("firstError");
    QTest::newRow("no arguments: the usage")
        << QStringList() << 64 << "Usage: bellorin-cli [options] [FILE]";
    QTest::newRow("--station: the window's program, to run instead")
        << QStringList{"--station"} << 64
        << "bellorin-cli: the station is a window, which bellorin-cli does not open; run "
           "bellorin --station";
    QTest::newRow("--station with kits and a file: the same there")
        << QStringList{"--station", "--port", "/dev/ttyUSB0,/dev/ttyUSB1", "my kit.hex"} << 64
        << "bellorin-cli: the station is a window, which bellorin-cli does not open; run "
           "bellorin --station --port /dev/ttyUSB0,/dev/ttyUSB1 'my kit.hex'";
    QTest::newRow("bad usage names this program")
        << QStringList{"--bogus"} << 64 << "bellorin-cli: Unknown option 'bogus'.";
}

// The command line's own program opens no window, with a display or without: it says how to
// use it, in its own name.
void TCliTest::commandLineAlone() {
    QFETCH(QStringList, arguments);
    QFETCH(int, status);
    QFETCH(QString, firstError);
    QProcess process;
    Start(process, FDir->path(), arguments, {{QStringLiteral("QT_QPA_PLATFORM"), "offscreen"}},
          QStringLiteral(BELLORIN_CLI_PROGRAM));
    const TRun run = Finish(process);
    QCOMPARE(run.Status, status);
    QCOMPARE(run.Out, QStringList());
    QVERIFY2(run.Err.value(0).startsWith(firstError), qPrintable(run.Err.join(u'\n')));
    const QString said = run.Err.join(u'\n');
    QVERIFY(said.contains(QStringLiteral("bellorin-cli --erase")) ||
            said.contains(QStringLiteral("Try 'bellorin-cli --help'.")));
}

// Started from a terminal without a display, the window cannot open: say so, instead of Qt's abort.
void TCliTest::noDisplay() {
    QFETCH(QString, display);
    QFETCH(QStringList, arguments);
    QProcess process;
    Start(process, FDir->path(), arguments, {{QStringLiteral("DISPLAY"), display}});
    const TRun run = Finish(process);
    QCOMPARE(run.Status, 2);
    QCOMPARE(run.Out, QStringList());
    QCOMPARE(run.Err, QStringList{"bellorin: no display to open the window on; give a FILE to "
                                  "flash without one"});
}

void TCliTest::interrupted_data() {
    QTest::addColumn<int>("signal");
    QTest::addColumn<QString>("name");
    QTest::addColumn<char>("during"); // the command under way when the signal comes
    QTest::newRow("Ctrl+C") << SIGINT << "SIGINT" << 'm';
    QTest::newRow("SIGTERM") << SIGTERM << "SIGTERM" << 'm';
    QTest::newRow("SIGHUP: the terminal closed") << SIGHUP << "SIGHUP" << 'm';
    // The erase ends, and nothing is written.
    QTest::newRow("Ctrl+C during the erase") << SIGINT << "SIGINT" << 'e';
}

void TCliTest::interrupted() {
    QFETCH(int, signal);
    QFETCH(QString, name);
    QFETCH(char, during);
    // A whole Mega32 at line speed: the run lasts long enough to be stopped in its writes.
    TKit kit(TChip::Mega32, true);
    const QByteArray image = FixtureImage(32 * 1024);
    const QString file = FDir->filePath(QStringLiteral("firmware.hex"));
    QVERIFY(WriteHexFile(file, image));
    const QStringList options{"--chip", "mega32", "--port", kit.Device()};
    QProcess process;
    Start(process, FDir->path(), options + QStringList{file});
    QTRY_VERIFY_WITH_TIMEOUT(kit.Log().contains(QByteArray(1, during)), 60000);
    QCOMPARE(::kill(pid_t(process.processId()), signal), 0);
    const TRun run = Finish(process);

    // Each command sent got its reply: the kit has the start of the run's stream.
    QCOMPARE(run.Status, 128 + signal);
    const QList<QByteArray> sent = kit.Log();
    QCOMPARE(sent, CliRun(image, 128).mid(0, sent.size()));
    const QStringList started{Header("Mega32", image.size(), 256), ByteMode, Erasing, Erased};
    if (during == 'e') {
        // The erase's reply came, but the stop came before it was seen to have taken.
        QCOMPARE(sent.last(), Command('e'));
        QCOMPARE(run.Out, Resolve(started.first(3), kit.Device(), file));
        QCOMPARE(run.Err, QStringList{QStringLiteral("bellorin: stopped by %1 at \"%2\" after # s; "
                                                     "the port is released; the chip may be "
                                                     "erased: program it again")
                                          .arg(name, Erasing)});
    } else {
        const QString stage = Programming + QStringLiteral("%1%").arg(sent.count("m") * 100 / 256);
        QCOMPARE(run.Out, Resolve(started + QStringList{Programming, stage}, kit.Device(), file));
        QCOMPARE(run.Err, QStringList{QStringLiteral("bellorin: stopped by %1 at \"%2\" after # "
                                                     "s; the port is released; the chip is erased "
                                                     "and only partly written: program it again")
                                          .arg(name, stage)});
    }

    // The port is free, and the kit holds no half command.
    const QByteArray next = FixtureImage(2 * 128, 1);
    QVERIFY(WriteHexFile(file, next));
    const TRun again = Run(options + QStringList{file});
    QCOMPARE(again.Status, 0);
    QCOMPARE(again.Err, QStringList());
    QTRY_COMPARE(kit.Log(), sent + CliRun(next, 128));
    const QByteArray flash = kit.Flash();
    QCOMPARE(flash, next + QByteArray(flash.size() - next.size(), char(0xFF)));
}

// `bellorin ... | head -1`: the reader of stdout goes away after the first line.
void TCliTest::closedOutputNeverCutsARun() {
    TKit kit(TChip::Mega8, true);
    const QByteArray image = FixtureImage(4 * 64);
    const QString file = FDir->filePath(QStringLiteral("firmware.hex"));
    QVERIFY(WriteHexFile(file, image));
    QProcess process;
    process.setWorkingDirectory(FDir->path());
    process.start(QStringLiteral("bash"),
                  {"-c", "set -o pipefail; \"$@\" | head -1 >/dev/null", "pipe", BELLORIN_PROGRAM,
                   "--chip", "mega8", "--port", kit.Device(), file});
    const TRun run = Finish(process);

    // With SIGPIPE the status would be 141, and the kit left erased.
    QCOMPARE(run.Status, 0);
    QTRY_COMPARE(kit.Log(), CliRun(image, 64));
    QCOMPARE(kit.Flash().first(image.size()), image);
}

void TCliTest::printingKitIsLeftAlone_data() {
    QTest::addColumn<QStringList>("options");
    QTest::addColumn<QByteArray>("reply"); // to "s"
    QTest::addColumn<QString>("answered");
    const QString hi = QStringLiteral("0x48 0x69 0x21 0x0D 0x0A (\"Hi!\\x0D\\x0A\")");
    QTest::newRow("--chip mega16 --erase, a kit that prints")
        << QStringList{"--chip", "mega16", "--erase"} << QByteArray("Hi!\r\n") << hi;
    QTest::newRow("--read, a kit that prints")
        << QStringList{"--read", "saved.hex"} << QByteArray("Hi!\r\n") << hi;
    QTest::newRow("--chip mega16, a program that prints")
        << QStringList{"--chip", "mega16", "firmware.hex"} << QByteArray("Hi!\r\n") << hi;
    QTest::newRow("--verify, a signature and a stray byte")
        << QStringList{"--verify", "firmware.hex"} << QByteArray::fromHex("1E940300")
        << QStringLiteral("0x1E 0x94 0x03 0x00");
}

// A kit still running its own program answers "s" with what it prints: no bootloader's reply, so
// nothing is erased, written, or read into a file.
void TCliTest::printingKitIsLeftAlone() {
    QFETCH(QStringList, options);
    QFETCH(QByteArray, reply);
    QFETCH(QString, answered);
    TKit kit(TChip::Mega16);
    const QByteArray flash = kit.Flash();
    kit.AddMisdeed({.Letter = 's', .Reply = reply.toStdString()});
    QVERIFY(WriteHexFile(FDir->filePath(QStringLiteral("firmware.hex")), FixtureImage(256)));
    const TRun run = Run(options + QStringList{"--port", kit.Device()});

    QCOMPARE(run.Status, 2);
    QCOMPARE(run.Err, QStringList{QStringLiteral("bellorin: the kit answered the signature "
                                                 "request with %1: is it in its bootloader?")
                                      .arg(answered)});
    QTRY_COMPARE(kit.Log(), QList<QByteArray>{Command('s')});
    QCOMPARE(kit.Flash(), flash);
    QCOMPARE(QDir(FDir->path()).entryList(QDir::Files), QStringList{"firmware.hex"});
}

void TCliTest::readOutput_data() {
    QTest::addColumn<QString>("target"); // "-", or a name in the run's folder, or a path
    QTest::addColumn<QString>("script"); // how bash runs the program
    QTest::addColumn<bool>("sent");      // whether the flash was read before the refusal
    QTest::addColumn<QString>("reason");
    const QString plain = QStringLiteral(R"(exec "$@")");
    QTest::newRow("standard output on a full device")
        << "-"
        << R"(exec "$@" >/dev/full)" << true << "No space left on device";
    // The file system's limit (ulimit -f) stands for a full disk.
    QTest::newRow("a file past the size limit")
        << "saved.hex"
        << R"(ulimit -f 4; trap '' XFSZ; exec "$@")" << true << "File too large";
    QTest::newRow("a FIFO") << "fifo" << plain << false << "not a regular file";
    QTest::newRow("a folder") << "folder" << plain << false << "a folder, not a file";
    // As root, replacing it would take /dev/null from the whole system.
    QTest::newRow("/dev/null") << "/dev/null" << plain << false << "not a regular file";
    QTest::newRow("/proc/version")
        << "/proc/version" << plain << false
        << (::geteuid() == 0 ? "cannot make a file beside it in /proc: No such file or directory"
                             : "Permission denied");
}

// Every write of the flash read is checked, the system's own reason given, and nothing but a
// regular file or a new name ever takes it: a cut file is never left, a device never replaced.
void TCliTest::readOutput() {
    QFETCH(QString, target);
    QFETCH(QString, script);
    QFETCH(bool, sent);
    QFETCH(QString, reason);
    TKit kit(TChip::Mega8);
    QVERIFY(::mkfifo(qPrintable(FDir->filePath(QStringLiteral("fifo"))), 0600) == 0);
    QVERIFY(QDir(FDir->path()).mkdir(QStringLiteral("folder")));
    const QString path =
        target.startsWith(u'/') || target == u"-" ? target : FDir->filePath(target);
    const TRun run = RunInShell(script, {"--port", kit.Device(), "--read", path});

    QCOMPARE(run.Status, 3);
    const QString shown = target == u"-" ? QStringLiteral("standard output") : path;
    QVERIFY2(run.Err.contains(QStringLiteral("bellorin: cannot write %1: %2").arg(shown, reason)),
             qPrintable(run.Err.join(u'\n')));
    QTRY_COMPARE(kit.Log().size(), sent ? 2 + 1 + 8 * 1024 / 2 : 0);
    QCOMPARE(QDir(FDir->path()).entryList(QDir::Files | QDir::System | QDir::Hidden),
             QStringList{"fifo"});
    QVERIFY(QFileInfo(QStringLiteral("/dev/null")).isFile() == false);
}

void TCliTest::readFailures_data() {
    QTest::addColumn<TMishap>("mishap");
    QTest::addColumn<QByteArray>("reply"); // instead of the 5th "R"'s, with the Surplus row
    QTest::addColumn<QString>("error");
    // Each names the word it read: the 5th, at 0x0008.
    QTest::newRow("a byte more") << TMishap::None << QByteArray::fromHex("010203")
                                 << "Communication error: the kit sent more than the 2 bytes of "
                                    "read word (\"R\") at 0x0008: 0x01 0x02 "
                                    "0x03";
    QTest::newRow("a flood") << TMishap::Flood << QByteArray()
                             << "Communication error: the line floods: far more bytes than a reply "
                                "to read word (\"R\") at 0x0008";
    // Awaited as long as two bytes take on the line and a reply's time, not 40 s.
    QTest::newRow("silence")
        << TMishap::NoReply << QByteArray()
        << "Communication error: no reply to read word (\"R\") at 0x0008 within 202 ms";
    QTest::newRow("unplugged")
        << TMishap::Vanish << QByteArray()
        << "Communication error: <port> went away during read word (\"R\") at 0x0008: "
           "unplugged?";
}

// A read that goes wrong in the middle leaves no file, whatever went wrong.
void TCliTest::readFailures() {
    QFETCH(TMishap, mishap);
    QFETCH(QByteArray, reply);
    QFETCH(QString, error);
    TKit kit(TChip::Mega8);
    ApplyMishap(kit, mishap, 'R', 5);
    if (!reply.isEmpty())
        kit.AddMisdeed({.Letter = 'R', .Nth = 5, .Reply = reply.toStdString()});
    const TRun run = Run({"--port", kit.Device(), "--read", "saved.hex"});

    QCOMPARE(run.Status, 2);
    QCOMPARE(run.Err, QStringList{"bellorin: " + Resolve({error}, kit.Device(), {}).constFirst()});
    QCOMPARE(run.Out.last(), Failed);
    QCOMPARE(QDir(FDir->path()).entryList(QDir::Files | QDir::Hidden), QStringList());
    QTRY_COMPARE(CountOf(kit.Log(), 'R'), 5);
}

// With --chip, a kit that answers neither the signature request nor the erase is no kit of ours:
// said as without --chip, and no header names a chip.
void TCliTest::silentKitGetsNoHeader() {
    const int line = ::posix_openpt(O_RDWR | O_NOCTTY);
    QVERIFY(line >= 0 && ::grantpt(line) == 0 && ::unlockpt(line) == 0);
    const auto closeLine = qScopeGuard([line] { ::close(line); });
    const QString device = QString::fromLocal8Bit(::ptsname(line));
    const QString file = PlaceFile(QStringLiteral("firmware.hex"), 128);
    const TRun run = Run({"--chip", "mega16", "--port", device, file});

    QCOMPARE(run.Status, 2);
    QCOMPARE(run.Out, QStringList{Failed});
    QCOMPARE(run.Err, Resolve({"bellorin: nothing answered on <port>: is the kit in its "
                               "bootloader, and is this its port?",
                               MayBeErased},
                              device, file));
}

// An AVR109 bootloader is left with "E": the program runs; its "y" would take a parameter byte and
// leave the kit waiting for it.
void TCliTest::avr109RunsItsProgram() {
    TKit kit(TChip::Mega16, TKitLink{.BlockSize = 128});
    const QByteArray image = FixtureImage(3 * 128);
    const QString file = FDir->filePath(QStringLiteral("firmware.hex"));
    QVERIFY(WriteHexFile(file, image));
    QCOMPARE(Run({"--port", kit.Device(), file}).Status, 0);
    QCOMPARE(kit.Log().last(), Command('E'));
    QTRY_VERIFY(kit.ApplicationRunning());
    // The program runs, and answers no bootloader command.
    QCOMPARE(Run({"--port", kit.Device(), "--verify", file}).Status, 2);

    kit.Reset();
    const QString saved = FDir->filePath(QStringLiteral("saved.hex"));
    QCOMPARE(Run({"--port", kit.Device(), "--read", saved}).Status, 0);
    QCOMPARE(ObjcopyImage(saved), image);
    QCOMPARE(Run({"--port", kit.Device(), "--verify", file}).Status, 0);

    // --plain leaves with "y", as the window does; the next run's "s" is taken as its parameter,
    // and asked again.
    QCOMPARE(Run({"--plain", "--chip", "mega16", "--port", kit.Device(), file}).Status, 0);
    const qsizetype before = kit.Log().size();
    const TRun again = Run({"--port", kit.Device(), file});
    QCOMPARE(again.Status, 0);
    QCOMPARE(again.Out.constFirst(),
             Resolve({Header("Mega16", image.size(), 3)}, kit.Device(), file).constFirst());
    QCOMPARE(kit.Log().mid(before, 3), (QList<QByteArray>{"ys", "s", "b"}));
    QCOMPARE(kit.Flash().first(image.size()), image);
}

void TCliTest::avr109Session_data() {
    QTest::addColumn<QString>("operation"); // the option; empty: program
    QTest::newRow("program") << QString();
    QTest::newRow("--verify") << "--verify";
    QTest::newRow("--erase") << "--erase";
}

// A bootloader that erases and writes nothing until a device is selected: the session selects
// the one it lists first and enters programming mode before the work, and leaves it after.
void TCliTest::avr109Session() {
    QFETCH(QString, operation);
    TKit kit(TChip::Mega16, TKitLink{.BlockSize = 128, .SelectDevice = true});
    const QByteArray older = kit.Flash();
    const QByteArray image =
        operation == u"--verify" ? older.first(3 * 128) : FixtureImage(3 * 128);
    const QString file = FDir->filePath(QStringLiteral("firmware.hex"));
    QVERIFY(WriteHexFile(file, image));
    QStringList arguments{"--port", kit.Device()};
    if (!operation.isEmpty())
        arguments << operation;
    if (operation != u"--erase")
        arguments << file;
    const TRun run = Run(arguments);

    QCOMPARE(run.Status, 0);
    QCOMPARE(run.Err, QStringList());
    const QList<QByteArray> questions{Command('s'), Command('b')};
    const QList<QByteArray> session = SessionStart(DeviceCode(TChip::Mega16));
    const QList<int> pages{0, 1, 2};
    if (operation.isEmpty()) {
        QTRY_COMPARE(kit.Log(), questions + PlannedRun(image, 128, pages, 128, 0x74));
        QCOMPARE(kit.Flash().first(image.size()), image);
    } else if (operation == u"--verify") {
        QTRY_COMPARE(kit.Log(),
                     questions + session + PlannedReads(128, pages, 128) + QList{Command('L')});
        QCOMPARE(kit.Flash(), older);
    } else {
        QTRY_COMPARE(kit.Log(), questions + session + CheckedErase(128, 128) + QList{Command('L')});
        QCOMPARE(kit.Flash(), QByteArray(16 * 1024, char(0xFF)));
    }
    QCOMPARE(kit.Log().mid(2, 3), (QList<QByteArray>{"t", "T\x74", "P"}));
}

void TCliTest::eraseChecked_data() {
    QTest::addColumn<int>("offered"); // the kit's block size; 0: none
    QTest::addColumn<bool>("select"); // it selects a device with "T", and lists none
    QTest::addColumn<QString>("operation");
    QTest::newRow("program, a command a byte") << 0 << false << QString();
    QTest::newRow("program, in blocks") << 128 << false << QString();
    QTest::newRow("--erase") << 0 << false << "--erase";
    // Without a device listed there is none to select: such a bootloader erases nothing.
    QTest::newRow("a bootloader that needs a device, and lists none") << 128 << true << QString();
}

// A kit that acknowledges the erase but does not erase is found before anything is written.
void TCliTest::eraseChecked() {
    QFETCH(int, offered);
    QFETCH(bool, select);
    QFETCH(QString, operation);
    TKit kit(TChip::Mega16, TKitLink{.BlockSize = offered, .SelectDevice = select});
    if (select)
        kit.AddMisdeed({.Letter = 't', .Reply = TKitBytes(1, '\0')});
    else
        ApplyMishap(kit, TMishap::Ignored, 'e', 1);
    const QByteArray older = kit.Flash();
    const QString file = PlaceFile(QStringLiteral("firmware.hex"), 3 * 128);
    const TRun run = Run(QStringList{"--port", kit.Device()} +
                         (operation.isEmpty() ? QStringList{file} : QStringList{operation}));

    QCOMPARE(run.Status, 2);
    QCOMPARE(run.Err, QStringList{QStringLiteral("bellorin: the kit acknowledged the erase, but "
                                                 "0x0000 still holds %1: nothing was written")
                                      .arg(HexByte(uint8_t(older[0])))});
    QCOMPARE(run.Out.mid(run.Out.size() - 2), (QStringList{Erasing, Failed}));
    QList<QByteArray> sent{Command('s'), Command('b')};
    if (offered > 0)
        sent << (select ? QList<QByteArray>{Command('t'), Command('P')}
                        : SessionStart(DeviceCode(TChip::Mega16)));
    // The first word or block read back ends it.
    QTRY_COMPARE(kit.Log(), sent + CheckedErase(128, offered).first(3));
    QCOMPARE(kit.Flash(), older);
}

void TCliTest::silentPageWrite_data() {
    QTest::addColumn<int>("nth"); // the "m" that gets no reply
    QTest::addColumn<bool>("batch");
    QTest::newRow("the first page") << 1 << false;
    QTest::newRow("the last page") << 3 << false;
    QTest::newRow("the last page, one kit of two") << 3 << true;
}

// A page write that goes unanswered stops the run there, named with its page: the read-back
// would only find the page's bytes, or worse, the bytes a slow write left.
void TCliTest::silentPageWrite() {
    QFETCH(int, nth);
    QFETCH(bool, batch);
    TKit kit(TChip::Mega8);
    TKit other(TChip::Mega8);
    ApplyMishap(kit, TMishap::NoReply, 'm', nth);
    const QByteArray image = FixtureImage(3 * 64);
    const QString file = FDir->filePath(QStringLiteral("firmware.hex"));
    QVERIFY(WriteHexFile(file, image));
    QStringList arguments{"--port", kit.Device(), file};
    if (batch)
        arguments << "--port" << other.Device();
    const TRun run = Run(arguments);

    QCOMPARE(run.Status, 2);
    const QString page = QString::number((nth - 1) * 64, 16).rightJustified(4, u'0');
    const QString prefix = batch ? kit.Device().mid(5) + QStringLiteral(": ") : QString();
    QCOMPARE(run.Err.value(0), QStringLiteral("bellorin: %1Communication error: no reply to write "
                                              "page (\"m\") at 0x%2 within 200 ms")
                                   .arg(prefix, page));
    QCOMPARE(run.Err.value(1),
             QStringLiteral("bellorin: %1the chip is erased and only partly written: program it "
                            "again")
                 .arg(prefix));
    QTRY_COMPARE(kit.Log(), Through(CliRun(image, 64), 'm', nth));
    if (batch)
        QTRY_COMPARE(other.Log(), CliRun(image, 64));
}

void TCliTest::wrappedWrite_data() {
    QTest::addColumn<TChip>("chip");      // the kit's; the file is for a Mega32
    QTest::addColumn<int>("offered");     // the kit's block size; 0: none
    QTest::addColumn<QStringList>("how"); // the options, besides --chip mega32
    QTest::addColumn<bool>("silentSignature");
    QTest::addColumn<int>("status");
    QTest::addColumn<QString>("error"); // how stderr begins
    const QStringList force{"--force"};
    const QString wrapped = QStringLiteral(
        "bellorin: the kit's flash is smaller than a Mega32's: what was written at 0x4000 shows "
        "at 0x0000 too; give --chip the chip it is");
    QTest::newRow("a Mega16, --force") << TChip::Mega16 << 0 << force << false << 2 << wrapped;
    QTest::newRow("a Mega16, --force, in blocks")
        << TChip::Mega16 << 128 << force << false << 2 << wrapped;
    QTest::newRow("a Mega16 that does not answer \"s\"")
        << TChip::Mega16 << 0 << QStringList() << true << 2 << wrapped;
    // A Mega8's pages of 64 bytes take half of each page: its read-back differs first.
    QTest::newRow("a Mega8, --force") << TChip::Mega8 << 0 << force << false << 1 << WritingError;
    // The window's stream writes every page from 0: the read-back finds what landed there.
    QTest::newRow("a Mega16, --plain")
        << TChip::Mega16 << 0 << QStringList{"--plain"} << false << 1 << WritingError;
    QTest::newRow("a Mega32, --force: the pages it would take read back erased")
        << TChip::Mega32 << 128 << force << false << 0 << QString();
}

// A file for a Mega32 with data from 0x4000 on, on a kit that never confirmed its chip: a smaller
// flash takes those pages at lower addresses, and reads them back from there too.
void TCliTest::wrappedWrite() {
    QFETCH(TChip, chip);
    QFETCH(int, offered);
    QFETCH(QStringList, how);
    QFETCH(bool, silentSignature);
    QFETCH(int, status);
    QFETCH(QString, error);
    TKit kit(chip, TKitLink{.BlockSize = offered});
    if (silentSignature)
        ApplyMishap(kit, TMishap::NoReply, 's', 1);
    const QByteArray image = FixtureImage(0x4000 + 2 * 128);
    const QString file = FDir->filePath(QStringLiteral("firmware.hex"));
    QVERIFY(WriteHexFile(file, image, 0, 0x4000));
    const TRun run = Run(QStringList{"--chip", "mega32", "--port", kit.Device()} + how << file);

    QCOMPARE(run.Status, status);
    QVERIFY2(run.Err.value(0).startsWith(error), qPrintable(run.Err.value(0)));
    if (status != 0) {
        QVERIFY(!kit.Log().contains("E") && !kit.Log().contains("y"));
        return;
    }
    QCOMPARE(kit.Flash().mid(0x4000, 256), image.mid(0x4000));
    // Where a Mega8's and a Mega16's flash would have taken the two pages, before the leave.
    const QList<QByteArray> log = kit.Log();
    QCOMPARE(log.mid(log.size() - 6),
             (QList<QByteArray>{Address(0), Block('g', 128), Address(128), Block('g', 128),
                                Command('L'), Command('E')}));
}

void TCliTest::lostLeave_data() {
    QTest::addColumn<QString>("operation"); // the option; empty: program
    QTest::addColumn<char>("letter");       // whose acknowledgement is lost
    QTest::addColumn<bool>("batch");
    QTest::addColumn<QString>("warning");
    const QString program =
        QStringLiteral("the kit holds the file; it did not say it left its bootloader: reset it");
    QTest::newRow("\"E\" after a program") << QString() << 'E' << false << program;
    QTest::newRow("\"L\" after a program") << QString() << 'L' << false << program;
    QTest::newRow("\"E\" after a program, --retry 1") << QString() << 'E' << true << program;
    QTest::newRow("\"L\" after --verify")
        << "--verify" << 'L' << false << "the kit did not say it left programming mode: reset it";
}

// The kit holds the file once its read-back was equal: a lost acknowledgement on the way out is
// said, and never makes the run a failure, nor tries the kit again.
void TCliTest::lostLeave() {
    QFETCH(QString, operation);
    QFETCH(char, letter);
    QFETCH(bool, batch);
    QFETCH(QString, warning);
    TKit kit(TChip::Mega16, TKitLink{.BlockSize = 128});
    ApplyMishap(kit, TMishap::NoReply, letter, 1);
    const QByteArray image = operation.isEmpty() ? FixtureImage(2 * 128) : kit.Flash().first(256);
    const QString file = FDir->filePath(QStringLiteral("firmware.hex"));
    QVERIFY(WriteHexFile(file, image));
    QStringList arguments{"--port", kit.Device()};
    if (batch)
        arguments << "--retry"
                  << "1";
    if (!operation.isEmpty())
        arguments << operation;
    const TRun run = Run(arguments << file);

    QCOMPARE(run.Status, 0);
    const QString prefix = batch ? kit.Device().mid(5) + QStringLiteral(": ") : QString();
    QCOMPARE(run.Err, QStringList{QStringLiteral("bellorin: ") + prefix + warning});
    QCOMPARE(kit.Flash().first(image.size()), image);
    QCOMPARE(CountOf(kit.Log(), 'e'), operation.isEmpty() ? 1 : 0);
    QCOMPARE(CountOf(kit.Log(), 's'), 1);
}

void TCliTest::surplusAtBoundaries_data() {
    QTest::addColumn<char>("letter");
    QTest::addColumn<int>("nth");
    QTest::addColumn<int>("status");
    QTest::addColumn<QString>("error");
    // In the same read as the reply.
    QTest::newRow("\"b\" and a byte more")
        << 'b' << 1 << 2
        << "bellorin: Communication error: the kit sent more than the 3 bytes of ask for block "
           "mode (\"b\"): 0x59 0x00 0x80 0x00 (\"Y\\x00\\x80\\x00\")";
    // One more byte than a block: surplus, not a flood. The first block read back, after the
    // one that checked the erase.
    QTest::newRow("a block read and a byte more")
        << 'g' << 2 << 1
        << "bellorin: Communication error: the kit sent more than the 128 bytes of read block "
           "(\"g\") at 0x0000: ";
}

void TCliTest::surplusAtBoundaries() {
    QFETCH(char, letter);
    QFETCH(int, nth);
    QFETCH(int, status);
    QFETCH(QString, error);
    TKit kit(TChip::Mega16, TKitLink{.BlockSize = 128});
    ApplyMishap(kit, TMishap::OneMore, letter, nth);
    const QString file = PlaceFile(QStringLiteral("firmware.hex"), 128);
    const TRun run = Run({"--port", kit.Device(), file});

    QCOMPARE(run.Status, status);
    QVERIFY2(run.Err.value(0).startsWith(error), qPrintable(run.Err.value(0)));
    QCOMPARE(kit.Log().last().left(1), QByteArray(1, letter));
    QCOMPARE(CountOf(kit.Log(), letter), nth);
}

// A path with a folder is taken from the working folder, not looked up under /dev.
void TCliTest::relativePort() {
    TKit kit(TChip::Mega8);
    QVERIFY(QDir(FDir->path()).mkdir(QStringLiteral("rd")));
    QVERIFY(QFile::link(kit.Device(), FDir->filePath(QStringLiteral("rd/chip"))));
    const QString file = PlaceFile(QStringLiteral("firmware.hex"), 128);
    const TRun run = Run({"--port", "rd/chip", file});
    QCOMPARE(run.Status, 0);
    QCOMPARE(run.Out.constFirst(),
             Resolve({Header("Mega8", 128, 2)}, FDir->filePath(QStringLiteral("rd/chip")), file)
                 .constFirst());
    QTRY_COMPARE(kit.Log(), CliRun(FixtureImage(128), 64));
}

// A user outside the group that may open the device is told to join it, and how.
void TCliTest::permissionDeniedSaysWhatToRun() {
    if (::geteuid() != 0)
        QSKIP("needs root, to run the program as a user that the device keeps out");
    TKit kit(TChip::Mega8);
    const QByteArray device = kit.Device().toLocal8Bit();
    const group *dialout = ::getgrnam("dialout");
    QVERIFY(dialout != nullptr);
    QCOMPARE(::chown(device.constData(), 0, dialout->gr_gid), 0);
    QCOMPARE(::chmod(device.constData(), 0660), 0);
    QProcess process;
    // Leak checking cannot look into a program that changed its user.
    Start(process, QStringLiteral("/"),
          {"--reuid=nobody", "--regid=nogroup", "--clear-groups", "--", BELLORIN_PROGRAM, "--port",
           kit.Device(), "--erase", "--chip", "mega8"},
          {{"ASAN_OPTIONS", qEnvironmentVariable("ASAN_OPTIONS") + ":detect_leaks=0"}},
          QStringLiteral("setpriv"));
    const TRun run = Finish(process);

    QCOMPARE(run.Status, 2);
    QCOMPARE(run.Err, (QStringList{"bellorin: cannot open " + kit.Device() +
                                       ": Permission denied: the device belongs to the group "
                                       "dialout, which you are not in: sudo adduser $USER "
                                       "dialout, then log out and in again",
                                   "bellorin: Error opening the serial port."}));
    QCOMPARE(kit.Log(), QList<QByteArray>());
}

QTEST_GUILESS_MAIN(TCliTest)
#include "tst_cli.moc"
