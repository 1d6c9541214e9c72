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

#include <QDeadlineTimer>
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
    // ThreadSanitizer, which does not see into Qt's own locks).
    TKitRun first;
    TKitRun second;
    std::atomic<bool> firstDone = false;
    std::atomic<bool> secondDone = false;
    std::unique_ptr<QThread> one(QThread::create([&] {
        first = RunOn(mega8.Device(), smallJob);
        firstDone = true;
    }));
    std::unique_ptr<QThread> two(QThread::create([&] {
        second = RunOn(mega32.Device(), largeJob);
        secondDone = true;
    }));
    one->start();
    two->start();
    // Both kits are at work at once: each has commands in before the other is done.
    bool together = false;
    const QDeadlineTimer limit(120000);
    while (!(firstDone && secondDone) && !limit.hasExpired()) {
        together = together || (!firstDone && !secondDone && mega8.Log().size() > 10 &&
                                mega32.Log().size() > 10);
        QThread::msleep(1);
    }
    QVERIFY(firstDone && secondDone);
    QVERIFY(one->wait(1000) && two->wait(1000));
    QVERIFY(together);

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
    QCOMPARE(mega32.Log(), questions + PlannedRun(large, 128, largePages, 128));
    QCOMPARE(mega32.Flash().first(large.size()), large);
    QCOMPARE(second.Told, QStringList{"verified"});
    QCOMPARE(second.Lines, (QStringList{"Erase Program Memory... OK", "Programing Memory...100%",
                                        "Verifyng Memory...OK"}));
}

QTEST_GUILESS_MAIN(TChannelTest)
#include "tst_channel.moc"
