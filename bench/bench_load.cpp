// "Load File" on the largest loadable HEX file and on a typical 32 KiB firmware: the load's time
// and its peak memory growth, each load in a fresh process of its own, next to independent
// converters timed on the same file in the same run.

#include "bench.h"
#include "fixture.h"
#include "run.h"

#include <QApplication>
#include <QFile>
#include <QProcess>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cstdio>
#include <fstream>
#include <string>

extern char **environ;

namespace {

constexpr int Rounds = 5;
const QString ChildMode = QStringLiteral("--load");

// Data records of 16 bytes from address 0 to the highest that segment records reach with them:
// segment 0xFFFF, offset 0xFFF0, so the last byte lands at 0x10FFEF.
constexpr int LargestImage = 0xFFFF0 + 0x10000;

QByteArray SegmentedHex(const QByteArray &image) {
    QByteArray text;
    int base = 0;
    for (int at = 0; at < image.size(); at += 16) {
        if (at - base > 0x10000 - 16) {
            const int segment = std::min(at >> 4, 0xFFFF);
            base = segment * 16;
            const char segmentBytes[] = {char(segment >> 8), char(segment)};
            text += HexRecord(0, 2, QByteArray(segmentBytes, 2));
        }
        text += HexRecord(at - base, 0, image.mid(at, 16));
    }
    return text + HexRecord(0, 1, {});
}

bool WriteFile(const QString &path, const QByteArray &bytes) {
    QFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(bytes) == bytes.size() && file.flush();
}

// A figure of /proc/self/status, in bytes.
int64_t StatusBytes(const std::string &field) {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);)
        if (line.rfind(field + ":", 0) == 0)
            return std::stoll(line.substr(field.size() + 1)) * 1024;
    return -1;
}

// From here on VmHWM, the peak resident size, starts again from the present one.
bool ResetPeak() {
    std::ofstream refs("/proc/self/clear_refs");
    refs << "5";
    refs.flush();
    return bool(refs);
}

// The child: one load after a warm-up load of a tiny file (so that the dialog and the window
// have their fixed memory already), timed and with its peak memory growth. Prints
// "load-seconds click-seconds growth-bytes baseline-bytes" and writes the image to imagePath.
int MeasureLoad(const QString &path, const QString &warmUp, const QString &imagePath) {
    TBenchWindow window;
    LoadFile(window.Form, window.Answerer, warmUp);
    // The dialog's folder model finishes reading the folder on its own thread.
    QTest::qWait(200);
    TWallClock::time_point accepted;
    QObject::connect(Part<QFileDialog>(window.Form, "OpenDialog"), &QDialog::accepted,
                     [&accepted] { accepted = TWallClock::now(); });
    if (!ResetPeak())
        qFatal("cannot reset the peak resident size");
    const int64_t before = StatusBytes("VmRSS");
    const TWallClock::time_point clicked = TWallClock::now();
    LoadFile(window.Form, window.Answerer, path);
    const double load = SecondsSince(accepted);
    const double click = SecondsSince(clicked);
    const int64_t growth = StatusBytes("VmHWM") - before;
    const TFirmware &firmware = window.Form.Firmware();
    const auto &image = firmware.FImage;
    if (!firmware.FLoaded ||
        !WriteFile(imagePath, QByteArray(reinterpret_cast<const char *>(image.data()),
                                         qsizetype(image.size()))))
        return 1;
    std::printf("%.6f %.6f %lld %lld\n", load, click, static_cast<long long>(growth),
                static_cast<long long>(before));
    return 0;
}

struct TLoadFigures {
    double Load = 0;
    double Click = 0;
    double Growth = 0;
    double Baseline = 0;
};

TLoadFigures RunChild(const QString &path, const QString &warmUp, const QString &imagePath) {
    QProcess child;
    child.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    child.start(QCoreApplication::applicationFilePath(), {ChildMode, path, warmUp, imagePath});
    if (!child.waitForFinished(-1) || child.exitCode() != 0)
        qFatal("the load of %s failed", qPrintable(path));
    const QList<QByteArray> figures = child.readAllStandardOutput().simplified().split(' ');
    if (figures.size() != 4)
        qFatal("the load of %s printed no figures", qPrintable(path));
    return {figures[0].toDouble(), figures[1].toDouble(), figures[2].toDouble(),
            figures[3].toDouble()};
}

// Runs a program to its end, its output discarded; gives its wall time in seconds.
double TimedRun(std::vector<std::string> arguments) {
    std::vector<char *> argv;
    for (std::string &argument : arguments)
        argv.push_back(argument.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    const TWallClock::time_point start = TWallClock::now();
    pid_t pid = 0;
    int status = 0;
    const bool ran = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ) == 0 &&
                     waitpid(pid, &status, 0) == pid;
    const double seconds = SecondsSince(start);
    posix_spawn_file_actions_destroy(&actions);
    if (!ran || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
        qFatal("%s failed", argv[0]);
    return seconds;
}

QByteArray ReadFile(const QString &path) {
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// The loader's image is the converter's, padded with 0xFF to whole pages.
bool SameImage(const QByteArray &loaded, const QByteArray &converted) {
    return loaded.startsWith(converted) &&
           loaded.sliced(converted.size()).count(char(0xFF)) == loaded.size() - converted.size();
}

struct TCase {
    const char *Name;
    QString Path;
};

void Report(const TCase &file, const std::vector<TLoadFigures> &loads,
            const std::vector<double> &objcopy, const std::vector<double> &srecCat) {
    const auto median = [&loads](double TLoadFigures::*figure) {
        std::vector<double> values;
        for (const TLoadFigures &load : loads)
            values.push_back(load.*figure);
        return Median(values);
    };
    double growth = 0;
    for (const TLoadFigures &load : loads)
        growth = std::max(growth, load.Growth);
    const double text = double(QFileInfo(file.Path).size());
    const double load = median(&TLoadFigures::Load);
    std::printf("%-8s %10.0f %8.2f %8.2f %10.2f %11.2f %12.2f %13.2f %10.2f %11.2f %10.1f\n",
                file.Name, text, load * 1e3, median(&TLoadFigures::Click) * 1e3,
                Median(objcopy) * 1e3, Median(srecCat) * 1e3, load / Median(objcopy),
                load / Median(srecCat), growth / 1e6, growth / text,
                median(&TLoadFigures::Baseline) / 1e6);
}

void Benchmark(const TCase &file, const QString &warmUp) {
    const QString image = file.Path + QStringLiteral(".image");
    const QString binary = file.Path + QStringLiteral(".bin");
    const std::string hex = file.Path.toStdString();
    std::vector<TLoadFigures> loads;
    std::vector<double> objcopy;
    std::vector<double> srecCat;
    // Rounds alternate between the three, so that a disturbance meets them alike.
    for (int round = 0; round < Rounds; ++round) {
        loads.push_back(RunChild(file.Path, warmUp, image));
        objcopy.push_back(
            TimedRun({"objcopy", "-I", "ihex", "-O", "binary", hex, binary.toStdString()}));
        if (!SameImage(ReadFile(image), ReadFile(binary)))
            qFatal("the loader and objcopy disagree on %s", qPrintable(file.Path));
        srecCat.push_back(
            TimedRun({"srec_cat", hex, "-intel", "-o", binary.toStdString(), "-binary"}));
        if (!SameImage(ReadFile(image), ReadFile(binary)))
            qFatal("the loader and srec_cat disagree on %s", qPrintable(file.Path));
    }
    Report(file, loads, objcopy, srecCat);
}

} // namespace

int main(int argc, char *argv[]) {
    UseOffscreenPlatform();
    QApplication application(argc, argv);
    const QStringList arguments = QCoreApplication::arguments();
    if (arguments.size() == 5 && arguments[1] == ChildMode)
        return MeasureLoad(arguments[2], arguments[3], arguments[4]);

    QTemporaryDir dir;
    const TCase largest{"largest", dir.filePath(QStringLiteral("largest.hex"))};
    const TCase typical{"32 KiB", dir.filePath(QStringLiteral("typical.hex"))};
    const QString warmUp = dir.filePath(QStringLiteral("warm-up.hex"));
    if (!WriteFile(largest.Path, SegmentedHex(FixtureImage(LargestImage))) ||
        !WriteHexFile(typical.Path, FixtureImage(32 * 1024)) ||
        !WriteHexFile(warmUp, FixtureImage(64)))
        qFatal("cannot write the files");

    std::printf("Load File, each load in a fresh process (median of %d; growth: the largest)\n",
                Rounds);
    std::printf("%-8s %10s %8s %8s %10s %11s %12s %13s %10s %11s %10s\n", "file", "text B",
                "load ms", "click ms", "objcopy ms", "srec_cat ms", "load/objcopy", "load/srec_cat",
                "growth MB", "growth/text", "process MB");
    for (const TCase &file : {largest, typical})
        Benchmark(file, warmUp);
    return 0;
}
