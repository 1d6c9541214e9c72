// "Program" end to end through the window, with the kit simulator as the chip on a
// pseudo-terminal: a full image of each chip type, paced at 19200 baud with the chip's erase and
// page-write times (wall time against the run's limit, processor time against wall time), and
// unpaced (the loader's own turnaround per command). A minimal client replays each run's commands
// on a fresh kit the same way, to show what the machine and the simulator allow without the
// loader.

#include "bench.h"
#include "kit.h"
#include "platform/qccom32.h"
#include "platform/tickcount.h"
#include "run.h"

#include <QApplication>

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <memory>

namespace {

// 10 bits a byte (start, 8 data, stop) at 19200 baud.
constexpr double ByteSeconds = 10.0 / 19200;
// An "R" exchange on the wire: the letter out, the word's two bytes back.
constexpr int ReadExchangeBytes = 1 + 2;

struct TChipCase {
    const char *Name;
    TChip Chip;
    int Entry; // in the chip-type list
};

constexpr TChipCase Chips[] = {
    {"Mega8", TChip::Mega8, 0}, {"Mega16", TChip::Mega16, 1}, {"Mega32", TChip::Mega32, 2}};

// What the kit had counted at one moment of a run.
struct TWireCount {
    int64_t Bytes = 0; // both directions
    int64_t Commands = 0;
    int64_t Reads = 0; // "R" commands
    double Busy = 0;   // the chip's erase and page-write seconds

    TWireCount operator-(const TWireCount &earlier) const {
        return {Bytes - earlier.Bytes, Commands - earlier.Commands, Reads - earlier.Reads,
                Busy - earlier.Busy};
    }
};

TWireCount CountWire(const TKit &kit) {
    const QList<QByteArray> log = kit.Log();
    const auto reads = std::count_if(log.begin(), log.end(),
                                     [](const QByteArray &command) { return command[0] == 'R'; });
    return {kit.BytesIn() + kit.BytesOut(), log.size(), reads,
            std::chrono::duration<double>(kit.BusyTime()).count()};
}

// The fastest the commands can go: their bytes on the wire one command at a time, the chip's own
// times, and each "R" reply polled once per millisecond tick, so that its exchange costs its wire
// time rounded up to whole milliseconds.
double Limit(const TWireCount &count) {
    const double readWire = ReadExchangeBytes * ByteSeconds;
    const double readPolled = std::ceil(readWire * 1000) / 1000;
    return double(count.Bytes) * ByteSeconds + count.Busy +
           double(count.Reads) * (readPolled - readWire);
}

// Where a run stood at one moment: the clocks, and what the kit had counted.
struct TMark {
    TClock::time_point Time;
    double ThreadCpu = 0; // this thread's: the window's, or the minimal client's
    double ProcessCpu = 0;
    TWireCount Wire;
};

TMark Mark(const TKit &kit) {
    return {TClock::now(), CpuSeconds(CLOCK_THREAD_CPUTIME_ID),
            CpuSeconds(CLOCK_PROCESS_CPUTIME_ID), CountWire(kit)};
}

// One stretch of a run, between two marks.
struct TStretch {
    double Wall = 0;
    double ThreadCpu = 0;
    double ProcessCpu = 0;
    TWireCount Wire;
    double PerLimit() const { return Wall / Limit(Wire); }
    double MicrosecondsPerCommand() const { return Wall / double(Wire.Commands) * 1e6; }
};

TStretch Between(const TMark &from, const TMark &to) {
    return {std::chrono::duration<double>(to.Time - from.Time).count(),
            to.ThreadCpu - from.ThreadCpu, to.ProcessCpu - from.ProcessCpu, to.Wire - from.Wire};
}

struct TRun {
    TStretch Whole;
    TStretch Writes; // up to the start of the read-back
    TStretch Reads;  // from there on
    QList<QByteArray> Commands;
};

// Waits, handling events, until the kit has taken the run's last command, which awaits no reply.
void AwaitLastCommand(const TKit &kit) {
    const TClock::time_point start = TClock::now();
    while (!kit.Log().endsWith("y") && SecondsSince(start) < 5)
        QTest::qWait(1);
}

TRun Finish(const TKit &kit, const TMark &start, const TMark &readBack, TMark end) {
    AwaitLastCommand(kit);
    end.Wire = CountWire(kit);
    return {Between(start, end), Between(start, readBack), Between(readBack, end), kit.Log()};
}

// Loads a full image of the chip through "Load File", presses "Program" and measures the run;
// stops the benchmark if the run did not program and verify the image.
TRun LoaderRun(const TChipCase &chip, bool paced) {
    const std::unique_ptr<TKit> kit = std::make_unique<TKit>(chip.Chip, paced);
    TQCCom32::SetDeviceName(1, kit->Device());
    TBenchWindow window;
    ChooseEntry(window.Form.ComboBox1, chip.Entry);
    const QByteArray image = FixtureImage(int(kit->Flash().size()));
    if (!LoadThroughWindow(window.Form, window.Answerer, image))
        qFatal("%s: the image did not load", chip.Name);

    TPaintWatch watch(window.Form.Memo1, window.Form.ProgressBar1);
    TMark readBack;
    watch.OnLine = [&](const QString &line) {
        if (line == QStringLiteral("Memory Verification..."))
            readBack = Mark(*kit);
    };
    const TMark start = Mark(*kit);
    QTest::mouseClick(window.Form.Button1, Qt::LeftButton);
    const TRun run = Finish(*kit, start, readBack, Mark(*kit));
    if (window.Answerer.Texts() != QStringList{QStringLiteral("Program send.")} ||
        kit->Flash() != image)
        qFatal("%s: the run did not program and verify the image", chip.Name);
    TQCCom32::SetDeviceName(1, QString());
    return run;
}

// Sends commands straight on the pseudo-terminal by the loader's design, a CR awaited by blocking
// on the line and an "R" reply polled once per millisecond tick, but without Qt or a window.
class TMinimalClient {
public:
    explicit TMinimalClient(const QString &device)
        : FLine(::open(device.toLocal8Bit().constData(), O_RDWR | O_NOCTTY)) {
        termios raw{};
        if (FLine < 0 || ::tcgetattr(FLine, &raw) != 0)
            qFatal("cannot open %s", qPrintable(device));
        ::cfmakeraw(&raw);
        ::tcsetattr(FLine, TCSANOW, &raw);
    }
    ~TMinimalClient() { ::close(FLine); }
    TMinimalClient(const TMinimalClient &) = delete;
    TMinimalClient &operator=(const TMinimalClient &) = delete;

    // The loader's runs send only "e", "A", "c", "C", "m" (a CR back), "R" (two bytes) and "y".
    void Exchange(const QByteArray &command) {
        if (::write(FLine, command.constData(), size_t(command.size())) != command.size())
            qFatal("the minimal client cannot write");
        if (command[0] == 'R')
            AwaitCount(2);
        else if (command[0] != 'y')
            AwaitCr();
    }

private:
    void AwaitCr() {
        char bytes[64];
        for (;;) {
            pollfd line{FLine, POLLIN, 0};
            const ssize_t count =
                ::poll(&line, 1, 3000) == 1 ? ::read(FLine, bytes, sizeof bytes) : -1;
            if (count <= 0)
                qFatal("the minimal client got no reply");
            if (std::find(bytes, bytes + count, '\r') != bytes + count)
                return;
        }
    }

    void AwaitCount(int awaited) {
        int waiting = 0;
        while (::ioctl(FLine, FIONREAD, &waiting) == 0 && waiting < awaited)
            SleepUntilTick(GetTickCount() + 1);
        char bytes[64];
        if (::read(FLine, bytes, sizeof bytes) < awaited)
            qFatal("the minimal client got no reply");
    }

    int FLine;
};

// Replays a loader run's commands with the minimal client on a fresh kit.
TRun MinimalRun(const TChipCase &chip, bool paced, const TRun &loaderRun) {
    const std::unique_ptr<TKit> kit = std::make_unique<TKit>(chip.Chip, paced);
    TMinimalClient client(kit->Device());
    const QList<QByteArray> &commands = loaderRun.Commands;
    const qsizetype writes = qsizetype(loaderRun.Writes.Wire.Commands);
    const TMark start = Mark(*kit);
    std::for_each(commands.begin(), commands.begin() + writes,
                  [&client](const QByteArray &command) { client.Exchange(command); });
    const TMark readBack = Mark(*kit);
    std::for_each(commands.begin() + writes, commands.end(),
                  [&client](const QByteArray &command) { client.Exchange(command); });
    return Finish(*kit, start, readBack, Mark(*kit));
}

void PrintPaced(const char *chip, const char *client, const TRun &run) {
    const TStretch &whole = run.Whole;
    std::printf("%-7s %-8s %8lld %8.2f %8.2f %10.4f %8.4f %9.4f %10.4f %8.4f %9.4f %8.4f\n", chip,
                client, static_cast<long long>(whole.Wire.Commands), whole.Wall, Limit(whole.Wire),
                whole.PerLimit(), run.Writes.PerLimit(), run.Reads.PerLimit(),
                whole.ThreadCpu / whole.Wall, run.Writes.ThreadCpu / run.Writes.Wall,
                run.Reads.ThreadCpu / run.Reads.Wall, whole.ProcessCpu / whole.Wall);
}

void PrintUnpaced(const char *chip, const char *client, const TRun &run) {
    std::printf("%-7s %-8s %8lld %10.1f %10.0f %8lld %10.1f %8.2f %10.4f\n", chip, client,
                static_cast<long long>(run.Writes.Wire.Commands),
                run.Writes.MicrosecondsPerCommand(), 1e6 / run.Writes.MicrosecondsPerCommand(),
                static_cast<long long>(run.Reads.Wire.Commands), run.Reads.MicrosecondsPerCommand(),
                run.Whole.Wall, run.Whole.ThreadCpu / run.Whole.Wall);
}

void Benchmark(const std::vector<TChipCase> &chips, bool paced) {
    for (const TChipCase &chip : chips) {
        const TRun loader = LoaderRun(chip, paced);
        const TRun minimal = MinimalRun(chip, paced, loader);
        const auto print = paced ? PrintPaced : PrintUnpaced;
        print(chip.Name, "loader", loader);
        print(chip.Name, "minimal", minimal);
    }
}

} // namespace

int main(int argc, char *argv[]) {
    UseOffscreenPlatform();
    QApplication application(argc, argv);
    // Chip names on the command line choose some of the chips; none: all of them.
    const QStringList chosen = QCoreApplication::arguments().mid(1);
    std::vector<TChipCase> chips;
    std::copy_if(std::begin(Chips), std::end(Chips), std::back_inserter(chips),
                 [&chosen](const TChipCase &chip) {
                     return chosen.isEmpty() || chosen.contains(QLatin1String(chip.Name));
                 });

    std::printf("Program, unpaced: the kit answers at once\n");
    std::printf("%-7s %-8s %8s %10s %10s %8s %10s %8s %10s\n", "chip", "client", "writes",
                "us/write", "writes/s", "reads", "us/read", "wall s", "CPU/wall");
    Benchmark(chips, false);
    std::printf("\nProgram, paced: 19200 baud and the chip's erase and page-write times\n");
    std::printf("%44s %s %s %8s\n", "", "-------- wall/limit ---------",
                "------ thread CPU/wall ------", "process");
    std::printf("%-7s %-8s %8s %8s %8s %10s %8s %9s %10s %8s %9s %8s\n", "chip", "client",
                "commands", "wall s", "limit s", "run", "writes", "read-back", "run", "writes",
                "read-back", "CPU/wall");
    Benchmark(chips, true);
    return 0;
}
