#include "console.h"

#include "batch.h"
#include "channel.h"
#include "hexfile.h"
#include "platform/port.h"
#include "platform/portnames.h"
#include "platform/tickcount.h"
#include "stopsignals.h"
#include "view.h"

#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QFileInfo>
#include <QSocketNotifier>
#include <QTimer>

#include <algorithm>
#include <cstdio>
#include <utility>

#ifdef Q_OS_UNIX
#include <sys/file.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#endif

namespace {

void Print(const QString &text) {
    std::fputs(qPrintable(text), stdout);
    std::fflush(stdout);
}

bool IsTerminal(FILE *stream) {
#ifdef Q_OS_UNIX
    return ::isatty(::fileno(stream)) == 1;
#else
    Q_UNUSED(stream);
    return false;
#endif
}

QString HexDigits(uint value, int digits) {
    return QStringLiteral("%1").arg(value, digits, 16, QChar(u'0')).toUpper();
}

QString HexByte(uint8_t byte) {
    return QStringLiteral("0x") + HexDigits(byte, 2);
}

bool IsPrintable(char byte) {
    return byte >= 0x20 && byte < 0x7F;
}

// The bytes as text in quotes, those that are not printable ASCII as \xNN: "Y\x00\x80"; empty
// when none is printable.
QString Text(const QByteArray &bytes) {
    if (std::none_of(bytes.begin(), bytes.end(), IsPrintable))
        return {};
    QString text;
    for (const char byte : bytes)
        text += IsPrintable(byte) && byte != '\\'
                    ? QString(QChar::fromLatin1(byte))
                    : QStringLiteral("\\x") + HexDigits(uint8_t(byte), 2);
    return u'"' + text + u'"';
}

// "0x1E 0x93 0x07"; with the text where some bytes are printable: 0x68 0x69 ("hi"). A flood
// shows its start.
QString Bytes(const QByteArray &bytes) {
    constexpr qsizetype Shown = 16;
    const QByteArray start = bytes.first(std::min(bytes.size(), Shown));
    QStringList hex;
    for (const char byte : start)
        hex << HexByte(uint8_t(byte));
    const QString text = Text(start);
    QString shown =
        hex.join(u' ') + (text.isEmpty() ? QString() : QStringLiteral(" (%1)").arg(text));
    if (bytes.size() > Shown)
        shown += QStringLiteral(" and %1 more").arg(bytes.size() - Shown);
    return shown;
}

// "1 page", "3 pages".
QString Counted(size_t count, const char *noun) {
    return QStringLiteral("%1 %2%3").arg(count).arg(QLatin1String(noun), count == 1 ? "" : "s");
}

QString ChipName(const TChipType &chip) {
    return QString::fromLatin1(chip.Name);
}

QString SignatureOf(const TChipType &chip) {
    return Bytes(QByteArray(reinterpret_cast<const char *>(chip.Signature.data()), 3));
}

// What a run that ended early left on the chip; `again` what mends it.
QString WhatWasWritten(TStage stage, const QString &again) {
    switch (stage) {
    case TStage::Idle:
    case TStage::Reading:
        return QStringLiteral("nothing was written");
    case TStage::Erasing:
        return QStringLiteral("the chip may be erased: %1").arg(again);
    case TStage::Writing:
        return QStringLiteral("the chip is erased and only partly written: %1").arg(again);
    case TStage::Verifying:
        break;
    }
    return QStringLiteral("every page was written, but not all read back: %1").arg(again);
}

// Where a run of the operation that came to this stopped on the chip; nowhere for an operation
// that writes nothing.
TStage LeftAt(const TOperationRecord &operation, const TResult &result) {
    return operation.Writes ? result.Stage : TStage::Idle;
}

// A run stopped by a signal: at which line of its log, after how long, and what that left on
// the chip.
QString StopWords(const QString &line, const QString &seconds, TStage left,
                  const TOperationRecord &operation) {
    return QStringLiteral("stopped by %1%2 after %3 s; the port is released; %4")
        .arg(SignalName(StopSignal()),
             line.isEmpty() ? QString() : QStringLiteral(" at \"%1\"").arg(line), seconds,
             WhatWasWritten(left, QLatin1String(operation.Again)));
}

// What a failure left on the chip, where it changed it; empty where it did not.
QString LeftBehind(TStage left, const TOperationRecord &operation) {
    return left == TStage::Erasing || left == TStage::Writing
               ? WhatWasWritten(left, QLatin1String(operation.Again))
               : QString();
}

// What the words of a result refer to: the options of the run, the kit's device, and whether
// the kit ever answered.
struct TWording {
    const TOptions &Options;
    QString Device;
    bool Heard = false;
};

QString OutputName(const TOptions &options) {
    return options.File == u"-" ? QStringLiteral("standard output") : options.File;
}

// "the first difference at 0x008C: the file has 0xDC, the kit 0xDD"
QString Difference(const TResult &differed) {
    return QStringLiteral("the first difference at 0x%1: the file has %2, the kit %3")
        .arg(HexDigits(differed.Address, 4), HexByte(differed.Wanted), HexByte(differed.Got));
}

// A programming run's read-back that differed.
QString WritingError(const TResult &differed) {
    return QStringLiteral("Error while writing Firmware: %1").arg(Difference(differed));
}

// "write page ("m")", and where the command worked when it names a place: "write page ("m") at
// 0x0180".
QString CommandName(const TResult &failure) {
    const QString name =
        QStringLiteral("%1 (\"%2\")")
            .arg(QLatin1String(failure.Command), QChar::fromLatin1(failure.Letter));
    return failure.At ? name + QStringLiteral(" at 0x%1").arg(HexDigits(*failure.At, 4)) : name;
}

// What a reply of the failed command should have been: "CR", "2 bytes".
QString AwaitedForm(const TResult &failure) {
    if (failure.Count > 0)
        return Counted(size_t(failure.Count), "byte");
    return failure.Letter == Commands::DeviceCodes.Letter ? QStringLiteral("a list ended by 0")
                                                          : QStringLiteral("CR");
}

// What a kit whose work is done did not acknowledge: that it left its bootloader, or programming
// mode.
QString LeaveWarning(TOperation operation) {
    return operation == TOperation::Program
               ? QStringLiteral("the kit holds the file; it did not say it left its bootloader: "
                                "reset it")
               : QStringLiteral("the kit did not say it left programming mode: reset it");
}

// Every result in the command line's words: a line each.
QStringList Words(const TResult &result, const TWording &wording) {
    switch (result.Kind) {
    case TResult::NoReply:
        if (!wording.Heard)
            return {QStringLiteral("nothing answered on %1: is the kit in its bootloader, and "
                                   "is this its port?")
                        .arg(wording.Device)};
        return {QStringLiteral("Communication error: no reply to %1 within %2 ms")
                    .arg(CommandName(result))
                    .arg(result.Limit.count())};
    case TResult::Unexpected:
        return {QStringLiteral("Communication error: the kit answered %1 with %2, not %3")
                    .arg(CommandName(result), Bytes(result.Data), AwaitedForm(result))};
    case TResult::NotErased:
        return {QStringLiteral("the kit acknowledged the erase, but 0x%1 still holds %2: nothing "
                               "was written")
                    .arg(HexDigits(result.Address, 4), HexByte(result.Got))};
    case TResult::Wrapped:
        return {QStringLiteral("the kit's flash is smaller than a %1's: what was written at 0x%2 "
                               "shows at 0x%3 too; give --chip the chip it is")
                    .arg(ChipName(*wording.Options.Chip), HexDigits(*result.At, 4),
                         HexDigits(result.Address, 4))};
    case TResult::Surplus:
        return {QStringLiteral("Communication error: the kit sent more than the %1 of %2: %3")
                    .arg(Counted(size_t(result.Count), "byte"), CommandName(result),
                         Bytes(result.Data))};
    case TResult::Flood:
        return {QStringLiteral("Communication error: the line floods: far more bytes than a "
                               "reply to %1")
                    .arg(CommandName(result))};
    case TResult::PortGone:
        return {QStringLiteral("Communication error: %1 went away during %2: unplugged?")
                    .arg(wording.Device, CommandName(result))};
    case TResult::PortNotOpened:
        return {result.Reason, BoxText(result)};
    case TResult::FileRefused:
        return {HexProblem(result.File)};
    case TResult::NoData:
        return {wording.Options.Operation->Operation == TOperation::Verify
                    ? QStringLiteral("%1: nothing to verify: the file holds no data")
                          .arg(wording.Options.File)
                    : QStringLiteral("%1: nothing to program: the file holds no data; to "
                                     "erase the kit: --erase")
                          .arg(wording.Options.File)};
    case TResult::BeyondFlash:
        return {QStringLiteral("%1: the image is %2 bytes, larger than the %3's flash of %4 "
                               "bytes")
                    .arg(wording.Options.File)
                    .arg(result.Count)
                    .arg(ChipName(*result.Chip))
                    .arg(result.Chip->FlashSize)};
    case TResult::WrongChip:
        return {QStringLiteral("the kit is a %1, not a %2: give --chip %3, or --force")
                    .arg(ChipName(*result.Chip), ChipName(*wording.Options.Chip),
                         ChipName(*result.Chip).toLower())};
    case TResult::UnknownChip:
        if (wording.Options.Chip)
            return {QStringLiteral("the kit's signature %1 is no %2's (%3): give --force to "
                                   "program it all the same")
                        .arg(Bytes(result.Data), ChipName(*wording.Options.Chip),
                             SignatureOf(*wording.Options.Chip))};
        return {QStringLiteral("no known chip answered the signature request (received: %1); "
                               "give --chip mega8, mega16 or mega32")
                    .arg(Bytes(result.Data))};
    case TResult::NotASignature:
        return {QStringLiteral("the kit answered the signature request with %1: is it in its "
                               "bootloader?")
                    .arg(Bytes(result.Data))};
    case TResult::NotSaved:
        return {
            QStringLiteral("cannot write %1: %2").arg(OutputName(wording.Options), result.Reason)};
    case TResult::Differed:
        return {
            QStringLiteral("%1: %2 %3 from the kit's flash; the first at 0x%4: the file "
                           "has %5, the kit %6")
                .arg(wording.Options.File, Counted(result.Differing, "byte"),
                     result.Differing == 1 ? QStringLiteral("differs") : QStringLiteral("differ"),
                     HexDigits(result.Address, 4), HexByte(result.Wanted), HexByte(result.Got))};
    default:
        return {BoxText(result)};
    }
}

// The command line's view of one kit. The log's lines go to their stream (stdout, or stderr while
// stdout carries the flash read; none when quiet): on a terminal the line of a stage is rewritten
// in place; elsewhere a stage prints its first and its last line, so that a log file holds no
// flood of percentages. Until the kit has answered, the lines are held: a kit that never does
// gets no header that names a chip. Every result is worded in one function (Words), on stderr;
// each run ends with its closing line and exit status (Finish).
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

    void ShowStatus(const QString &text, TStatusMode mode) override {
        if (mode != TStatusMode::ReplaceLast)
            EndLine();
        if (mode == TStatusMode::Append) {
            FLine = text;
            Say(FTerminal ? text : text + u'\n');
            FPrinted = text;
            FOpen = FTerminal;
        } else if (mode == TStatusMode::ReplaceLast) {
            FLine = text;
            if (FTerminal)
                Say(QStringLiteral("\r\033[K") + text);
            FOpen = FTerminal;
        }
    }

    void Report(TStage stage, uint32_t done, uint32_t total) override {
        LogStage(stage, done, total);
    }

    void Fail(const TResult &failure) override {
        Tell(Words(failure, {FOptions, FDevice, FHeard}));
    }

    void Conclude(const TResult &outcome) override {
        QStringList words;
        if (outcome.Kind == TResult::Differed)
            words << WritingError(outcome) << FChipHint;
        else if (!outcome)
            words << QStringLiteral("Error while writing Firmware");
        Tell(words);
    }

    bool KeepGoing() override { return StopSignal() == 0; }

    void Heard() override {
        FHeard = true;
        Say(std::exchange(FHeld, QString()));
    }

    // A line before anything is sent: which port the run is on.
    void Announce(const QString &line) {
        if (FOut == nullptr)
            return;
        std::fputs(qPrintable(Printable(line) + u'\n'), FOut);
        std::fflush(FOut);
    }

    void Begin(const TResult &identified) override {
        const TChipType &chip = *identified.Chip;
        if (!identified.Confirmed)
            FChipHint = QStringLiteral("the kit did not confirm it is a %1: check --chip")
                            .arg(ChipName(chip));
        Say(Header(chip) + u'\n');
        if (FOperation.Operation != TOperation::Erase)
            Say(ModeLine(uint16_t(identified.Value)) + u'\n');
    }

    // "    12 ms > 41 00 00  A  set address"; what came back with its printable bytes as text.
    void Trace(bool sent, const QByteArray &bytes, const TCommand &command) {
        QString text =
            QStringLiteral("%1 ms %2 %3")
                .arg(FClock.elapsed(), 6)
                .arg(QChar(sent ? u'>' : u'<'), QString::fromLatin1(bytes.toHex(' ').toUpper()));
        const QString said = sent ? QStringLiteral("%1  %2").arg(QChar::fromLatin1(command.Letter),
                                                                 QLatin1String(command.Name))
                                  : Text(bytes);
        if (!said.isEmpty())
            text += QStringLiteral("  ") + said;
        std::fprintf(stderr, "%s\n", qPrintable(text));
    }

    QString OutputName() const { return ::OutputName(FOptions); }

    // The run's closing line and what it left on the chip; the exit status.
    int Finish(const TResult &result) {
        EndLine();
        FHeld.clear();
        FHeard = true;
        const QString seconds = QString::number(double(FClock.elapsed()) / 1000.0, 'f', 1);
        const TStage left = LeftAt(FOperation, result);
        if (result.Kind == TResult::Stopped) {
            Tell({StopWords(FLine, seconds, left, FOperation)});
            return ExitStatus(result);
        }
        Say(result ? QString::fromLatin1(FOperation.Done)
                             .replace(QStringLiteral("%1"), Printable(OutputName()))
                             .replace(QStringLiteral("%2"), seconds) +
                         u'\n'
                   : QStringLiteral("Failed after %1 s.\n").arg(seconds));
        if (result.LeaveUnconfirmed)
            Tell({LeaveWarning(FOperation.Operation)});
        Tell({LeftBehind(left, FOperation)});
        return ExitStatus(result);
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
        case TResult::NotSaved:
        case TResult::FileRefused:
        case TResult::NoData:
        case TResult::BeyondFlash:
            return ExitFile;
        case TResult::WrongChip:
        case TResult::UnknownChip:
        case TResult::NotASignature:
            return ExitLink;
        default:
            // A read-back that got no answer is a failed verification.
            return result.Stage == TStage::Verifying ? ExitDiffered : ExitLink;
        }
    }

private:
    // The stage lines' stream: stdout, unless it carries the flash read, or nothing is wanted.
    static FILE *Output(const TOptions &options) {
        if (options.Quiet)
            return nullptr;
        return options.Operation->SavesFile && options.File == u"-" ? stderr : stdout;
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

    void EndLine() {
        if (FOpen)
            Say(QStringLiteral("\n"));
        else if (FLine != FPrinted)
            Say(FLine + u'\n');
        FPrinted = FLine;
        FOpen = false;
    }

    void Tell(const QStringList &words) {
        EndLine();
        for (const QString &line : words)
            if (!line.isEmpty())
                Diagnostic(line);
    }

    QString Header(const TChipType &chip) const {
        const QString on = QStringLiteral("%1 on %2").arg(ChipName(chip), Printable(FDevice));
        switch (FOperation.Operation) {
        case TOperation::Erase:
            return on;
        case TOperation::Read:
            return QStringLiteral("%1: %2 of flash into %3")
                .arg(on, Counted(chip.FlashSize, "byte"), Printable(OutputName()));
        default:
            return QStringLiteral("%1: %2 in %3 from %4")
                .arg(on, Counted(Load.DataBytes, "byte"),
                     Counted(Load.DataPages(chip.PageSize), "page"), Printable(FOptions.File));
        }
    }

    QString ModeLine(uint16_t blockSize) const {
        if (blockSize > 0)
            return QStringLiteral("block mode, %1-byte blocks").arg(blockSize);
        return FOptions.Plain ? QStringLiteral("byte mode, every page")
                              : QStringLiteral("byte mode");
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
    QString FChipHint;
};

// Everything that can be checked before the port is opened: the file, the output, the size.
// Gives the job, or the refusal (told).
TResult Prepare(const TOptions &options, TConsoleView &view, THexOutput &output, TJob &job) {
    const TOperationRecord &operation = *options.Operation;
    job = {
        .Operation = operation.Operation,
        .Chip = {.Given = options.Chip, .Ask = !options.Plain && !(options.Chip && options.Force)},
        .Plain = options.Plain};
    if (operation.ReadsFile) {
        const TResult loaded = LoadJobFile(options.File, job, view.Load, view);
        // What the file holds beyond the flash is named; the run goes on without it.
        for (const QString &note : FileNotes(view.Load))
            Diagnostic(note);
        return loaded;
    }
    if (!operation.SavesFile)
        return {};
    const QString problem = output.Open();
    if (problem.isEmpty())
        return {};
    const TResult refusal{.Kind = TResult::NotSaved, .Reason = problem};
    view.Fail(refusal);
    return refusal;
}

// The flash read goes to its file once the run is over.
TResult Save(const TResult &read, THexOutput &output, TConsoleView &view) {
    const QString problem = output.Write(IntelHexText(read.Data));
    if (problem.isEmpty())
        return read;
    const TResult refusal{.Kind = TResult::NotSaved, .Reason = problem};
    view.Fail(refusal);
    return refusal;
}

// The command line's face of a batch: a kit is each kit that came, not each port. On a terminal,
// a line for each kit, rewritten in place (its name, its chip, its stage and percentage, then how
// it ended), with problems above the lines; into a pipe or a file, a line for each kit's events.
// Problems go to stderr with the kit's name: every failure, and what a failure or the stop left
// on the chip. Once every redraw has stopped, a summary, failures first, and the exit status: 0
// when every kit is done, else the most serious of the kits' statuses (a kit stopped, or waiting
// to start when the stop came, has the signal's).
class TBatchConsole : public TBatchView {
public:
    TBatchConsole(const TOptions &options) : FOptions(options) {
        FRedraw.setSingleShot(true);
        FRedraw.setInterval(100);
        QObject::connect(&FRedraw, &QTimer::timeout, [this] { Redraw(); });
    }

    // Ends once every kit's runs are over.
    std::function<void()> Done;
    // Each try, as it ends.
    std::function<void(const TTry &)> Recorded;

    void Joined(int kit, const TArrival &arrival) override {
        FKits.resize(std::max<size_t>(FKits.size(), size_t(kit) + 1));
        FKits[size_t(kit)] = {
            .Name = arrival.Port, .Arrival = arrival.Number, .State = QStringLiteral("waiting")};
        Event(kit, FOptions.Watch ? QStringLiteral("plugged in") : QString());
    }

    // The chip and mode once known; each stage's first and last line (no percentages).
    void Progressed(int kit, const TKitProgress &progress) override {
        TKit &entry = FKits[size_t(kit)];
        // A chip named is shown once the kit has answered at all.
        const auto shown = [](const TKitProgress &p) { return p.Known && p.Heard; };
        const bool begun = shown(progress) && !shown(entry.Progress);
        const bool line = progress.Line != entry.Progress.Line && !progress.Line.endsWith(u'%');
        entry.Progress = progress;
        entry.State = progress.Line;
        if (begun)
            Event(kit, QStringLiteral("%1, %2").arg(QLatin1String(progress.Chip->Name),
                                                    ModeText(progress)));
        else if (line)
            Event(kit, progress.Line);
        else
            Draw();
    }

    // A programming run's read-back that differed is said as a single kit's run says it.
    void Failed(int kit, const TResult &failure) override {
        const TKit &entry = FKits[size_t(kit)];
        const bool written = failure.Kind == TResult::Differed &&
                             FOptions.Operation->Operation == TOperation::Program;
        Problems(kit, written
                          ? QStringList{WritingError(failure)}
                          : Words(failure, {FOptions, entry.Name.Device, entry.Progress.Heard}));
    }

    void Tried(int kit, const TTry &attempt, bool again) override {
        TKit &entry = FKits[size_t(kit)];
        entry.Last = attempt;
        entry.Progress = attempt.Progress;
        if (Recorded)
            Recorded(attempt);
        const QString outcome = Outcome(attempt);
        if (attempt.Result.LeaveUnconfirmed)
            Diagnostic(QStringLiteral("%1: %2").arg(Label(entry.Name),
                                                    LeaveWarning(FOptions.Operation->Operation)));
        if (again)
            Event(kit, QStringLiteral("%1: trying again (%2 of %3)")
                           .arg(outcome)
                           .arg(attempt.Number + 1)
                           .arg(FOptions.Retry + 1));
        else if (attempt.Result && FOptions.Watch)
            Event(kit, QStringLiteral("done in %1 s: unplug it, plug in the next")
                           .arg(attempt.Seconds, 0, 'f', 1));
        else
            Event(kit, QStringLiteral("%1 (%2 s)").arg(outcome).arg(attempt.Seconds, 0, 'f', 1));
        if (!again)
            Problems(kit, {LeftOnChip(attempt)});
    }

    void Unplugged(int kit) override {
        FKits[size_t(kit)].Unplugged = true;
        Event(kit, QStringLiteral("unplugged"));
    }

    // The last lines drawn, and nothing drawn after them: the summary stays as it is printed.
    void Finished() override {
        for (size_t kit = 0; kit < FKits.size(); ++kit)
            if (Waited(FKits[kit]))
                Problems(int(kit),
                         {QStringLiteral("stopped by %1 before its run; %2")
                              .arg(SignalName(StopSignal()), WhatWasWritten(TStage::Idle, {}))});
        FRedraw.stop();
        Redraw();
        FOver = true;
        Summary();
        if (Done)
            Done();
    }

    int ExitStatus() const {
        int status = ExitVerified;
        for (const TKit &entry : FKits)
            status = std::max(status, StatusOf(entry));
        return status;
    }

private:
    struct TKit {
        TPortInfo Name;
        int Arrival = 1;
        TKitProgress Progress{};
        QString State{};
        std::optional<TTry> Last{};
        bool Unplugged = false;
    };

    // A kit that never ran: unplugged before, or waiting to start when the stop came.
    static bool Waited(const TKit &entry) { return !entry.Last && !entry.Unplugged; }

    static int StatusOf(const TKit &entry) {
        if (entry.Last)
            return TConsoleView::ExitStatus(entry.Last->Result);
        return Waited(entry) ? ExitSignalled + StopSignal() : int(ExitLink);
    }

    // What a try that did not end done left on the chip: the stop's line, or what a failure
    // changed; nothing for a try that changed nothing.
    QString LeftOnChip(const TTry &attempt) const {
        const TOperationRecord &operation = *FOptions.Operation;
        const TStage left = LeftAt(operation, attempt.Result);
        if (attempt.Result.Kind == TResult::Stopped)
            return StopWords(attempt.Progress.Line, QString::number(attempt.Seconds, 'f', 1), left,
                             operation);
        return attempt.Result ? QString() : LeftBehind(left, operation);
    }

    QString LabelOf(const TKit &entry) const { return Label(entry.Name, entry.Arrival); }

    bool OnTerminal() const { return !FOptions.Quiet && IsTerminal(stdout); }

    // A line of the kit's: on a terminal its state, in place; elsewhere the event.
    void Event(int kit, const QString &text) {
        TKit &entry = FKits[size_t(kit)];
        if (!text.isEmpty())
            entry.State = text;
        if (OnTerminal())
            return Draw();
        if (!FOptions.Quiet && !text.isEmpty())
            Print(QStringLiteral("%1: %2\n").arg(LabelOf(entry), text));
        Flush();
    }

    void Problems(int kit, const QStringList &lines) {
        for (const QString &line : lines)
            if (!line.isEmpty())
                FProblems << QStringLiteral("%1: %2").arg(LabelOf(FKits[size_t(kit)]), line);
        Flush();
    }

    void Draw() {
        if (OnTerminal() && !FOver && !FRedraw.isActive())
            FRedraw.start();
    }

    // The problems where the kits' lines were, then the kits' lines again below them. Where
    // stderr is another file, the cleared line is written over by the kits' lines.
    void Redraw() {
        if (!OnTerminal())
            return Flush();
        if (FDrawn > 0)
            Print(QStringLiteral("\033[%1A").arg(FDrawn));
        for (const QString &problem : std::exchange(FProblems, {})) {
            Print(QStringLiteral("\r\033[K"));
            Diagnostic(problem);
        }
        QString text;
        for (const TKit &entry : FKits) {
            const QString chip = entry.Progress.Chip && entry.Progress.Heard
                                     ? QLatin1String(entry.Progress.Chip->Name)
                                     : QString();
            text += QStringLiteral("\r\033[K%1  %2  %3\n")
                        .arg(LabelOf(entry), -24)
                        .arg(chip, -6)
                        .arg(entry.State)
                        .left(ScreenWidth());
        }
        FDrawn = int(FKits.size());
        Print(text);
    }

    // Problems go out at once, but on a terminal at the next redraw, above the kits' lines.
    void Flush() {
        if (OnTerminal())
            return Draw();
        for (const QString &problem : std::exchange(FProblems, {}))
            Diagnostic(problem);
    }

    // Failures first, then the kits in the order they came.
    void Summary() const {
        if (FOptions.Quiet || FKits.empty())
            return;
        std::vector<const TKit *> rows;
        for (const TKit &entry : FKits)
            rows.push_back(&entry);
        std::stable_sort(rows.begin(), rows.end(),
                         [](const TKit *a, const TKit *b) { return Failed(*a) && !Failed(*b); });
        QList<QStringList> table{{QStringLiteral("kit"), QStringLiteral("chip"),
                                  QStringLiteral("mode"), QStringLiteral("result"),
                                  QStringLiteral("time"), QStringLiteral("tries")}};
        for (const TKit *entry : rows)
            table << Row(*entry);
        Print(QStringLiteral("\n") + Columns(table));
    }

    static bool Failed(const TKit &entry) { return !entry.Last || !entry.Last->Result; }

    // What is not known shows as "-".
    QStringList Row(const TKit &entry) const {
        const QString none = QStringLiteral("-");
        if (!entry.Last)
            return {LabelOf(entry),
                    none,
                    none,
                    entry.Unplugged ? QStringLiteral("unplugged before its run")
                                    : QStringLiteral("stopped before its run"),
                    none,
                    QStringLiteral("0")};
        const TTry &last = *entry.Last;
        const std::optional<TChipType> chip = last.Progress.Chip;
        const QString mode = ModeText(last.Progress);
        return {LabelOf(entry),
                chip ? QString::fromLatin1(chip->Name) : none,
                mode.isEmpty() ? none : mode,
                Outcome(last),
                QStringLiteral("%1 s").arg(last.Seconds, 0, 'f', 1),
                QString::number(last.Number)};
    }

    static QString Columns(const QList<QStringList> &table) {
        QList<qsizetype> widths(table[0].size(), 0);
        for (const QStringList &row : table)
            for (qsizetype i = 0; i < row.size(); ++i)
                widths[i] = std::max(widths[i], row[i].size());
        QString text;
        for (const QStringList &row : table) {
            QString line;
            for (qsizetype i = 0; i < row.size(); ++i)
                line += row[i].leftJustified(widths[i] + 2);
            text += line.trimmed() + u'\n';
        }
        return text;
    }

    static int ScreenWidth() {
#ifdef Q_OS_UNIX
        winsize size{};
        if (::ioctl(STDOUT_FILENO, TIOCGWINSZ, &size) == 0 && size.ws_col > 0)
            return size.ws_col + 6; // the escapes take no columns
#endif
        return 200;
    }

    const TOptions &FOptions;
    std::vector<TKit> FKits;
    QStringList FProblems;
    QTimer FRedraw;
    int FDrawn = 0;
    bool FOver = false; // the summary is out: nothing more is drawn
};

// The file's lock while it lives: every run that adds to a report takes it, so that their rows
// never mix and a new file gets one header.
class TFileLock {
public:
    explicit TFileLock(QFile &file) : FHandle(file.handle()) {
#ifdef Q_OS_UNIX
        while (::flock(FHandle, LOCK_EX) != 0 && errno == EINTR) {
        }
#endif
    }
    ~TFileLock() {
#ifdef Q_OS_UNIX
        ::flock(FHandle, LOCK_UN);
#endif
    }
    TFileLock(const TFileLock &) = delete;
    TFileLock &operator=(const TFileLock &) = delete;

private:
    const int FHandle;
};

// The bytes at the file's end, in one write where the system takes them all; empty, or the
// system's reason why it did not ("No space left on device").
QString WriteAtEnd(QFile &file, const QByteArray &bytes) {
#ifdef Q_OS_UNIX
    for (qsizetype done = 0; done < bytes.size();) {
        const ssize_t written =
            ::write(file.handle(), bytes.constData() + done, size_t(bytes.size() - done));
        if (written < 0 && errno == EINTR)
            continue;
        // Short of them all, the next write says why.
        if (written <= 0)
            return qt_error_string(written < 0 ? errno : EIO);
        done += written;
    }
    return {};
#else
    return file.write(bytes) == bytes.size() ? QString() : file.errorString();
#endif
}

// A batch's report: a row for each try as it ends, added to the file (a header first when the
// file is new), so that a run cut short keeps what it did and a record grows lesson by lesson.
// A row goes in whole or not at all: under the file's lock, in one write, and a write that fails
// is cut off again, leaving the file as it was.
class TReportFile {
public:
    TReportFile(const TOptions &options, const THexLoad &load)
        : FFile(options.Report), FName(options.File), FSha256(load.Sha256) {}

    // Empty when the file takes rows; else the problem.
    QString Open() {
        const QFileInfo target(FFile.fileName());
        if (target.exists() && !target.isFile())
            return QStringLiteral("not a regular file");
        if (!FFile.open(QIODevice::WriteOnly | QIODevice::Append | QIODevice::Unbuffered))
            return FFile.errorString();
        return Append({});
    }

    void Add(const TTry &attempt) {
        if (const QString problem = Append(ReportRow(attempt, FName, FSha256, Outcome(attempt)));
            !problem.isEmpty() && !std::exchange(FFailed, true))
            Diagnostic(QStringLiteral("cannot write %1: %2").arg(FFile.fileName(), problem));
    }

    bool Failed() const { return FFailed; }

private:
    // The row, after the header where the file is empty.
    QString Append(const QByteArray &row) {
        const TFileLock lock(FFile);
        const qint64 size = FFile.size();
        const QByteArray bytes = (size == 0 ? ReportHeader() : QByteArray()) + row;
        const QString problem = WriteAtEnd(FFile, bytes);
        if (!problem.isEmpty())
            FFile.resize(size);
        return problem;
    }

    QFile FFile;
    const QString FName;
    const QByteArray FSha256;
    bool FFailed = false;
};

// Where the kit may be instead, on a system whose ports are numbers.
void SayPortsPresent(const TPortNames &names) {
    QStringList present;
    for (const TPortInfo &device : names.Devices())
        present << TPortNames::Described(device);
    Diagnostic(present.isEmpty()
                   ? QStringLiteral("no serial port is present: is the kit's adapter plugged in?")
                   : QStringLiteral("the ports present: %1").arg(present.join(u", ")));
}

// Many kits at once, each on a thread of its own; the file was read and checked before.
int RunBatch(const TOptions &options, const TJob &job, const THexLoad &load) {
    const TPortNames names = TPortNames::FromEnvironment();
    TReportFile report(options, load);
    if (!options.Report.isEmpty())
        if (const QString problem = report.Open(); !problem.isEmpty()) {
            Diagnostic(QStringLiteral("cannot write %1: %2").arg(options.Report, problem));
            return ExitFile;
        }
    TBatchConsole face(options);
    if (!options.Report.isEmpty())
        face.Recorded = [&report](const TTry &attempt) { report.Add(attempt); };
    TBatch batch(job, face);
    batch.Retries = options.Retry;
    QEventLoop loop;
    face.Done = [&loop] { loop.quit(); };
    const QList<TPortInfo> kits = KitsOf(options, names);
    if (!options.Watch && kits.isEmpty()) {
#ifdef Q_OS_WIN
        Diagnostic(QStringLiteral("no COM port of a USB serial adapter is present: is the kit's "
                                  "adapter plugged in?"));
#else
        Diagnostic(QStringLiteral("no USB or ACM serial adapter is plugged in"));
#endif
        return ExitLink;
    }
    QSocketNotifier stop(StopSignalDescriptor(), QSocketNotifier::Read);
    QObject::connect(&stop, &QSocketNotifier::activated, [&batch, &stop] {
        stop.setEnabled(false);
        batch.Stop();
    });
    if (options.Watch) {
        Print(QStringLiteral("Watching for kits: plug them in; Ctrl+C ends.\n"));
        TPortNames watched = names;
        batch.Watch(watched);
    } else {
        for (const TPortInfo &kit : kits)
            batch.Add(kit);
    }
    loop.exec();
    return report.Failed() ? std::max(face.ExitStatus(), int(ExitFile)) : face.ExitStatus();
}

} // namespace

int RunOperation(const TOptions &options) {
    TPortNames names = TPortNames::FromEnvironment();
    names.Route(options.Port, options.Device);
    const QString device = names.DeviceName(options.Port);
    TConsoleView view(options, device);
    THexOutput output(options.File);
    TJob job;
    if (const TResult prepared = Prepare(options, view, output, job); !prepared)
        return view.ExitStatus(prepared);
    if (options.Batch())
        return RunBatch(options, job, view.Load);
    if (StopSignal() != 0)
        return view.Finish({.Kind = TResult::Stopped});
    // Windows' port numbers stand for whatever port is present in their place: say which.
    if (names.ComNames && options.Device.isEmpty())
        view.Announce(QStringLiteral("Port %1: %2")
                          .arg(options.Port)
                          .arg(TPortNames::Described(names.Named(device))));
    TPort port;
    port.SetDevice(device);
    TTickCount clock;
    TChannel channel(port, view, clock);
    // Held to exactly the replies the bootloader gives, and never awaited longer than the line
    // needs.
    channel.Protocol().Rules = {.Exact = true, .Bounded = true};
    if (options.Verbose)
        channel.Protocol().Trace = [&view](bool sent, const QByteArray &bytes,
                                           const TCommand &command) {
            view.Trace(sent, bytes, command);
        };
    TResult result = channel.Run(job);
    if (result && options.Operation->SavesFile)
        result = Save(result, output, view);
    if (result.Kind == TResult::PortNotOpened) {
        if (names.ComNames)
            SayPortsPresent(names);
        return view.ExitStatus(result);
    }
    return view.Finish(result);
}
