// A classroom's batch: many kits flashed at once by the command line, each on a channel and a
// thread of its own, against simulated kits on pseudo-terminals. What each kit received, what it
// holds, what the batch printed and its summary, the report, and which ports it ever opened.

#include "fixture.h"
#include "kit.h"
#include "kits.h"
#include "platform/portnames.h"
#include "process.h"
#include "stream.h"
#include "testing.h"

#include <QDir>
#include <QFile>
#include <QRegularExpression>
#include <QScopeGuard>
#include <QTemporaryDir>
#include <QTest>

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <unistd.h>

#include <memory>
#include <numeric>
#include <string>

namespace {

// The summary's line of a kit: its columns, as printed apart by blanks.
QStringList SummaryRow(const TRun &run, const QString &kit) {
    for (const QString &line : run.Out)
        if (line.startsWith(kit + u' '))
            return line.split(QRegularExpression(QStringLiteral(" {2,}")), Qt::SkipEmptyParts);
    return {};
}

// What a running program has printed on stdout so far, gathered; whether it holds the text.
bool Printed(QProcess &process, QByteArray &output, const QByteArray &text) {
    output += process.readAllStandardOutput();
    return output.contains(text);
}

// How the next kit comes on the port of the kit before.
enum class TComing {
    Replugged, // the adapter is unplugged, and another plugged in under the same name
    Swapped,   // another adapter stands under the same name between two looks
    OnTheLead, // the adapter stays plugged in; the next kit on its lead
};

// A terminal for a program's stdout: the far side of a pseudo-terminal, read as the program
// writes (a terminal that nobody reads holds up its writer).
class TTerminal {
public:
    TTerminal() : FMaster(::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC)) {
        ::grantpt(FMaster);
        ::unlockpt(FMaster);
        ::fcntl(FMaster, F_SETFL, O_NONBLOCK);
        FSlaveName = ::ptsname(FMaster);
        // Held, so that what the program wrote stays readable once it has ended.
        FSlave = ::open(FSlaveName.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
        const winsize size{.ws_row = 40, .ws_col = 160, .ws_xpixel = 0, .ws_ypixel = 0};
        ::ioctl(FMaster, TIOCSWINSZ, &size);
    }
    ~TTerminal() {
        ::close(FSlave);
        ::close(FMaster);
    }
    TTerminal(const TTerminal &) = delete;
    TTerminal &operator=(const TTerminal &) = delete;

    // The process's stdout is the terminal.
    void Attach(QProcess &process) const {
        process.setChildProcessModifier([name = FSlaveName] {
            const int terminal = ::open(name.c_str(), O_RDWR | O_NOCTTY);
            ::dup2(terminal, STDOUT_FILENO);
            ::close(terminal);
        });
    }

    // All it was sent so far.
    const QByteArray &Read() {
        char bytes[4096];
        for (ssize_t count; (count = ::read(FMaster, bytes, sizeof bytes)) > 0;)
            FScreen.append(bytes, count);
        return FScreen;
    }

private:
    int FMaster;
    int FSlave;
    std::string FSlaveName;
    QByteArray FScreen;
};

// A file system of a few bytes at path, for the test's process and those it starts alone: in a
// mount namespace of their own, which only root can make. False where it cannot be had.
bool MountSmallFileSystem(const QString &path, int bytes) {
    const QByteArray size = QByteArrayLiteral("size=") + QByteArray::number(bytes);
    return ::unshare(CLONE_NEWNS) == 0 &&
           ::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
           ::mount("tmpfs", QFile::encodeName(path).constData(), "tmpfs", 0, size.constData()) == 0;
}

// A report's rows (the header left out): the fields asked for of each.
QList<QStringList> ReportFields(const QString &report, const QList<int> &fields) {
    QList<QStringList> rows;
    for (const QString &row : ReportLines(report).mid(1)) {
        if (row.isEmpty())
            continue;
        const QStringList all = CsvFields(row);
        QStringList picked;
        for (const int field : fields)
            picked << all.value(field);
        rows << picked;
    }
    return rows;
}

} // namespace

class TBatchTest : public QObject {
    Q_OBJECT

private slots:
    void init();
    void threeChipsAtOnce();
    void silentKitHoldsUpNone();
    void triesAgain();
    void wrongChipLeftAlone();
    void reportRows();
    void reportNotAFile();
    void allOpensOnlyAdapters();
    void watchesKitsComeAndGo();
    void kitsOnOnePort_data();
    void kitsOnOnePort();
    void stopped_data();
    void stopped();
    void summaryAfterRedraws();
    void reportOnFullDisk_data();
    void reportOnFullDisk();
    void reportTwoAppenders();
    void namesEscaped_data();
    void namesEscaped();
    void sameDeviceTwice_data();
    void sameDeviceTwice();
    void namesTheSockets_data();
    void namesTheSockets();

private:
    QString Write(const QByteArray &image);
    TRun Run(const QStringList &arguments, const QMap<QString, QString> &variables = {});

    std::unique_ptr<QTemporaryDir> FDir;
};

void TBatchTest::init() {
    FDir = std::make_unique<QTemporaryDir>();
    QVERIFY(FDir->isValid());
}

QString TBatchTest::Write(const QByteArray &image) {
    const QString file = FDir->filePath(QStringLiteral("firmware.hex"));
    return WriteHexFile(file, image) ? file : QString();
}

TRun TBatchTest::Run(const QStringList &arguments, const QMap<QString, QString> &variables) {
    QProcess process;
    Start(process, FDir->path(), arguments, variables);
    return Finish(process);
}

// Three chips: each kit detected, flashed with the pages of its chip, exactly.
void TBatchTest::threeChipsAtOnce() {
    TKit mega8(TChip::Mega8);
    TKit mega16(TChip::Mega16);
    TKit mega32(TChip::Mega32);
    const QByteArray image = FixtureImage(5 * 64);
    const QString file = Write(image);
    const TRun run =
        Run({"--port", mega8.Device(), "--port", mega16.Device() + u',' + mega32.Device(), file});

    QCOMPARE(run.Status, 0);
    QCOMPARE(run.Err, QStringList());
    for (const auto &[kit, pageSize] :
         {std::pair{&mega8, 64}, std::pair{&mega16, 128}, std::pair{&mega32, 128}}) {
        QTRY_COMPARE(kit->Log(), KitRun(image, pageSize));
        QCOMPARE(kit->Flash().first(image.size()), image);
        const QStringList row = SummaryRow(run, kit->Device().mid(5));
        QCOMPARE(row.value(3), QStringLiteral("done"));
        QCOMPARE(row.value(5), QStringLiteral("1"));
    }
    QCOMPARE(SummaryRow(run, mega16.Device().mid(5)).value(1), QStringLiteral("Mega16"));
}

// A kit that answers nothing: the others are done while it is still asked, and the summary puts
// it first.
void TBatchTest::silentKitHoldsUpNone() {
    TKit mega8(TChip::Mega8);
    TKit mega16(TChip::Mega16);
    TSilentLine silent;
    const QByteArray image = FixtureImage(3 * 64);
    const QString file = Write(image);
    const TRun run =
        Run({"--port", silent.Device(), "--port", mega8.Device(), "--port", mega16.Device(), file});

    QCOMPARE(run.Status, 2);
    QTRY_COMPARE(mega8.Log(), KitRun(image, 64));
    QTRY_COMPARE(mega16.Log(), KitRun(image, 128));
    const QString quiet = silent.Device().mid(5);
    QCOMPARE(run.Err, QStringList{QStringLiteral("bellorin: %1: nothing answered on %2: is the kit "
                                                 "in its bootloader, and is this its port?")
                                      .arg(quiet, silent.Device())});
    // In the order the events came: both kits done before the silent one gave up.
    const qsizetype gaveUp =
        run.Out.indexOf(QStringLiteral("%1: nothing answered (# s)").arg(quiet));
    QVERIFY2(gaveUp > 0, qPrintable(run.Out.join(u'\n')));
    for (const TKit *kit : {&mega8, &mega16})
        QVERIFY(run.Out.indexOf(QStringLiteral("%1: done (# s)").arg(kit->Device().mid(5))) <
                gaveUp);
    const qsizetype summary = run.Out.indexOf(QString());
    QVERIFY(run.Out.value(summary + 2).startsWith(quiet));
}

// A word read back otherwise once (a noisy line): the kit is erased and flashed again, and is
// done on its second try. Its 5th word read back is the 37th "R", after the 32 of the erase's
// check.
void TBatchTest::triesAgain() {
    TKit steady(TChip::Mega8);
    TKit noisy(TChip::Mega8);
    noisy.AddMisdeed({.Letter = 'R', .Nth = 37, .Reply = TKitBytes("\x00\x00", 2)});
    const QByteArray image = FixtureImage(2 * 64);
    const QString file = Write(image);
    const TRun run =
        Run({"--retry", "1", "--port", steady.Device(), "--port", noisy.Device(), file});

    QCOMPARE(run.Status, 0);
    const QList<QByteArray> once = KitRun(image, 64);
    QTRY_COMPARE(noisy.Log(), Through(once, 'R', 37) + once);
    QCOMPARE(noisy.Flash().first(image.size()), image);
    QCOMPARE(steady.Log(), once);
    QCOMPARE(SummaryRow(run, noisy.Device().mid(5)).value(5), QStringLiteral("2"));
    QCOMPARE(SummaryRow(run, steady.Device().mid(5)).value(5), QStringLiteral("1"));
    QVERIFY(run.Out.contains(QStringLiteral("%1: read back otherwise at 0x0008: trying again (2 of "
                                            "2)")
                                 .arg(noisy.Device().mid(5))));
}

// With --chip, a kit of another chip is asked for its signature only: nothing is erased. It is
// shown, and reported, as the chip its signature names; a silent kit as no chip at all, whatever
// chip was named.
void TBatchTest::wrongChipLeftAlone() {
    TKit mega16(TChip::Mega16);
    TKit mega8(TChip::Mega8);
    TSilentLine silent;
    const QByteArray before = mega8.Flash();
    const QByteArray image = FixtureImage(3 * 128);
    const QString file = Write(image);
    const QString report = FDir->filePath(QStringLiteral("report.csv"));
    const TRun run = Run({"--chip", "mega16", "--report", report, "--port",
                          mega16.Device() + u',' + mega8.Device() + u',' + silent.Device(), file});

    QCOMPARE(run.Status, 2);
    QTRY_COMPARE(mega16.Log(), KitRun(image, 128));
    QTRY_COMPARE(mega8.Log(), QList<QByteArray>{Command('s')});
    QCOMPARE(mega8.Flash(), before);
    const QString wrong = mega8.Device().mid(5);
    const QString quiet = silent.Device().mid(5);
    QCOMPARE(SummaryRow(run, wrong).mid(1, 3),
             (QStringList{"Mega8", "-", "a Mega8, not the chip named"}));
    QCOMPARE(SummaryRow(run, quiet).mid(1, 3), (QStringList{"-", "-", "nothing answered"}));
    QVERIFY(!run.Out.contains(QStringLiteral("%1: Mega16, byte mode").arg(quiet)));
    QCOMPARE(run.Err.value(0), QStringLiteral("bellorin: %1: the kit is a Mega8, not a Mega16: "
                                              "give --chip mega8, or --force")
                                   .arg(wrong));
    QMap<QString, QStringList> rows; // port: chip, signature, mode
    for (const QString &row : ReportLines(report))
        if (const QStringList fields = CsvFields(row); fields.size() == 13)
            rows[fields[1]] = {fields[4], fields[5], fields[8]};
    QCOMPARE(rows[mega8.Device()], (QStringList{"Mega8", "1E 93 07", ""}));
    QCOMPARE(rows[silent.Device()], (QStringList{"", "", ""}));
    QCOMPARE(rows[mega16.Device()], (QStringList{"Mega16", "1E 94 03", "byte mode"}));
}

// A row for each kit and try, for records, added to what the file holds.
void TBatchTest::reportRows() {
    TKit first(TChip::Mega8);
    TKit second(TChip::Mega16, TKitLink{.BlockSize = 128});
    // The first block read back, after the one that checked the erase.
    second.AddMisdeed({.Letter = 'g', .Nth = 2, .Reply = TKitBytes(128, '\0')});
    const QByteArray image = FixtureImage(2 * 128);
    const QString file = Write(image);
    const QString report = FDir->filePath(QStringLiteral("report.csv"));
    const TRun run = Run({"--retry", "2", "--report", report, "--port", first.Device(), "--port",
                          second.Device(), file});

    QCOMPARE(run.Status, 0);
    QStringList rows = ReportLines(report);
    QCOMPARE(rows.takeLast(), QString());
    QCOMPARE(rows.takeFirst(), ReportHeaderLine);
    const QString sha256 = Sha256Of(file);
    // The fields but the time and the seconds.
    QList<QStringList> tries;
    for (const QString &row : rows) {
        QStringList fields = CsvFields(row);
        QCOMPARE(fields.size(), 13);
        QVERIFY(QDateTime::fromString(fields.takeFirst(), Qt::ISODate).isValid());
        QVERIFY(fields.takeAt(9).toDouble() >= 0);
        tries << fields;
    }
    const auto kit = [&](const TKit &k, const char *chip, const char *signature, const char *mode,
                         const char *result, const char *number) {
        return QStringList{k.Device(), {},   {},     chip,   signature, file,
                           sha256,     mode, result, number, "1"};
    };
    // The block read back as zeros differs first where the image holds no zero.
    qsizetype nonZero = 0;
    while (image[nonZero] == '\0')
        ++nonZero;
    const QByteArray differs =
        QStringLiteral("read back otherwise at 0x%1").arg(nonZero, 4, 16, QChar(u'0')).toLatin1();
    QList<QStringList> wanted{
        kit(first, "Mega8", "1E 93 07", "byte mode", "done", "1"),
        kit(second, "Mega16", "1E 94 03", "block mode, 128-byte blocks", differs.constData(), "1"),
        kit(second, "Mega16", "1E 94 03", "block mode, 128-byte blocks", "done", "2")};
    std::sort(tries.begin(), tries.end());
    std::sort(wanted.begin(), wanted.end());
    QCOMPARE(tries, wanted);

    // A report that exists is added to: the next lesson's rows follow, under the same header.
    first.Reset();
    QCOMPARE(Run({"--report", report, "--port", first.Device(), file}).Status, 0);
    const QStringList again = ReportLines(report);
    QCOMPARE(again.size(), rows.size() + 3);
    QCOMPARE(again.filter(QStringLiteral("time,port")).size(), 1);
    QCOMPARE(CsvFields(again.value(4)).value(1), first.Device());
}

// A report that cannot take rows (here a folder) is refused before any kit is asked anything.
void TBatchTest::reportNotAFile() {
    TKit kit(TChip::Mega8);
    const QString file = Write(FixtureImage(64));
    const TRun run = Run({"--report", FDir->path(), "--port", kit.Device(), file});

    QCOMPARE(run.Status, 3);
    QCOMPARE(
        run.Err,
        QStringList{
            QStringLiteral("bellorin: cannot write %1: not a regular file").arg(FDir->path())});
    QCOMPARE(kit.Log(), QList<QByteArray>());
}

// --all: the USB and ACM adapters in the devices' folder; the PC's own port and a Bluetooth
// port are never opened.
void TBatchTest::allOpensOnlyAdapters() {
    TKit usb(TChip::Mega8);
    TKit acm(TChip::Mega16);
    TKit own(TChip::Mega8);
    TKit bluetooth(TChip::Mega8);
    TDeviceFolder dev;
    dev.Add(QStringLiteral("ttyUSB0"), usb.Device());
    dev.Add(QStringLiteral("ttyACM0"), acm.Device());
    dev.Add(QStringLiteral("ttyS0"), own.Device());
    dev.Add(QStringLiteral("rfcomm0"), bluetooth.Device());
    dev.Plug(QStringLiteral("1.2"), QStringLiteral("ttyUSB0"));
    dev.Plug(QStringLiteral("1.3"), QStringLiteral("ttyACM0"));
    const QByteArray image = FixtureImage(64);
    const TRun run =
        Run({"--all", Write(image)}, {{QStringLiteral("BELLORIN_DEVICE_FOLDER"), dev.Path()}});

    QCOMPARE(run.Status, 0);
    QTRY_COMPARE(usb.Log(), KitRun(image, 64));
    QTRY_COMPARE(acm.Log(), KitRun(image, 128));
    QCOMPARE(own.Log(), QList<QByteArray>());
    QCOMPARE(bluetooth.Log(), QList<QByteArray>());
    QCOMPARE(SummaryRow(run, dev.Path() + QStringLiteral("/ttyUSB0 (socket 1.2)")).value(3),
             QStringLiteral("done"));
    QCOMPARE(SummaryRow(run, dev.Path() + QStringLiteral("/ttyACM0 (socket 1.3)")).value(1),
             QStringLiteral("Mega16"));
}

// Watching: the kits present, one plugged in later, one unplugged in the middle of its run;
// Ctrl+C ends it with the summary.
void TBatchTest::watchesKitsComeAndGo() {
    TKit present(TChip::Mega8);
    TKit later(TChip::Mega16);
    TKit pulled(TChip::Mega8, true);
    pulled.AddMisdeed({.Letter = 'e', .Late = std::chrono::milliseconds(1500)});
    pulled.AddMisdeed({.Letter = 'c', .Nth = 20, .Vanish = true});
    TDeviceFolder dev;
    dev.Add(QStringLiteral("ttyUSB0"), present.Device());
    dev.Add(QStringLiteral("ttyUSB1"), pulled.Device());
    const QByteArray image = FixtureImage(2 * 64);
    QProcess process;
    Start(process, FDir->path(), {"--watch", Write(image)},
          {{QStringLiteral("BELLORIN_DEVICE_FOLDER"), dev.Path()}});
    // Its node goes as it is pulled out (during its slow erase), before its terminal could
    // stand for another's.
    QTRY_VERIFY_WITH_TIMEOUT(CountOf(pulled.Log(), 'e') == 1, 20000);
    dev.Remove(QStringLiteral("ttyUSB1"));
    QTRY_COMPARE_WITH_TIMEOUT(present.Log(), KitRun(image, 64), 20000);
    dev.Add(QStringLiteral("ttyUSB2"), later.Device());
    QTRY_COMPARE_WITH_TIMEOUT(later.Log(), KitRun(image, 128), 20000);
    QByteArray output;
    QTRY_VERIFY2_WITH_TIMEOUT(
        (output += process.readAllStandardOutput()).contains("unplugged during"),
        output.constData(), 20000);
    QCOMPARE(::kill(pid_t(process.processId()), SIGINT), 0);
    const TRun run = Finish(process);

    QCOMPARE(run.Status, 2);
    const QString folder = dev.Path();
    QCOMPARE(SummaryRow(run, folder + QStringLiteral("/ttyUSB0")).value(3), QStringLiteral("done"));
    QCOMPARE(SummaryRow(run, folder + QStringLiteral("/ttyUSB2")).value(3), QStringLiteral("done"));
    // The kit closes its end after its reply: the reply may go with it, or be read first.
    const QString pulledOut = SummaryRow(run, folder + QStringLiteral("/ttyUSB1")).value(3);
    QVERIFY2(pulledOut == QStringLiteral("unplugged during load low byte") ||
                 pulledOut == QStringLiteral("unplugged during load high byte"),
             qPrintable(pulledOut));
    QCOMPARE(present.Flash().first(image.size()), image);
}

void TBatchTest::kitsOnOnePort_data() {
    QTest::addColumn<TComing>("coming");
    QTest::addColumn<bool>("firstFails"); // a worn word: its read-back differs
    QTest::addColumn<int>("blockSize");   // 0: the kit's own bootloader, left with "y"; else "E"
    QTest::newRow("failed, then a good kit plugged in") << TComing::Replugged << true << 0;
    QTest::newRow("done, then another swapped faster than the poll")
        << TComing::Swapped << false << 0;
    QTest::newRow("failed, then another swapped faster than the poll")
        << TComing::Swapped << true << 0;
    QTest::newRow("done, then the next on the lead (y)") << TComing::OnTheLead << false << 0;
    QTest::newRow("done, then the next on the lead (AVR109's E)")
        << TComing::OnTheLead << false << 128;
    QTest::newRow("failed on a lead: answering still, it is no new kit")
        << TComing::OnTheLead << true << 0;
}

// Every kit that comes on a port is a kit of the session, with a row of its own in the summary
// and the report, failures first; the exit status is the most serious of them all. A kit done
// is never flashed again, nor one that failed and answers still.
void TBatchTest::kitsOnOnePort() {
    QFETCH(TComing, coming);
    QFETCH(bool, firstFails);
    QFETCH(int, blockSize);
    TKit first(TChip::Mega16, TKitLink{.BlockSize = blockSize});
    TKit other(TChip::Mega16, TKitLink{.BlockSize = blockSize});
    TKit &second = coming == TComing::OnTheLead ? first : other;
    if (firstFails)
        first.AddBadWord(3, 0x0101);
    const bool twoKits = coming != TComing::OnTheLead || !firstFails;
    TDeviceFolder dev;
    dev.Add(QStringLiteral("ttyUSB0"), first.Device());
    const QByteArray image = FixtureImage(2 * 128);
    const QString report = FDir->filePath(QStringLiteral("report.csv"));
    QProcess process;
    Start(process, FDir->path(), {"--watch", "--report", report, Write(image)},
          {{QStringLiteral("BELLORIN_DEVICE_FOLDER"), dev.Path()}});
    const QByteArray port = QFile::encodeName(dev.Path() + QStringLiteral("/ttyUSB0"));
    QByteArray output;
    QTRY_VERIFY2_WITH_TIMEOUT(
        Printed(process, output, port + (firstFails ? ": read back" : ": done")),
        output.constData(), 20000);

    switch (coming) {
    case TComing::Replugged:
        dev.Remove(QStringLiteral("ttyUSB0"));
        QTRY_VERIFY_WITH_TIMEOUT(Printed(process, output, port + ": unplugged"), 20000);
        dev.Add(QStringLiteral("ttyUSB0"), second.Device());
        break;
    case TComing::Swapped:
        dev.Swap(QStringLiteral("ttyUSB0"), second.Device());
        break;
    case TComing::OnTheLead:
        if (firstFails) {
            // It answers every look, in its bootloader.
            QTRY_VERIFY_WITH_TIMEOUT(CountOf(first.Log(), 's') >= 4, 20000);
        } else {
            // Two looks have come: the first found the line silent.
            const int64_t heard = first.BytesIn();
            QTRY_VERIFY_WITH_TIMEOUT(first.BytesIn() >= heard + 2, 20000);
            first.Reset();
        }
        break;
    }
    if (twoKits)
        QTRY_VERIFY2_WITH_TIMEOUT(Printed(process, output, port + ", kit 2: done"),
                                  output.constData(), 20000);
    // Looked at again and again, and never flashed again.
    const int64_t heard = second.BytesIn();
    QTRY_VERIFY_WITH_TIMEOUT(second.BytesIn() >= heard + 2, 20000);
    QCOMPARE(::kill(pid_t(process.processId()), SIGINT), 0);
    const TRun run = Finish(process);

    const QList<QByteArray> once = KitRun(image, 128, blockSize, DeviceCode(TChip::Mega16));
    const QList<QByteArray> log = second.Log();
    QCOMPARE(CountOf(first.Log(), 'e') + (&second == &first ? 0 : CountOf(log, 'e')),
             twoKits ? 2 : 1);
    QCOMPARE(log.mid(log.size() - once.size()) == once, twoKits);
    QCOMPARE(run.Status, firstFails ? 1 : 0);
    const QString kit = QString::fromLocal8Bit(port);
    const QString differs = QStringLiteral("read back otherwise at 0x0006");
    const QString outcome = firstFails ? differs : QStringLiteral("done");
    QCOMPARE(SummaryRow(run, kit).value(3), outcome);
    QCOMPARE(SummaryRow(run, kit + QStringLiteral(", kit 2")).value(3),
             twoKits ? QStringLiteral("done") : QString());
    const qsizetype summary = run.Out.indexOf(QString());
    QCOMPARE(run.Out.mid(summary + 2).size(), twoKits ? 2 : 1);
    if (firstFails) {
        QVERIFY(run.Out.value(summary + 2).startsWith(kit + u' '));
        QVERIFY2(run.Err.value(0).startsWith(QStringLiteral("bellorin: %1: Error while writing "
                                                            "Firmware: the first difference at "
                                                            "0x0006: the file has ")
                                                 .arg(kit)),
                 qPrintable(run.Err.join(u'\n')));
    }
    // port, result, try, kit
    QList<QStringList> rows{{kit, outcome, "1", "1"}};
    if (twoKits)
        rows << QStringList{kit, "done", "1", "2"};
    QCOMPARE(ReportFields(report, {1, 9, 11, 12}), rows);
}

void TBatchTest::stopped_data() {
    QTest::addColumn<int>("signal");
    QTest::addColumn<QString>("name");
    QTest::addColumn<bool>("settling"); // stopped while the kit settles, else mid-run
    for (const auto &[signal, name] : {std::pair{SIGINT, "SIGINT"}, std::pair{SIGTERM, "SIGTERM"},
                                       std::pair{SIGHUP, "SIGHUP"}}) {
        QTest::addRow("%s while a kit settles", name) << signal << QString(name) << true;
        QTest::addRow("%s during a batch", name) << signal << QString(name) << false;
    }
}

// A stop ends with the signal's status whenever it cut a kit short or a kit waited to start, and
// says for each kit what that left on its chip.
void TBatchTest::stopped() {
    QFETCH(int, signal);
    QFETCH(QString, name);
    QFETCH(bool, settling);
    TKit one(TChip::Mega32, true);
    TKit two(TChip::Mega32, true);
    const QByteArray image = FixtureImage(32 * 128);
    const QString file = Write(image);
    TDeviceFolder dev;
    QProcess process;
    QByteArray output;
    QStringList kits;
    if (settling) {
        Start(process, FDir->path(), {"--watch", file},
              {{QStringLiteral("BELLORIN_DEVICE_FOLDER"), dev.Path()}});
        QTRY_VERIFY_WITH_TIMEOUT(Printed(process, output, "Watching"), 20000);
        dev.Add(QStringLiteral("ttyUSB0"), one.Device());
        kits << dev.Path() + QStringLiteral("/ttyUSB0");
        QTRY_VERIFY_WITH_TIMEOUT(Printed(process, output, ": plugged in"), 20000);
    } else {
        Start(process, FDir->path(), {"--port", one.Device() + u',' + two.Device(), file});
        kits << one.Device().mid(5) << two.Device().mid(5);
        // Both are writing.
        QTRY_VERIFY_WITH_TIMEOUT(CountOf(one.Log(), 'm') > 0 && CountOf(two.Log(), 'm') > 0, 20000);
    }
    QCOMPARE(::kill(pid_t(process.processId()), signal), 0);
    const TRun run = Finish(process);

    QCOMPARE(run.Status, 128 + signal);
    QCOMPARE(run.Err.size(), kits.size());
    const QString cut = QStringLiteral("stopped by %1 at \"Programing Memory...").arg(name);
    for (const QString &kit : kits) {
        const QStringList said = run.Err.filter(QStringLiteral("bellorin: %1: ").arg(kit));
        QCOMPARE(said.size(), 1);
        // A run under way stops after its command; a kit that had not started, before its run.
        const QString line = said[0].mid(kit.size() + 12);
        if (settling && one.Log().isEmpty())
            QCOMPARE(line,
                     QStringLiteral("stopped by %1 before its run; nothing was written").arg(name));
        else
            QVERIFY2(line.startsWith(cut) &&
                         line.endsWith(QStringLiteral("after # s; the port is released; the chip "
                                                      "is erased and only partly written: "
                                                      "program it again")),
                     qPrintable(line));
    }
}

// The summary comes once every redraw of the kits' lines has stopped: nothing is drawn over it.
void TBatchTest::summaryAfterRedraws() {
    TKit one(TChip::Mega8, true);
    TKit two(TChip::Mega16, true);
    TSilentLine silent;
    TDeviceFolder dev;
    dev.Add(QStringLiteral("ttyUSB0"), one.Device());
    dev.Add(QStringLiteral("ttyUSB1"), two.Device());
    dev.Add(QStringLiteral("ttyUSB2"), silent.Device());
    TTerminal terminal;
    QProcess process;
    terminal.Attach(process);
    Start(process, FDir->path(),
          {"--all", "--report", FDir->filePath(QStringLiteral("report.csv")),
           Write(FixtureImage(8 * 64))},
          {{QStringLiteral("BELLORIN_DEVICE_FOLDER"), dev.Path()}});
    QTRY_VERIFY_WITH_TIMEOUT((terminal.Read(), process.state() == QProcess::NotRunning), 60000);
    const TRun run = Finish(process);
    const QByteArray screen = terminal.Read();

    QCOMPARE(run.Status, 2);
    QCOMPARE(run.Err.size(), 1);
    const qsizetype summary = screen.indexOf("\nkit ");
    QVERIFY2(summary > 0, screen.constData());
    // The three lines were drawn in place, again and again, before it.
    QVERIFY(screen.left(summary).count("\033[3A") > 1);
    const QByteArray table = screen.mid(summary);
    QVERIFY2(!table.contains('\033'), table.constData());
    QStringList rows =
        QString::fromLocal8Bit(table).split(QRegularExpression("\r?\n"), Qt::SkipEmptyParts);
    QCOMPARE(rows.size(), 4);
    QVERIFY(rows[1].startsWith(dev.Path() + QStringLiteral("/ttyUSB2 ")));
}

void TBatchTest::reportOnFullDisk_data() {
    QTest::addColumn<int>("held"); // the bytes the report holds before; -1: it does not exist
    QTest::newRow("a row that does not fit") << 4000;
    QTest::newRow("a header that does not fit") << -1;
}

// On a full disk a row goes in whole or not at all: the report is left as it was, and the
// message gives the system's reason. A header that cannot go in stops the run before it starts.
void TBatchTest::reportOnFullDisk() {
    QFETCH(int, held);
    const QString disk = FDir->filePath(QStringLiteral("disk"));
    QVERIFY(QDir().mkpath(disk));
    if (!MountSmallFileSystem(disk, 4096))
        QSKIP("no file system of our own to fill here (it needs root)");
    const auto unmount = qScopeGuard([&disk] { ::umount2(QFile::encodeName(disk), MNT_DETACH); });
    const QString report = disk + QStringLiteral("/report.csv");
    QByteArray before;
    if (held >= 0) {
        before = ReportHeaderLine.toUtf8() + "\r\n";
        while (before.size() < held)
            before += "2027-01-03T08:00:00Z,/dev/ttyUSB9,,,Mega8,1E 93 07,old.hex,,byte mode,"
                      "done,1.0,1,1\r\n";
        before.truncate(held);
        QFile file(report);
        QVERIFY(file.open(QIODevice::WriteOnly) && file.write(before) == before.size());
    } else {
        QFile filler(disk + QStringLiteral("/filler"));
        QVERIFY(filler.open(QIODevice::WriteOnly) && filler.write(QByteArray(4096, 'x')) == 4096);
    }
    TKit kit(TChip::Mega8);
    const QByteArray image = FixtureImage(64);
    const TRun run = Run({"--report", report, "--port", kit.Device(), Write(image)});

    QCOMPARE(run.Status, 3);
    QCOMPARE(run.Err, QStringList{QStringLiteral("bellorin: cannot write %1: No space left on "
                                                 "device")
                                      .arg(report)});
    QFile file(report);
    QVERIFY(file.open(QIODevice::ReadOnly));
    QCOMPARE(file.readAll(), before);
    QCOMPARE(kit.Log(), held >= 0 ? KitRun(image, 64) : QList<QByteArray>());
}

// Runs that start on one new report at once write one header; each row is whole.
void TBatchTest::reportTwoAppenders() {
    std::vector<std::unique_ptr<TKit>> kits;
    std::vector<std::unique_ptr<QProcess>> runs;
    const QString report = FDir->filePath(QStringLiteral("report.csv"));
    const QString file = Write(FixtureImage(64));
    for (int i = 0; i < 4; ++i) {
        kits.push_back(std::make_unique<TKit>(TChip::Mega8));
        runs.push_back(std::make_unique<QProcess>());
    }
    for (int i = 0; i < 4; ++i)
        Start(*runs[size_t(i)], FDir->path(),
              {"--report", report, "--port", kits[size_t(i)]->Device(), file});
    for (const std::unique_ptr<QProcess> &run : runs)
        QCOMPARE(Finish(*run).Status, 0);

    QStringList lines = ReportLines(report);
    QCOMPARE(lines.takeLast(), QString());
    QCOMPARE(lines.takeFirst(), ReportHeaderLine);
    QCOMPARE(lines.size(), 4);
    for (const QString &line : lines)
        QCOMPARE(CsvFields(line).value(9), QStringLiteral("done"));
}

void TBatchTest::namesEscaped_data() {
    QTest::addColumn<QString>("name");  // the file's
    QTest::addColumn<QString>("shown"); // in the report's cell and on stdout
    QTest::newRow("a formula") << R"(=HYPERLINK("https:example.com","x").hex)"
                               << R"('=HYPERLINK("https:example.com","x").hex)";
    QTest::newRow("a sum") << "+1+1.hex"
                           << "'+1+1.hex";
    QTest::newRow("a difference") << "-2+3.hex"
                                  << "'-2+3.hex";
    QTest::newRow("a function") << "@SUM(1).hex"
                                << "'@SUM(1).hex";
    QTest::newRow("a tab first") << "\tlead.hex"
                                 << "'\\x09lead.hex";
    QTest::newRow("a CR first") << "\rlead.hex"
                                << "'\\x0Dlead.hex";
    QTest::newRow("a line break and an escape sequence")
        << "a\nVerifyng Memory...OK\x1b[2K.hex"
        << "a\\x0AVerifyng Memory...OK\\x1B[2K.hex";
}

// Names from outside are shown as stderr shows them: on stdout control characters as \xNN; in
// the report also, and a name that a spreadsheet would take for a formula starts with a '.
void TBatchTest::namesEscaped() {
    QFETCH(QString, name);
    QFETCH(QString, shown);
    TKit kit(TChip::Mega8);
    const QByteArray image = FixtureImage(64);
    QVERIFY(WriteHexFile(FDir->filePath(name), image));
    const TRun single = Run({"--port", kit.Device(), "--", name});
    kit.Reset();
    const QString report = FDir->filePath(QStringLiteral("report.csv"));
    const TRun batch = Run({"--report", report, "--port", kit.Device(), "--", name});

    QCOMPARE(single.Status, 0);
    const QString escaped = shown.startsWith(u'\'') ? shown.mid(1) : shown;
    QCOMPARE(single.Out.value(0),
             QStringLiteral("Mega8 on %1: 64 bytes in 1 page from %2").arg(kit.Device(), escaped));
    QCOMPARE(single.Out.size(), 9);
    QCOMPARE(batch.Status, 0);
    QCOMPARE(ReportFields(report, {6, 9}), (QList<QStringList>{{shown, "done"}}));
}

void TBatchTest::sameDeviceTwice_data() {
    QTest::addColumn<QString>("ports"); // %1 the kit's device, %2 a link to it, %3 its COM1
    QTest::addColumn<QString>("twice"); // what stderr says
    QTest::newRow("a device twice") << "%1,%1"
                                    << "--port names %1 twice: give each kit's port once";
    QTest::newRow("a link and its target")
        << "%2,%1"
        << "--port names one device twice, as %2 and %1: give each kit's port once";
    QTest::newRow("a number and its device")
        << "%1,1"
        << "--port names one device twice, as %1 and %3: give each kit's port once";
}

// One device named twice is one kit: a usage problem, said before any port is opened.
void TBatchTest::sameDeviceTwice() {
    QFETCH(QString, ports);
    QFETCH(QString, twice);
    TKit kit(TChip::Mega8);
    TDeviceFolder dev;
    dev.Add(QStringLiteral("ttyUSB0"), kit.Device());
    dev.Add(QStringLiteral("COM1"), kit.Device());
    const auto named = [&](QString text) {
        return text.replace(QStringLiteral("%1"), kit.Device())
            .replace(QStringLiteral("%2"), dev.Path() + QStringLiteral("/ttyUSB0"))
            .replace(QStringLiteral("%3"), dev.Path() + QStringLiteral("/COM1"));
    };
    const TRun run = Run({"--port", named(ports), Write(FixtureImage(64))},
                         {{QStringLiteral("BELLORIN_DEVICE_FOLDER"), dev.Path()}});

    QCOMPARE(run.Status, 64);
    QCOMPARE(run.Err.value(0), QStringLiteral("bellorin: ") + named(twice));
    QCOMPARE(kit.Log(), QList<QByteArray>());
    QCOMPARE(run.Out, QStringList());
}

void TBatchTest::namesTheSockets_data() {
    QTest::addColumn<QStringList>("paths");   // the by-path names, in the adapters' order
    QTest::addColumn<QStringList>("sockets"); // what tells them apart
    QTest::newRow("one adapter: its USB path")
        << QStringList{"pci-0000:00:14.0-usb-0:1.2:1.0-port0"} << QStringList{"0:1.2"};
    QTest::newRow("two on a hub: the hub's ports")
        << QStringList{"pci-0000:00:14.0-usb-0:1.2:1.0-port0",
                       "pci-0000:00:14.0-usb-0:1.3:1.0-port0"}
        << QStringList{"1.2", "1.3"};
    QTest::newRow("two hubs") << QStringList{"pci-0000:00:14.0-usb-0:1.2:1.0-port0",
                                             "pci-0000:00:14.0-usb-0:2.4:1.0-port0"}
                              << QStringList{"1.2", "2.4"};
    QTest::newRow("two controllers")
        << QStringList{"pci-0000:00:14.0-usb-0:2:1.0-port0", "pci-0000:00:1d.0-usb-0:2:1.0-port0"}
        << QStringList{"14.0", "1d.0"};
}

// A socket is named by its by-path name, cut to what tells the adapters present apart.
void TBatchTest::namesTheSockets() {
    QFETCH(QStringList, paths);
    QFETCH(QStringList, sockets);
    QTemporaryDir dev;
    QVERIFY(QDir(dev.path()).mkpath(QStringLiteral("serial/by-path")));
    TPortNames names;
    names.Directory = dev.path();
    names.Present = QStringList{"ttyS0"};
    for (qsizetype i = 0; i < paths.size(); ++i) {
        const QString name = QStringLiteral("ttyUSB%1").arg(i);
        *names.Present << name;
        QVERIFY(QFile::link(QStringLiteral("../../") + name,
                            dev.filePath(QStringLiteral("serial/by-path/") + paths[i])));
    }
    const QList<TPortInfo> adapters = names.Adapters();
    QStringList named;
    for (const TPortInfo &adapter : adapters)
        named << adapter.Socket;
    QCOMPARE(named, sockets);
    QCOMPARE(names.Devices().size(), paths.size() + 1);
}

QTEST_GUILESS_MAIN(TBatchTest)
#include "tst_batch.moc"
