// "Program" end to end through the window, with the kit simulator as the chip on a
// pseudo-terminal: a full image of each chip type, unpaced (the loader's own turnaround per
// command) and paced at 19200 baud with the chip's erase and page-write times, on a direct line,
// beside a process that burns a core, and behind a USB adapter's frames or latency timer (wall
// time against the line's limit, processor time against wall time). Two minimal clients replay
// each run's commands on a fresh kit of the same kind, to show what the machine and the simulator
// allow without the loader: one that polls an "R" reply once per millisecond tick, as the loader
// once did, and one that awaits every reply in poll(). Last, the command line against a kit that
// offers AVR109's block mode, and what a file with a gap saves.

#include "bench.h"
#include "kit.h"
#include "platform/portnames.h"
#include "run.h"

#include <QApplication>
#include <QComboBox>
#include <QCommandLineParser>
#include <QPlainTextEdit>
#include <QProcess>
#include <QProgressBar>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTime>

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <memory>
#include <thread>

namespace {

using namespace std::chrono_literals;

struct TChipCase {
    const char *Name;
    TChip Chip;
    int Entry; // in the chip-type list
};

constexpr TChipCase Chips[] = {
    {"Mega8", TChip::Mega8, 0}, {"Mega16", TChip::Mega16, 1}, {"Mega32", TChip::Mega32, 2}};

// A kind of line, and what runs beside the loader on it.
struct TLinkCase {
    const char *Name;
    const char *Title;
    TKitLink Link;
    bool BusyBeside = false;
    bool Mega8Only = false; // unless chips are chosen: all of them would take too long
};

const TLinkCase Links[] = {
    {"unpaced", "Program, unpaced: the kit answers at once", {}},
    {"direct", "Program, paced on a direct line", {.Paced = true}},
    {"busy",
     "Program, paced on a direct line, with one busy process beside it",
     {.Paced = true},
     true},
    {"usb1",
     "Program, paced behind a USB adapter that hands bytes over every 1 ms",
     {.Paced = true, .UsbPeriod = 1ms}},
    {"usb16",
     "Program, paced behind an FTDI adapter's 16 ms latency timer",
     {.Paced = true, .UsbPeriod = 16ms},
     false,
     true},
};

enum class TClient { Loader, CommandLine, TickPolled, EventDriven };

const char *ClientName(TClient client) {
    switch (client) {
    case TClient::Loader:
        return "loader";
    case TClient::CommandLine:
        return "cli";
    case TClient::TickPolled:
        return "tick";
    case TClient::EventDriven:
        break;
    }
    return "event";
}

// What the kit had counted at one moment of a run.
struct TWireCount {
    int64_t Commands = 0;
    double Least = 0; // TKit::LeastTime, in seconds

    TWireCount operator-(const TWireCount &earlier) const {
        return {Commands - earlier.Commands, Least - earlier.Least};
    }
};

TWireCount CountWire(const TKit &kit) {
    return {kit.Log().size(), std::chrono::duration<double>(kit.LeastTime()).count()};
}

// Where a run stood at one moment: the clocks, and what the kit had counted.
struct TMark {
    TWallClock::time_point Time;
    double ThreadCpu = 0; // this thread's: the window's, or the minimal client's
    double ProcessCpu = 0;
    TWireCount Wire;
};

TMark Mark(const TKit &kit) {
    return {TWallClock::now(), CpuSeconds(CLOCK_THREAD_CPUTIME_ID),
            CpuSeconds(CLOCK_PROCESS_CPUTIME_ID), CountWire(kit)};
}

// One stretch of a run, between two marks.
struct TStretch {
    double Wall = 0;
    double ThreadCpu = 0;
    double ProcessCpu = 0;
    TWireCount Wire;
    double PerLimit() const { return Wall / Wire.Least; }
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
    const TWallClock::time_point start = TWallClock::now();
    while (!kit.Log().endsWith("y") && SecondsSince(start) < 5)
        QTest::qWait(1);
}

TRun Finish(const TKit &kit, const TMark &start, const TMark &readBack, TMark end) {
    AwaitLastCommand(kit);
    end.Wire = CountWire(kit);
    return {Between(start, end), Between(start, readBack), Between(readBack, end), kit.Log()};
}

// Port 1 the kit's pseudo-terminal; the machine's own serial devices are not looked at.
TPortNames KitPorts(const TKit &kit) {
    TPortNames ports;
    ports.Present = QStringList();
    ports.Route(1, kit.Device());
    return ports;
}

// Loads a full image of the chip through "Load File", presses "Program" and measures the run;
// stops the benchmark if the run did not program and verify the image.
TRun LoaderRun(const TChipCase &chip, const TKitLink &link) {
    const std::unique_ptr<TKit> kit = std::make_unique<TKit>(chip.Chip, link);
    TBenchWindow window(KitPorts(*kit));
    ChooseEntry(Part<QComboBox>(window.Form, "ComboBox1"), chip.Entry);
    const QByteArray image = FixtureImage(int(kit->Flash().size()));
    if (!LoadThroughWindow(window.Form, window.Answerer, image))
        qFatal("%s: the image did not load", chip.Name);

    TPaintWatch watch(Part<QPlainTextEdit>(window.Form, "Memo1"),
                      Part<QProgressBar>(window.Form, "ProgressBar1"));
    TMark readBack;
    watch.OnLine = [&](const QString &line) {
        if (line == QStringLiteral("Memory Verification..."))
            readBack = Mark(*kit);
    };
    const TMark start = Mark(*kit);
    QTest::mouseClick(Part<QPushButton>(window.Form, "Button1"), Qt::LeftButton);
    const TRun run = Finish(*kit, start, readBack, Mark(*kit));
    if (window.Answerer.Texts() != QStringList{QStringLiteral("Program send.")} ||
        kit->Flash() != image)
        qFatal("%s: the run did not program and verify the image", chip.Name);
    return run;
}

double ChildCpuSeconds() {
    rusage usage{};
    getrusage(RUSAGE_CHILDREN, &usage);
    const auto seconds = [](const timeval &t) {
        return double(t.tv_sec) + double(t.tv_usec) / 1e6;
    };
    return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

// The same run through the command line, `bellorin --chip C --port DEVICE FILE`, as a process of
// its own: on a kit without block mode, a full image, it sends the window's very commands after
// its two questions. With a gap, the file leaves out that many bytes from 4 KiB on. Only the whole
// run is timed; its processor time is the child's.
TRun CommandLineRun(const TChipCase &chip, const TKitLink &link, int gap = 0) {
    const std::unique_ptr<TKit> kit = std::make_unique<TKit>(chip.Chip, link);
    QByteArray image = FixtureImage(int(kit->Flash().size()));
    QTemporaryDir dir;
    const QString file = dir.filePath(QStringLiteral("firmware.hex"));
    if (!WriteHexFile(file, image, 4096, 4096 + gap))
        qFatal("%s: cannot write the file", chip.Name);
    image.replace(4096, gap, QByteArray(gap, char(0xFF)));
    QProcess process;
    process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    const double cpu = ChildCpuSeconds();
    TMark start = Mark(*kit);
    process.start(QStringLiteral(BELLORIN_PROGRAM),
                  {QStringLiteral("--chip"), QString::fromLatin1(chip.Name).toLower(),
                   QStringLiteral("--port"), kit->Device(), file});
    if (!process.waitForFinished(-1) || process.exitCode() != 0 || kit->Flash() != image)
        qFatal("%s: the command line did not program and verify the image", chip.Name);
    TMark end = Mark(*kit);
    start.ThreadCpu = start.ProcessCpu = 0;
    end.ThreadCpu = end.ProcessCpu = ChildCpuSeconds() - cpu;
    TRun run = Finish(*kit, start, end, end);
    run.Writes = run.Reads = {};
    return run;
}

// Sends commands straight on the pseudo-terminal with plain system calls, without Qt or a
// window. A CR reply is awaited by blocking in poll(); an "R" reply, tick-polled, by counting
// the bytes waiting (FIONREAD) at once and then once per millisecond tick, as the loader once
// did, else by blocking in poll() until its two bytes are in.
class TMinimalClient {
public:
    TMinimalClient(const QString &device, TClient client)
        : FLine(::open(device.toLocal8Bit().constData(), O_RDWR | O_NOCTTY)), FClient(client) {
        termios raw{};
        if (FLine < 0 || ::tcgetattr(FLine, &raw) != 0)
            qFatal("cannot open %s", qPrintable(device));
        ::cfmakeraw(&raw);
        ::tcsetattr(FLine, TCSANOW, &raw);
    }
    ~TMinimalClient() { ::close(FLine); }
    TMinimalClient(const TMinimalClient &) = delete;
    TMinimalClient &operator=(const TMinimalClient &) = delete;

    void Exchange(const QByteArray &command) {
        if (::write(FLine, command.constData(), size_t(command.size())) != command.size())
            qFatal("the minimal client cannot write");
        if (command[0] == 'R' && FClient == TClient::TickPolled)
            AwaitCountPolled(2);
        else if (command[0] != 'y')
            AwaitBlocking(ReplyBytes(command));
    }

    // The runs send "e", "A", "c", "C", "m" and "B" (a CR back), "R" (a word), "s" and "b" (three
    // bytes, on a kit with block mode), "g" (its size), "y" (nothing), and in an AVR109 session
    // "t" (the kit's device code and the 0 after it), "T", "P", "L" and "E" (a CR); 0: up to a CR.
    static int ReplyBytes(const QByteArray &command) {
        switch (command[0]) {
        case 'R':
        case 't':
            return 2;
        case 's':
        case 'b':
            return 3;
        case 'g':
            return uint8_t(command[1]) << 8 | uint8_t(command[2]);
        default:
            return 0;
        }
    }

private:
    // Until `count` bytes are in, or with no count, a CR.
    void AwaitBlocking(int count) {
        char bytes[64];
        int gathered = 0;
        bool cr = false;
        while (count > 0 ? gathered < count : !cr) {
            pollfd line{FLine, POLLIN, 0};
            const ssize_t read =
                ::poll(&line, 1, 3000) == 1 ? ::read(FLine, bytes, sizeof bytes) : -1;
            if (read <= 0)
                qFatal("the minimal client got no reply");
            gathered += int(read);
            cr = std::find(bytes, bytes + read, '\r') != bytes + read;
        }
    }

    void AwaitCountPolled(int count) {
        int waiting = 0;
        while (::ioctl(FLine, FIONREAD, &waiting) == 0 && waiting < count)
            SleepToNextTick();
        char bytes[64];
        if (::read(FLine, bytes, sizeof bytes) < count)
            qFatal("the minimal client got no reply");
    }

    // Ticks a millisecond apart from the client's start, as the system's tick count was.
    void SleepToNextTick() const {
        const auto ticks = std::chrono::floor<std::chrono::milliseconds>(TWallClock::now() - FStart);
        std::this_thread::sleep_until(FStart + ticks + 1ms);
    }

    int FLine;
    TClient FClient;
    const TWallClock::time_point FStart = TWallClock::now();
};

// Replays a loader run's commands with a minimal client on a fresh kit.
TRun MinimalRun(const TChipCase &chip, const TKitLink &link, TClient client,
                const TRun &loaderRun) {
    const std::unique_ptr<TKit> kit = std::make_unique<TKit>(chip.Chip, link);
    TMinimalClient minimal(kit->Device(), client);
    const QList<QByteArray> &commands = loaderRun.Commands;
    // A command-line run is not split: all of it counts as writes.
    const qsizetype writes =
        loaderRun.Writes.Wire.Commands > 0 ? loaderRun.Writes.Wire.Commands : commands.size();
    const auto exchange = [&minimal](const QByteArray &command) { minimal.Exchange(command); };
    const TMark start = Mark(*kit);
    std::for_each(commands.begin(), commands.begin() + writes, exchange);
    const TMark readBack = Mark(*kit);
    std::for_each(commands.begin() + writes, commands.end(), exchange);
    return Finish(*kit, start, readBack, Mark(*kit));
}

// A figure of a stretch; "-" where a run was not split (the command line).
QByteArray Figure(const TStretch &stretch, double value, int decimals) {
    return stretch.Wire.Commands == 0 ? QByteArray("-") : QByteArray::number(value, 'f', decimals);
}

void PrintPacedHeader() {
    std::printf("%-7s %-6s %8s %8s %8s %s %8s %8s %8s\n", "", "", "", "", "",
                "------ wall/limit -------", "wall/", "thread", "process");
    std::printf("%-7s %-6s %8s %8s %8s %7s %7s %9s %8s %8s %8s\n", "chip", "client", "commands",
                "wall s", "limit s", "run", "writes", "read-back", "event", "CPU/wall", "CPU/wall");
}

void PrintPaced(const char *chip, TClient client, const TRun &run, double eventWall) {
    const TStretch &whole = run.Whole;
    std::printf("%-7s %-6s %8lld %8.2f %8.2f %7.4f %7s %9s %8.4f %8.4f %8.4f\n", chip,
                ClientName(client), static_cast<long long>(whole.Wire.Commands), whole.Wall,
                whole.Wire.Least, whole.PerLimit(),
                Figure(run.Writes, run.Writes.PerLimit(), 4).constData(),
                Figure(run.Reads, run.Reads.PerLimit(), 4).constData(), whole.Wall / eventWall,
                whole.ThreadCpu / whole.Wall, whole.ProcessCpu / whole.Wall);
}

void PrintUnpacedHeader() {
    std::printf("%-7s %-6s %8s %10s %10s %8s %10s %8s %8s %10s\n", "chip", "client", "writes",
                "us/write", "writes/s", "reads", "us/read", "wall s", "/event", "CPU/wall");
}

void PrintUnpaced(const char *chip, TClient client, const TRun &run, double eventWall) {
    const TStretch &writes = run.Writes;
    const TStretch &reads = run.Reads;
    std::printf("%-7s %-6s %8lld %10s %10s %8lld %10s %8.2f %8.4f %10.4f\n", chip,
                ClientName(client), static_cast<long long>(writes.Wire.Commands),
                Figure(writes, writes.MicrosecondsPerCommand(), 1).constData(),
                Figure(writes, 1e6 / writes.MicrosecondsPerCommand(), 0).constData(),
                static_cast<long long>(reads.Wire.Commands),
                Figure(reads, reads.MicrosecondsPerCommand(), 1).constData(), run.Whole.Wall,
                run.Whole.Wall / eventWall, run.Whole.ThreadCpu / run.Whole.Wall);
}

// A process that burns one core until it is killed, or the benchmark ends in any way.
class TBusyProcess {
public:
    TBusyProcess() {
        FProcess.setChildProcessModifier([] { ::prctl(PR_SET_PDEATHSIG, SIGKILL); });
        FProcess.start(QStringLiteral("sh"),
                       {QStringLiteral("-c"), QStringLiteral("while :; do :; done")});
        if (!FProcess.waitForStarted())
            qFatal("the busy process did not start");
    }
    ~TBusyProcess() {
        FProcess.kill();
        FProcess.waitForFinished();
    }
    TBusyProcess(const TBusyProcess &) = delete;
    TBusyProcess &operator=(const TBusyProcess &) = delete;

private:
    QProcess FProcess;
};

void Benchmark(const TLinkCase &link, const std::vector<TChipCase> &chips) {
    std::printf("\n%s, from %s\n", link.Title, qPrintable(QTime::currentTime().toString()));
    const bool paced = link.Link.Paced;
    paced ? PrintPacedHeader() : PrintUnpacedHeader();
    const auto print = paced ? PrintPaced : PrintUnpaced;
    const std::unique_ptr<TBusyProcess> busy =
        link.BusyBeside ? std::make_unique<TBusyProcess>() : nullptr;
    double loaderWalls = 0;
    double cliWalls = 0;
    double eventWalls = 0;
    for (const TChipCase &chip : chips) {
        const TRun loader = LoaderRun(chip, link.Link);
        const TRun cli = CommandLineRun(chip, link.Link);
        const TRun tick = MinimalRun(chip, link.Link, TClient::TickPolled, loader);
        const TRun event = MinimalRun(chip, link.Link, TClient::EventDriven, loader);
        const double eventWall = event.Whole.Wall;
        print(chip.Name, TClient::Loader, loader, eventWall);
        print(chip.Name, TClient::CommandLine, cli, eventWall);
        print(chip.Name, TClient::TickPolled, tick, eventWall);
        print(chip.Name, TClient::EventDriven, event, eventWall);
        std::fflush(stdout);
        loaderWalls += loader.Whole.Wall;
        cliWalls += cli.Whole.Wall;
        eventWalls += eventWall;
    }
    std::printf("all     loader/event %.4f, cli/event %.4f, load average %.2f, at %s\n",
                loaderWalls / eventWalls, cliWalls / eventWalls, LoadAverage(),
                qPrintable(QTime::currentTime().toString()));
}

void PrintBlockHeader() {
    std::printf("%-7s %-6s %-6s %8s %8s %8s %10s %8s %s\n", "chip", "client", "file", "commands",
                "wall s", "limit s", "wall/limit", "/event", "saved by the gap");
}

// A command-line run's row; against `whole`, the run of the whole file in the same mode.
void PrintBlockRow(const char *chip, const char *client, const char *file, const TRun &run,
                   double eventWall, const TRun *whole = nullptr) {
    const TStretch &stretch = run.Whole;
    std::printf("%-7s %-6s %-6s %8lld %8.2f %8.2f %10.4f %8s", chip, client, file,
                static_cast<long long>(stretch.Wire.Commands), stretch.Wall, stretch.Wire.Least,
                stretch.PerLimit(),
                eventWall > 0 ? QByteArray::number(stretch.Wall / eventWall, 'f', 4).constData()
                              : "-");
    if (whole != nullptr)
        std::printf(" %.2f s (%.0f %%)", whole->Whole.Wall - stretch.Wall,
                    100 * (1 - stretch.Wall / whole->Whole.Wall));
    std::printf("\n");
    std::fflush(stdout);
}

// The command line on a paced direct line to a kit that offers blocks of its page: a full image
// against a bare client that replays its very commands, then a file that leaves out 8 KiB in
// the middle, in block mode and in byte mode (a kit without block mode), against the whole file.
void BenchmarkBlocks(const std::vector<TChipCase> &chips) {
    std::printf("\nProgram through the command line, paced on a direct line, the kit offering "
                "blocks of its page, from %s\n",
                qPrintable(QTime::currentTime().toString()));
    PrintBlockHeader();
    constexpr int Gap = 8 * 1024;
    for (const TChipCase &chip : chips) {
        const int pageSize = ChipTypes[size_t(chip.Entry)].PageSize;
        const TKitLink blocks{.Paced = true, .BlockSize = pageSize};
        const TRun cli = CommandLineRun(chip, blocks);
        const TRun event = MinimalRun(chip, blocks, TClient::EventDriven, cli);
        PrintBlockRow(chip.Name, "block", "whole", cli, event.Whole.Wall);
        PrintBlockRow(chip.Name, "event", "whole", event, event.Whole.Wall);
        if (ChipTypes[size_t(chip.Entry)].FlashSize <= uint32_t(Gap))
            continue;
        PrintBlockRow(chip.Name, "block", "gap", CommandLineRun(chip, blocks, Gap), 0, &cli);
        const TKitLink bytes{.Paced = true};
        const TRun byteWhole = CommandLineRun(chip, bytes);
        PrintBlockRow(chip.Name, "byte", "whole", byteWhole, 0);
        PrintBlockRow(chip.Name, "byte", "gap", CommandLineRun(chip, bytes, Gap), 0, &byteWhole);
    }
    std::printf("load average %.2f, at %s\n", LoadAverage(),
                qPrintable(QTime::currentTime().toString()));
}

} // namespace

int main(int argc, char *argv[]) {
    UseOffscreenPlatform();
    QApplication application(argc, argv);
    QCommandLineParser parser;
    const QCommandLineOption chipTime(
        QStringLiteral("chip-time"),
        QStringLiteral("The chip's own work on each command, in microseconds (default 0)."),
        QStringLiteral("us"), QStringLiteral("0"));
    parser.addOption(chipTime);
    parser.addPositionalArgument(
        QStringLiteral("names"),
        QStringLiteral("Chips (Mega8, Mega16, Mega32) and lines (unpaced, direct, busy, usb1, "
                       "usb16, block) to run; none of a kind: all of it (usb16: Mega8 alone)."));
    parser.process(application);
    const QStringList names = parser.positionalArguments();
    const auto named = [&names](const char *name) { return names.contains(QLatin1String(name)); };
    const bool allChips = std::none_of(std::begin(Chips), std::end(Chips),
                                       [&](const TChipCase &chip) { return named(chip.Name); });
    const bool allLinks =
        !named("block") && std::none_of(std::begin(Links), std::end(Links),
                                        [&](const TLinkCase &link) { return named(link.Name); });

    const auto chipTimeUs = std::chrono::microseconds(parser.value(chipTime).toInt());
    std::printf("chip time %lld us a command\n", static_cast<long long>(chipTimeUs.count()));
    for (TLinkCase link : Links) {
        if (!allLinks && !named(link.Name))
            continue;
        link.Link.ChipTime = chipTimeUs;
        std::vector<TChipCase> chips;
        std::copy_if(std::begin(Chips), std::end(Chips), std::back_inserter(chips),
                     [&](const TChipCase &chip) {
                         return allChips ? !link.Mega8Only || chip.Chip == TChip::Mega8
                                         : named(chip.Name);
                     });
        Benchmark(link, chips);
    }
    if (allLinks || named("block")) {
        std::vector<TChipCase> chips;
        std::copy_if(std::begin(Chips), std::end(Chips), std::back_inserter(chips),
                     [&](const TChipCase &chip) { return allChips || named(chip.Name); });
        BenchmarkBlocks(chips);
    }
    return 0;
}
