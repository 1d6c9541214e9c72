#include "cli/commandline.h"

#include "cli/avrdude.h"
#include "cli/optionset.h"
#include "cli/terminal.h"
#include "platform/diagnostics.h"
#include "platform/portnames.h"
#include "platform/stopsignals.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QDir>

namespace {

class TArguments {
public:
    explicit TArguments(TFaces faces) {
        FParser.setApplicationDescription(Description(faces));
        for (const QCommandLineOption *option : FSet.AllOptions())
            FParser.addOption(*option);
        FParser.addPositionalArgument(QStringLiteral("FILE"),
                                      QStringLiteral("The Intel HEX or ELF file to program."),
                                      QStringLiteral("[FILE]"));
    }

    // What the arguments ask for; Usage has been explained on stderr by then.
    enum TAction { Window, Station, Flash, Help, Version, Usage };

    TAction Parse(const QStringList &arguments) {
        if (const QString single = SingleDashLongOption(arguments); !single.isEmpty())
            return Refuse(QStringLiteral("unknown option %1; did you mean -%1?").arg(single));
        if (const QString advice = AvrdudeAdvice(arguments); !advice.isEmpty())
            return Refuse(advice);
        if (!FParser.parse(arguments))
            return Refuse(FParser.errorText());
        if (FParser.isSet(FSet.Help))
            return Help;
        if (FParser.isSet(FSet.Version))
            return Version;
        const QStringList files = FParser.positionalArguments();
        if (files.size() > 1)
            return Refuse(QStringLiteral("one FILE at a time"));
        if (FParser.isSet(FSet.Station))
            return ParseStation(files);
        if (!ParseOperation(files))
            return Usage;
        const bool operation = !files.isEmpty() || FOptions.Operation->Option != nullptr;
        for (const QCommandLineOption *option :
             {&FSet.Chip, &FSet.Plain, &FSet.Force, &FSet.Verbose, &FSet.Quiet, &FSet.All,
              &FSet.Watch, &FSet.Retry, &FSet.Report})
            if (!operation && FParser.isSet(*option))
                return Refuse(QStringLiteral("--%1 needs a FILE to program, or --read, --verify "
                                             "or --erase")
                                  .arg(option->names().constLast()));
        FOptions.Plain = FParser.isSet(FSet.Plain);
        FOptions.Force = FParser.isSet(FSet.Force);
        FOptions.Verbose = FParser.isSet(FSet.Verbose);
        FOptions.Quiet = FParser.isSet(FSet.Quiet);
        if (!ParseChip() || !ParsePorts() || !ParseBatch())
            return Usage;
        if (FOptions.Plain && !FOptions.Chip)
            return Refuse(QStringLiteral("--plain asks the kit nothing: give --chip too"));
        if (FOptions.Verbose && FOptions.Quiet)
            return Refuse(QStringLiteral("--verbose or --quiet, not both"));
        return operation ? Flash : Window;
    }

    const TOptions &Options() const { return FOptions; }
    // Qt's usage line names the program by the path it was started with
    // ("Z:\\...\\bellorin-cli.exe").
    QString HelpText() const {
        const QString text = FParser.helpText();
        const qsizetype options = text.indexOf(QStringLiteral(" [options]"));
        return QStringLiteral("Usage: ") + ProgramName() + text.mid(options);
    }
    const QString &Problem() const { return FProblem; }

private:
    TAction Refuse(const QString &problem) {
        FProblem = problem;
        return Usage;
    }

    // The station takes the kits, the chip, the tries and the file; it is the window that flashes.
    TAction ParseStation(const QStringList &files) {
        for (const QCommandLineOption *option : FSet.AllOptions())
            if (FParser.isSet(*option) &&
                !QList<const QCommandLineOption *>{&FSet.Station, &FSet.Port, &FSet.All, &FSet.Chip,
                                                   &FSet.Retry}
                     .contains(option))
                return Refuse(QStringLiteral("--station takes --port, --all, --chip, --retry and "
                                             "a FILE, not --%1")
                                  .arg(option->names().constLast()));
        FOptions.File = files.value(0);
        if (!ParseChip() || !ParsePorts() || !ParseBatch())
            return Usage;
        if (!FParser.isSet(FSet.Port))
            FOptions.Kits.clear();
        return Station;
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
        for (const QCommandLineOption *option : FSet.AllOptions())
            if (option->names().contains(name))
                return true;
        return false;
    }

    // One operation: a FILE to program, or one of the operations' options.
    bool ParseOperation(const QStringList &files) {
        qsizetype operations = files.size();
        FOptions.File = files.value(0);
        for (const TOptionSet::TOperationOption &operation : FSet.Operations) {
            if (!FParser.isSet(operation.Option))
                continue;
            ++operations;
            FOptions.Operation = operation.Record;
            if (!operation.Option.valueName().isEmpty())
                FOptions.File = FParser.value(operation.Option);
        }
        if (operations > 1) {
            Refuse(QStringLiteral("one operation at a time: a FILE to program, --read, --verify "
                                  "or --erase"));
            return false;
        }
        const TOperationRecord &operation = *FOptions.Operation;
        if (operation.Option != nullptr && (operation.ReadsFile() || operation.SavesFile) &&
            FOptions.File.isEmpty()) {
            Refuse(QStringLiteral("--%1 needs a file name").arg(QLatin1String(operation.Option)));
            return false;
        }
        return true;
    }

    bool ParseChip() {
        const QString value = FParser.value(FSet.Chip);
        if (value.compare(u"auto", Qt::CaseInsensitive) == 0)
            return true;
        FOptions.Chip = ChipNamed(value);
        if (FOptions.Chip)
            return true;
        Refuse(QStringLiteral("unknown chip '%1': auto, mega8, mega16 or mega32").arg(value));
        return false;
    }

    // Each --port, and each name of a comma list, a kit: 1 to 4 as in the window, or a device.
    bool ParsePorts() {
        QStringList values;
        for (const QString &value : FParser.values(FSet.Port))
            values << value.split(u',');
        if (values.isEmpty())
            values << FSet.Port.defaultValues();
        for (const QString &value : values)
            if (!ParsePort(value))
                return false;
        return EachDeviceOnce();
    }

    bool ParsePort(const QString &value) {
        bool number = false;
        const int port = value.toInt(&number);
        if (number && port >= 1 && port <= HighestPort) {
            FOptions.Kits.append(TPortChoice{port, {}});
            return true;
        }
        // An empty value is a Makefile's unset variable, not a device. A path with a folder is
        // taken from here, not under /dev as a bare name is; a COM port is named as Windows
        // lists it, however it was spelt.
        if (!number && !value.isEmpty()) {
#ifdef Q_OS_WIN
            FOptions.Kits.append(TPortChoice{1, TPortNames::ComName(value)});
#else
            FOptions.Kits.append(TPortChoice{
                1, value.contains(u'/') ? QDir::current().absoluteFilePath(value) : value});
#endif
            return true;
        }
        Refuse(QStringLiteral("--port takes 1 to %1 or a device, not '%2'")
                   .arg(HighestPort)
                   .arg(value));
        return false;
    }

    // One device named twice (again, as a link and its target, or as a number that stands for
    // it) would be one kit run twice at once, against itself.
    bool EachDeviceOnce() {
        if (FOptions.Kits.size() < 2)
            return true;
        const TPortNames names = TPortNames::FromEnvironment();
        QStringList devices;
        for (const TPortChoice &choice : FOptions.Kits) {
            const QString device =
                choice.Device.isEmpty() ? names.DeviceName(choice.Port) : choice.Device;
            for (const QString &earlier : devices)
                if (TPortNames::SameDevice(earlier, device)) {
                    Refuse(earlier == device
                               ? QStringLiteral("--port names %1 twice: give each kit's port once")
                                     .arg(device)
                               : QStringLiteral("--port names one device twice, as %1 and %2: "
                                                "give each kit's port once")
                                     .arg(earlier, device));
                    return false;
                }
            devices << device;
        }
        return true;
    }

    // Several kits, every adapter, watching, tries again and a report make a batch, which reads
    // no flash into a file and traces no kit's bytes.
    bool ParseBatch() {
        FOptions.All = FParser.isSet(FSet.All);
        FOptions.Watch = FParser.isSet(FSet.Watch);
        FOptions.Report = FParser.value(FSet.Report);
        bool number = true;
        if (FParser.isSet(FSet.Retry))
            FOptions.Retry = FParser.value(FSet.Retry).toInt(&number);
        if (!number || FOptions.Retry < 0 || FOptions.Retry > 99) {
            Refuse(
                QStringLiteral("--retry takes 0 to 99, not '%1'").arg(FParser.value(FSet.Retry)));
            return false;
        }
        if (FOptions.All && FParser.isSet(FSet.Port)) {
            Refuse(QStringLiteral("--all or --port, not both"));
            return false;
        }
        if (FParser.isSet(FSet.Report) && FOptions.Report.isEmpty()) {
            Refuse(QStringLiteral("--report needs a file name"));
            return false;
        }
        if (FOptions.Batch() && (FOptions.Operation->SavesFile || FOptions.Verbose)) {
            Refuse(QStringLiteral("--%1 works on one kit at a time")
                       .arg(FOptions.Verbose ? QStringLiteral("verbose")
                                             : QLatin1String(FOptions.Operation->Option)));
            return false;
        }
        return true;
    }

    const TOptionSet FSet;
    QCommandLineParser FParser;
    TOptions FOptions;
    QString FProblem;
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

// What the window's own program (a program without a console) does with arguments that ask for
// none: it says so in a box, and never flashes unseen. A FILE to program is offered to the window.
std::optional<int> WindowOnly(const TArguments &parsed, TArguments::TAction action,
                              TWindowRequest &window) {
    const TOptions &options = parsed.Options();
    const bool program = options.Operation->Work == &Operations::Program;
    switch (action) {
    case TArguments::Flash:
        if (program && !options.Batch()) {
            window.Offered = options.File;
            return std::nullopt;
        }
        window.Message = QStringLiteral("This program is the window. The command line's "
                                        "operations are bellorin-cli's: bellorin-cli --help");
        break;
    case TArguments::Help:
        window.Message = parsed.HelpText();
        break;
    case TArguments::Version:
        window.Message = QStringLiteral("bellorin %1").arg(QCoreApplication::applicationVersion());
        break;
    default:
        window.Message = parsed.Problem();
        break;
    }
    window.Status =
        action == TArguments::Help || action == TArguments::Version ? ExitVerified : ExitUsage;
    return std::nullopt;
}

#ifdef Q_OS_WIN
const QString WindowProgram = QStringLiteral("bellorin.exe");
#else
const QString WindowProgram = QStringLiteral("bellorin");
#endif

// Bad usage: the problem, and where help is.
int SayUsage(const QString &problem) {
    Diagnostic(problem);
    std::fputs(qPrintable(QStringLiteral("Try '%1 --help'.\n").arg(ProgramName())), stderr);
    return ExitUsage;
}

// The station is a window, and the window is another program's: the same arguments there.
int SayStationElsewhere(const QStringList &arguments) {
    QStringList words;
    for (const QString &argument : arguments)
        words << ShellWord(argument);
    return SayUsage(QStringLiteral("the station is a window, which %1 does not open; run %2 %3")
                        .arg(ProgramName(), WindowProgram, words.join(u' ')));
}

} // namespace

int SayNoDisplay() {
    Diagnostic(
        QStringLiteral("no display to open the window on; give a FILE to flash without one"));
    return ExitLink;
}

QList<TPortInfo> KitsOf(const TOptions &options, const TPortNames &names) {
    if (options.All)
        return names.Adapters();
    QList<TPortInfo> kits;
    for (const TPortChoice &choice : options.Kits)
        kits << names.Named(choice.Device.isEmpty() ? names.DeviceName(choice.Port)
                                                    : choice.Device);
    return kits;
}

std::optional<int> RunCommandLine(int argc, char *argv[], TWindowRequest &window,
                                  const std::function<int(const TOptions &)> &operate,
                                  TFaces faces) {
    QStringList arguments;
    for (int i = 0; i < argc; ++i)
        arguments << QString::fromLocal8Bit(argv[i]);
    TArguments parsed(faces);
    const TArguments::TAction action = parsed.Parse(arguments);
    const TOptions &options = parsed.Options();
    const bool windowed = action == TArguments::Window || action == TArguments::Station;
    if ((windowed || faces == TFaces::Window) && faces != TFaces::CommandLine && HaveDisplay()) {
        window.Station = action == TArguments::Station;
        window.Options = options;
        // The window's port 1 stands for the device asked for.
        if (const TPortChoice kit = options.Kit(); !kit.Device.isEmpty() || kit.Port != 1)
            window.Device = kit.Device.isEmpty() ? TPortNames().DeviceName(kit.Port) : kit.Device;
        return faces == TFaces::Window && !windowed ? WindowOnly(parsed, action, window)
                                                    : std::nullopt;
    }
    // Qt Core alone: no display is needed, or touched.
    QCoreApplication application(argc, argv);
    switch (action) {
    case TArguments::Window:
        if (faces != TFaces::CommandLine)
            return SayNoDisplay();
        // The command line's own program: the window is another's, so this is how to use it.
        std::fputs(qPrintable(parsed.HelpText()), stderr);
        return ExitUsage;
    case TArguments::Station:
        if (faces != TFaces::CommandLine)
            return SayNoDisplay();
        return SayStationElsewhere(arguments.mid(1));
    case TArguments::Help:
        Print(parsed.HelpText());
        return ExitVerified;
    case TArguments::Version:
        Print(QStringLiteral("%1 %2\n").arg(ProgramName(), QCoreApplication::applicationVersion()));
        return ExitVerified;
    case TArguments::Usage:
        return SayUsage(parsed.Problem());
    default:
        CatchStopSignals();
        return operate(options);
    }
}
