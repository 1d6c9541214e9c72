#include "cli/batchface.h"

#include "cli/terminal.h"
#include "platform/batch.h"
#include "platform/diagnostics.h"
#include "platform/reportfile.h"
#include "platform/stopsignals.h"
#include "wording/kitwords.h"

#include <QEventLoop>
#include <QTimer>

#include <algorithm>
#include <functional>
#include <utility>
#include <vector>

namespace {

// A kit is each kit that came, not each port. On a terminal, a line for each kit, rewritten in
// place (its name, its chip, its stage and percentage, then how it ended), with problems above
// the lines; into a pipe or a file, a line for each kit's events. Problems go to stderr with the
// kit's name: every failure, and what a failure or the stop left on the chip. Once every redraw
// has stopped, a summary, failures first, and the exit status: 0 when every kit is done, else the
// most serious of the kits' statuses (a kit stopped, or waiting to start when the stop came, has
// the signal's).
class TBatchConsole : public TBatchView {
public:
    explicit TBatchConsole(const TOptions &options) : FOptions(options) {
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
        FKits[size_t(kit)] = {.Name = KitName(arrival.Port, arrival.Number),
                              .Line = QStringLiteral("waiting")};
        Event(kit, FOptions.Watch ? QStringLiteral("plugged in") : QString());
    }

    // The chip and mode once known; each stage's first and last line (no percentages).
    void Progressed(int kit, const TKitState &state) override {
        TKitRow &entry = FKits[size_t(kit)];
        const QString line = Text(LineOf(state));
        const bool begun = Shown(state) && !Shown(entry.State);
        const bool moved =
            line != Text(LineOf(entry.State)) && (state.Ended || state.Progress.Done == 0);
        entry.State = state;
        entry.Line = line;
        if (begun)
            Event(kit, QStringLiteral("%1, %2").arg(Text(state.Identified->Chip.Name),
                                                    Text(ModeText(state))));
        else if (moved)
            Event(kit, line);
        else
            Draw();
    }

    // A programming run's read-back that differed is said as a single kit's run says it.
    void Failed(int kit, const TResult &failure) override {
        const TKitRow &entry = FKits[size_t(kit)];
        Problems(kit, Lines(KitReasons(failure, WordsOf(FOptions, Device(entry)))));
    }

    void Tried(int kit, const TTry &attempt, bool again) override {
        TKitRow &entry = FKits[size_t(kit)];
        entry.Last = attempt;
        entry.State = attempt.State;
        if (Recorded)
            Recorded(attempt);
        const QString outcome = Text(Briefly(attempt.Result));
        if (attempt.Result && attempt.Result.Done().LeaveUnconfirmed)
            Diagnostic(QStringLiteral("%1: %2").arg(
                Text(Label(entry.Name)), QString::fromLatin1(FOptions.Operation->Unconfirmed)));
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
                         {Text(StoppedBeforeRun(SignalName(StopSignal()).toStdString()))});
        FRedraw.stop();
        Redraw();
        FOver = true;
        Summary();
        if (Done)
            Done();
    }

    int ExitStatus() const {
        int status = ExitVerified;
        for (const TKitRow &entry : FKits)
            status = std::max(status, StatusOf(entry));
        return status;
    }

private:
    struct TKitRow {
        TKitName Name;
        TKitState State{};
        QString Line{}; // its line on a terminal
        std::optional<TTry> Last{};
        bool Unplugged = false;
    };

    // A chip is shown once the run is planned and the kit has answered at all.
    static bool Shown(const TKitState &state) {
        return state.Planned && state.Identified && state.Heard;
    }

    static QString Device(const TKitRow &entry) { return Text(entry.Name.Device); }

    // A kit that never ran: unplugged before, or waiting to start when the stop came.
    static bool Waited(const TKitRow &entry) { return !entry.Last && !entry.Unplugged; }

    static int StatusOf(const TKitRow &entry) {
        if (entry.Last)
            return ::ExitStatus(entry.Last->Result);
        return Waited(entry) ? ExitSignalled + StopSignal() : int(ExitLink);
    }

    // What a try that did not end done left on the chip: the stop's line, or what a failure
    // changed; nothing for a try that changed nothing.
    QString LeftOnChip(const TTry &attempt) const {
        const TOperationRecord &operation = *FOptions.Operation;
        const TStage left = LeftAt(operation, attempt.Result);
        if (attempt.Result.Is<TStopped>())
            return StopWords(Text(LineOf(attempt.State)), QString::number(attempt.Seconds, 'f', 1),
                             left, operation);
        return attempt.Result ? QString() : LeftBehind(left, operation);
    }

    static QString LabelOf(const TKitRow &entry) { return Text(Label(entry.Name)); }

    bool OnTerminal() const { return !FOptions.Quiet && IsTerminal(stdout); }

    // A line of the kit's: on a terminal its state, in place; elsewhere the event.
    void Event(int kit, const QString &text) {
        TKitRow &entry = FKits[size_t(kit)];
        if (!text.isEmpty())
            entry.Line = text;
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
        for (const TKitRow &entry : FKits) {
            const QString chip = entry.State.Identified && entry.State.Heard
                                     ? Text(entry.State.Identified->Chip.Name)
                                     : QString();
            text += QStringLiteral("\r\033[K%1  %2  %3\n")
                        .arg(LabelOf(entry), -24)
                        .arg(chip, -6)
                        .arg(entry.Line)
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
        std::vector<const TKitRow *> rows;
        for (const TKitRow &entry : FKits)
            rows.push_back(&entry);
        std::stable_sort(rows.begin(), rows.end(), [](const TKitRow *a, const TKitRow *b) {
            return Failed(*a) && !Failed(*b);
        });
        QList<QStringList> table{{QStringLiteral("kit"), QStringLiteral("chip"),
                                  QStringLiteral("mode"), QStringLiteral("result"),
                                  QStringLiteral("time"), QStringLiteral("tries")}};
        for (const TKitRow *entry : rows)
            table << Row(*entry);
        Print(QStringLiteral("\n") + Columns(table));
    }

    static bool Failed(const TKitRow &entry) { return !entry.Last || ::Failed(*entry.Last); }

    // What is not known shows as "-".
    static QStringList Row(const TKitRow &entry) {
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
        const std::optional<TIdentified> &identified = last.State.Identified;
        const QString mode = Text(ModeText(last.State));
        return {LabelOf(entry),
                identified ? Text(identified->Chip.Name) : none,
                mode.isEmpty() ? none : mode,
                Text(Briefly(last.Result)),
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

    const TOptions &FOptions;
    std::vector<TKitRow> FKits;
    QStringList FProblems;
    QTimer FRedraw;
    int FDrawn = 0;
    bool FOver = false; // the summary is out: nothing more is drawn
};

} // namespace

int RunBatch(const TOptions &options, const TJob &job, const QString &sha256) {
    const TPortNames names = TPortNames::FromEnvironment();
    TReportFile report(options.Report, options.File, sha256);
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
    WhenStopSignal(&batch, [&batch] { batch.Stop(); });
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
