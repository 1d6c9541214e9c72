// "Load File": the platform's hex conversion and line list, the HEX line parser, and loads of real
// files through the window, checked also against an independent converter.

#include "main.h"
#include "platform/exceptions.h"
#include "platform/hextoint.h"
#include "platform/stringlist.h"
#include "support.h"

#include <QApplication>
#include <QDir>
#include <QLineEdit>
#include <QProcess>
#include <QPushButton>
#include <QRandomGenerator>
#include <QScopeGuard>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>

#include <algorithm>
#include <climits>

namespace {

using TPlacements = QList<std::pair<int, QByteArray>>;

// What a load leaves behind: the image, the loaded flag and the one box it showed, if any.
struct TLoadOutcome {
    int Length = 0;
    TPlacements Placed;
    bool Loaded = false;
    QString Message;
    QMessageBox::Icon Icon = QMessageBox::NoIcon;
};

const QString ReadError = QStringLiteral("Error reading the file.");
const QString Invalid = QStringLiteral("'$%1' is not a valid integer value");
// The general error report shows the message with a closing period.
const QString Report = Invalid + u'.';

TLoadOutcome Completed(int length, const TPlacements &placed = {}) {
    return {length, placed, true, QString(), QMessageBox::NoIcon};
}

// A load that ended after sizing the image: never loadable.
TLoadOutcome Stopped(int length, const TPlacements &placed, const QString &message,
                 QMessageBox::Icon icon = QMessageBox::NoIcon) {
    return {length, placed, false, message, icon};
}

QString DataFile(const QString &name) {
    return QStringLiteral(TEST_DATA_DIR "/") + name;
}

QByteArray ImageOf(int length, const TPlacements &placed) {
    QByteArray image(length, '\xFF');
    for (const auto &[address, bytes] : placed)
        image.replace(address, bytes.size(), bytes);
    return image;
}

QByteArray Bytes(const std::vector<uint8_t> &bytes) {
    return QByteArray(reinterpret_cast<const char *>(bytes.data()), qsizetype(bytes.size()));
}

// hex_earlier.hex: loaded before every load under test, so that what a load replaces shows.
TLoadOutcome Earlier(const QString &message = {}, QMessageBox::Icon icon = QMessageBox::NoIcon) {
    const QByteArray filled(16, '\xEE');
    return {512, {{0, filled}, {0x1F0, filled}}, true, message, icon};
}

QString CannotOpen(const QString &fileName) {
    return QStringLiteral("Cannot open file %1.").arg(QDir::toNativeSeparators(fileName));
}

// A HEX line with its checksum, for lines too long to write out by hand.
QByteArray HexLine(int address, int type, const QByteArray &data) {
    QByteArray record;
    record.append(char(data.size())).append(char(address >> 8)).append(char(address));
    record.append(char(type)).append(data);
    int sum = 0;
    for (const char c : record)
        sum += uint8_t(c);
    record.append(char(-sum));
    return ':' + record.toHex().toUpper();
}

// A random HEX file: data records of 1 to 255 random bytes in random order, with gaps and, when
// asked, overlaps; segment records move the records up to almost 1 MiB. No record runs past the
// end of its segment, where converters differ on wrapping.
struct TRandomHex {
    QByteArray Text;
    int Lowest = 0; // the lowest address that a record places
};

QList<std::pair<int, QByteArray>> RandomRecords(QRandomGenerator &random, bool overlaps) {
    QList<std::pair<int, QByteArray>> records;
    int next = random.bounded(0x100);
    for (int n = random.bounded(1, 80); n > 0 && next < 0xE0000; --n) {
        QByteArray bytes(random.bounded(1, 256), 0);
        for (char &byte : bytes)
            byte = char(random.bounded(256));
        records.append({next, bytes});
        if (overlaps && random.bounded(3) == 0)
            next += random.bounded(bytes.size());
        else
            next += bytes.size() +
                    (random.bounded(8) == 0 ? random.bounded(0x20000) : random.bounded(64));
    }
    std::shuffle(records.begin(), records.end(), random);
    return records;
}

TRandomHex RandomHexFile(quint32 seed, bool overlaps) {
    QRandomGenerator random(seed);
    TRandomHex file{{}, INT_MAX};
    int base = 0;
    for (const auto &[start, bytes] : RandomRecords(random, overlaps)) {
        const int size = int(bytes.size());
        const bool fits = start >= base && start - base + size <= 0x10000;
        if (!fits || random.bounded(4) == 0) {
            base = (start - random.bounded(std::min(start, 0x10000 - size - 15) + 1)) & ~0xF;
            QByteArray segment;
            segment.append(char(base >> 12)).append(char(base >> 4));
            file.Text += HexLine(0, 2, segment) + '\n';
        }
        const QByteArray line = HexLine(start - base, 0, bytes);
        file.Text += (random.bounded(4) == 0 ? line.toLower() : line);
        file.Text += random.bounded(2) == 0 ? "\n" : "\r\n";
        file.Lowest = std::min(file.Lowest, start);
    }
    file.Text += ":00000001FF\n";
    return file;
}

QByteArray ReadAll(const QString &fileName) {
    QFile file(fileName);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

} // namespace

class THexFileTest : public QObject {
    Q_OBJECT

private slots:
    void init();
    void cleanup();
    void hexToInt_data();
    void hexToInt();
    void lineList_data();
    void lineList();
    void parseHexLine_data();
    void parseHexLine();
    void load_data();
    void load();
    void lineBreaks_data();
    void lineBreaks();
    void dialogOpensInCurrentDirectoryWithLastName();
    void matchesIndependentConverter_data();
    void matchesIndependentConverter();

private:
    QString WriteFile(const QByteArray &bytes);
    void Convert(const QString &tool, const QString &hexFile, int lowest, QByteArray &image);
    void Load(const QString &answer, TModalAnswerer &answerer);
    void LoadAfterEarlier(int chip, const QString &answer, const TLoadOutcome &expected);

    TFirmwareForm *Form = nullptr;
    QTemporaryDir FFiles;
};

void THexFileTest::init() {
    QVERIFY(FFiles.isValid());
    Form = new TFirmwareForm;
    Form->show();
    QVERIFY(QTest::qWaitForWindowExposed(Form));
}

void THexFileTest::cleanup() {
    delete Form;
    Form = nullptr;
}

QString THexFileTest::WriteFile(const QByteArray &bytes) {
    QFile file(FFiles.filePath(QStringLiteral("written.hex")));
    if (!file.open(QIODevice::WriteOnly) || file.write(bytes) != bytes.size())
        qFatal("cannot write %s", qPrintable(file.fileName()));
    return file.fileName();
}

// Presses "Load File" and answers its dialog with `answer` (empty: cancel).
void THexFileTest::Load(const QString &answer, TModalAnswerer &answerer) {
    answerer.FileAnswers = {answer};
    QTest::mouseClick(Form->Button2, Qt::LeftButton);
}

void THexFileTest::LoadAfterEarlier(int chip, const QString &answer, const TLoadOutcome &expected) {
    ChooseEntry(Form->ComboBox1, chip);
    {
        TModalAnswerer answerer;
        Load(DataFile(QStringLiteral("hex_earlier.hex")), answerer);
        QVERIFY(answerer.Boxes.isEmpty());
        QVERIFY(Form->FLoaded);
    }
    TModalAnswerer answerer;
    Load(answer, answerer);
    QCOMPARE(Bytes(Form->FImage), ImageOf(expected.Length, expected.Placed));
    QCOMPARE(Form->FLoaded, expected.Loaded);
    QCOMPARE(answerer.Texts(),
             expected.Message.isEmpty() ? QStringList{} : QStringList{expected.Message});
    if (!answerer.Boxes.isEmpty()) {
        QCOMPARE(answerer.Boxes[0].Icon, expected.Icon);
        QCOMPARE(answerer.Boxes[0].Title, QCoreApplication::applicationName());
    }
}

void THexFileTest::hexToInt_data() {
    QTest::addColumn<QByteArray>("digits");
    QTest::addColumn<uint>("value");
    QTest::addColumn<QString>("error");
    QTest::newRow("one digit") << QByteArray("7") << 7u << QString();
    QTest::newRow("either case") << QByteArray("aBcD") << 0xABCDu << QString();
    QTest::newRow("leading zeros") << QByteArray("0000000000ff") << 0xFFu << QString();
    QTest::newRow("32 bits") << QByteArray("FFFFFFFF") << 0xFFFFFFFFu << QString();
    QTest::newRow("beyond 32 bits") << QByteArray("100000000") << 0u << Invalid.arg("100000000");
    QTest::newRow("empty") << QByteArray() << 0u << Invalid.arg("");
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
        QCOMPARE(HexToInt(std::string_view(digits.constData(), size_t(digits.size()))), value);
        QVERIFY(error.isEmpty());
    } catch (const EConvertError &e) {
        QCOMPARE(e.Message(), error);
    }
}

void THexFileTest::lineList_data() {
    QTest::addColumn<QByteArray>("content");
    QTest::addColumn<QByteArrayList>("lines");
    QTest::newRow("LF") << QByteArray("a\nbc\n") << QByteArrayList{"a", "bc"};
    QTest::newRow("CR") << QByteArray("a\rbc\r") << QByteArrayList{"a", "bc"};
    QTest::newRow("CR LF") << QByteArray("a\r\nbc\r\n") << QByteArrayList{"a", "bc"};
    QTest::newRow("no final break") << QByteArray("a\nbc") << QByteArrayList{"a", "bc"};
    QTest::newRow("LF CR is two breaks") << QByteArray("a\n\rb") << QByteArrayList{"a", "", "b"};
    QTest::newRow("CR CR LF is two breaks")
        << QByteArray("a\r\r\nb") << QByteArrayList{"a", "", "b"};
    QTest::newRow("empty lines") << QByteArray("\n\na\n\n") << QByteArrayList{"", "", "a", ""};
    QTest::newRow("a break alone") << QByteArray("\r\n") << QByteArrayList{""};
    QTest::newRow("empty file") << QByteArray() << QByteArrayList{};
    QTest::newRow("NUL ends the text") << QByteArray("a\nb\0c\nd", 7) << QByteArrayList{"a", "b"};
    QTest::newRow("NUL first") << QByteArray("\0a\n", 3) << QByteArrayList{};
    QTest::newRow("other bytes are characters")
        << QByteArray("\t\x1a\xff \x80\n") << QByteArrayList{"\t\x1a\xff \x80"};
}

void THexFileTest::lineList() {
    QFETCH(QByteArray, content);
    QFETCH(QByteArrayList, lines);
    TStringList list;
    list.LoadFromFile(WriteFile(content));
    QByteArrayList read;
    for (const std::string_view line : list)
        read << QByteArray(line.data(), qsizetype(line.size()));
    QCOMPARE(read, lines);
}

namespace {

// What ParseHexLine must leave in the caller's record where it writes nothing.
constexpr int32_t KeptType = 9;
constexpr int32_t KeptAddress = 0x1234;
constexpr uint16_t KeptCount = 77;
constexpr char KeptByte = '\xA5';

} // namespace

void THexFileTest::parseHexLine_data() {
    QTest::addColumn<QByteArray>("line");
    QTest::addColumn<int>("recType");
    QTest::addColumn<int>("address");
    QTest::addColumn<int>("count");
    QTest::addColumn<QByteArray>("data");
    QTest::addColumn<QString>("error");
    QTest::newRow("end of file") << QByteArray(":00000001FF") << 1 << 0 << 0 << QByteArray()
                                 << QString();
    QTest::newRow("data") << QByteArray(":0300300002337A1E") << 0 << 48 << 3
                          << QByteArray("\x02\x33\x7A") << QString();
    QTest::newRow("lower case") << QByteArray(":0300300002337a1e") << 0 << 48 << 3
                                << QByteArray("\x02\x33\x7A") << QString();
    QTest::newRow("checksum fails, data stays")
        << QByteArray(":0300300002337A1F") << -1 << KeptAddress << int(KeptCount)
        << QByteArray("\x02\x33\x7A") << QString();
    QTest::newRow("extended segment address")
        << QByteArray(":020000021000EC") << 2 << 0 << 2 << QByteArray("\x10\x00", 2) << QString();
    QTest::newRow("cases mixed in one field")
        << QByteArray(":020000021000eC") << 2 << 0 << 2 << QByteArray("\x10\x00", 2) << QString();
    QTest::newRow("end of file with data")
        << QByteArray(":02000001AABB98") << 1 << 0 << 2 << QByteArray("\xAA\xBB") << QString();
    QTest::newRow("empty line") << QByteArray() << -1 << KeptAddress << int(KeptCount)
                                << QByteArray() << QString();
    QTest::newRow("blank before the colon") << QByteArray(" :00000001FF") << -1 << KeptAddress
                                            << int(KeptCount) << QByteArray() << QString();
    QTest::newRow("anything after the checksum")
        << QByteArray(":00000001FF :0G\t\xff") << 1 << 0 << 0 << QByteArray() << QString();
    QTest::newRow("checksum cut to one digit") << QByteArray(":00000001F") << -1 << KeptAddress
                                               << int(KeptCount) << QByteArray() << QString();
    QTest::newRow("type FF") << QByteArray(":000000FF01") << 255 << 0 << 0 << QByteArray()
                             << QString();
    QTest::newRow("count 0G") << QByteArray(":0G0000") << KeptType << KeptAddress << int(KeptCount)
                              << QByteArray() << Invalid.arg("0G");
    QTest::newRow("bad address") << QByteArray(":03003G0002337A1E") << KeptType << KeptAddress
                                 << int(KeptCount) << QByteArray() << Invalid.arg("003G");
    QTest::newRow("bad type reported before bad checksum")
        << QByteArray(":000000ZZYY") << KeptType << KeptAddress << int(KeptCount) << QByteArray()
        << Invalid.arg("ZZ");
    QTest::newRow("blank inside a field") << QByteArray(": 0000001FF") << KeptType << KeptAddress
                                          << int(KeptCount) << QByteArray() << Invalid.arg(" 0");
    QTest::newRow("cut short in its data, checksum missing")
        << QByteArray(":10000000AB") << KeptType << KeptAddress << int(KeptCount) << QByteArray()
        << Invalid.arg("");
    QTest::newRow("bad data byte after a good one")
        << QByteArray(":0300300002G37A1E") << KeptType << KeptAddress << int(KeptCount)
        << QByteArray("\x02") << Invalid.arg("G3");
    QByteArray bytes(255, 0);
    for (int k = 0; k < bytes.size(); ++k)
        bytes[k] = char(255 - k);
    QTest::newRow("255 bytes") << HexLine(0x0100, 0, bytes) << 0 << 0x0100 << 255 << bytes
                               << QString();
}

void THexFileTest::parseHexLine() {
    QFETCH(QByteArray, line);
    QFETCH(int, recType);
    QFETCH(int, address);
    QFETCH(int, count);
    QFETCH(QByteArray, data);
    QFETCH(QString, error);
    std::array<uint8_t, 256> buffer;
    buffer.fill(uint8_t(KeptByte));
    THexRecord record{KeptType, KeptAddress, KeptCount};
    QString message;
    try {
        Form->ParseHexLine(std::string_view(line.constData(), size_t(line.size())), buffer, record);
    } catch (const EConvertError &e) {
        message = e.Message();
    }
    QCOMPARE(message, error);
    QCOMPARE(record.RecType, recType);
    QCOMPARE(record.Address, address);
    QCOMPARE(int(record.Count), count);
    const QByteArray written(reinterpret_cast<const char *>(buffer.data()), 256);
    QCOMPARE(written, data + QByteArray(256 - data.size(), KeptByte));
}

void THexFileTest::load_data() {
    QTest::addColumn<int>("chip");
    QTest::addColumn<QString>("answer");
    QTest::addColumn<TLoadOutcome>("outcome");
    const auto row = [](const char *name, int chip, const QString &file, const TLoadOutcome &outcome) {
        QTest::newRow(name) << chip << DataFile(file) << outcome;
    };
    const QByteArray data55("\x55");
    row("gap between records", 0, "hex_gaps.hex",
        Completed(64, {{0, "\xDE\xAD\xBE\xEF"}, {0x10, "\xCA\xFE"}}));
    row("gap, 128-byte pages", 1, "hex_gaps.hex",
        Completed(128, {{0, "\xDE\xAD\xBE\xEF"}, {0x10, "\xCA\xFE"}}));
    row("later record overwrites", 0, "hex_overwrite.hex",
        Completed(64, {{0, "\x11\x22\xAA\xBB"}}));
    row("segment base 0x1000", 0, "hex_segment.hex", Completed(0x10040, {{0x10000, data55}}));
    row("segment base 0x1000, 128-byte pages", 1, "hex_segment.hex",
        Completed(0x10080, {{0x10000, data55}}));
    row("records after end of file", 0, "hex_after_eof.hex",
        Completed(64, {{0, "\x01\x02"}, {0x20, "\x03\x04"}}));
    row("empty file", 0, "hex_empty.hex", Completed(64));
    row("end of file only", 1, "hex_eof_only.hex", Completed(128));
    row("last byte 0x3F fills the page", 0, "hex_end_3f.hex", Completed(64, {{0x3F, "\x3F"}}));
    row("last byte 0x40 starts a page", 0, "hex_end_40.hex", Completed(128, {{0x3F, "\x3F\x40"}}));
    row("empty record still raises the end", 0, "hex_count0.hex", Completed(128));
    row("short segment record, zeroed buffer", 0, "hex_short_segment.hex",
        Completed(64, {{0, "\xAB\xCD"}, {0x10, data55}}));
    row("unsupported type, data placed within one byte", 0, "hex_type4_then_first_byte.hex",
        Completed(64, {{0, data55}}));
    row("unsupported type, empty record outside the image", 0, "hex_type4_then_empty_record.hex",
        Completed(64));
    row("first line without colon", 0, "hex_no_colon.hex", Stopped(1, {}, ReadError));
    row("unsupported type, data outside the image", 0, "hex_type4_then_data.hex",
        Stopped(1, {}, ReadError));
    row("checksum fails after placed data", 0, "hex_bad_checksum.hex",
        Stopped(1, {{0, data55}}, ReadError));
    row("conversion error only the placing pass meets", 0, "hex_bad_count_after_type4.hex",
        Stopped(1, {}, Report.arg("0G"), QMessageBox::Critical));
    row("conversion error while scanning", 0, "hex_bad_count.hex",
        Earlier(Report.arg("0G"), QMessageBox::Critical));
    row("line cut short in its data", 0, "hex_cut_data.hex",
        Earlier(Report.arg(""), QMessageBox::Critical));
    const QString missing = DataFile(QStringLiteral("hex_missing.hex"));
    QTest::newRow("missing file") << 0 << missing
                                  << Earlier(CannotOpen(missing), QMessageBox::Critical);
    QTest::newRow("typed name without extension")
        << 0 << DataFile(QStringLiteral("hex_missing"))
        << Earlier(CannotOpen(missing), QMessageBox::Critical);
    QTest::newRow("dialog cancelled") << 1 << QString() << Earlier();
}

void THexFileTest::load() {
    QFETCH(int, chip);
    QFETCH(QString, answer);
    QFETCH(TLoadOutcome, outcome);
    LoadAfterEarlier(chip, answer, outcome);
}

void THexFileTest::lineBreaks_data() {
    QTest::addColumn<QByteArray>("content");
    QTest::addColumn<TLoadOutcome>("outcome");
    const QByteArray first(":0100000055AA");
    const QByteArray second(":010001006698");
    const TLoadOutcome both = Completed(64, {{0, "\x55\x66"}});
    const TLoadOutcome emptyLine = Stopped(1, {{0, "\x55"}}, ReadError);
    QTest::newRow("LF") << first + '\n' + second + '\n' << both;
    QTest::newRow("CR") << first + '\r' + second + '\r' << both;
    QTest::newRow("CR LF") << first + "\r\n" + second + "\r\n" << both;
    QTest::newRow("no final break") << first + '\n' + second << both;
    QTest::newRow("LF CR holds an empty line") << first + "\n\r" + second << emptyLine;
    QTest::newRow("two final breaks hold an empty line") << first + "\n\n" << emptyLine;
    QTest::newRow("NUL ends the text")
        << first + '\n' + second + '\n' + QByteArray("\0:0G", 4) << both;
    QTest::newRow("NUL inside a line") << first + '\n' + second.left(9) + '\0' + second.mid(9)
                                       << Earlier(Report.arg(""), QMessageBox::Critical);
}

void THexFileTest::lineBreaks() {
    QFETCH(QByteArray, content);
    QFETCH(TLoadOutcome, outcome);
    LoadAfterEarlier(0, WriteFile(content), outcome);
}

void THexFileTest::dialogOpensInCurrentDirectoryWithLastName() {
    const QString start = QDir::currentPath();
    const auto restore = qScopeGuard([&start] { QDir::setCurrent(start); });
    {
        TModalAnswerer answerer;
        Load(DataFile(QStringLiteral("hex_gaps.hex")), answerer);
        QVERIFY(Form->FLoaded);
    }
    QVERIFY(QDir::setCurrent(FFiles.path()));
    QString directory;
    QString name;
    QTimer inspector;
    connect(&inspector, &QTimer::timeout, [&] {
        auto *dialog = qobject_cast<QFileDialog *>(QApplication::activeModalWidget());
        if (!dialog || !dialog->isVisible())
            return;
        directory = dialog->directory().absolutePath();
        name = dialog->findChild<QLineEdit *>(QStringLiteral("fileNameEdit"))->text();
        dialog->reject();
    });
    inspector.start(2);
    QTest::mouseClick(Form->Button2, Qt::LeftButton);
    QCOMPARE(directory, QDir::currentPath());
    QCOMPARE(name, QStringLiteral("hex_gaps.hex"));
    QVERIFY(Form->FLoaded);
}

// The image that the converter makes of the file, from address 0 on, its gaps filled with 0xFF.
void THexFileTest::Convert(const QString &tool, const QString &hexFile, int lowest,
                           QByteArray &image) {
    const QString binary = FFiles.filePath(QStringLiteral("converted.bin"));
    QFile::remove(binary);
    QProcess process;
    if (tool == u"objcopy") {
        // objcopy's image starts at the lowest address that the file places.
        process.start(tool, {"-I", "ihex", "-O", "binary", "--gap-fill", "0xFF", hexFile, binary});
    } else {
        // -multiple: a later record may overwrite an earlier one's bytes.
        process.start(tool, {"-multiple", hexFile, "-Intel", "-fill", "0xFF", "0",
                             "-maximum-address", hexFile, "-Intel", "-o", binary, "-binary"});
        lowest = 0;
    }
    QVERIFY2(process.waitForFinished(60000) && process.exitCode() == 0,
             process.readAllStandardError().constData());
    image = QByteArray(lowest, '\xFF') + ReadAll(binary);
}

void THexFileTest::matchesIndependentConverter_data() {
    QTest::addColumn<QString>("tool");
    QTest::addColumn<quint32>("seed");
    QTest::addColumn<int>("chip");
    QTest::addColumn<bool>("overlaps");
    // objcopy's --gap-fill writes 0xFF after a record that lies within a longer one, over the
    // longer one's bytes; so overlaps go to srec_cat only.
    for (quint32 seed = 1; seed <= 8; ++seed) {
        QTest::addRow("objcopy, seed %u", seed) << "objcopy" << seed << int(seed % 2) << false;
        QTest::addRow("srec_cat, seed %u", seed) << "srec_cat" << seed << int(seed % 2) << true;
    }
}

void THexFileTest::matchesIndependentConverter() {
    QFETCH(QString, tool);
    QFETCH(quint32, seed);
    QFETCH(int, chip);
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
    const int pageSize = chip == 0 ? 64 : 128;
    expected.append((pageSize - expected.size() % pageSize) % pageSize, '\xFF');
    ChooseEntry(Form->ComboBox1, chip);
    TModalAnswerer answerer;
    Load(hexFile, answerer);
    QCOMPARE(answerer.Texts(), QStringList());
    QVERIFY(Form->FLoaded);
    const QByteArray image = Bytes(Form->FImage);
    QCOMPARE(image.size(), expected.size());
    // On a difference, name its first address rather than print a megabyte.
    const auto difference = std::mismatch(image.begin(), image.end(), expected.begin()).first;
    QCOMPARE(difference - image.begin(), image.size());
}

QTEST_MAIN(THexFileTest)
#include "tst_hexfile.moc"
