// A channel: one kit on one port, with all of its state its own. Two of them on threads of their
// own flash two kits at once, each exactly as one alone would.

#include "channel.h"
#include "fixture.h"
#include "hexfile.h"
#include "kit.h"
#include "platform/port.h"
#include "platform/tickcount.h"
#include "stream.h"
#include "testing.h"

#include <QTemporaryDir>
#include <QTest>
#include <QThread>

#include <atomic>
#include <memory>

namespace {

// What one kit's run came to, filled in by its thread.
struct TKitRun {
    TResult Result;
    QStringList Lines;
    QStringList Told;
};

// A whole run of the command line's on a port, made and run on the calling thread.
TKitRun RunOn(const QString &device, const TJob &job) {
    TPort port;
    port.SetDevice(device);
    TTickCount clock;
    TRecordingView view;
    TChannel channel(port, view, clock);
    channel.Protocol().Rules = {.Exact = true, .Bounded = true};
    const TResult result = channel.Run(job);
    return {result, view.Lines, view.Told};
}

} // namespace

class TChannelTest : public QObject {
    Q_OBJECT

private slots:
    void init() { ResetSignals(); }
    void cleanup() { ResetSignals(); }
    void twoKitsAtOnce();

private:
    TJob ProgramJob(const QByteArray &image);

    QTemporaryDir FDir;
};

// The job of programming an image, read from its HEX file as the command line reads it.
TJob TChannelTest::ProgramJob(const QByteArray &image) {
    const QString file = FDir.filePath(QStringLiteral("%1.hex").arg(image.size()));
    TJob job{.Operation = TOperation::Program};
    job.Firmware.FPageSize = 64;
    TRecordingView view;
    if (WriteHexFile(file, image))
        job.Placed = LoadHexFile(file, job.Firmware, view).Placed;
    return job;
}

void TChannelTest::twoKitsAtOnce() {
    TKit mega8(TChip::Mega8, true);
    TKit mega32(TChip::Mega32, TKitLink{.Paced = true, .BlockSize = 128});
    const QByteArray small = FixtureImage(6 * 64, 1);
    const QByteArray large = FixtureImage(24 * 128, 2);
    const TJob smallJob = ProgramJob(small);
    const TJob largeJob = ProgramJob(large);
    QVERIFY(smallJob.Firmware.FLoaded && largeJob.Firmware.FLoaded);

    // Each run hands its result over by an atomic flag, which orders it for this thread (and for
    // ThreadSanitizer, which does not see into Qt's own locks). Both kits are at work at once:
    // the run that ends first finds the other under way, with commands in.
    TKitRun first;
    TKitRun second;
    std::atomic<bool> firstDone = false;
    std::atomic<bool> secondDone = false;
    std::atomic<qsizetype> otherAtEnd = -1;
    const auto run = [&](TKitRun &result, const TKit &kit, const TJob &job, std::atomic<bool> &done,
                         const std::atomic<bool> &otherDone, const TKit &other) {
        return [&result, &kit, &job, &done, &otherDone, &other, &otherAtEnd] {
            result = RunOn(kit.Device(), job);
            if (!otherDone)
                otherAtEnd = other.Log().size();
            done = true;
        };
    };
    std::unique_ptr<QThread> one(
        QThread::create(run(first, mega8, smallJob, firstDone, secondDone, mega32)));
    std::unique_ptr<QThread> two(
        QThread::create(run(second, mega32, largeJob, secondDone, firstDone, mega8)));
    one->start();
    two->start();
    QVERIFY(one->wait(120000) && two->wait(120000));
    QVERIFY(firstDone && secondDone);
    QVERIFY2(otherAtEnd > 10, qPrintable(QString::number(otherAtEnd)));

    const QList<QByteArray> questions{Command('s'), Command('b')};
    QCOMPARE(first.Result.Kind, TResult::Done);
    QCOMPARE(QString::fromLatin1(first.Result.Chip->Name), QStringLiteral("Mega8"));
    QVERIFY(first.Result.Confirmed);
    QList<int> smallPages(6);
    std::iota(smallPages.begin(), smallPages.end(), 0);
    QCOMPARE(mega8.Log(), questions + PlannedRun(small, 64, smallPages, 0));
    QCOMPARE(mega8.Flash().first(small.size()), small);
    QCOMPARE(first.Told, QStringList{"verified"});

    QCOMPARE(second.Result.Kind, TResult::Done);
    QCOMPARE(QString::fromLatin1(second.Result.Chip->Name), QStringLiteral("Mega32"));
    QList<int> largePages(24);
    std::iota(largePages.begin(), largePages.end(), 0);
    QCOMPARE(mega32.Log(),
             questions + PlannedRun(large, 128, largePages, 128, DeviceCode(TChip::Mega32)));
    QCOMPARE(mega32.Flash().first(large.size()), large);
    QCOMPARE(second.Told, QStringList{"verified"});
    QCOMPARE(second.Lines, (QStringList{"Erase Program Memory... OK", "Programing Memory...100%",
                                        "Verifyng Memory...OK"}));
}

QTEST_GUILESS_MAIN(TChannelTest)
#include "tst_channel.moc"
