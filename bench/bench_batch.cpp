// Many kits at once: the command line flashes 1, 4, 8 and 16 paced Mega32 kits with a whole image,
// in block mode (the kits offer 128-byte blocks) and in byte mode, each kit on a channel and a
// thread of its own. For each row: the wall time of the batch and its ratio to one kit's in the
// same sitting, the loader's processor time per kit, and its peak memory. The kits are the
// simulator, in this process; the loader is its own process, measured alone (wait4).

#include "bench.h"
#include "fixture.h"
#include "kit.h"

#include <QCoreApplication>
#include <QFile>
#include <QTemporaryDir>
#include <QTime>

#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <thread>
#include <vector>

extern char **environ;

namespace {

// What the loader's process took.
struct TSitting {
    double Wall = 0;
    double Cpu = 0;    // seconds, user and system
    double PeakMb = 0; // its largest resident size
    int Status = -1;
};

// The process's peak resident size so far, in kB; 0 once it has ended.
long PeakKb(pid_t process) {
    QFile status(QStringLiteral("/proc/%1/status").arg(process));
    if (!status.open(QIODevice::ReadOnly))
        return 0;
    for (const QByteArray &line : status.readAll().split('\n'))
        if (line.startsWith("VmHWM:"))
            return line.mid(6).trimmed().split(' ').value(0).toLong();
    return 0;
}

// The loader as its own process, without a display, quiet; its processor time from the
// system's account of it alone. Its peak memory is read from /proc while it runs: the account's
// ru_maxrss would be this process's, whose memory a spawned child shares until it executes.
TSitting RunLoader(const QStringList &arguments) {
    QList<QByteArray> words{QByteArrayLiteral(BELLORIN_PROGRAM)};
    for (const QString &argument : arguments)
        words << argument.toLocal8Bit();
    std::vector<char *> argv;
    for (QByteArray &word : words)
        argv.push_back(word.data());
    argv.push_back(nullptr);
    const TWallClock::time_point start = TWallClock::now();
    pid_t child = 0;
    if (::posix_spawn(&child, argv[0], nullptr, nullptr, argv.data(), environ) != 0)
        return {};
    std::atomic<bool> ended = false;
    long peak = 0;
    std::thread watcher([&] {
        for (; !ended; std::this_thread::sleep_for(std::chrono::milliseconds(20)))
            peak = std::max(peak, PeakKb(child));
    });
    int status = 0;
    rusage usage{};
    ::wait4(child, &status, 0, &usage);
    const double wall = SecondsSince(start);
    ended = true;
    watcher.join();
    const auto seconds = [](const timeval &time) {
        return double(time.tv_sec) + time.tv_usec / 1e6;
    };
    return {wall, seconds(usage.ru_utime) + seconds(usage.ru_stime), double(peak) / 1024.0,
            WIFEXITED(status) ? WEXITSTATUS(status) : -1};
}

// N kits flashed at once; false, with a message, when a kit does not hold the image after.
bool RunRow(int kits, int blockSize, const QString &file, const QByteArray &image,
            TSitting &sitting) {
    std::vector<std::unique_ptr<TKit>> simulated;
    QStringList arguments{QStringLiteral("-q")};
    for (int i = 0; i < kits; ++i) {
        simulated.push_back(
            std::make_unique<TKit>(TChip::Mega32, TKitLink{.Paced = true, .BlockSize = blockSize}));
        arguments << QStringLiteral("--port") << simulated.back()->Device();
    }
    sitting = RunLoader(arguments << file);
    for (const std::unique_ptr<TKit> &kit : simulated)
        if (kit->Flash() != image) {
            std::fprintf(stderr, "a kit does not hold the image (exit %d)\n", sitting.Status);
            return false;
        }
    return sitting.Status == 0;
}

bool RunMode(const char *title, int blockSize, const QString &file, const QByteArray &image) {
    std::printf("\n%s, from %s\n", title, qPrintable(QTime::currentTime().toString()));
    std::printf("kits   wall s  wall/one  CPU s a kit  peak MB\n");
    double one = 0;
    for (const int kits : {1, 4, 8, 16}) {
        TSitting sitting;
        if (!RunRow(kits, blockSize, file, image, sitting))
            return false;
        one = kits == 1 ? sitting.Wall : one;
        std::printf("%4d  %7.2f  %8.4f  %11.3f  %7.1f\n", kits, sitting.Wall, sitting.Wall / one,
                    sitting.Cpu / kits, sitting.PeakMb);
        std::fflush(stdout);
    }
    std::printf("load average %.2f, at %s\n", LoadAverage(),
                qPrintable(QTime::currentTime().toString()));
    return true;
}

} // namespace

int main(int argc, char *argv[]) {
    QCoreApplication application(argc, argv);
    const QByteArray image = FixtureImage(32 * 1024, 3);
    QTemporaryDir dir;
    const QString file = dir.filePath(QStringLiteral("mega32.hex"));
    if (!WriteHexFile(file, image))
        return 1;
    std::printf("A whole Mega32 image (32 KiB) to N paced Mega32 kits at once, through the "
                "command line\n");
    const bool block = RunMode("Block mode, the kits offering 128-byte blocks", 128, file, image);
    return block && RunMode("Byte mode, the kits' own bootloader", 0, file, image) ? 0 : 1;
}
