// A channel: one kit on one port, with all of its state its own. Two of them on threads of their
// own flash two kits in memory at once, each on a clock of its own and exactly as one alone
// would; one channel over the desktop's serial port runs on the kit simulator's pseudo-terminal.

#include "engine/channel.h"
#include "fixture.h"
#include "kit.h"
#include "memoryport.h"
#include "platform/files.h"
#include "platform/serialport.h"
#include "platform/tickcount.h"
#include "stream.h"
#include "testing.h"

#include <QDeadlineTimer>
#include <QTemporaryDir>
#include <QTest>
#include <QThread>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <numeric>
#include <optional>
#include <string>
#include <thread>

namespace {

// A kit and what is programmed into it: the image, in pages of the kit's chip, written a command
// a byte or in blocks of the size the kit offers.
struct TKitCase {
    TChip Chip;
    QString Name; // as the chip-type list shows it
    TKitLink Link;
    QByteArray Image;
    int PageSize;
};

// What one kit's run came to, and what the kit then held.
struct TKitRun {
    TResult Result;
    std::optional<TIdentified> Identified;
    QStringList Lines;
    QStringList Told;
    QList<QByteArray> Log;
    QByteArray Flash;
    bool Met = false; // it met the other run under way
};

TKitCase SmallKit() {
    return {TChip::Mega8, QStringLiteral("Mega8"), {.Paced = true}, FixtureImage(6 * 64, 1), 64};
}

TKitCase LargeKit() {
    return {TChip::Mega32,
            QStringLiteral("Mega32"),
            {.Paced = true, .BlockSize = 128},
            FixtureImage(24 * 128, 2),
            128};
}

// Where two runs meet: each waits there until the other has come too. A run that fails before
// it gets there leaves the other waiting a minute at most.
class TMeeting {
public:
    bool Arrive() {
        std::unique_lock lock(FMutex);
        ++FArrived;
        FCame.notify_all();
        return FCame.wait_for(lock, std::chrono::minutes(1), [this] { return FArrived == 2; });
    }

private:
    std::mutex FMutex;
    std::condition_variable FCame;
    int FArrived = 0;
};

// A run's view that meets the other run as its read-back begins: both are under way at once,
// each with its writes done.
class TMeetingView : public TRecordingView {
public:
    explicit TMeetingView(TMeeting &meeting) : FMeeting(meeting) {}
    bool Met = false;

    void Progress(const TProgress &progress) override {
        if (progress.Stage == TStage::Verifying && progress.Done == 0)
            Met = FMeeting.Arrive();
        TRecordingView::Progress(progress);
    }

private:
    TMeeting &FMeeting;
};

// The commands the kit took, as the stream's helpers take them.
QList<QByteArray> Logged(const std::vector<std::string> &log) {
    QList<QByteArray> commands;
    for (const std::string &command : log)
        commands << QByteArray::fromStdString(command);
    return commands;
}

// How far a run has come, for the other run's thread: the frames it sent, and whether it ended.
struct TCount {
    std::atomic<qsizetype> Sent = 0;
    std::atomic<bool> Done = false;
};

// A whole run of the command line's, held to exact replies, on a kit in memory: all of it made
// and run on the calling thread, on a clock of its own. As it ends, it notes how many frames the
// other run had sent if that is still under way.
TKitRun RunInMemory(const TKitCase &kit, const TJob &job, TMeeting &meeting, TCount &mine,
                    const TCount &other, std::atomic<qsizetype> &otherAtEnd) {
    TTestClock clock;
    TMemoryKit port(kit.Chip, kit.Link, clock);
    TMeetingView view(meeting);
    TChannel channel(port, view, clock, ExactRules);
    channel.TraceWith([&mine](bool sent, const TBytes &, const TCommand &) {
        if (sent)
            ++mine.Sent;
    });
    const TResult result = channel.Run(job);
    if (!other.Done)
        otherAtEnd = other.Sent.load();
    mine.Done = true;
    return {.Result = result,
            .Identified = view.Identified,
            .Lines = view.Lines,
            .Told = view.Told,
            .Log = Logged(port.Kit().Log()),
            .Flash = QByteArray::fromStdString(port.Kit().Flash()),
            .Met = view.Met};
}

// The same on the desktop's serial port, opened on the kit's pseudo-terminal, in real time.
TKitRun RunOnPort(const TKit &kit, const TJob &job) {
    TTickCount clock;
    TSerialPort port(clock);
    port.SetDevice(kit.Device());
    TRecordingView view;
    TChannel channel(port, view, clock, ExactRules);
    const TResult result = channel.Run(job);
    // The leave ("y") is answered by nothing: the kit's thread may take it a moment later.
    QDeadlineTimer deadline(5000);
    while (!kit.ApplicationRunning() && !deadline.hasExpired())
        QThread::msleep(1);
    return {.Result = result,
            .Identified = view.Identified,
            .Lines = view.Lines,
            .Told = view.Told,
            .Log = kit.Log(),
            .Flash = kit.Flash()};
}

// Every page of the image, from the start.
QList<int> EveryPageOf(const TKitCase &kit) {
    QList<int> pages(int(kit.Image.size()) / kit.PageSize);
    std::iota(pages.begin(), pages.end(), 0);
    return pages;
}

} // namespace

class TChannelTest : public QObject {
    Q_OBJECT

private slots:
    void init() { ResetSignals(); }
    void cleanup() { ResetSignals(); }
    void twoKitsAtOnce();
    void onTheSerialPort_data();
    void onTheSerialPort();

private:
    TJob ProgramJob(const QByteArray &image);
    void VerifyAlone(const TKitRun &run, const TKitCase &kit) const;

    QTemporaryDir FDir;
};

// The job of programming an image, read from its HEX file as the command line reads it.
TJob TChannelTest::ProgramJob(const QByteArray &image) {
    const QString file = FDir.filePath(QStringLiteral("%1.hex").arg(image.size()));
    TJob job{.Operation = &Operations::Program};
    QString reason;
    const std::optional<TBytes> bytes =
        WriteHexFile(file, image) ? ReadFileBytes(file, reason) : std::nullopt;
    THexLoad load;
    // A file refused is no job to run.
    if (!bytes || LoadJob(*bytes, job, load))
        job.Firmware.FLoaded = false;
    return job;
}

// The kit was asked its chip and its block mode, then programmed with every page of the image,
// as one kit alone is.
void TChannelTest::VerifyAlone(const TKitRun &run, const TKitCase &kit) const {
    QVERIFY(run.Result.Is<TDone>());
    QVERIFY(run.Identified.has_value());
    QCOMPARE(QString::fromLatin1(run.Identified->Chip.Name), kit.Name);
    QVERIFY(run.Identified->Confirmed);
    const int blockSize = kit.Link.BlockSize;
    const QList<QByteArray> questions{Command('s'), Command('b')};
    QCOMPARE(run.Log, questions + PlannedRun(kit.Image, kit.PageSize, EveryPageOf(kit), blockSize,
                                             blockSize > 0 ? DeviceCode(kit.Chip) : 0));
    QCOMPARE(run.Flash.first(kit.Image.size()), kit.Image);
    QCOMPARE(run.Told, QStringList{"verified"});
    QCOMPARE(run.Lines, (QStringList{"Erase Program Memory... OK", "Programing Memory...100%",
                                     "Verifyng Memory...OK"}));
}

void TChannelTest::twoKitsAtOnce() {
    const TKitCase small = SmallKit();
    const TKitCase large = LargeKit();
    const TJob smallJob = ProgramJob(small.Image);
    const TJob largeJob = ProgramJob(large.Image);
    QVERIFY(smallJob.Firmware.FLoaded && largeJob.Firmware.FLoaded);

    // Both kits are at work at once: the runs meet as their read-backs begin, and the run that
    // ends first finds the other under way, with commands sent. Each thread's result is handed
    // over by its join.
    TMeeting meeting;
    TCount firstCount;
    TCount secondCount;
    std::atomic<qsizetype> otherAtEnd = -1;
    TKitRun first;
    TKitRun second;
    std::thread one([&] {
        first = RunInMemory(small, smallJob, meeting, firstCount, secondCount, otherAtEnd);
    });
    std::thread two([&] {
        second = RunInMemory(large, largeJob, meeting, secondCount, firstCount, otherAtEnd);
    });
    one.join();
    two.join();
    QVERIFY(first.Met && second.Met);
    QVERIFY2(otherAtEnd > 10, qPrintable(QString::number(otherAtEnd)));

    VerifyAlone(first, small);
    VerifyAlone(second, large);
}

void TChannelTest::onTheSerialPort_data() {
    QTest::addColumn<TKitCase>("kit");
    QTest::newRow("Mega8, a command a byte") << SmallKit();
    QTest::newRow("Mega32, blocks of 128") << LargeKit();
}

// The line's pace would only cost real time here: the kits in memory keep it.
void TChannelTest::onTheSerialPort() {
    QFETCH(TKitCase, kit);
    kit.Link.Paced = false;
    const TJob job = ProgramJob(kit.Image);
    QVERIFY(job.Firmware.FLoaded);
    TKit simulator(kit.Chip, kit.Link);
    VerifyAlone(RunOnPort(simulator, job), kit);
}

QTEST_GUILESS_MAIN(TChannelTest)
#include "tst_channel.moc"
