// Faults that come from outside: files that are no files, loads that fail after a good one, a
// port's name that points nowhere, a device that floods the line, and the records that tool
// chains add around the data. Through the window or the engine, with the kit simulator on a
// pseudo-terminal; what the records program, on the engine over a kit in memory.

#include "engine/hexfile.h"
#include "fixture.h"
#include "run.h"
#include "stream.h"
#include "support.h"
#include "testing.h"
#include "window/main.h"

#include <QFile>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTest>

#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>

namespace {

const QString NotLoaded = QStringLiteral("You must load a file first");
const QString ReadError = QStringLiteral("Error reading the file.");

// The process's resident memory, in KiB.
qint64 ResidentKiB() {
    QFile status(QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly))
        return -1;
    for (const QByteArray &line : status.readAll().split('\n'))
        if (line.startsWith("VmRSS:"))
            return line.mid(6).trimmed().split(' ').first().toLongLong();
    return -1;
}

QByteArray Lines(std::initializer_list<QByteArray> records) {
    QByteArray text;
    for (const QByteArray &record : records)
        text += record;
    return text;
}

bool WriteText(const QString &path, const QByteArray &text) {
    QFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(text) == text.size();
}

} // namespace

class TFaultsTest : public QObject {
    Q_OBJECT

private slots:
    void init();
    void cleanup();
    void failedLoadLeavesNothingLoaded_data();
    void failedLoadLeavesNothingLoaded();
    void danglingAliasIsNoFallback_data();
    void danglingAliasIsNoFallback();
    void floodWhileBoxIsUp();
    void floodDuringAWait();
    void recordsAroundTheData_data();
    void recordsAroundTheData();

private:
    // Shows a fresh window whose port 1 is the device given; whether it reached the screen.
    bool ShowWindow(const QString &port1);

    std::unique_ptr<TKit> FKit;
    std::unique_ptr<TShownWindow> FWindow;
};

void TFaultsTest::init() {
    ResetSignals();
    FKit = std::make_unique<TKit>(TChip::Mega8);
    QVERIFY(ShowWindow(FKit->Device()));
}

void TFaultsTest::cleanup() {
    FWindow.reset();
    FKit.reset();
    ResetSignals();
}

// Only one answerer may live at a time: the old window goes first.
bool TFaultsTest::ShowWindow(const QString &port1) {
    FWindow.reset();
    FWindow = std::make_unique<TShownWindow>(TestPorts(port1));
    return FWindow->Exposed;
}

void TFaultsTest::failedLoadLeavesNothingLoaded_data() {
    QTest::addColumn<QString>("file"); // made by the test in a folder of its own
    QTest::addColumn<QByteArray>("text");
    QTest::addColumn<QString>("box");
    const QByteArray good = HexRecord(0, 0, "\x55\xAA");
    QTest::newRow("FIFO") << "fifo.hex" << QByteArray() << "Cannot open file %1.";
    QTest::newRow("device") << "zero.hex" << QByteArray() << "Cannot open file %1.";
    QTest::newRow("sparse, 64 MiB and a byte")
        << "huge.hex" << QByteArray() << "Cannot open file %1.";
    QTest::newRow("missing") << "missing.hex" << QByteArray() << "Cannot open file %1.";
    QTest::newRow("conversion error")
        << "digit.hex" << QByteArray(":0G0000") << "'$0G' is not a valid integer value.";
    QTest::newRow("rejected line") << "colon.hex" << Lines({good, "0000\r\n"}) << ReadError;
    QTest::newRow("extended linear address 1")
        << "linear.hex" << Lines({HexRecord(0, 4, QByteArray("\x00\x01", 2)), good}) << ReadError;
}

// After a good load, each failed one leaves nothing to program: the earlier image is not written
// in its stead.
void TFaultsTest::failedLoadLeavesNothingLoaded() {
    QFETCH(QString, file);
    QFETCH(QByteArray, text);
    QFETCH(QString, box);
    QVERIFY(LoadThroughWindow(*FWindow, FWindow->Answerer, FixtureImage(64)));
    const QTemporaryDir dir;
    const QString path = dir.filePath(file);
    if (file == u"fifo.hex")
        QCOMPARE(::mkfifo(qPrintable(path), 0600), 0);
    else if (file == u"zero.hex")
        QVERIFY(QFile::link(QStringLiteral("/dev/zero"), path));
    else if (file == u"huge.hex")
        QVERIFY(WriteText(path, {}) && QFile::resize(path, 64 * 1024 * 1024 + 1));
    else if (!text.isEmpty())
        QVERIFY(WriteText(path, text));
    LoadFile(*FWindow, FWindow->Answerer, path);
    QCOMPARE(FWindow->Answerer.Texts(), QStringList{box.contains(u'%') ? box.arg(path) : box});
    QVERIFY(!FWindow->Firmware().FLoaded);
    QTest::mouseClick(Part<QPushButton>(*FWindow, "Button1"), Qt::LeftButton);
    QCOMPARE(FWindow->Answerer.Texts().last(), NotLoaded);
    QCOMPARE(FKit->Log(), QList<QByteArray>());
}

void TFaultsTest::danglingAliasIsNoFallback_data() {
    QTest::addColumn<bool>("alias");
    QTest::addColumn<bool>("opens");
    QTest::newRow("alias to a device that is gone") << true << false;
    QTest::newRow("no alias: the PC's own port") << false << true;
}

// With its adapter unplugged, a port's alias points nowhere; the port must not quietly become the
// PC's own serial port (here the kit stands in for that one).
void TFaultsTest::danglingAliasIsNoFallback() {
    QFETCH(bool, alias);
    QFETCH(bool, opens);
    const QTemporaryDir dev;
    QVERIFY(QFile::link(FKit->Device(), dev.filePath(QStringLiteral("ttyS0"))));
    if (alias)
        QVERIFY(QFile::link(dev.filePath(QStringLiteral("ttyUSB0")),
                            dev.filePath(QStringLiteral("COM1"))));
    TEngineLink link;
    link.Ports.Directory = dev.path();
    const TResult opened = link.Protocol.OpenPort();
    QCOMPARE(bool(opened), opens);
    QCOMPARE(opened.Is<TPortNotOpened>(), !opens);
    if (opens)
        QVERIFY(link.Protocol.LoadLow(1));
    QCOMPARE(link.View.Told,
             opens ? QStringList() : QStringList{QStringLiteral("port not opened")});
    QCOMPARE(FKit->Log().size(), opens ? 1 : 0);
    // The reason names the device that was tried: the alias, not the PC's own port.
    const TPortNotOpened *refused = opened.As<TPortNotOpened>();
    QVERIFY(opens ||
            QString::fromStdString(refused->Reason).contains(dev.filePath(QStringLiteral("COM1"))));
}

// While "Communication error." is up, the far end floods the line (a USB CDC device ignores the
// baud rate): the link takes no more than its small buffer, and the rest waits on the line.
void TFaultsTest::floodWhileBoxIsUp() {
    QVERIFY(ShowWindow(ApplyMishap(*FKit, TMishap::NoReply, 'c', 1)));
    QVERIFY(LoadThroughWindow(*FWindow, FWindow->Answerer, FixtureImage(64)));
    const QByteArray chunk(64 * 1024, 'x');
    qint64 before = 0;
    qint64 grown = 0;
    FWindow->Answerer.OnBox = [&](QMessageBox *) {
        before = ResidentKiB();
        for (int i = 0; i < 200; ++i) {
            FKit->Send(chunk);
            QTest::qWait(1);
        }
        grown = ResidentKiB() - before;
    };
    QTest::mouseClick(Part<QPushButton>(*FWindow, "Button1"), Qt::LeftButton);
    QCOMPARE(FWindow->Answerer.Texts(), QStringList{QStringLiteral("Communication error.")});
    // 12.5 MiB were offered; only what fits the line's buffers got through.
    QVERIFY2(FKit->BytesOut() < 1024 * 1024, qPrintable(QString::number(FKit->BytesOut())));
    QVERIFY2(grown < 8 * 1024, qPrintable(QStringLiteral("grew by %1 KiB").arg(grown)));
}

// The far end floods the line while a 'c' awaits its CR: so many bytes without one are no reply,
// so the wait ends at once as a missing one, and memory does not grow with the flood.
void TFaultsTest::floodDuringAWait() {
    using TClock = std::chrono::steady_clock;
    QVERIFY(ShowWindow(ApplyMishap(*FKit, TMishap::NoReply, 'c', 1)));
    QVERIFY(LoadThroughWindow(*FWindow, FWindow->Answerer, FixtureImage(64)));
    std::atomic<bool> over = false;
    std::atomic<TClock::time_point> started{};
    std::atomic<qint64> before = 0;
    std::thread flood([&] {
        const QByteArray chunk(64 * 1024, 'x');
        while (!over && CountOf(FKit->Log(), 'c') == 0)
            std::this_thread::sleep_for(std::chrono::microseconds(100));
        before = ResidentKiB();
        started = TClock::now();
        while (!over) {
            FKit->Send(chunk);
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    });
    TClock::duration took{};
    qint64 grown = 0;
    FWindow->Answerer.OnBox = [&](QMessageBox *) {
        took = TClock::now() - started.load();
        grown = ResidentKiB() - before;
        over = true;
    };
    QTest::mouseClick(Part<QPushButton>(*FWindow, "Button1"), Qt::LeftButton);
    over = true;
    flood.join();
    QCOMPARE(FWindow->Answerer.Texts(), QStringList{QStringLiteral("Communication error.")});
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(took).count();
    QVERIFY2(ms < 100, qPrintable(QStringLiteral("the wait took %1 ms").arg(ms)));
    QVERIFY2(grown < 2 * 1024, qPrintable(QStringLiteral("grew by %1 KiB").arg(grown)));
}

void TFaultsTest::recordsAroundTheData_data() {
    QTest::addColumn<QByteArray>("before");
    QTest::addColumn<QByteArray>("after");
    QTest::addColumn<bool>("loads");
    const QByteArray end = HexRecord(0, 1, {});
    QTest::newRow("start segment address after the data")
        << QByteArray() << HexRecord(0, 3, QByteArray("\x00\x00\x01\x00", 4)) + end << true;
    QTest::newRow("start linear address after the data")
        << QByteArray() << HexRecord(0, 5, QByteArray("\x00\x00\x00\x00", 4)) + end << true;
    QTest::newRow("extended linear address 0 first")
        << HexRecord(0, 4, QByteArray("\x00\x00", 2)) << end << true;
    QTest::newRow("extended linear address 1 first")
        << HexRecord(0, 4, QByteArray("\x00\x01", 2)) << end << false;
}

// Tool chains write these records around the data; those that place nothing load as the data
// say, and the image programs exactly. One that would move the data out of reach is refused.
void TFaultsTest::recordsAroundTheData() {
    QFETCH(QByteArray, before);
    QFETCH(QByteArray, after);
    QFETCH(bool, loads);
    const QByteArray image = FixtureImage(128, 3);
    QByteArray text = before;
    for (int at = 0; at < image.size(); at += 16)
        text += HexRecord(at, 0, image.mid(at, 16));
    text += after;
    TMemoryLink link;
    TFirmware &firmware = link.Firmware;
    firmware.FPageSize = 64;
    const THexLoad load = LoadHexBytes(
        std::span(reinterpret_cast<const uint8_t *>(text.constData()), size_t(text.size())),
        firmware);
    QCOMPARE(load.Completed(), loads);
    QCOMPARE(firmware.FLoaded, loads);
    if (!loads) {
        QCOMPARE(load.Fault->Problem, THexProblem::Above64K);
        QCOMPARE(load.Fault->Line, 1);
        return;
    }
    QCOMPARE(QByteArray(reinterpret_cast<const char *>(firmware.FImage.data()),
                        qsizetype(firmware.FImage.size())),
             image);
    QVERIFY(link.Protocol.OpenPort());
    QVERIFY(link.Bootloader.ProgramFlash(firmware, EveryPage(firmware)));
    link.Protocol.ClosePort();
    QCOMPARE(QByteArray::fromStdString(link.Kit.Kit().Flash()).left(image.size()), image);
}

QTEST_MAIN(TFaultsTest)
#include "tst_faults.moc"
