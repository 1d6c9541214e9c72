// The station: the bench of kits in a window, driven as a teacher drives it (offscreen, from the
// keyboard and the mouse) against simulated kits on pseudo-terminals. What each kit received and
// holds, what each row says and where it stands, the ports it offers, the report it saves and the
// one it keeps, where its dialogs open, and how it stops when closed mid-batch. The screen is a
// class's PC's (1366 × 768 less a taskbar), and the settings, the kept reports and the documents
// folder are the test's own.

#include "fixture.h"
#include "kit.h"
#include "kits.h"
#include "station/station.h"
#include "support.h"
#include "testing.h"
#include "wording/kitwords.h"

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QDate>
#include <QHeaderView>
#include <QLabel>
#include <QPushButton>
#include <QScreen>
#include <QSettings>
#include <QSpinBox>
#include <QStandardPaths>
#include <QTableWidget>
#include <QTemporaryFile>
#include <QTest>

#include <cstdio>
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

// The kits' labels, in the table's order.
QStringList Order(const QWidget &station) {
    const QTableWidget *table = Table(station);
    QStringList labels;
    for (int row = 0; row < table->rowCount(); ++row)
        labels << table->item(row, KitColumn)->text();
    return labels;
}

QString LabelOf(const QString &device, int arrival = 1) {
    return QString::fromStdString(Label(KitName({.Device = device}, arrival)));
}

// The kits' labels, ticked or not, as the table shows them.
QStringList Ticked(const QWidget &station, bool ticked) {
    const QTableWidget *table = Table(station);
    QStringList labels;
    for (int row = 0; row < table->rowCount(); ++row)
        if ((table->item(row, KitColumn)->checkState() == Qt::Checked) == ticked)
            labels << table->item(row, KitColumn)->text();
    return labels;
}

// The row's tick, given or taken as a user does: the row's kit chosen, then Space.
void TickByHand(QWidget &station, const QString &device) {
    QTableWidget *table = Table(station);
    const int row = RowNumber(station, device, 1);
    QVERIFY(row >= 0);
    table->setFocus();
    table->setCurrentCell(row, KitColumn);
    QTest::keyClick(table, Qt::Key_Space);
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

// The window active again once a dialog has closed, as a window system makes it (offscreen, the
// dialog stays the active window).
void Reactivate(QWidget &station) {
    station.activateWindow();
    QTRY_COMPARE(QApplication::activeWindow(), &station);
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

// What the program says on stderr while it lives: its own lines, "bellorin: ...".
class TStderr {
public:
    TStderr() {
        std::fflush(stderr);
        if (FFile.open())
            ::dup2(FFile.handle(), STDERR_FILENO);
    }
    ~TStderr() {
        std::fflush(stderr);
        ::dup2(FSaved, STDERR_FILENO);
        ::close(FSaved);
    }
    TStderr(const TStderr &) = delete;
    TStderr &operator=(const TStderr &) = delete;

    QStringList Lines() const {
        std::fflush(stderr);
        QFile file(FFile.fileName());
        QStringList lines;
        if (file.open(QIODevice::ReadOnly))
            for (const QString &line : QString::fromUtf8(file.readAll()).split(u'\n'))
                if (line.startsWith(QStringLiteral("bellorin: ")))
                    lines << line;
        return lines;
    }

private:
    const int FSaved = ::dup(STDERR_FILENO);
    QTemporaryFile FFile;
};

// Before the application starts: the settings, the data and the documents in a folder of the
// test's own, and the offscreen screen a class's PC's: 1366 × 768 less a taskbar of 40.
class TPrivateDesk {
public:
    static constexpr QSize Screen{1366, 728};

    TPrivateDesk() {
        const QDir dir(FDir.path());
        for (const char *folder : {"config", "data", "Documents"})
            dir.mkpath(QLatin1String(folder));
        qputenv("XDG_CONFIG_HOME", QFile::encodeName(dir.filePath(QStringLiteral("config"))));
        qputenv("XDG_DATA_HOME", QFile::encodeName(dir.filePath(QStringLiteral("data"))));
        Write(QStringLiteral("config/user-dirs.dirs"),
              "XDG_DOCUMENTS_DIR=\"" +
                  QFile::encodeName(dir.filePath(QStringLiteral("Documents"))) + "\"\n");
        const QString screen = dir.filePath(QStringLiteral("screen.json"));
        Write(QStringLiteral("screen.json"),
              QStringLiteral("{\"screens\": [{\"name\": \"class\", \"x\": 0, \"y\": 0, "
                             "\"width\": %1, \"height\": %2, \"logicalDpi\": 96}]}")
                  .arg(Screen.width())
                  .arg(Screen.height())
                  .toUtf8());
        if (qgetenv("QT_QPA_PLATFORM") == "offscreen")
            qputenv("QT_QPA_PLATFORM", "offscreen:configfile=" + QFile::encodeName(screen));
    }

private:
    void Write(const QString &name, const QByteArray &text) const {
        QFile file(QDir(FDir.path()).filePath(name));
        if (!file.open(QIODevice::WriteOnly) || file.write(text) != text.size())
            qFatal("cannot write %s", qPrintable(file.fileName()));
    }

    QTemporaryDir FDir;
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
    void thirtyInSight();
    void whatToDo_data();
    void whatToDo();
    void onePercentage();
    void portsListedBeforeBatch();
    void portTickedByHand();
    void dialogsStartFolders();
    void layoutRemembered();

private:
    QString Write(const QByteArray &image);

    std::unique_ptr<QTemporaryDir> FDir;
};

// Each test starts as a station's first start of the day: no settings, no kept report.
void TStationTest::init() {
    ResetSignals();
    FDir = std::make_unique<QTemporaryDir>();
    QVERIFY(FDir->isValid());
    QSettings(QStringLiteral("bellorin"), QStringLiteral("station")).clear();
    QFile::remove(TStationWindow::KeptReport());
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
    noisy.AddMisdeed({.Letter = 'R', .Nth = 69, .Reply = TKitBytes("\x00\x00", 2)});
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
             (QStringList{"done", Row(station, noisy.Device()).value(TimeColumn), "2", ""}));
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
    QCOMPARE(fresh.mid(ResultColumn), (QStringList{{}, fresh.value(TimeColumn), {}, {}}));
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

// A close mid-batch asks, saying what a stop leaves; "No" keeps the kits going, "Yes" stops each
// after the command under way, and the window closes once they have. A close while they stop asks
// nothing more. Each stop is said on stderr as the command line says it, and both tries are in
// the day's kept report.
void TStationTest::closeMidBatch() {
    TKit first(TChip::Mega32, true);
    TKit second(TChip::Mega32, true);
    const QByteArray image = FixtureImage(32 * 128);
    const QString file = Write(image);
    TModalAnswerer answerer;
    const TStderr err;
    TShownStation station(TestPorts(), Kits({first.Device(), second.Device()}));
    QVERIFY(station.LoadFile(file));
    Press(station, Qt::Key_F, "FlashAllButton");
    QTRY_VERIFY_WITH_TIMEOUT(first.Log().size() > 10 && second.Log().size() > 10, 20000);
    QTRY_VERIFY_WITH_TIMEOUT(Row(station, first.Device()).value(StageColumn) == u"writing" &&
                                 Row(station, second.Device()).value(StageColumn) == u"writing",
                             20000);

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

    const QString kept = TStationWindow::KeptReport();
    QVERIFY2(answerer.Boxes[0].Text.startsWith(
                 QStringLiteral("The 2 kits under way will be left partly written")) &&
                 answerer.Boxes[0].Text.contains(kept),
             qPrintable(answerer.Boxes[0].Text));
    QVERIFY(Part<QLabel>(station, "KeptLabel")->text().endsWith(kept));
    QStringList said = err.Lines();
    QCOMPARE(said.size(), 2);
    said.sort();
    QStringList devices{first.Device(), second.Device()};
    devices.sort();
    for (qsizetype i = 0; i < said.size(); ++i) {
        const QString start = QStringLiteral("bellorin: %1: stopped by the window's close at "
                                             "\"Programing Memory...")
                                  .arg(LabelOf(devices[i]));
        const QString end = QStringLiteral("; the port is released; the chip is erased and only "
                                           "partly written: flash it again");
        QVERIFY2(said[i].startsWith(start) && said[i].endsWith(end), qPrintable(said[i]));
    }
    QStringList rows = ReportLines(kept);
    QCOMPARE(rows.takeFirst(), ReportHeaderLine);
    QCOMPARE(rows.takeLast(), QString());
    QStringList tries; // port, file, result, try
    for (const QString &row : rows) {
        const QStringList fields = CsvFields(row);
        tries << QStringList{fields.value(1), fields.value(6), fields.value(9), fields.value(11)}
                     .join(u'|');
    }
    tries.sort();
    QCOMPARE(tries, (QStringList{devices[0] + "|" + file + "|stopped|1",
                                 devices[1] + "|" + file + "|stopped|1"}));
}

// Every try goes into the report, with the file's name and SHA-256: here a kit done at its
// second try, tried again as the tries box asks.
void TStationTest::reportSaved() {
    TKit steady(TChip::Mega8);
    TKit noisy(TChip::Mega8);
    // Its 3rd word read back, after the 32 of the erase's check.
    noisy.AddMisdeed({.Letter = 'R', .Nth = 35, .Reply = TKitBytes("\x00\x00", 2)});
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

// A class's thirty kits, two of them silent, at the window's first size: every row and every
// column in sight, each word whole, the window within the screen, the failures first and the rest
// as given, the count at the top.
void TStationTest::thirtyInSight() {
    std::vector<std::unique_ptr<TKit>> kits;
    TSilentLine silent[2];
    QList<QString> devices;
    for (int i = 0; i < TStationWindow::RowsInSight - 2; ++i) {
        kits.push_back(std::make_unique<TKit>(TChip::Mega8));
        devices << kits.back()->Device();
    }
    devices.insert(5, silent[0].Device());
    devices.insert(20, silent[1].Device());
    QList<TPortInfo> given;
    for (const QString &device : devices)
        given << TPortInfo{.Device = device};
    TShownStation station(TestPorts(), given);
    QVERIFY(station.Exposed);
    QVERIFY(station.LoadFile(Write(FixtureImage(64))));
    Press(station, Qt::Key_F, "FlashAllButton");
    QTRY_VERIFY_WITH_TIMEOUT(!station.Running(), 60000);

    const QRect screen = station.screen()->availableGeometry();
    QCOMPARE(screen.size(), TPrivateDesk::Screen);
    QVERIFY2(screen.contains(station.frameGeometry()),
             qPrintable(QStringLiteral("%1×%2").arg(station.width()).arg(station.height())));
    const QTableWidget *table = Table(station);
    QCOMPARE(table->rowCount(), TStationWindow::RowsInSight);
    const QRect viewport = table->viewport()->rect();
    for (int row = 0; row < table->rowCount(); ++row)
        for (int column = 0; column < table->columnCount(); ++column) {
            const QRect cell = table->visualRect(table->model()->index(row, column));
            const QString text = table->item(row, column)->text();
            QVERIFY2(viewport.contains(cell), qPrintable(QStringLiteral("row %1").arg(row)));
            QVERIFY2(table->fontMetrics().horizontalAdvance(text) < cell.width(), qPrintable(text));
        }
    QStringList order;
    for (const TSilentLine &line : silent)
        order << LabelOf(line.Device());
    for (const std::unique_ptr<TKit> &kit : kits)
        order << LabelOf(kit->Device());
    QCOMPARE(Order(station), order);
    QCOMPARE(Row(station, silent[0].Device()).value(ResultColumn),
             QStringLiteral("nothing answered"));
    QCOMPARE(Part<QLabel>(station, "CountLabel")->text(),
             QStringLiteral("30 kits: 28 done, 2 failed"));
    QVERIFY(Part<QLabel>(station, "CountLabel")->geometry().bottom() <
            table->mapTo(&station, QPoint()).y());
}

enum class TFailure { Silent, Stalled, Vanished, OtherChip, Worn, NoDevice };

void TStationTest::whatToDo_data() {
    QTest::addColumn<TFailure>("failure");
    QTest::addColumn<QString>("toDo");
    QTest::addColumn<QString>("reason"); // the tip's start; <port> the kit's device
    QTest::newRow("nothing answered")
        << TFailure::Silent
        << "check the lead and the port, and reset the kit into its bootloader, and retry"
        << "nothing answered on <port>: is the kit in its bootloader, and is this its port?";
    QTest::newRow("no reply during the writes")
        << TFailure::Stalled << "check the lead, and reset the kit into its bootloader, and retry"
        << "Communication error: no reply to load low byte (\"c\")";
    QTest::newRow("unplugged") << TFailure::Vanished
                               << "unplug the kit, plug it in again, and retry"
                               << "Communication error: <port> went away during write page";
    QTest::newRow("another chip") << TFailure::OtherChip
                                  << "choose the chip it is (Mega8), or each kit's own"
                                  << "the kit is a Mega8, not a Mega16";
    QTest::newRow("read back otherwise")
        << TFailure::Worn << "retry; a kit that differs again is worn"
        << "Error while writing Firmware: the first difference at 0x0002";
    QTest::newRow("no such port") << TFailure::NoDevice
                                  << "close the program that holds the port, and retry"
                                  << "cannot open <port>: No such file or directory";
}

// Each kind of failure: the row says what to do as the shared words say it, and its tip the reason
// in full.
void TStationTest::whatToDo() {
    QFETCH(TFailure, failure);
    QFETCH(QString, toDo);
    QFETCH(QString, reason);
    TKit kit(TChip::Mega8);
    TSilentLine silent;
    QString device = failure == TFailure::Silent     ? silent.Device()
                     : failure == TFailure::NoDevice ? QStringLiteral("/nonexistent/ttyNone")
                                                     : kit.Device();
    if (failure == TFailure::Stalled)
        kit.AddMisdeed({.Letter = 'c', .Nth = 3, .Reply = TKitBytes()});
    if (failure == TFailure::Vanished)
        kit.AddMisdeed({.Letter = 'm', .Nth = 1, .Vanish = true});
    if (failure == TFailure::Worn)
        kit.AddBadWord(1, 0x0101);
    TModalAnswerer answerer;
    TShownStation station(TestPorts(), Kits({device}));
    if (failure == TFailure::OtherChip)
        station.SetChip(ChipTypes[1]);
    QVERIFY(station.LoadFile(Write(FixtureImage(2 * 64))));
    Press(station, Qt::Key_F, "FlashAllButton");
    QTRY_VERIFY_WITH_TIMEOUT(!station.Running(), 20000);

    const int row = RowNumber(station, device, 1);
    QVERIFY(row >= 0);
    const QTableWidgetItem *item = Table(station)->item(row, ToDoColumn);
    QCOMPARE(Row(station, device).value(StageColumn), QStringLiteral("failed"));
    QCOMPARE(item->text(), toDo);
    QVERIFY2(item->toolTip().startsWith(reason.replace(QStringLiteral("<port>"), device)),
             qPrintable(item->toolTip()));
    QCOMPARE(Table(station)->item(row, ResultColumn)->toolTip(), item->toolTip());
    QCOMPARE(answerer.Boxes.size(), 0);
}

// A kit under way shows one percentage, the whole run's, in its bar; its stage in words.
void TStationTest::onePercentage() {
    TKit kit(TChip::Mega8, true);
    TShownStation station(TestPorts(), Kits({kit.Device()}));
    QVERIFY(station.LoadFile(Write(FixtureImage(16 * 64))));
    Press(station, Qt::Key_F, "FlashAllButton");
    QTRY_COMPARE_WITH_TIMEOUT(Row(station, kit.Device()).value(StageColumn),
                              QStringLiteral("writing"), 20000);
    QTRY_VERIFY_WITH_TIMEOUT(Row(station, kit.Device()).value(ProgressColumn) != u"5%", 20000);
    const QStringList cells = Row(station, kit.Device());
    const QTableWidgetItem *bar = Table(station)->item(0, ProgressColumn);
    const int percent = bar->data(Qt::UserRole).toInt();
    QVERIFY2(percent > 5 && percent < 55, qPrintable(cells.join(u'|')));
    QCOMPARE(cells.value(ProgressColumn), QStringLiteral("%1%").arg(percent));
    QCOMPARE(cells.filter(QStringLiteral("%")).size(), 1);
    QTRY_VERIFY_WITH_TIMEOUT(!station.Running(), 30000);
    QCOMPARE(Row(station, kit.Device()).mid(StageColumn, 2),
             (QStringList{QStringLiteral("done"), QStringLiteral("100%")}));
}

// On its own, before any batch, the station lists the ports present, the USB adapters ticked and
// any other port offered, and keeps the list as ports come and go.
void TStationTest::portsListedBeforeBatch() {
    TSilentLine lines[4];
    TDeviceFolder dev;
    dev.Add(QStringLiteral("ttyUSB0"), lines[0].Device());
    dev.Add(QStringLiteral("ttyACM0"), lines[1].Device());
    dev.Add(QStringLiteral("ttyS4"), lines[2].Device());
    qputenv("BELLORIN_DEVICE_FOLDER", dev.Path().toLocal8Bit());
    TShownStation station(TPortNames::FromEnvironment(), {});
    const auto label = [&dev](const char *name) {
        return LabelOf(dev.Path() + u'/' + QLatin1String(name));
    };

    QCOMPARE(Ticked(station, true), (QStringList{label("ttyUSB0"), label("ttyACM0")}));
    QCOMPARE(Ticked(station, false), QStringList{label("ttyS4")});
    QCOMPARE(Row(station, dev.Path() + QStringLiteral("/ttyS4")).value(StageColumn),
             QStringLiteral("not ticked"));
    QCOMPARE(Part<QLabel>(station, "CountLabel")->text(),
             QStringLiteral("2 kits: 2 waiting; 1 port more not ticked"));
    dev.Add(QStringLiteral("ttyUSB1"), lines[3].Device());
    dev.Remove(QStringLiteral("ttyACM0"));
    QTRY_COMPARE_WITH_TIMEOUT(Ticked(station, true),
                              (QStringList{label("ttyUSB0"), label("ttyUSB1")}), 5000);
    QCOMPARE(Ticked(station, false), QStringList{label("ttyS4")});
}

// A port that is no USB adapter, ticked by hand, is flashed at "Flash all"; an adapter whose tick
// was taken is left alone.
void TStationTest::portTickedByHand() {
    TKit onCard(TChip::Mega16);
    TKit onAdapter(TChip::Mega8);
    TDeviceFolder dev;
    dev.Add(QStringLiteral("ttyS4"), onCard.Device());
    dev.Add(QStringLiteral("ttyUSB0"), onAdapter.Device());
    qputenv("BELLORIN_DEVICE_FOLDER", dev.Path().toLocal8Bit());
    const QByteArray image = FixtureImage(2 * 64);
    TShownStation station(TPortNames::FromEnvironment(), {});
    QVERIFY(station.LoadFile(Write(image)));
    const QString card = dev.Path() + QStringLiteral("/ttyS4");
    const QString adapter = dev.Path() + QStringLiteral("/ttyUSB0");
    QCOMPARE(Ticked(station, false), QStringList{LabelOf(card)});

    TickByHand(station, card);
    TickByHand(station, adapter);
    QCOMPARE(Ticked(station, true), QStringList{LabelOf(card)});
    Press(station, Qt::Key_F, "FlashAllButton");
    QVERIFY(station.Running());
    // Fixed while the batch runs.
    TickByHand(station, card);
    QCOMPARE(Ticked(station, true), QStringList{LabelOf(card)});
    QTRY_VERIFY_WITH_TIMEOUT(!station.Running(), 20000);

    QCOMPARE(onCard.Log(), KitRun(image, 128));
    QCOMPARE(onCard.Flash().first(image.size()), image);
    QCOMPARE(onAdapter.Log(), QList<QByteArray>());
    QCOMPARE(Row(station, card).mid(ChipColumn, 2), (QStringList{"Mega16", "done"}));
}

// "Open file..." starts in the user's documents, then where the last file was, also at the next
// start; "Save report..." there too, offering the day's lesson-YYYY-MM-DD.csv.
void TStationTest::dialogsStartFolders() {
    TKit kit(TChip::Mega8);
    const QString documents = QStandardPaths::writableLocation(QStandardPaths::DocumentsLocation);
    QVERIFY(documents.endsWith(QStringLiteral("/Documents")) &&
            !documents.startsWith(QDir::homePath()));
    const QString file = Write(FixtureImage(64));
    const QString folder = QFileInfo(file).absolutePath();
    const QString lesson = QStringLiteral("lesson-%1.csv")
                               .arg(QDate::currentDate().toString(QStringLiteral("yyyy-MM-dd")));
    TModalAnswerer answerer;
    answerer.FileAnswers << file << QString() << FDir->filePath(lesson);
    {
        TShownStation station(TestPorts(), Kits({kit.Device()}));
        Press(station, Qt::Key_O, "FileButton");
        QTRY_VERIFY(Part<QPushButton>(station, "FlashAllButton")->isEnabled());
        Reactivate(station);
        Press(station, Qt::Key_O, "FileButton");
        Reactivate(station);
        Press(station, Qt::Key_F, "FlashAllButton");
        QTRY_VERIFY_WITH_TIMEOUT(!station.Running(), 20000);
        Press(station, Qt::Key_S, "ReportButton");
        QTRY_VERIFY(QFile::exists(FDir->filePath(lesson)));
        station.close();
    }
    TShownStation restarted(TestPorts(), {});
    Press(restarted, Qt::Key_O, "FileButton");

    QList<QStringList> seen; // where, offering what
    for (const TDialogSeen &dialog : answerer.Dialogs)
        seen << QStringList{dialog.Directory, dialog.Name};
    QCOMPARE(seen, (QList<QStringList>{{documents, {}},
                                       {folder, QFileInfo(file).fileName()},
                                       {folder, lesson},
                                       {folder, {}}}));
}

// The window's size and its columns' widths, as the user left them, at the next start.
void TStationTest::layoutRemembered() {
    QSize first;
    int widths[2] = {};
    {
        TShownStation station(TestPorts(), {});
        first = station.size();
        station.resize(first - QSize(200, 100));
        QHeaderView *header = Table(station)->horizontalHeader();
        header->resizeSection(ResultColumn, header->sectionSize(ResultColumn) + 40);
        header->resizeSection(KitColumn, header->sectionSize(KitColumn) - 20);
        widths[0] = header->sectionSize(KitColumn);
        widths[1] = header->sectionSize(ResultColumn);
        station.close();
    }
    TShownStation restarted(TestPorts(), {});
    const QHeaderView *header = Table(restarted)->horizontalHeader();
    QCOMPARE(restarted.size(), first - QSize(200, 100));
    QCOMPARE(header->sectionSize(KitColumn), widths[0]);
    QCOMPARE(header->sectionSize(ResultColumn), widths[1]);
}

int main(int argc, char *argv[]) {
    const TPrivateDesk desk;
    QApplication application(argc, argv);
    QApplication::setAttribute(Qt::AA_Use96Dpi, true);
    TStationTest test;
    return QTest::qExec(&test, argc, argv);
}
#include "tst_station.moc"
