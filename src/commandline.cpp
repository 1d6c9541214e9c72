#include "commandline.h"

#include "bootloader.h"
#include "hexfile.h"
#include "platform/qccom32.h"
#include "protocol.h"
#include "view.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QElapsedTimer>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <new>

#ifdef Q_OS_UNIX
#include <unistd.h>
#endif

namespace {

enum TExit {
    ExitVerified = 0,
    ExitDiffered = 1,
    ExitLink = 2,
    ExitFile = 3,
    ExitUsage = 64,
    ExitInterrupted = 130,
};

volatile std::sig_atomic_t Interrupted = 0;

// The first Ctrl+C ends the run at the next command; a second one ends the program at once.
extern "C" void OnInterrupt(int signal) {
    Interrupted = 1;
    std::signal(signal, SIG_DFL);
}

bool StdoutIsTerminal() {
#ifdef Q_OS_UNIX
    return ::isatty(STDOUT_FILENO) == 1;
#else
    return false;
#endif
}

void Print(const QString &text) {
    std::fputs(qPrintable(text), stdout);
    std::fflush(stdout);
}

// The engine's view on a terminal or a pipe. The log's lines go to stdout: on a terminal the
// line of a stage is rewritten in place; elsewhere a stage prints its first and its last line,
// so that a log file holds no flood of percentages. Failures go to stderr.
class TConsoleView : public TEngineView {
public:
    QString Stage() const { return FLine; }

    void ShowStatus(const QString &text, TStatusMode mode) override {
        if (mode != TStatusMode::ReplaceLast)
            EndLine();
        if (mode == TStatusMode::Append) {
            FLine = text;
            Print(FTerminal ? text : text + u'\n');
            FPrinted = text;
            FOpen = FTerminal;
        } else if (mode == TStatusMode::ReplaceLast) {
            FLine = text;
            if (FTerminal)
                Print(QStringLiteral("\r\033[K") + text);
            FOpen = FTerminal;
        }
    }

    void Report(TStage stage, uint32_t done, uint32_t total) override {
        if (stage != TStage::Idle && done == 0)
            ShowStatus(StageLine(stage), TStatusMode::Append);
        else if (stage != TStage::Idle)
            ShowStatus(ProgressLine(stage, Percent(done, total)), TStatusMode::ReplaceLast);
    }

    void EndLine() {
        if (FOpen)
            Print(QStringLiteral("\n"));
        else if (FLine != FPrinted)
            Print(FLine + u'\n');
        FPrinted = FLine;
        FOpen = false;
    }

    void Fail(const TResult &failure) override {
        EndLine();
        switch (failure.Kind) {
        case TResult::NoReply:
            Diagnostic(QStringLiteral("Communication error."));
            break;
        case TResult::PortNotOpened:
            Diagnostic(failure.Reason);
            Diagnostic(QStringLiteral("Error opening the serial port."));
            break;
        case TResult::NotLoaded:
            Diagnostic(QStringLiteral("You must load a file first"));
            break;
        case TResult::TooLarge:
            Diagnostic(QStringLiteral("The firmware is larger than 64 KiB."));
            break;
        default:
            break;
        }
    }

    void Conclude(const TResult &outcome) override {
        EndLine();
        if (!outcome)
            Diagnostic(QStringLiteral("Error while writing Firmware"));
    }

    bool KeepGoing() override { return Interrupted == 0; }

private:
    const bool FTerminal = StdoutIsTerminal();
    QString FLine;
    QString FPrinted;
    bool FOpen = false;
};

struct TOptions {
    QString File;
    std::optional<TChipType> Chip; // nothing: detect it
    int Port = 1;
    QString Device; // a device given by name, for port 1 to stand for
};

class TArguments {
public:
    TArguments() {
        FParser.setApplicationDescription(QStringLiteral(
            "Programs the vostel game kit's AVR chip through its serial bootloader.\n"
            "With FILE, erases the chip, writes the Intel HEX file page by page, reads every\n"
            "word back and compares it, all without a window. Without FILE, opens the window.\n"
            "\n"
            "Exit status: 0 programmed and verified; 1 the read-back differed or got no\n"
            "answer; 2 the link failed (port, no reply, chip not detected); 3 the file cannot\n"
            "be used (nothing was sent); 64 bad usage; 130 interrupted (the chip is then only\n"
            "partly written)."));
        FParser.addHelpOption();
        FParser.addVersionOption();
        FParser.addOptions({FChip, FPort});
        FParser.addPositionalArgument(QStringLiteral("FILE"),
                                      QStringLiteral("The Intel HEX file to program."),
                                      QStringLiteral("[FILE.hex]"));
    }

    // What the arguments ask for; Usage has been explained on stderr by then.
    enum TAction { Window, Flash, Help, Version, Usage };

    TAction Parse(const QStringList &arguments) {
        if (!FParser.parse(arguments))
            return Refuse(FParser.errorText());
        if (FParser.isSet(QStringLiteral("help")) || FParser.isSet(QStringLiteral("help-all")))
            return Help;
        if (FParser.isSet(QStringLiteral("version")))
            return Version;
        const QStringList files = FParser.positionalArguments();
        if (files.size() > 1)
            return Refuse(QStringLiteral("one FILE at a time"));
        if (files.isEmpty() && FParser.isSet(FChip))
            return Refuse(QStringLiteral("--chip needs a FILE to program"));
        FOptions.File = files.value(0);
        if (!ParseChip() || !ParsePort())
            return Usage;
        return files.isEmpty() ? Window : Flash;
    }

    const TOptions &Options() const { return FOptions; }
    QString HelpText() const { return FParser.helpText(); }
    const QString &Problem() const { return FProblem; }

private:
    TAction Refuse(const QString &problem) {
        FProblem = problem;
        return Usage;
    }

    bool ParseChip() {
        const QString value = FParser.value(FChip);
        if (value.compare(u"auto", Qt::CaseInsensitive) == 0)
            return true;
        for (const TChipType &chip : ChipTypes)
            if (value.compare(QLatin1String(chip.Name), Qt::CaseInsensitive) == 0) {
                FOptions.Chip = chip;
                return true;
            }
        Refuse(QStringLiteral("unknown chip '%1': auto, mega8, mega16 or mega32").arg(value));
        return false;
    }

    bool ParsePort() {
        const QString value = FParser.value(FPort);
        bool number = false;
        const int port = value.toInt(&number);
        if (!number) {
            FOptions.Device = value;
            return true;
        }
        if (port >= 1 && port <= 4) {
            FOptions.Port = port;
            return true;
        }
        Refuse(QStringLiteral("--port takes 1 to 4 or a device, not '%1'").arg(value));
        return false;
    }

    QCommandLineParser FParser;
    const QCommandLineOption FChip{
        QStringLiteral("chip"),
        QStringLiteral("The chip: auto (asks the bootloader for the signature), mega8, mega16 "
                       "or mega32."),
        QStringLiteral("type"), QStringLiteral("auto")};
    const QCommandLineOption FPort{
        QStringLiteral("port"),
        QStringLiteral("The serial port: 1 to 4 as in the window (COM1 to COM4; on Linux "
                       "/dev/COMn, else /dev/ttyS0 to /dev/ttyS3), or a device such as "
                       "/dev/ttyUSB0."),
        QStringLiteral("N|DEVICE"), QStringLiteral("1")};
    TOptions FOptions;
    QString FProblem;
};

QString Hex(const QByteArray &bytes) {
    return bytes.isEmpty() ? QStringLiteral("nothing")
                           : QString::fromLatin1(bytes.toHex(' ').toUpper());
}

// One flashing run: the file, the chip, then the run through the engine.
class TFlash {
public:
    explicit TFlash(const TOptions &options) : FOptions(options) {
        FCom.SetPort(options.Port);
        if (!options.Device.isEmpty())
            TQCCom32::SetDeviceName(options.Port, options.Device);
        // Undetected, the smallest page: padding to the detected chip's page only adds to it.
        FFirmware.FPageSize = options.Chip ? options.Chip->PageSize : ChipTypes[0].PageSize;
    }

    int Run() {
        if (!Load() || (FOptions.Chip && !Fits(*FOptions.Chip)) || !FBootloader.MayProgram())
            return ExitFile;
        FClock.start();
        if (!FProtocol.OpenPort())
            return ExitLink;
        const int status = Program();
        FProtocol.ClosePort();
        return Finish(status);
    }

private:
    bool Load() {
        try {
            const THexLoad load = LoadHexFile(FOptions.File, FFirmware);
            if (!load.Completed)
                Diagnostic(QStringLiteral("%1:%2: Error reading the file.")
                               .arg(FOptions.File)
                               .arg(load.RejectedLine));
            return load.Completed;
        } catch (const EHexLineError &e) {
            Diagnostic(
                QStringLiteral("%1:%2: %3").arg(FOptions.File).arg(e.Line()).arg(e.Message()));
        } catch (const Exception &e) {
            Diagnostic(e.Message());
        } catch (const std::bad_alloc &) {
            Diagnostic(QStringLiteral("%1: out of memory").arg(FOptions.File));
        }
        return false;
    }

    bool Fits(const TChipType &chip) {
        if (FFirmware.FImage.size() <= chip.FlashSize)
            return true;
        Diagnostic(QStringLiteral("%1: the image is %2 bytes, larger than the %3's flash of %4 "
                                  "bytes")
                       .arg(FOptions.File)
                       .arg(FFirmware.FImage.size())
                       .arg(QString::fromLatin1(chip.Name))
                       .arg(chip.FlashSize));
        return false;
    }

    int Program() {
        std::optional<TChipType> chip = FOptions.Chip;
        if (!chip) {
            chip = Detect();
            if (!chip)
                return Interrupted ? ExitInterrupted : ExitLink;
            FFirmware.FPageSize = chip->PageSize;
            PadToPages(FFirmware.FImage, FFirmware.FPageSize);
            if (!Fits(*chip))
                return ExitFile;
        }
        Print(QStringLiteral("%1 on %2: %3 bytes from %4\n")
                  .arg(QString::fromLatin1(chip->Name), TQCCom32::DeviceName(FCom.Port()))
                  .arg(FFirmware.FImage.size())
                  .arg(FOptions.File));
        return ExitStatus(FBootloader.ProgramFlash());
    }

    static int ExitStatus(const TResult &result) {
        switch (result.Kind) {
        case TResult::Done:
            return ExitVerified;
        case TResult::Differed:
            return ExitDiffered;
        case TResult::Stopped:
            return ExitInterrupted;
        case TResult::NotLoaded:
        case TResult::TooLarge:
            return ExitFile;
        default:
            // A read-back that got no answer is a failed verification.
            return result.Stage == TStage::Verifying ? ExitDiffered : ExitLink;
        }
    }

    std::optional<TChipType> Detect() {
        const QByteArray reply = FProtocol.ReadSignature();
        if (reply.size() == 3) {
            const std::array<uint8_t, 3> bytes{uint8_t(reply[0]), uint8_t(reply[1]),
                                               uint8_t(reply[2])};
            if (const std::optional<TChipType> chip = ChipBySignature(bytes))
                return chip;
        }
        if (!Interrupted)
            Diagnostic(QStringLiteral("no known chip answered the signature request "
                                      "(received: %1); give --chip mega8, mega16 or mega32")
                           .arg(Hex(reply)));
        return std::nullopt;
    }

    int Finish(int status) {
        FView.EndLine();
        const QString elapsed = QString::number(double(FClock.elapsed()) / 1000.0, 'f', 1);
        if (status == ExitInterrupted)
            Diagnostic(QStringLiteral("interrupted at \"%1\" after %2 s; the port is closed, and "
                                      "the chip may be only partly written: program it again")
                           .arg(FView.Stage().isEmpty() ? QStringLiteral("the signature request")
                                                        : FView.Stage(),
                                elapsed));
        else if (status == ExitVerified)
            Print(QStringLiteral("Program send. (%1 s)\n").arg(elapsed));
        else
            Print(QStringLiteral("Failed after %1 s.\n").arg(elapsed));
        return status;
    }

    const TOptions &FOptions;
    TConsoleView FView;
    TFirmware FFirmware;
    TQCCom32 FCom;
    TProtocol FProtocol{FCom, FView};
    TBootloader FBootloader{FProtocol, FView, FFirmware};
    QElapsedTimer FClock;
};

} // namespace

std::optional<int> RunCommandLine(int argc, char *argv[], QString &windowDevice) {
    QStringList arguments;
    for (int i = 0; i < argc; ++i)
        arguments << QString::fromLocal8Bit(argv[i]);
    TArguments parsed;
    const TArguments::TAction action = parsed.Parse(arguments);
    const TOptions &options = parsed.Options();
    if (action == TArguments::Window) {
        // The window's port 1 stands for the device asked for.
        if (!options.Device.isEmpty() || options.Port != 1)
            windowDevice =
                options.Device.isEmpty() ? TQCCom32::DeviceName(options.Port) : options.Device;
        return std::nullopt;
    }
    // Qt Core alone: no display is needed, or touched.
    QCoreApplication application(argc, argv);
    switch (action) {
    case TArguments::Help:
        Print(parsed.HelpText());
        return ExitVerified;
    case TArguments::Version:
        Print(QStringLiteral("bellorin %1\n").arg(QCoreApplication::applicationVersion()));
        return ExitVerified;
    case TArguments::Usage:
        Diagnostic(parsed.Problem());
        std::fputs("Try 'bellorin --help'.\n", stderr);
        return ExitUsage;
    default:
        std::signal(SIGINT, OnInterrupt);
        std::signal(SIGTERM, OnInterrupt);
        return TFlash(options).Run();
    }
}
