#include "commandline.h"

#include "platform/portnames.h"
#include "stopsignals.h"
#include "view.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QDir>
#include <QRegularExpression>

#include <array>
#include <cstdio>

namespace {

void Print(const QString &text) {
    std::fputs(qPrintable(text), stdout);
    std::fflush(stdout);
}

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

// A word as a shell takes it back: quoted where it holds more than a name's characters.
QString ShellWord(const QString &word) {
    static const QRegularExpression plain(QStringLiteral("^[A-Za-z0-9_./:=+,@%-]+$"));
    if (plain.match(word).hasMatch())
        return word;
#ifdef Q_OS_WIN
    return u'"' + word + u'"';
#else
    return u'\'' + QString(word).replace(u'\'', QStringLiteral("'\\''")) + u'\'';
#endif
}

// What avrdude's -U memory:operation:file[:format] asks for, in our options; `notes` gets what
// we do not do. avrdude also takes a file name alone, to write the flash.
QStringList AvrdudeMemoryOperation(const QString &value, QStringList &notes) {
    static const QRegularExpression operation(QStringLiteral("^(\\w+):([rwv]):(.+?)(:[a-z])?$"));
    const QRegularExpressionMatch match = operation.match(value);
    if (!match.hasMatch())
        return {ShellWord(value)};
    if (match.captured(1) != u"flash") {
        notes << QStringLiteral("bellorin writes only the flash, not %1").arg(match.captured(1));
        return {};
    }
    const QString file = ShellWord(match.captured(3));
    switch (match.captured(2)[0].toLatin1()) {
    case 'r':
        return {QStringLiteral("--read"), file};
    case 'v':
        return {QStringLiteral("--verify"), file};
    default:
        return {file};
    }
}

// avrdude's usual options among the arguments (-p, -P, -c, -b, -U, -e), and ours for them.
class TAvrdudeOptions {
public:
    explicit TAvrdudeOptions(const QStringList &arguments) {
        for (qsizetype i = 1; i < arguments.size(); ++i) {
            const QString &argument = arguments[i];
            const bool single = argument.size() > 1 && argument[0] == u'-' && argument[1] != u'-';
            const QChar letter = single ? argument[1] : QChar();
            if (argument == u"-e")
                FErase = FGiven = true;
            else if (!letter.isNull() && QStringLiteral("pPcbU").contains(letter))
                Take(letter, argument.size() > 2 ? argument.mid(2) : arguments.value(++i));
            else
                Keep(argument);
        }
    }

    // "avrdude's options: use --chip mega16 --port /dev/ttyUSB0 f.hex", and what we do not do;
    // empty where none of avrdude's options was given. Other arguments go along as they are.
    QString Advice() const {
        if (!FGiven)
            return {};
        QStringList operation = FOperation;
        if (operation.isEmpty())
            operation << (FErase  ? QStringLiteral("--erase")
                          : FFile ? QString()
                                  : QStringLiteral("FILE.hex"));
        QStringList notes = FNotes;
        if (FLine)
            notes << QStringLiteral("-c and -b are not needed: bellorin talks to the kit's own "
                                    "bootloader at 19200 baud");
        QStringList use = FChip + FPort + FOthers + operation;
        use.removeAll(QString());
        notes.prepend(QStringLiteral("avrdude's options: use ") + use.join(u' '));
        return notes.join(QStringLiteral("; "));
    }

private:
    void Take(QChar letter, const QString &value) {
        FGiven = true;
        if (letter == u'p')
            TakeChip(value);
        else if (letter == u'P')
            FPort = QStringList{QStringLiteral("--port"), ShellWord(value)};
        else if (letter == u'U')
            FOperation = AvrdudeMemoryOperation(value, FNotes);
        else
            FLine = true;
    }

    void TakeChip(const QString &part) {
        if (const std::optional<TChipType> chip = ChipNamed(part))
            FChip =
                QStringList{QStringLiteral("--chip"), QString::fromLatin1(chip->Name).toLower()};
        else
            FNotes
                << QStringLiteral("the kit's chips are mega8, mega16 and mega32, not %1").arg(part);
    }

    void Keep(const QString &argument) {
        FFile = FFile || !argument.startsWith(u'-');
        FOthers << ShellWord(argument);
    }

    bool FGiven = false;
    bool FErase = false;
    bool FLine = false; // -c or -b: the programmer and its speed
    bool FFile = false; // a FILE among the other arguments
    QStringList FChip;
    QStringList FPort;
    QStringList FOthers;
    QStringList FOperation;
    QStringList FNotes;
};

#ifdef Q_OS_WIN
const QString ExampleDevice = QStringLiteral("COM5");
constexpr int HighestPort = 256;
// Windows knows a kit's adapter as a COM port; "ACM" is Linux's word for a kind of it.
const QString Adapters = QStringLiteral("the COM port of each USB serial adapter present");
const QString WindowProgram = QStringLiteral("bellorin.exe");
#else
const QString ExampleDevice = QStringLiteral("/dev/ttyUSB0");
constexpr int HighestPort = TPortNames::ListedPorts;
const QString Adapters = QStringLiteral("each USB and ACM serial adapter present");
const QString WindowProgram = QStringLiteral("bellorin");
#endif

// What --help says first; its examples name the program as it is called, and this system's
// ports and ways of being stopped.
QString Description(TFaces faces) {
    QString text =
        QStringLiteral(
            "Programs the vostel game kit's AVR chip through its serial bootloader.\n"
            "With FILE (Intel HEX, or ELF as avr-gcc links it), erases the chip, writes the\n"
            "file's flash page by page, reads it back and compares, all without a window;\n"
            "--read, --verify and --erase save, check and erase the flash the same way.%1\n\n")
            .arg(faces == TFaces::CommandLine
                     ? QString()
                     : QStringLiteral(" With none of them and no FILE, the\nwindow "
                                      "opens."));
    const QList<std::pair<QString, QString>> examples{
        {QStringLiteral("FILE.hex"), QStringLiteral("program       (avrdude -U flash:w:FILE.hex)")},
        {QStringLiteral("FILE.elf"),
         QStringLiteral("program       (avrdude -U flash:w:FILE.elf:e)")},
        {QStringLiteral("--read FILE.hex"),
         QStringLiteral("save the flash (avrdude -U flash:r:FILE.hex:i)")},
        {QStringLiteral("--verify FILE.hex"),
         QStringLiteral("compare        (avrdude -U flash:v:FILE.hex)")},
        {QStringLiteral("--erase"), QStringLiteral("erase          (avrdude -e)")},
        {QStringLiteral("--port %1 FILE.hex").arg(ExampleDevice),
         QStringLiteral("program the kit on %1").arg(ExampleDevice)},
        {QStringLiteral("--all FILE.hex"),
         QStringLiteral("program every kit plugged in, at once")}};
    qsizetype width = 0;
    for (const auto &example : examples)
        width = std::max(width, example.first.size());
    for (const auto &[arguments, what] : examples)
        text +=
            QStringLiteral("  %1 %2 %3\n").arg(ProgramName(), arguments.leftJustified(width), what);
    return text +
           QStringLiteral(
               "\nExit status: 0 done (programmed and verified, read, equal, erased); 1 the\n"
               "read-back differed or got no answer; 2 the link failed (port, no reply, chip "
               "not\ndetected or another chip); 3 a file cannot be used (nothing was written "
               "to the\nkit), or the flash read cannot be saved; 64 bad usage; %1 With many "
               "kits,\nthe most serious over every kit that came, 0 only when each is done.")
               .arg(
#ifdef Q_OS_WIN
                   QStringLiteral("130 when stopped\nby Ctrl+C."));
#else
                   QStringLiteral("128 + the signal's number\nwhen stopped by a signal (130 "
                                  "Ctrl+C, 143 SIGTERM, 129 SIGHUP)."));
#endif
}

QString PortHelp() {
#ifdef Q_OS_WIN
    return QStringLiteral("The serial port: a number as in the window's list (COMn where that "
                          "port is present, else another port present in its place, USB adapters "
                          "first), or a port such as COM5. Again, or a comma list, for several "
                          "kits at once.");
#else
    return QStringLiteral("The serial port: 1 to 4 as in the window (COM1 to COM4; on Linux "
                          "/dev/COMn, else the n-th serial device), or a device such as "
                          "/dev/ttyUSB0. Again, or a comma list, for several kits at once.");
#endif
}

class TArguments {
public:
    explicit TArguments(TFaces faces) {
        FParser.setApplicationDescription(Description(faces));
        for (const QCommandLineOption *option : AllOptions())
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
        if (const QString advice = TAvrdudeOptions(arguments).Advice(); !advice.isEmpty())
            return Refuse(advice);
        if (!FParser.parse(arguments))
            return Refuse(FParser.errorText());
        if (FParser.isSet(FHelp))
            return Help;
        if (FParser.isSet(FVersion))
            return Version;
        const QStringList files = FParser.positionalArguments();
        if (files.size() > 1)
            return Refuse(QStringLiteral("one FILE at a time"));
        if (FParser.isSet(FStation))
            return ParseStation(files);
        if (!ParseOperation(files))
            return Usage;
        const bool operation = !files.isEmpty() || FOptions.Operation->Option != nullptr;
        for (const QCommandLineOption *option :
             {&FChip, &FPlain, &FForce, &FVerbose, &FQuiet, &FAll, &FWatch, &FRetry, &FReport})
            if (!operation && FParser.isSet(*option))
                return Refuse(QStringLiteral("--%1 needs a FILE to program, or --read, --verify "
                                             "or --erase")
                                  .arg(option->names().constLast()));
        FOptions.Plain = FParser.isSet(FPlain);
        FOptions.Force = FParser.isSet(FForce);
        FOptions.Verbose = FParser.isSet(FVerbose);
        FOptions.Quiet = FParser.isSet(FQuiet);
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
        for (const QCommandLineOption *option : AllOptions())
            if (FParser.isSet(*option) &&
                !QList<const QCommandLineOption *>{&FStation, &FPort, &FAll, &FChip, &FRetry}
                     .contains(option))
                return Refuse(QStringLiteral("--station takes --port, --all, --chip, --retry and "
                                             "a FILE, not --%1")
                                  .arg(option->names().constLast()));
        FOptions.File = files.value(0);
        if (!ParseChip() || !ParsePorts() || !ParseBatch())
            return Usage;
        if (!FParser.isSet(FPort))
            FOptions.Kits.clear();
        return Station;
    }

    QList<const QCommandLineOption *> AllOptions() const {
        QList<const QCommandLineOption *> options{&FHelp};
        for (const TOperationOption &operation : FOperations)
            options << &operation.Option;
        return options << QList<const QCommandLineOption *>{
                   &FChip,  &FPort,  &FAll,     &FWatch, &FRetry,   &FReport,
                   &FPlain, &FForce, &FVerbose, &FQuiet, &FStation, &FVersion};
    }

    // An operation's option; the records that take a file name take it as its value.
    static QCommandLineOption OptionOf(const TOperationRecord &record) {
        const QString name = QString::fromLatin1(record.Option);
        const QString help = QString::fromLatin1(record.Help);
        if (record.SavesFile)
            return QCommandLineOption(name, help, QStringLiteral("FILE.hex"));
        return record.ReadsFile ? QCommandLineOption(name, help, QStringLiteral("FILE"))
                                : QCommandLineOption(name, help);
    }

    // The operations that have an option, each with it.
    struct TOperationOption {
        const TOperationRecord *Record;
        QCommandLineOption Option;
    };

    static QList<TOperationOption> OperationOptions() {
        QList<TOperationOption> options;
        for (const TOperationRecord &record : Operations)
            if (record.Option != nullptr)
                options.append({&record, OptionOf(record)});
        return options;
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
        for (const QCommandLineOption *option : AllOptions())
            if (option->names().contains(name))
                return true;
        return false;
    }

    // One operation: a FILE to program, or one of the operations' options.
    bool ParseOperation(const QStringList &files) {
        qsizetype operations = files.size();
        FOptions.File = files.value(0);
        for (const TOperationOption &operation : FOperations) {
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
        if (operation.Option != nullptr && (operation.ReadsFile || operation.SavesFile) &&
            FOptions.File.isEmpty()) {
            Refuse(QStringLiteral("--%1 needs a file name").arg(QLatin1String(operation.Option)));
            return false;
        }
        return true;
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

    // Each --port, and each name of a comma list, a kit: 1 to 4 as in the window, or a device.
    bool ParsePorts() {
        QStringList values;
        for (const QString &value : FParser.values(FPort))
            values << value.split(u',');
        if (values.isEmpty())
            values << FPort.defaultValues();
        for (const QString &value : values)
            if (!ParsePort(value))
                return false;
        if (!EachDeviceOnce())
            return false;
        if (FOptions.Kits.size() == 1) {
            FOptions.Port = FOptions.Kits[0].Port;
            FOptions.Device = FOptions.Kits[0].Device;
        }
        return true;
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
        FOptions.All = FParser.isSet(FAll);
        FOptions.Watch = FParser.isSet(FWatch);
        FOptions.Report = FParser.value(FReport);
        bool number = true;
        if (FParser.isSet(FRetry))
            FOptions.Retry = FParser.value(FRetry).toInt(&number);
        if (!number || FOptions.Retry < 0 || FOptions.Retry > 99) {
            Refuse(QStringLiteral("--retry takes 0 to 99, not '%1'").arg(FParser.value(FRetry)));
            return false;
        }
        if (FOptions.All && FParser.isSet(FPort)) {
            Refuse(QStringLiteral("--all or --port, not both"));
            return false;
        }
        if (FParser.isSet(FReport) && FOptions.Report.isEmpty()) {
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

    QCommandLineParser FParser;
    const QCommandLineOption FHelp{{QStringLiteral("h"), QStringLiteral("help")},
                                   QStringLiteral("Shows this help and ends.")};
    const QCommandLineOption FChip{
        QStringLiteral("chip"),
        QStringLiteral("The chip: auto (asks the bootloader for the signature), mega8, mega16 "
                       "or mega32 (also atmega16, m16). A chip given is checked against the "
                       "signature first, when the bootloader tells it."),
        QStringLiteral("type"), QStringLiteral("auto")};
    const QCommandLineOption FPort{QStringLiteral("port"), PortHelp(), QStringLiteral("N|DEVICE"),
                                   QStringLiteral("1")};
    const QCommandLineOption FAll{
        QStringLiteral("all"),
        QStringLiteral("Every kit plugged in: %1, at once (never the PC's own or a Bluetooth "
                       "port).")
            .arg(Adapters)};
    const QCommandLineOption FWatch{
        QStringLiteral("watch"),
        QStringLiteral("Keeps going: flashes each kit as it is plugged in (and those present), "
                       "on a new adapter or on the lead of one that stays, says when a kit is "
                       "done; Ctrl+C ends with the summary of every kit.")};
    const QCommandLineOption FRetry{
        QStringLiteral("retry"),
        QStringLiteral("Tries a kit that failed (no reply, a read-back that differed) again, up "
                       "to N times."),
        QStringLiteral("N")};
    const QCommandLineOption FReport{
        QStringLiteral("report"),
        QStringLiteral("Adds a row for each kit and try to a CSV file: time, port, socket, "
                       "serial number, chip, file and its SHA-256, mode, result, seconds, try, "
                       "and which kit of its port."),
        QStringLiteral("FILE.csv")};
    const QCommandLineOption FPlain{
        QStringLiteral("plain"),
        QStringLiteral("Sends only what the window sends: no signature or block-mode question, "
                       "every page from address 0 (needs --chip).")};
    const QCommandLineOption FForce{
        QStringLiteral("force"),
        QStringLiteral("Works on the kit even when its bootloader names another chip.")};
    const QList<TOperationOption> FOperations = OperationOptions();
    const QCommandLineOption FVerbose{
        {QStringLiteral("v"), QStringLiteral("verbose")},
        QStringLiteral("Shows every command and reply on stderr: the time since the start in "
                       "ms, > sent or < received, the bytes in hex.")};
    const QCommandLineOption FQuiet{{QStringLiteral("q"), QStringLiteral("quiet")},
                                    QStringLiteral("Shows only problems.")};
    const QCommandLineOption FStation{
        QStringLiteral("station"),
        QStringLiteral("Opens the station: a window for many kits at once, a row each, with the "
                       "kits given by --port or --all (or each as it is plugged in) and FILE.")};
    const QCommandLineOption FVersion{QStringLiteral("version"),
                                      QStringLiteral("Shows the version and ends.")};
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
    const bool program = options.Operation->Operation == TOperation::Program;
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

// The station is a window, and the window is another program's: the same arguments there.
int SayStationElsewhere(const QStringList &arguments) {
    QStringList quoted;
    for (const QString &argument : arguments)
        quoted << (argument.contains(u' ') ? QStringLiteral("\"%1\"").arg(argument) : argument);
    Diagnostic(QStringLiteral("the station is a window, which %1 does not open; run %2 %3")
                   .arg(ProgramName(), WindowProgram, quoted.join(u' ')));
    std::fputs(qPrintable(QStringLiteral("Try '%1 --help'.\n").arg(ProgramName())), stderr);
    return ExitUsage;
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
        if (!options.Device.isEmpty() || options.Port != 1)
            window.Device =
                options.Device.isEmpty() ? TPortNames().DeviceName(options.Port) : options.Device;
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
        Diagnostic(parsed.Problem());
        std::fputs(qPrintable(QStringLiteral("Try '%1 --help'.\n").arg(ProgramName())), stderr);
        return ExitUsage;
    default:
        CatchStopSignals();
        return operate(options);
    }
}
