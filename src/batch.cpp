#include "batch.h"

#include "platform/port.h"
#include "platform/tickcount.h"
#include "stopsignals.h"

#include <QElapsedTimer>
#include <QThread>

#include <algorithm>

namespace {

using TClock = std::chrono::steady_clock;

// A field of the report, quoted where it holds a separator, a quote or a line break.
QByteArray CsvField(const QString &text) {
    QByteArray field = text.toUtf8();
    if (!field.contains(',') && !field.contains('"') && !field.contains('\n') &&
        !field.contains('\r'))
        return field;
    return '"' + field.replace("\"", "\"\"") + '"';
}

QByteArray CsvRow(const QStringList &fields) {
    QByteArrayList row;
    for (const QString &field : fields)
        row << CsvField(field);
    return row.join(',') + "\r\n";
}

// What a try found out about its kit, its failure included: a kit that names another chip, or
// none, has the signature it gave; a kit that never answered showed no chip and no mode, whatever
// chip was named.
TTry Settled(TTry attempt) {
    const TResult &result = attempt.Result;
    if (result.Kind == TResult::WrongChip || result.Kind == TResult::UnknownChip) {
        attempt.Signature = result.Data;
        attempt.Progress.Chip = result.Chip;
        attempt.Progress.Confirmed = result.Chip.has_value();
    }
    if (!attempt.Progress.Heard)
        attempt.Progress = {.Stage = attempt.Progress.Stage, .Line = attempt.Progress.Line};
    return attempt;
}

} // namespace

QString ModeText(const TKitProgress &progress) {
    if (!progress.Known)
        return {};
    return progress.BlockSize > 0
               ? QStringLiteral("block mode, %1-byte blocks").arg(progress.BlockSize)
               : QStringLiteral("byte mode");
}

// What a kit's thread tells the batch.
struct TBatch::TEvent {
    enum TKind { Progressed, Failed, Tried, Ended };
    TKind Kind;
    int Kit;
    TKitProgress Progress{};
    TResult Failure{};
    std::optional<TTry> Attempt{};
    bool Again = false;
};

// A kit's channel's view, on the kit's thread: what it is told goes to the batch (the log's line
// as it changes, the failures); it answers KeepGoing from the batch's stop and the stop signals.
class TBatch::TKitView : public TEngineView {
public:
    TKitView(TBatch &batch, int kit) : FBatch(batch), FKit(kit) {}

    TKitProgress Progress;
    QByteArray Signature;

    void ShowStatus(const QString &text, TStatusMode mode) override {
        if (mode == TStatusMode::Clear)
            return;
        Progress.Line = text;
        Post();
    }

    void Report(TStage stage, uint32_t done, uint32_t total) override {
        const uint16_t percent = stage == TStage::Idle ? 0 : Percent(done, total);
        if (stage == Progress.Stage && percent == Progress.Percent && done != 0)
            return;
        Progress.Stage = stage;
        Progress.Percent = percent;
        LogStage(stage, done, total);
    }

    void Fail(const TResult &failure) override {
        FBatch.Post({.Kind = TEvent::Failed, .Kit = FKit, .Failure = failure});
    }

    void Conclude(const TResult &) override {}

    bool KeepGoing() override { return !FBatch.FStop.load() && StopSignal() == 0; }

    void Heard() override {
        Progress.Heard = true;
        Post();
    }

    void Begin(const TResult &identified) override {
        Progress.Chip = identified.Chip;
        Progress.Confirmed = identified.Confirmed;
        Progress.BlockSize = uint16_t(identified.Value);
        Progress.Known = true;
        Signature = identified.Data;
        Post();
    }

private:
    void Post() { FBatch.Post({.Kind = TEvent::Progressed, .Kit = FKit, .Progress = Progress}); }

    TBatch &FBatch;
    const int FKit;
};

struct TBatch::TKit {
    TPortInfo Port;
    std::unique_ptr<QThread> Thread{};
    bool Running = false;
    bool Done = false;                        // its runs are over: watching, until it is unplugged
    bool Present = true;                      // watching: plugged in
    std::optional<TClock::time_point> Seen{}; // watching: since when, until it has settled
};

TBatch::TBatch(TJob job, TBatchView &view, QObject *parent)
    : QObject(parent), FJob(std::move(job)), FView(view) {
    FWatch.setInterval(WatchPeriod);
    connect(&FWatch, &QTimer::timeout, this, &TBatch::Look);
}

TBatch::~TBatch() {
    FStop = true;
    for (const std::unique_ptr<TKit> &kit : FKits)
        if (kit->Thread)
            kit->Thread->wait();
}

bool TBatch::Mendable(const TResult &result) {
    switch (result.Kind) {
    case TResult::NoReply:
    case TResult::Unexpected:
    case TResult::Surplus:
    case TResult::Flood:
    case TResult::Differed:
        return true;
    default:
        return false;
    }
}

void TBatch::Add(const TPortInfo &kit) {
    FKits.push_back(std::make_unique<TKit>(TKit{.Port = kit}));
    const int index = int(FKits.size()) - 1;
    FView.Joined(index, kit);
    Start(index);
}

// Those present at the start have settled already.
void TBatch::Watch(const TPortNames &names) {
    FWatched = names;
    for (const TPortInfo &adapter : names.Adapters()) {
        FKits.push_back(
            std::make_unique<TKit>(TKit{.Port = adapter, .Seen = TClock::now() - SettleTime}));
        FView.Joined(int(FKits.size()) - 1, adapter);
    }
    FWatch.start();
    Look();
}

void TBatch::Stop() {
    FStop = true;
    FWatch.stop();
    FinishIfDone();
}

void TBatch::Start(int kit) {
    TKit &slot = *FKits[size_t(kit)];
    slot.Running = true;
    slot.Done = false;
    slot.Thread.reset(QThread::create([this, kit, port = slot.Port] { Run(kit, port); }));
    slot.Thread->start();
}

// On the kit's own thread: its port, its tick count and its channel are made here and live here.
void TBatch::Run(int kit, const TPortInfo &name) {
    TPort port;
    port.SetDevice(name.Device);
    TTickCount clock;
    TKitView view(*this, kit);
    TChannel channel(port, view, clock);
    channel.Protocol().Rules = {.Exact = true, .Bounded = true};
    for (int number = 1;; ++number) {
        view.Progress = {};
        view.Signature.clear();
        const QDateTime started = QDateTime::currentDateTimeUtc();
        QElapsedTimer elapsed;
        elapsed.start();
        const TResult result = channel.Run(FJob);
        const bool again = number <= Retries && Mendable(result) && view.KeepGoing();
        Post({.Kind = TEvent::Tried,
              .Kit = kit,
              .Attempt = Settled({name, started, double(elapsed.elapsed()) / 1000.0, number,
                                  view.Progress, view.Signature, result}),
              .Again = again});
        if (!again)
            break;
    }
    Post({.Kind = TEvent::Ended, .Kit = kit});
}

// From any thread: the batch's thread is woken to take what came, once for all that waits.
void TBatch::Post(TEvent event) {
    bool wake = false;
    {
        const std::lock_guard lock(FInboxLock);
        wake = FInbox.empty();
        FInbox.push_back(std::move(event));
    }
    if (wake)
        QMetaObject::invokeMethod(this, &TBatch::Deliver, Qt::QueuedConnection);
}

void TBatch::Deliver() {
    std::vector<TEvent> events;
    {
        const std::lock_guard lock(FInboxLock);
        events.swap(FInbox);
    }
    for (const TEvent &event : events)
        switch (event.Kind) {
        case TEvent::Progressed:
            FView.Progressed(event.Kit, event.Progress);
            break;
        case TEvent::Failed:
            FView.Failed(event.Kit, event.Failure);
            break;
        case TEvent::Tried:
            FView.Tried(event.Kit, *event.Attempt, event.Again);
            break;
        case TEvent::Ended:
            Ended(event.Kit);
            break;
        }
}

void TBatch::Ended(int kit) {
    TKit &slot = *FKits[size_t(kit)];
    slot.Thread->wait();
    slot.Running = false;
    slot.Done = true;
    FinishIfDone();
}

void TBatch::FinishIfDone() {
    const bool running = std::any_of(FKits.begin(), FKits.end(),
                                     [](const std::unique_ptr<TKit> &kit) { return kit->Running; });
    if (FFinished || running || (FWatched && !FStop))
        return;
    FFinished = true;
    FView.Finished();
}

// The adapters present now: those unplugged are told (a running one ends by itself, its port
// gone), those new or plugged in again are flashed once they have settled.
void TBatch::Look() {
    const QList<TPortInfo> present = FWatched->Adapters();
    const auto now = TClock::now();
    for (size_t i = 0; i < FKits.size(); ++i) {
        TKit &kit = *FKits[i];
        const bool there = std::any_of(present.begin(), present.end(), [&](const TPortInfo &p) {
            return p.Device == kit.Port.Device;
        });
        if (!there && kit.Present) {
            kit.Present = false;
            kit.Seen.reset();
            FView.Unplugged(int(i));
        }
    }
    for (const TPortInfo &adapter : present) {
        const auto found = std::find_if(FKits.begin(), FKits.end(), [&](const auto &kit) {
            return kit->Port.Device == adapter.Device;
        });
        if (found == FKits.end()) {
            FKits.push_back(std::make_unique<TKit>(TKit{.Port = adapter, .Seen = now}));
            FView.Joined(int(FKits.size()) - 1, adapter);
            continue;
        }
        TKit &kit = **found;
        if (!kit.Present) {
            kit.Port = adapter;
            kit.Present = true;
            kit.Done = false;
            kit.Seen = now;
        }
        if (!kit.Running && !kit.Done && kit.Seen && now - *kit.Seen >= SettleTime)
            Start(int(found - FKits.begin()));
    }
}

QByteArray ReportHeader() {
    return CsvRow({QStringLiteral("time"), QStringLiteral("port"), QStringLiteral("socket"),
                   QStringLiteral("serial number"), QStringLiteral("chip"),
                   QStringLiteral("signature"), QStringLiteral("file"), QStringLiteral("sha256"),
                   QStringLiteral("mode"), QStringLiteral("result"), QStringLiteral("seconds"),
                   QStringLiteral("try")});
}

QByteArray ReportRow(const TTry &attempt, const QString &fileName, const QByteArray &sha256,
                     const QString &result) {
    const TKitProgress &progress = attempt.Progress;
    return CsvRow({attempt.Started.toString(Qt::ISODate), attempt.Kit.Device, attempt.Kit.Socket,
                   attempt.Kit.Serial,
                   progress.Chip ? QString::fromLatin1(progress.Chip->Name) : QString(),
                   QString::fromLatin1(attempt.Signature.toHex(' ').toUpper()), fileName,
                   QString::fromLatin1(sha256.toHex()), ModeText(progress), result,
                   QString::number(attempt.Seconds, 'f', 1), QString::number(attempt.Number)});
}

// A kit as a person at the bench finds it: its port, and where known its socket and serial
// number: "ttyUSB0 (socket 1.2, A50285BI)".
QString Label(const TPortInfo &kit) {
    QStringList known;
    if (!kit.Socket.isEmpty())
        known << QStringLiteral("socket %1").arg(kit.Socket);
    if (!kit.Serial.isEmpty())
        known << kit.Serial;
    const QString port =
        kit.Device.startsWith(QStringLiteral("/dev/")) ? kit.Device.mid(5) : kit.Device;
    return known.isEmpty() ? port : QStringLiteral("%1 (%2)").arg(port, known.join(u", "));
}

// A try's result in a few words, for the summary and the report.
QString Outcome(const TTry &attempt) {
    const TResult &result = attempt.Result;
    const QString command = QLatin1String(result.Command);
    switch (result.Kind) {
    case TResult::Done:
        return QStringLiteral("done");
    case TResult::NoReply:
        return attempt.Progress.Heard ? QStringLiteral("no reply to %1").arg(command)
                                      : QStringLiteral("nothing answered");
    case TResult::Unexpected:
        return QStringLiteral("answered %1 otherwise").arg(command);
    case TResult::NotErased:
        return QStringLiteral("the erase did not take");
    case TResult::Wrapped:
        return QStringLiteral("flash smaller than the chip named");
    case TResult::Surplus:
    case TResult::Flood:
        return QStringLiteral("more than its reply to %1").arg(command);
    case TResult::PortGone:
        return QStringLiteral("unplugged during %1").arg(command);
    case TResult::PortNotOpened:
        return QStringLiteral("port not opened");
    case TResult::Differed:
        return QStringLiteral("read back otherwise at 0x%1")
            .arg(QString::number(result.Address, 16).rightJustified(4, u'0').toUpper());
    case TResult::WrongChip:
        return QStringLiteral("a %1, not the chip named").arg(QLatin1String(result.Chip->Name));
    case TResult::UnknownChip:
        return QStringLiteral("no known chip");
    case TResult::NotASignature:
        return QStringLiteral("not in its bootloader?");
    case TResult::BeyondFlash:
        return QStringLiteral("file larger than its flash");
    case TResult::Stopped:
        return QStringLiteral("stopped");
    default:
        return BoxText(result);
    }
}
