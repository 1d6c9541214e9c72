// The station: the bench of kits in a window, driven as a teacher drives it (offscreen, from the
// keyboard and the mouse) against simulated kits on pseudo-terminals. What each kit received and
// holds, what each row says, the report it saves, and how it stops when closed mid-batch.

#include "fixture.h"
#include "kit.h"
#include "kits.h"
#include "station/station.h"
#include "support.h"
#include "testing.h"
#include "wording/kitwords.h"

#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QPushButton>
#include <QSpinBox>
#include <QTableWidget>
#include <QTest>

#include <memory>
#include <optional>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

namespace {

using enum TStationWindow::TColumn;

// The station on the kits given, shown, with its file loaded.
class TShownStation : public TStationWindow {
public:
    TShownStation(const TPortNames &names, const QList<TPortInfo> &kits)
        : TStationWindow(names, kits) {
        show();
        Exposed = QTest::qWaitForWindowActive(this);
    }
    bool Exposed = false;
};

QList<TPortInfo> Kits(std::initializer_list<QString> devices) {
    QList<TPortInfo> kits;
    for (const QString &device : devices)
        kits << TPortInfo{.Device = device};
    return kits;
}

QTableWidget *Table(const QWidget &station) {
    return Part<QTableWidget>(station, "Kits");
}

// The table's row of the kit on that device (the arrival-th that came on it); -1: none.
int RowNumber(const QWidget &station, const QString &device, int arrival) {
    const QTableWidget *table = Table(station);
    for (int row = 0; row < table->rowCount(); ++row)
        if (table->item(row, KitColumn)->text() ==
            QString::fromStdString(Label(KitName({.Device = device}, arrival))))
            return row;
    return -1;
}

// The row of the kit on that device: its cells' texts.
QStringList Row(const QWidget &station, const QString &device, int arrival = 1) {
    const QTableWidget *table = Table(station);
    const int row = RowNumber(station, device, arrival);
    QStringList cells;
    for (int column = 0; row >= 0 && column < table->columnCount(); ++column)
        cells << table->item(row, column)->text();
    return cells;
}

QColor RowColour(const QWidget &station, const QString &device, int arrival = 1) {
    const int row = RowNumber(station, device, arrival);
    return row >= 0 ? Table(station)->item(row, ResultColumn)->background().color() : QColor();
}

// Alt+key, as a user presses it: the button of that mnemonic goes down, and is clicked as it comes
// up again.
void Press(QWidget &station, Qt::Key key, const char *button) {
    auto *pressed = Part<QAbstractButton>(station, button);
    QTest::keyClick(&station, key, Qt::AltModifier);
    QVERIFY(pressed->isDown());
    QTRY_VERIFY(!pressed->isDown());
}

// A device held as another program holds it: open, and locked for itself.
class THeldDevice {
public:
    explicit THeldDevice(const QString &device)
        : FFile(::open(QFile::encodeName(device).constData(), O_RDWR | O_NOCTTY | O_CLOEXEC)) {}
    ~THeldDevice() { ::close(FFile); }
    THeldDevice(const THeldDevice &) = delete;
    THeldDevice &operator=(const THeldDevice &) = delete;
    bool Held() const { return FFile >= 0 && ::flock(FFile, LOCK_EX | LOCK_NB) == 0; }

private:
    int FFile;
};

} // namespace

class TStationTest : public QObject {
    Q_OBJECT

private slots:
    void init();
    void cleanup();
    void batchOfThree();
    void retryFailed();
    void watchFindsKitPluggedIn();
    void pluggedInAgain();
    void closeMidBatch();
    void reportSaved();
    void fileRefused_data();
    void fileRefused();
    void portNotOpenedSaysWhy_data();
    void portNotOpenedSaysWhy();

private:
    QString Write(const QByteArray &image);

    std::unique_ptr<QTemporaryDir> FDir;
};

void TStationTest::init() {
    ResetSignals();
    FDir = std::make_unique<QTemporaryDir>();
    QVERIFY(FDir->isValid());
}

void TStationTest::cleanup() {
    ResetSignals();
    qunsetenv("BELLORIN_DEVICE_FOLDER");
}

QString TStationTest::Write(const QByteArray &image) {
    const QString file = FDir->filePath(QStringLiteral("firmware.hex"));
    return WriteHexFile(file, image) ? file : QString();
}

// Three kits, one of them silent, flashed at once with Alt+F: each chip detected and flashed
// exactly, the silent one's row says so; the file and the choices are fixed while they run.
void TStationTest::batchOfThree() {
    TKit mega8(TChip::Mega8);
    TKit mega32(TChip::Mega32);
    TSilentLine silent;
    const QByteArray image = FixtureImage(3 * 64);
    TModalAnswerer answerer;
    TShownStation station(TestPorts(), Kits({mega8.Device(), silent.Device(), mega32.Device()}));
    QVERIFY(station.Exposed);
    QVERIFY(station.LoadFile(Write(image)));
    QVERIFY(Part<QLabel>(station, "FileLabel")
                ->text()
                .contains(QStringLiteral("192 bytes in 3 pages "
                                         "of 64 bytes")));

    Press(station, Qt::Key_F, "FlashAllButton");
    QVERIFY(station.Running());
    for (const QWidget *fixed :
         QList<QWidget *>{Part<QPushButton>(station, "FileButton"),
                          Part<QComboBox>(station, "ChipBox"), Part<QSpinBox>(station, "TriesBox")})
        QVERIFY(!fixed->isEnabled());
    QTRY_VERIFY_WITH_TIMEOUT(!station.Running(), 30000);

    QCOMPARE(mega8.Log(), KitRun(image, 64));
    QCOMPARE(mega32.Log(), KitRun(image, 128));
    QCOMPARE(mega8.Flash().first(image.size()), image);
    QCOMPARE(mega32.Flash().first(image.size()), image);
    const QStringList done8 = Row(station, mega8.Device());
    QCOMPARE(done8.mid(ChipColumn, 3), (QStringList{"Mega8", "done", "100%"}));
    QCOMPARE(done8.value(ResultColumn), QStringLiteral("done"));
    QCOMPARE(done8.value(TriesColumn), QStringLiteral("1"));
    QCOMPARE(Row(station, mega32.Device()).value(ChipColumn), QStringLiteral("Mega32"));
    const QStringList quiet = Row(station, silent.Device());
    QCOMPARE(quiet.value(ChipColumn), QString());
    QCOMPARE(quiet.value(StageColumn), QStringLiteral("failed"));
    QCOMPARE(quiet.value(ResultColumn), QStringLiteral("nothing answered"));
    QVERIFY(RowColour(station, silent.Device()) != RowColour(station, mega8.Device()));
    QCOMPARE(answerer.Boxes.size(), 0);
    QVERIFY(Part<QPushButton>(station, "RetryButton")->isEnabled());
    QVERIFY(Part<QComboBox>(station, "ChipBox")->isEnabled());

    // Locked, the choices stay fixed between batches too.
    Press(station, Qt::Key_L, "LockBox");
    QVERIFY(Part<QCheckBox>(station, "LockBox")->isChecked());
    QVERIFY(!Part<QComboBox>(station, "ChipBox")->isEnabled());
}

// A word read back otherwise once: "Retry failed" flashes that kit again, and only that kit. Its
// 5th word read back is the 69th "R", after the 64 of the erase's check. The kit keeps a line's
// time, so that its retry is under way still when the button comes up.
void TStationTest::retryFailed() {
    TKit steady(TChip::Mega8);
    TKit noisy(TChip::Mega16, true);
    noisy.AddFault({.Letter = 'R', .Nth = 69, .Reply = QByteArray("\x00\x00", 2)});
    const QByteArray image = FixtureImage(2 * 64);
    TShownStation station(TestPorts(), Kits({steady.Device(), noisy.Device()}));
    QVERIFY(station.LoadFile(Write(image)));
    Press(station, Qt::Key_F, "FlashAllButton");
    QTRY_VERIFY_WITH_TIMEOUT(!station.Running(), 30000);
    QCOMPARE(Row(station, noisy.Device()).value(ResultColumn),
             QStringLiteral("read back otherwise at 0x0008"));
    QCOMPARE(Row(station, noisy.Device()).value(StageColumn), QStringLiteral("failed"));

    Press(station, Qt::Key_R, "RetryButton");
    QVERIFY(station.Running());
    QTRY_VERIFY_WITH_TIMEOUT(!station.Running(), 30000);

    const QList<QByteArray> once = KitRun(image, 128);
    QCOMPARE(noisy.Log(), Through(once, 'R', 69) + once);
    QCOMPARE(noisy.Flash().first(image.size()), image);
    QCOMPARE(steady.Log(), KitRun(image, 64));
    QCOMPARE(Row(station, noisy.Device()).mid(ResultColumn),
             (QStringList{"done", Row(station, noisy.Device()).value(TimeColumn), "2"}));
    QCOMPARE(Row(station, steady.Device()).value(TriesColumn), QStringLiteral("1"));
    QVERIFY(!Part<QPushButton>(station, "RetryButton")->isEnabled());
}

// Watching: the kit present is flashed, then one plugged in after the start; pressed again, the
// watch ends.
void TStationTest::watchFindsKitPluggedIn() {
    TKit present(TChip::Mega8);
    TKit later(TChip::Mega32);
    TDeviceFolder dev;
    dev.Add(QStringLiteral("ttyUSB0"), present.Device());
    qputenv("BELLORIN_DEVICE_FOLDER", dev.Path().toLocal8Bit());
    const QByteArray image = FixtureImage(2 * 64);
    TShownStation station(TPortNames::FromEnvironment(), {});
    QVERIFY(station.LoadFile(Write(image)));

    Press(station, Qt::Key_P, "WatchButton");
    QVERIFY(station.Running());
    const QString first = dev.Path() + QStringLiteral("/ttyUSB0");
    QTRY_COMPARE_WITH_TIMEOUT(Row(station, first).value(ResultColumn), QStringLiteral("done"),
                              20000);
    dev.Add(QStringLiteral("ttyUSB1"), later.Device());
    const QString second = dev.Path() + QStringLiteral("/ttyUSB1");
    QTRY_COMPARE_WITH_TIMEOUT(Row(station, second).value(ResultColumn), QStringLiteral("done"),
                              20000);
    QVERIFY(station.Running());
    Press(station, Qt::Key_P, "WatchButton");
    QTRY_VERIFY_WITH_TIMEOUT(!station.Running(), 10000);

    QCOMPARE(present.Log(), KitRun(image, 64));
    QCOMPARE(later.Log(), KitRun(image, 128));
    QCOMPARE(later.Flash().first(image.size()), image);
    QCOMPARE(Table(station)->rowCount(), 2);
}

// Watching, a kit plugged into a port after another gets a row of its own that starts afresh;
// the row of the kit before keeps its result, and its bar how far its run got. The report has
// both, each with its kit's number.
void TStationTest::pluggedInAgain() {
    TKit worn(TChip::Mega8);
    worn.AddBadWord(2 * 64 / 2 + 1, 0x0101); // in the last page: the read-back gets far
    TKit good(TChip::Mega8, true);
    TDeviceFolder dev;
    dev.Add(QStringLiteral("ttyUSB0"), worn.Device());
    qputenv("BELLORIN_DEVICE_FOLDER", dev.Path().toLocal8Bit());
    TModalAnswerer answerer;
    TShownStation station(TPortNames::FromEnvironment(), {});
    QVERIFY(station.LoadFile(Write(FixtureImage(3 * 64))));
    Press(station, Qt::Key_P, "WatchButton");
    const QString port = dev.Path() + QStringLiteral("/ttyUSB0");
    QTRY_COMPARE_WITH_TIMEOUT(Row(station, port).value(StageColumn), QStringLiteral("failed"),
                              20000);
    const QStringList failed = Row(station, port);
    QCOMPARE(failed.value(ResultColumn), QStringLiteral("read back otherwise at 0x0082"));
    QVERIFY2(failed.value(ProgressColumn).chopped(1).toInt() >= 80,
             qPrintable(failed.value(ProgressColumn)));
    const QColor red = RowColour(station, port);

    dev.Remove(QStringLiteral("ttyUSB0"));
    QTRY_COMPARE_WITH_TIMEOUT(Row(station, port).value(StageColumn),
                              QStringLiteral("failed, unplugged"), 20000);
    dev.Add(QStringLiteral("ttyUSB0"), good.Device());
    QTRY_VERIFY_WITH_TIMEOUT(!Row(station, port, 2).isEmpty(), 20000);
    // Present, waiting or under way: nothing of the kit before.
    const QStringList fresh = Row(station, port, 2);
    QVERIFY2(!fresh.value(StageColumn).contains(u"failed") &&
                 !fresh.value(StageColumn).contains(u"unplugged"),
             qPrintable(fresh.value(StageColumn)));
    QCOMPARE(fresh.mid(ResultColumn), (QStringList{{}, fresh.value(TimeColumn), {}}));
    QVERIFY(RowColour(station, port, 2) != red);
    QTRY_COMPARE_WITH_TIMEOUT(Row(station, port, 2).value(ResultColumn), QStringLiteral("done"),
                              20000);
    QCOMPARE(Row(station, port, 2).value(ProgressColumn), QStringLiteral("100%"));
    QCOMPARE(Row(station, port), failed.mid(0, StageColumn) + QStringList{"failed, unplugged"} +
                                     failed.mid(ProgressColumn));
    QCOMPARE(Part<QLabel>(station, "CountLabel")->text(),
             QStringLiteral("2 kits: 1 done, 1 failed"));
    Press(station, Qt::Key_P, "WatchButton");
    QTRY_VERIFY_WITH_TIMEOUT(!station.Running(), 10000);

    const QString report = FDir->filePath(QStringLiteral("lesson.csv"));
    answerer.FileAnswers << report;
    Press(station, Qt::Key_S, "ReportButton");
    QList<QStringList> rows; // port, result, kit
    for (const QString &row : ReportLines(report).mid(1, 2))
        rows << QStringList{CsvFields(row).value(1), CsvFields(row).value(9),
                            CsvFields(row).value(12)};
    QCOMPARE(rows,
             (QList<QStringList>{{port, failed.value(ResultColumn), "1"}, {port, "done", "2"}}));
}

// A close mid-batch asks; "No" keeps the kits going, "Yes" stops each after the command under
// way, and the window closes once they have. A close while they stop asks nothing more.
void TStationTest::closeMidBatch() {
    TKit first(TChip::Mega32, true);
    TKit second(TChip::Mega32, true);
    const QByteArray image = FixtureImage(32 * 128);
    TModalAnswerer answerer;
    TShownStation station(TestPorts(), Kits({first.Device(), second.Device()}));
    QVERIFY(station.LoadFile(Write(image)));
    Press(station, Qt::Key_F, "FlashAllButton");
    QTRY_VERIFY_WITH_TIMEOUT(first.Log().size() > 10 && second.Log().size() > 10, 20000);

    QMessageBox::StandardButton answer = QMessageBox::No;
    answerer.OnBox = [&answer](QMessageBox *box) { box->button(answer)->click(); };
    station.close();
    QCOMPARE(answerer.Boxes.size(), 1);
    QVERIFY(station.isVisible());
    QVERIFY(station.Running());
    answer = QMessageBox::Yes;
    station.close();
    station.close();
    QCOMPARE(answerer.Boxes.size(), 2);
    QTRY_VERIFY_WITH_TIMEOUT(!station.isVisible(), 10000);

    QVERIFY(!station.Running());
    const qsizetype sent = first.Log().size();
    QTest::qWait(300);
    QCOMPARE(first.Log().size(), sent);
    QVERIFY(sent < KitRun(image, 128).size());
    QCOMPARE(Row(station, first.Device()).value(ResultColumn), QStringLiteral("stopped"));
    QCOMPARE(Row(station, second.Device()).value(ResultColumn), QStringLiteral("stopped"));
}

// Every try goes into the report, with the file's name and SHA-256: here a kit done at its
// second try, tried again as the tries box asks.
void TStationTest::reportSaved() {
    TKit steady(TChip::Mega8);
    TKit noisy(TChip::Mega8);
    // Its 3rd word read back, after the 32 of the erase's check.
    noisy.AddFault({.Letter = 'R', .Nth = 35, .Reply = QByteArray("\x00\x00", 2)});
    const QByteArray image = FixtureImage(2 * 64);
    const QString file = Write(image);
    TModalAnswerer answerer;
    TShownStation station(TestPorts(), Kits({steady.Device(), noisy.Device()}));
    QVERIFY(!Part<QPushButton>(station, "ReportButton")->isEnabled());
    station.SetRetries(1);
    QVERIFY(station.LoadFile(file));
    Press(station, Qt::Key_F, "FlashAllButton");
    QTRY_VERIFY_WITH_TIMEOUT(!station.Running(), 30000);

    const QString report = FDir->filePath(QStringLiteral("lesson.csv"));
    answerer.FileAnswers << report;
    Press(station, Qt::Key_S, "ReportButton");
    QCOMPARE(answerer.Boxes.size(), 0);
    QStringList rows = ReportLines(report);
    QCOMPARE(rows.takeLast(), QString());
    QCOMPARE(rows.takeFirst(), ReportHeaderLine);
    const QString sha256 = Sha256Of(file);
    QList<QStringList> tries; // port, chip, file, sha256, result, try
    for (const QString &row : rows) {
        const QStringList fields = CsvFields(row);
        QCOMPARE(fields.size(), 13);
        tries << QStringList{fields[1], fields[4], fields[6], fields[7], fields[9], fields[11]};
    }
    std::sort(tries.begin(), tries.end());
    QList<QStringList> wanted{
        {steady.Device(), "Mega8", file, sha256, "done", "1"},
        {noisy.Device(), "Mega8", file, sha256, "read back otherwise at 0x0004", "1"},
        {noisy.Device(), "Mega8", file, sha256, "done", "2"}};
    std::sort(wanted.begin(), wanted.end());
    QCOMPARE(tries, wanted);
}

void TStationTest::fileRefused_data() {
    QTest::addColumn<QString>("file");
    QTest::addColumn<QString>("text");
    QTest::newRow("checksum") << "hex_bad_checksum.hex"
                              << "hex_bad_checksum.hex:";
    QTest::newRow("no data") << "hex_eof_only.hex"
                             << "hex_eof_only.hex holds no data: there is nothing to flash.";
}

// A file that cannot be flashed is refused in a box that says why; the file before stays.
void TStationTest::fileRefused() {
    QFETCH(QString, file);
    QFETCH(QString, text);
    TModalAnswerer answerer;
    TShownStation station(TestPorts(), {});
    QVERIFY(station.LoadFile(Write(FixtureImage(64))));
    const QString shown = Part<QLabel>(station, "FileLabel")->text();

    QVERIFY(!station.LoadFile(QStringLiteral(TEST_DATA_DIR "/") + file));
    QCOMPARE(answerer.Boxes.size(), 1);
    QVERIFY2(answerer.Boxes[0].Text.contains(text), qPrintable(answerer.Boxes[0].Text));
    QCOMPARE(Part<QLabel>(station, "FileLabel")->text(), shown);
    QVERIFY(Part<QPushButton>(station, "FlashAllButton")->isEnabled());
}

void TStationTest::portNotOpenedSaysWhy_data() {
    QTest::addColumn<bool>("held");      // a line held by another program; else no such device
    QTest::addColumn<QString>("reason"); // <port> the device, <pid> the holder's
    QTest::newRow("no such device") << false << "cannot open <port>: No such file or directory";
    QTest::newRow("in use by another program")
        << true << "<port> is in use by another program (tst_station, process <pid>)";
}

// A port that does not open: the row's result says so in a few words, and its tip in full, as the
// command line says it.
void TStationTest::portNotOpenedSaysWhy() {
    QFETCH(bool, held);
    QFETCH(QString, reason);
    TSilentLine line;
    const QString device = held ? line.Device() : QStringLiteral("/nonexistent/ttyNone");
    std::optional<THeldDevice> holder;
    if (held)
        QVERIFY(holder.emplace(device).Held());
    TModalAnswerer answerer;
    TShownStation station(TestPorts(), Kits({device}));
    QVERIFY(station.LoadFile(Write(FixtureImage(64))));
    Press(station, Qt::Key_F, "FlashAllButton");
    QTRY_VERIFY_WITH_TIMEOUT(!station.Running(), 10000);

    const int row = RowNumber(station, device, 1);
    QVERIFY(row >= 0);
    const QTableWidgetItem *result = Table(station)->item(row, ResultColumn);
    QCOMPARE(result->text(), QStringLiteral("port not opened"));
    QCOMPARE(result->toolTip(),
             reason.replace(QStringLiteral("<port>"), device)
                     .replace(QStringLiteral("<pid>"),
                              QString::number(QCoreApplication::applicationPid())) +
                 QStringLiteral("\nError opening the serial port."));
    QCOMPARE(answerer.Boxes.size(), 0);
}

QTEST_MAIN(TStationTest)
#include "tst_station.moc"
