#include "cli/kitface.h"

#include "cli/batchface.h"
#include "cli/terminal.h"
#include "engine/channel.h"
#include "platform/diagnostics.h"
#include "platform/files.h"
#include "platform/portnames.h"
#include "platform/serialport.h"
#include "platform/stopsignals.h"
#include "wording/filewords.h"
#include "wording/kitwords.h"
#include "wording/text.h"

#include <QElapsedTimer>

#include <cstdio>
#include <utility>

namespace {

// The command line's view of one kit. The log's lines go to their stream (stdout, or stderr while
// stdout carries the flash read; none when quiet): on a terminal the line of a stage is rewritten
// in place; elsewhere a stage prints its first and its last line, so that a log file holds no
// flood of percentages. Until the kit has answered, the lines are held: a kit that never does
// gets no header that names a chip. Every result is worded by the shared words (Reasons), on
// stderr; each run ends with its closing line and exit status (Finish).
class TConsoleView : public TEngineView {
public:
    TConsoleView(const TOptions &options, QString device)
        : FOptions(options), FOperation(*options.Operation), FDevice(std::move(device)),
          FOut(Output(options)),
          FTerminal(FOut != nullptr && !options.Verbose && IsTerminal(FOut)) {
        FClock.start();
    }

    // The file's bytes, for the header.
    THexLoad Load;

    void Progress(const TProgress &progress) override {
        if (progress.Stage == TStage::Idle)
            return;
        if (progress.Done == 0)
            return Append(Text(StageLine(progress.Stage)));
        Replace(Text(ProgressLine(progress.Stage, Percent(progress.Done, progress.Total))));
    }

    void Ended(TStage stage, bool ok) override { Replace(Text(EndLine(stage, ok))); }

    void Fail(const TResult &failure) override {
        Tell(Lines(Reasons(failure, WordsOf(FOptions, FDevice))));
    }

    void Conclude(const TResult &outcome) override {
        if (!outcome)
            Tell(Lines(WritingErrors(outcome)));
    }

    bool KeepGoing() override { return StopSignal() == 0; }

    void Heard() override {
        FHeard = true;
        Say(std::exchange(FHeld, QString()));
    }

    void Begin(const TIdentified &identified) override {
        Say(FOperation.Header(
                {identified.Chip, FDevice, FOptions.File, OutputName(FOptions), Load}) +
            u'\n');
        if (FOperation.ShowsMode)
            Say(ModeLine(identified) + u'\n');
    }

    // A line before anything is sent: which port the run is on.
    void Announce(const QString &line) {
        if (FOut == nullptr)
            return;
        std::fputs(qPrintable(Printable(line) + u'\n'), FOut);
        std::fflush(FOut);
    }

    // "    12 ms > 41 00 00  A  set address"; what came back with its printable bytes as text.
    void Trace(bool sent, const TBytes &bytes, const TCommand &command) {
        std::vector<std::string> hex;
        for (const uint8_t byte : bytes)
            hex.push_back(Hex(byte, 2));
        QString text = QStringLiteral("%1 ms %2 %3")
                           .arg(FClock.elapsed(), 6)
                           .arg(QChar(sent ? u'>' : u'<'), Text(Join(hex, " ")));
        const QString said = sent ? QStringLiteral("%1  %2").arg(QChar::fromLatin1(command.Letter),
                                                                 QLatin1String(command.Name))
                                  : Text(ByteText(bytes));
        if (!said.isEmpty())
            text += QStringLiteral("  ") + said;
        std::fprintf(stderr, "%s\n", qPrintable(text));
    }

    // The run's closing line and what it left on the chip; the exit status.
    int Finish(const TResult &result) {
        CloseLine();
        FHeld.clear();
        FHeard = true;
        const QString seconds = QString::number(double(FClock.elapsed()) / 1000.0, 'f', 1);
        const TStage left = LeftAt(FOperation, result);
        if (result.Is<TStopped>()) {
            Tell({StopWords(FLine, seconds, left, FOperation)});
            return ExitStatus(result);
        }
        Say(result ? QString::fromLatin1(FOperation.Done)
                             .replace(QStringLiteral("%1"), Printable(OutputName(FOptions)))
                             .replace(QStringLiteral("%2"), seconds) +
                         u'\n'
                   : QStringLiteral("Failed after %1 s.\n").arg(seconds));
        if (result && result.Done().LeaveUnconfirmed)
            Tell({QString::fromLatin1(FOperation.Unconfirmed)});
        Tell({LeftBehind(left, FOperation)});
        return ExitStatus(result);
    }

private:
    // The stage lines' stream: stdout, unless it carries the flash read, or nothing is wanted.
    static FILE *Output(const TOptions &options) {
        if (options.Quiet)
            return nullptr;
        return options.Operation->SavesFile && options.File == u"-" ? stderr : stdout;
    }

    // A stage's first line, on a line of its own.
    void Append(const QString &line) {
        CloseLine();
        FLine = line;
        Say(FTerminal ? line : line + u'\n');
        FPrinted = line;
        FOpen = FTerminal;
    }

    // The stage's line as it moves on: rewritten in place on a terminal, else kept until the
    // stage ends.
    void Replace(const QString &line) {
        FLine = line;
        if (FTerminal)
            Say(QStringLiteral("\r\033[K") + line);
        FOpen = FTerminal;
    }

    void Say(const QString &text) {
        if (FOut == nullptr || text.isEmpty())
            return;
        if (!FHeard) {
            FHeld += text;
            return;
        }
        std::fputs(qPrintable(text), FOut);
        std::fflush(FOut);
    }

    void CloseLine() {
        if (FOpen)
            Say(QStringLiteral("\n"));
        else if (FLine != FPrinted)
            Say(FLine + u'\n');
        FPrinted = FLine;
        FOpen = false;
    }

    void Tell(const QStringList &words) {
        CloseLine();
        for (const QString &line : words)
            if (!line.isEmpty())
                Diagnostic(line);
    }

    QString ModeLine(const TIdentified &identified) const {
        const QString mode = Text(ModeText({.Identified = identified, .Planned = true}));
        return identified.BlockSize == 0 && FOptions.Plain ? mode + QStringLiteral(", every page")
                                                           : mode;
    }

    const TOptions &FOptions;
    const TOperationRecord &FOperation;
    const QString FDevice;
    FILE *const FOut;
    const bool FTerminal;
    QElapsedTimer FClock;
    QString FLine;
    QString FPrinted;
    bool FOpen = false;
    bool FHeard = false;
    QString FHeld;
};

// A refusal, told.
TResult Refused(TConsoleView &view, TResult refusal) {
    view.Fail(refusal);
    return refusal;
}

// Everything that can be checked before the port is opened: the file (its SHA-256 for a report),
// the output, the size. Gives the job, or the refusal (told).
TResult Prepare(const TOptions &options, TConsoleView &view, THexOutput &output, TJob &job,
                QString &sha256) {
    const TOperationRecord &operation = *options.Operation;
    job = {
        .Operation = operation.Work,
        .Chip = {.Given = options.Chip, .Ask = !options.Plain && !(options.Chip && options.Force)},
        .Plain = options.Plain};
    if (operation.ReadsFile()) {
        QString reason;
        const std::optional<TBytes> bytes = ReadFileBytes(options.File, reason);
        if (!bytes)
            return Refused(view, {TFileRefused{{.Problem = THexProblem::Unreadable,
                                                .Reason = reason.toStdString()}}});
        sha256 = Sha256Hex(*bytes);
        const std::optional<TFileRefusal> refusal = LoadJob(*bytes, job, view.Load);
        if (refusal)
            view.Fail(Refusal(*refusal));
        // What the file holds beyond the flash is named; the run goes on without it.
        for (const QString &note : Lines(FileNotes(view.Load, options.File.toStdString())))
            Diagnostic(note);
        return refusal ? Refusal(*refusal) : TResult{};
    }
    if (!operation.SavesFile)
        return {};
    if (const QString problem = output.Open(); !problem.isEmpty())
        return Refused(view, {TNotSaved{problem.toStdString()}});
    return {};
}

// The flash read goes to its file once the run is over.
TResult Save(const TResult &read, THexOutput &output, TConsoleView &view) {
    if (const QString problem = output.Write(IntelHexText(read.Done().Data)); !problem.isEmpty())
        return Refused(view, {TNotSaved{problem.toStdString()}});
    return read;
}

// Where the kit may be instead, on a system whose ports are numbers.
void SayPortsPresent(const TPortNames &names) {
    QStringList present;
    for (const TPortInfo &device : names.Devices())
        present << TPortNames::Described(device);
    Diagnostic(present.isEmpty()
                   ? QStringLiteral("no serial port is present: is the kit's adapter plugged in?")
                   : QStringLiteral("the ports present: %1").arg(present.join(u", ")));
}

} // namespace

int RunOperation(const TOptions &options) {
    TPortNames names = TPortNames::FromEnvironment();
    const TPortChoice kit = options.Kit();
    names.Route(kit.Port, kit.Device);
    const QString device = names.DeviceName(kit.Port);
    TConsoleView view(options, device);
    THexOutput output(options.File);
    TJob job;
    QString sha256;
    if (const TResult prepared = Prepare(options, view, output, job, sha256); !prepared)
        return ExitStatus(prepared);
    if (options.Batch())
        return RunBatch(options, job, sha256);
    if (StopSignal() != 0)
        return view.Finish({TStopped{}});
    // Windows' port numbers stand for whatever port is present in their place: say which.
    if (names.ComNames && kit.Device.isEmpty())
        view.Announce(QStringLiteral("Port %1: %2")
                          .arg(kit.Port)
                          .arg(TPortNames::Described(names.Named(device))));
    TKitLine line(device);
    TChannel channel(line.Port, view, line.Clock, ExactRules);
    if (options.Verbose)
        channel.TraceWith([&view](bool sent, const TBytes &bytes, const TCommand &command) {
            view.Trace(sent, bytes, command);
        });
    TResult result = channel.Run(job);
    if (result && options.Operation->SavesFile)
        result = Save(result, output, view);
    if (result.Is<TPortNotOpened>()) {
        if (names.ComNames)
            SayPortsPresent(names);
        return ExitStatus(result);
    }
    return view.Finish(result);
}
