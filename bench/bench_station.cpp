// The station's window while a batch runs: 8, 16 and a class's 30 paced Mega32 kits flashed with
// a whole image in block mode, each kit on a channel and a thread of its own, the window shown
// (offscreen, painted into its backing store). For each row: the batch's wall time, the processor
// time of the window's thread (the GUI thread) and its share of the wall time, and how late a 50 ms
// timer of that thread came at worst (how long the window was kept from its events). Then a close
// in the middle of a 16-kit batch: how long after the answer the window was gone, every kit stopped
// after the command under way. The kits are the simulator, on threads of their own in this process.
// The station's settings and kept reports go to a folder of the benchmark's own.

#include "bench.h"
#include "fixture.h"
#include "kit.h"
#include "station/station.h"

#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QMessageBox>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTest>
#include <QTime>
#include <QTimer>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <vector>

namespace {

struct TKits {
    std::vector<std::unique_ptr<TKit>> Simulated;
    QList<TPortInfo> Ports;

    explicit TKits(int count) {
        for (int i = 0; i < count; ++i) {
            Simulated.push_back(
                std::make_unique<TKit>(TChip::Mega32, TKitLink{.Paced = true, .BlockSize = 128}));
            Ports << TPortInfo{.Device = Simulated.back()->Device()};
        }
    }
};

// The kits given, and none of the machine's serial devices looked at.
TPortNames Given() {
    TPortNames names;
    names.Present = QStringList();
    return names;
}

// The window shown with its file, and a user who answers its boxes.
struct TStation {
    TModalAnswerer Answerer;
    TStationWindow Window;

    TStation(const TKits &kits, const QString &file) : Window(Given(), kits.Ports) {
        Window.show();
        Ready = QTest::qWaitForWindowExposed(&Window) && Window.LoadFile(file);
    }
    bool Ready = false;

    void FlashAll() { Window.findChild<QPushButton *>(QStringLiteral("FlashAllButton"))->click(); }
};

// How late a tick of this thread's comes, at worst, while it runs.
class TLateness {
public:
    TLateness() {
        FTick.setInterval(Period);
        QObject::connect(&FTick, &QTimer::timeout, [this] {
            Worst = std::max(Worst, double(FSince.nsecsElapsed()) / 1e6 - Period);
            FSince.start();
        });
        FTick.start();
        FSince.start();
    }
    static constexpr int Period = 50;
    double Worst = 0; // ms

private:
    QTimer FTick;
    QElapsedTimer FSince;
};

// The GUI thread's share of the wall time that a class's bench may take at most.
constexpr double GuiShare = 0.05;

// Flash all over `count` kits; false when a kit does not hold the image, or when a class's 30
// took the GUI thread for more than its share.
bool RunRow(int count, const QString &file, const QByteArray &image) {
    TKits kits(count);
    TStation station(kits, file);
    if (!station.Ready)
        return false;
    const double cpu = CpuSeconds(CLOCK_THREAD_CPUTIME_ID);
    const TWallClock::time_point start = TWallClock::now();
    TLateness lateness;
    station.FlashAll();
    while (station.Window.Running())
        QTest::qWait(100);
    const double wall = SecondsSince(start);
    const double gui = CpuSeconds(CLOCK_THREAD_CPUTIME_ID) - cpu;
    std::printf("%4d  %7.2f  %9.3f  %9.4f  %14.1f\n", count, wall, gui, gui / wall, lateness.Worst);
    std::fflush(stdout);
    for (const std::unique_ptr<TKit> &kit : kits.Simulated)
        if (kit->Flash() != image) {
            std::fprintf(stderr, "a kit does not hold the image\n");
            return false;
        }
    if (count >= TStationWindow::RowsInSight && gui / wall > GuiShare) {
        std::fprintf(stderr, "%d kits took %.4f of the GUI thread, more than %.2f\n", count,
                     gui / wall, GuiShare);
        return false;
    }
    return true;
}

// Closed after a few seconds of the batch: asked once, every kit stopped, the window gone.
bool CloseMidRun(const QString &file) {
    TKits kits(16);
    TStation station(kits, file);
    if (!station.Ready)
        return false;
    station.FlashAll();
    QTest::qWait(5000);
    station.Answerer.OnBox = [](QMessageBox *box) { box->button(QMessageBox::Yes)->click(); };
    TLateness lateness;
    station.Window.close();
    const TWallClock::time_point answered = TWallClock::now();
    while (station.Window.isVisible())
        QTest::qWait(10);
    const double closing = SecondsSince(answered);
    size_t whole = 0;
    for (const std::unique_ptr<TKit> &kit : kits.Simulated)
        whole += kit->Log().size();
    QTest::qWait(500);
    size_t after = 0;
    for (const std::unique_ptr<TKit> &kit : kits.Simulated)
        after += kit->Log().size();
    std::printf("\n16 kits, closed 5 s into the batch: asked %lld time(s); the window gone %.3f s "
                "after the answer; %s command after it; worst tick %.1f ms late\n",
                qlonglong(station.Answerer.Boxes.size()), closing, after == whole ? "no" : "a",
                lateness.Worst);
    return station.Answerer.Boxes.size() == 1 && after == whole && !station.Window.Running();
}

} // namespace

int main(int argc, char *argv[]) {
    UseOffscreenPlatform();
    QTemporaryDir home;
    qputenv("XDG_CONFIG_HOME",
            QFile::encodeName(QDir(home.path()).filePath(QStringLiteral("config"))));
    qputenv("XDG_DATA_HOME", QFile::encodeName(QDir(home.path()).filePath(QStringLiteral("data"))));
    QApplication application(argc, argv);
    const QByteArray image = FixtureImage(32 * 1024, 3);
    QTemporaryDir dir;
    const QString file = dir.filePath(QStringLiteral("mega32.hex"));
    if (!WriteHexFile(file, image))
        return 1;
    std::printf("The station flashing a whole Mega32 image (32 KiB) to N paced Mega32 kits in "
                "block mode, from %s\n",
                qPrintable(QTime::currentTime().toString()));
    std::printf("kits   wall s  GUI CPU s  GUI share  worst tick ms\n");
    for (const int count : {8, 16, TStationWindow::RowsInSight})
        if (!RunRow(count, file, image))
            return 1;
    const bool closed = CloseMidRun(file);
    std::printf("load average %.2f, at %s\n", LoadAverage(),
                qPrintable(QTime::currentTime().toString()));
    return closed ? 0 : 1;
}
