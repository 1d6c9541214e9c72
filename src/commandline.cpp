#include "commandline.h"

#include "bootloader.h"
#include "hexfile.h"
#include "platform/qccom32.h"
#include "protocol.h"
#include "stopsignals.h"
#include "view.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QElapsedTimer>

#include <algorithm>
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
    ExitSignalled = 128, // plus the signal's number
};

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
            Diagnostic(QStringLiteral("Communication error: no reply to %1 (\"%2\") within %3 ms")
                           .arg(QLatin1String(failure.Command), QChar::fromLatin1(failure.Letter))
                           .arg(failure.Limit.count()));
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

    bool KeepGoing() override { return StopSignal() == 0; }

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
    QString Device;     // a device given by name, for port 1 to stand for
    bool Plain = false; // only what the window sends
    bool Force = false; // program even a kit that names another chip
};

// The chip of a --chip value: its name as the list shows it, or as avr-gcc and avrdude name it.
std::optional<TChipType> ChipNamed(const QString &value) {
    for (const TChipType &chip : ChipTypes) {
        const QString name = QString::fromLatin1(chip.Name).toLower(); // "mega16"
        const QString digits = name.mid(4);
        for (const QString &alias :
             {name, QStringLiteral("at") + name, QStringLiteral("m") + digits})
            if (value.compare(alias, Qt::CaseInsensitive) == 0)
                return chip;
    }
    return std::nullopt;
}

class TArguments {
public:
    TArguments() {
        FParser.setApplicationDescription(QStringLiteral(
            "Programs the vostel game kit's AVR chip through its serial bootloader.\n"
            "With FILE, erases the chip, writes the Intel HEX file page by page, reads every\n"
            "word back and compares it, all without a window. Without FILE, opens the window.\n"
            "\n"
            "Exit status: 0 programmed and verified; 1 the read-back differed or got no\n"
            "answer; 2 the link failed (port, no reply, chip not detected or another chip);\n"
            "3 the file cannot be used (nothing was sent); 64 bad usage; 128 + the signal's\n"
            "number when stopped by a signal (130 Ctrl+C, 143 SIGTERM, 129 SIGHUP)."));
        FParser.addOptions({FHelp, FChip, FPort, FPlain, FForce});
        FParser.addVersionOption();
        FParser.addPositionalArgument(QStringLiteral("FILE"),
                                      QStringLiteral("The Intel HEX file to program."),
                                      QStringLiteral("[FILE.hex]"));
    }

    // What the arguments ask for; Usage has been explained on stderr by then.
    enum TAction { Window, Flash, Help, Version, Usage };

    TAction Parse(const QStringList &arguments) {
        if (const QString single = SingleDashLongOption(arguments); !single.isEmpty())
            return Refuse(QStringLiteral("unknown option %1; did you mean -%1?").arg(single));
        if (!FParser.parse(arguments))
            return Refuse(FParser.errorText());
        if (FParser.isSet(FHelp))
            return Help;
        if (FParser.isSet(QStringLiteral("version")))
            return Version;
        const QStringList files = FParser.positionalArguments();
        if (files.size() > 1)
            return Refuse(QStringLiteral("one FILE at a time"));
        for (const QCommandLineOption *option : {&FChip, &FPlain, &FForce})
            if (files.isEmpty() && FParser.isSet(*option))
                return Refuse(QStringLiteral("--%1 needs a FILE to program")
                                  .arg(option->names().constFirst()));
        FOptions.File = files.value(0);
        FOptions.Plain = FParser.isSet(FPlain);
        FOptions.Force = FParser.isSet(FForce);
        if (!ParseChip() || !ParsePort())
            return Usage;
        if (FOptions.Plain && !FOptions.Chip)
            return Refuse(QStringLiteral("--plain asks the kit nothing: give --chip too"));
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

    // "-port" would be read as the short options p, o, r and t.
    QString SingleDashLongOption(const QStringList &arguments) const {
        for (const QString &argument : arguments.mid(1)) {
            if (argument == u"--")
                break;
            const QString name = argument.section(u'=', 0, 0);
            if (name.size() > 2 && name[0] == u'-' && name[1] != u'-' &&
                IsOurLongOption(name.mid(1)))
                return name;
        }
        return {};
    }

    bool IsOurLongOption(const QString &name) const {
        for (const QCommandLineOption *option : {&FHelp, &FChip, &FPort, &FPlain, &FForce})
            if (option->names().contains(name))
                return true;
        return name == u"version";
    }

    bool ParseChip() {
        const QString value = FParser.value(FChip);
        if (value.compare(u"auto", Qt::CaseInsensitive) == 0)
            return true;
        FOptions.Chip = ChipNamed(value);
        if (FOptions.Chip)
            return true;
        Refuse(QStringLiteral("unknown chip '%1': auto, mega8, mega16 or mega32").arg(value));
        return false;
    }

    bool ParsePort() {
        const QString value = FParser.value(FPort);
        bool number = false;
        const int port = value.toInt(&number);
        if (number && port >= 1 && port <= 4) {
            FOptions.Port = port;
            return true;
        }
        // An empty value is a Makefile's unset variable, not a device.
        if (!number && !value.isEmpty()) {
            FOptions.Device = value;
            return true;
        }
        Refuse(QStringLiteral("--port takes 1 to 4 or a device, not '%1'").arg(value));
        return false;
    }

    QCommandLineParser FParser;
    const QCommandLineOption FHelp{{QStringLiteral("h"), QStringLiteral("help")},
                                   QStringLiteral("Shows this help and ends.")};
    const QCommandLineOption FChip{
        QStringLiteral("chip"),
        QStringLiteral("The chip: auto (asks the bootloader for the signature), mega8, mega16 "
                       "or mega32 (also atmega16, m16). A chip given is checked against the "
                       "signature first, when the bootloader tells it."),
        QStringLiteral("type"), QStringLiteral("auto")};
    const QCommandLineOption FPort{
        QStringLiteral("port"),
        QStringLiteral("The serial port: 1 to 4 as in the window (COM1 to COM4; on Linux "
                       "/dev/COMn, else the n-th serial device), or a device such as "
                       "/dev/ttyUSB0."),
        QStringLiteral("N|DEVICE"), QStringLiteral("1")};
    const QCommandLineOption FPlain{
        QStringLiteral("plain"),
        QStringLiteral("Sends only what the window sends: no signature or block-mode question, "
                       "every page from address 0 (needs --chip).")};
    const QCommandLineOption FForce{
        QStringLiteral("force"),
        QStringLiteral("Programs the kit even when its bootloader names another chip.")};
    TOptions FOptions;
    QString FProblem;
};

QString Hex(const QByteArray &bytes) {
    return QString::fromLatin1(bytes.toHex(' ').toUpper());
}

// "1 page", "3 pages".
QString Counted(size_t count, const char *noun) {
    return QStringLiteral("%1 %2%3").arg(count).arg(QLatin1String(noun), count == 1 ? "" : "s");
}

QString ChipName(const TChipType &chip) {
    return QString::fromLatin1(chip.Name);
}

// What a run stopped in the middle has left on the chip.
QString WhatWasWritten(TStage stage) {
    switch (stage) {
    case TStage::Idle:
        return QStringLiteral("nothing was written");
    case TStage::Erasing:
        return QStringLiteral("the chip may be erased: program it again");
    case TStage::Writing:
        return QStringLiteral("the chip is erased and only partly written: program it again");
    case TStage::Verifying:
        break;
    }
    return QStringLiteral("every page was written, but not all read back: program it again");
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
        FClock.start();
        if (!Load() || (FOptions.Chip && !Fits(*FOptions.Chip)) || !FBootloader.MayProgram())
            return ExitFile;
        if (StopSignal() != 0)
            return Finish({.Kind = TResult::Stopped});
        if (!FProtocol.OpenPort())
            return ExitLink;
        const TResult result = Program();
        FProtocol.ClosePort();
        return Finish(result);
    }

private:
    // Every problem has been worded on stderr by then.
    bool Load() {
        try {
            FLoad = LoadHexFileTelling(FOptions.File, FFirmware);
        } catch (const Exception &) {
            return false;
        } catch (const std::bad_alloc &) {
            Diagnostic(QStringLiteral("%1: out of memory").arg(FOptions.File));
            return false;
        }
        if (FLoad.Completed && FLoad.DataBytes == 0)
            Diagnostic(QStringLiteral("%1: nothing to program: the file holds no data")
                           .arg(FOptions.File));
        return FLoad.Completed && FLoad.DataBytes > 0;
    }

    bool Fits(const TChipType &chip) {
        if (FFirmware.FImage.size() <= chip.FlashSize)
            return true;
        Diagnostic(QStringLiteral("%1: the image is %2 bytes, larger than the %3's flash of %4 "
                                  "bytes")
                       .arg(FOptions.File)
                       .arg(FFirmware.FImage.size())
                       .arg(ChipName(chip))
                       .arg(chip.FlashSize));
        return false;
    }

    QString Device() const { return TQCCom32::DeviceName(FCom.Port()); }

    // The chip to program, checked against what the bootloader says it is; nothing when the run
    // must not go on (the user has been told why, unless a signal stopped it).
    std::optional<TChipType> Chip() {
        if (FOptions.Plain || (FOptions.Chip && FOptions.Force))
            return FOptions.Chip;
        const QByteArray reply = FProtocol.ReadSignature();
        if (StopSignal() != 0)
            return std::nullopt;
        const std::optional<TChipType> named =
            reply.size() == 3
                ? ChipBySignature({uint8_t(reply[0]), uint8_t(reply[1]), uint8_t(reply[2])})
                : std::nullopt;
        if (FOptions.Chip)
            return Matches(*FOptions.Chip, reply, named);
        if (!named)
            Diagnostic(reply.isEmpty()
                           ? QStringLiteral("nothing answered on %1: is the kit in its "
                                            "bootloader, and is this its port?")
                                 .arg(Device())
                           : QStringLiteral("no known chip answered the signature request "
                                            "(received: %1); give --chip mega8, mega16 or mega32")
                                 .arg(Hex(reply)));
        return named;
    }

    // A bootloader that does not tell its chip is taken at its word.
    std::optional<TChipType> Matches(const TChipType &chip, const QByteArray &reply,
                                     const std::optional<TChipType> &named) {
        if (reply.size() != 3 || (named && named->Name == chip.Name))
            return chip;
        if (named)
            Diagnostic(QStringLiteral("the kit is a %1, not a %2: give --chip %3, or --force")
                           .arg(ChipName(*named), ChipName(chip), ChipName(*named).toLower()));
        else
            Diagnostic(QStringLiteral("the kit's signature %1 is no %2's (%3): give --force to "
                                      "program it all the same")
                           .arg(Hex(reply), ChipName(chip),
                                Hex(QByteArray(
                                    reinterpret_cast<const char *>(chip.Signature.data()), 3))));
        return std::nullopt;
    }

    TResult Program() {
        const std::optional<TChipType> chip = Chip();
        if (!chip)
            return {.Kind = StopSignal() != 0 ? TResult::Stopped : TResult::WrongChip};
        if (!FOptions.Chip) {
            FFirmware.FPageSize = chip->PageSize;
            PadToPages(FFirmware.FImage, FFirmware.FPageSize);
            if (!Fits(*chip))
                return {.Kind = TResult::TooLarge};
        }
        const TPlan plan = Plan();
        Print(QStringLiteral("%1 on %2: %3 in %4 from %5\n%6\n")
                  .arg(ChipName(*chip), Device(), Counted(FLoad.DataBytes, "byte"),
                       Counted(FLoad.DataPages(chip->PageSize), "page"), FOptions.File,
                       ModeLine(plan)));
        return FBootloader.ProgramFlash(plan);
    }

    // Only the pages that hold the file's data: after the erase the others are erased already.
    // The window's run with --plain, which asks nothing.
    TPlan Plan() {
        if (FOptions.Plain)
            return EveryPage(FFirmware);
        const uint16_t pageSize = FFirmware.FPageSize;
        TPlan plan{.BlockSize = std::min(FProtocol.BlockSize(), pageSize)};
        for (uint32_t page = 0; page * pageSize < FFirmware.FImage.size(); ++page)
            if (FLoad.PageHoldsData(page, pageSize))
                plan.Pages.push_back(page);
        return plan;
    }

    QString ModeLine(const TPlan &plan) const {
        if (plan.BlockSize > 0)
            return QStringLiteral("block mode, %1-byte blocks").arg(plan.BlockSize);
        return FOptions.Plain ? QStringLiteral("byte mode, every page")
                              : QStringLiteral("byte mode");
    }

    static int ExitStatus(const TResult &result) {
        switch (result.Kind) {
        case TResult::Done:
            return ExitVerified;
        case TResult::Differed:
            return ExitDiffered;
        case TResult::Stopped:
            return ExitSignalled + StopSignal();
        case TResult::NotLoaded:
        case TResult::TooLarge:
            return ExitFile;
        case TResult::WrongChip:
            return ExitLink;
        default:
            // A read-back that got no answer is a failed verification.
            return result.Stage == TStage::Verifying ? ExitDiffered : ExitLink;
        }
    }

    int Finish(const TResult &result) {
        FView.EndLine();
        const QString elapsed = QString::number(double(FClock.elapsed()) / 1000.0, 'f', 1);
        if (result.Kind == TResult::Stopped)
            Diagnostic(QStringLiteral("stopped by %1%2 after %3 s; the port is released; %4")
                           .arg(SignalName(StopSignal()),
                                FView.Stage().isEmpty()
                                    ? QString()
                                    : QStringLiteral(" at \"%1\"").arg(FView.Stage()),
                                elapsed, WhatWasWritten(result.Stage)));
        else if (result)
            Print(QStringLiteral("Program send. (%1 s)\n").arg(elapsed));
        else
            Print(QStringLiteral("Failed after %1 s.\n").arg(elapsed));
        return ExitStatus(result);
    }

    const TOptions &FOptions;
    TConsoleView FView;
    TFirmware FFirmware;
    THexLoad FLoad;
    TQCCom32 FCom;
    TProtocol FProtocol{FCom, FView};
    TBootloader FBootloader{FProtocol, FView, FFirmware};
    QElapsedTimer FClock;
};

// On Linux a window needs a display server; Windows always has a desktop.
bool HaveDisplay() {
#ifdef Q_OS_LINUX
    for (const char *name : {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"})
        if (!qEnvironmentVariableIsEmpty(name))
            return true;
    return false;
#else
    return true;
#endif
}

} // namespace

std::optional<int> RunCommandLine(int argc, char *argv[], QString &windowDevice) {
    QStringList arguments;
    for (int i = 0; i < argc; ++i)
        arguments << QString::fromLocal8Bit(argv[i]);
    TArguments parsed;
    const TArguments::TAction action = parsed.Parse(arguments);
    const TOptions &options = parsed.Options();
    if (action == TArguments::Window && HaveDisplay()) {
        // The window's port 1 stands for the device asked for.
        if (!options.Device.isEmpty() || options.Port != 1)
            windowDevice =
                options.Device.isEmpty() ? TQCCom32::DeviceName(options.Port) : options.Device;
        return std::nullopt;
    }
    // Qt Core alone: no display is needed, or touched.
    QCoreApplication application(argc, argv);
    switch (action) {
    case TArguments::Window:
        Diagnostic(QStringLiteral("no display to open the window on; give a FILE to flash "
                                  "without one"));
        return ExitLink;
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
        CatchStopSignals();
        return TFlash(options).Run();
    }
}
