#include "batch.h"

#include "platform/port.h"
#include "platform/tickcount.h"
#include "stopsignals.h"

#include <QElapsedTimer>
#include <QThread>

#include <algorithm>

namespace {

// A field of the report. One that a spreadsheet would take for a formula starts with a ' instead
// (as OWASP advises for CSV), control characters are shown as \xNN, and it is quoted where it
// holds a separator or a quote; no line break is left to quote.
QByteArray CsvField(const QString &text) {
    static const QString formula = QStringLiteral("=+-@\t\r");
    const bool leading = !text.isEmpty() && formula.contains(text[0]);
    QByteArray field = Printable(leading ? u'\'' + text : text).toUtf8();
    if (!field.contains(',') && !field.contains('"'))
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

// What a kit's thread tells the batch, or a look at a port.
struct TBatch::TEvent {
    enum TKind { Progressed, Failed, Tried, Ended, Looked };
    // What a look found on the line: a signature, nothing at all, or anything else (bytes that
    // are none, a port that did not open).
    enum TLine { Answered, Silent, Other };
    TKind Kind;
    int Kit;
    TKitProgress Progress{};
    TResult Failure{};
    std::optional<TTry> Attempt{};
    bool Again = false;
    int Place = -1;
    TLine Line = Other;
    QString Identity{}; // Looked: the node the port's name led to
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

    // The progress keeps how far the run got: its end (Idle) leaves it where it stood.
    void Report(TStage stage, uint32_t done, uint32_t total) override {
        if (stage == TStage::Idle)
            return;
        const uint16_t percent = Percent(done, total);
        if (stage == Progress.Stage && percent == Progress.Percent && done != 0)
            return;
        Progress.Stage = stage;
        Progress.Percent = percent;
        LogStage(stage, done, total);
    }

    void Fail(const TResult &failure) override {
        FBatch.Post({.Kind = TEvent::Failed, .Kit = FKit, .Failure = failure});
    }

    // A read-back that differed is a failure like the others, told as it is found.
    void Conclude(const TResult &outcome) override {
        if (outcome.Kind == TResult::Differed)
            Fail(outcome);
    }

    bool KeepGoing() override { return FBatch.KeepGoing(); }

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

// A look's view: it tells nothing, and stops as the kits do.
class TBatch::TLookView : public TEngineView {
public:
    explicit TLookView(const TBatch &batch) : FBatch(batch) {}
    void ShowStatus(const QString &, TStatusMode) override {}
    void Report(TStage, uint32_t, uint32_t) override {}
    void Fail(const TResult &) override {}
    void Conclude(const TResult &) override {}
    bool KeepGoing() override { return FBatch.KeepGoing(); }

private:
    const TBatch &FBatch;
};

// A kit: waiting until it has settled, then its runs, then over.
struct TBatch::TKit {
    TPortInfo Port;
    int Place;
    int Arrival;
    TClock::time_point Seen; // plugged in, or there from the start
    bool Started = false;
    bool Over = false; // its runs are over
};

// A port that kits came on: the kit there now, and the thread of its runs, or of a look for the
// next kit; one at a time.
struct TBatch::TPlace {
    TPortInfo Port; // as last seen
    int Kit = -1;   // none: unplugged
    int Arrivals = 0;
    std::unique_ptr<QThread> Thread{};
    bool Busy = false;
    TClock::time_point NextLook{};
    bool Silent = false; // a look since its kit's runs found nothing on the line
};

TBatch::TBatch(TJob job, TBatchView &view, QObject *parent)
    : QObject(parent), FJob(std::move(job)), FView(view) {
    FWatch.setInterval(WatchPeriod);
    connect(&FWatch, &QTimer::timeout, this, &TBatch::Look);
}

TBatch::~TBatch() {
    FStop = true;
    for (const std::unique_ptr<TPlace> &place : FPlaces)
        if (place->Thread)
            place->Thread->wait();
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

bool TBatch::KeepGoing() const {
    return !FStop.load() && StopSignal() == 0;
}

void TBatch::Add(const TPortInfo &kit) {
    Join(PlaceOf(kit), kit, TClock::now() - SettleTime, false);
    Pump();
}

// Those present at the start have settled already.
void TBatch::Watch(const TPortNames &names) {
    FWatched = names;
    for (const TPortInfo &adapter : Present())
        Join(PlaceOf(adapter), adapter, TClock::now() - SettleTime, false);
    FWatch.start();
    Look();
}

void TBatch::Stop() {
    FStop = true;
    FWatch.stop();
    FinishIfDone();
}

int TBatch::PlaceOf(const TPortInfo &port) {
    for (size_t i = 0; i < FPlaces.size(); ++i)
        if (FPlaces[i]->Port.Device == port.Device)
            return int(i);
    FPlaces.push_back(std::make_unique<TPlace>(TPlace{.Port = port}));
    return int(FPlaces.size()) - 1;
}

void TBatch::Join(int place, const TPortInfo &port, TClock::time_point seen, bool pluggedIn) {
    TPlace &slot = *FPlaces[size_t(place)];
    slot.Port = port;
    slot.Kit = int(FKits.size());
    slot.Silent = false;
    const int arrival = ++slot.Arrivals;
    FKits.push_back(std::make_unique<TKit>(
        TKit{.Port = port, .Place = place, .Arrival = arrival, .Seen = seen}));
    FView.Joined(slot.Kit, {port, arrival, pluggedIn});
}

void TBatch::Unplug(TPlace &place) {
    FView.Unplugged(std::exchange(place.Kit, -1));
}

// Each port that is free: its kit starts once it has settled; watching, a port whose kit's runs
// are over is looked at for the next kit.
void TBatch::Pump() {
    if (!KeepGoing())
        return;
    const auto now = TClock::now();
    for (size_t i = 0; i < FPlaces.size(); ++i) {
        const TPlace &place = *FPlaces[i];
        if (place.Busy || place.Kit < 0)
            continue;
        const TKit &kit = *FKits[size_t(place.Kit)];
        if (!kit.Started && now - kit.Seen >= SettleTime)
            Start(place.Kit);
        else if (kit.Over && FWatched && now >= place.NextLook)
            StartLook(int(i));
    }
}

void TBatch::Start(int kit) {
    TKit &entry = *FKits[size_t(kit)];
    TPlace &place = *FPlaces[size_t(entry.Place)];
    entry.Started = true;
    place.Busy = true;
    place.Thread.reset(QThread::create([this, kit, port = entry.Port] { Run(kit, port); }));
    place.Thread->start();
}

void TBatch::StartLook(int place) {
    TPlace &slot = *FPlaces[size_t(place)];
    slot.Busy = true;
    slot.Thread.reset(QThread::create([this, place, kit = slot.Kit, device = slot.Port.Device] {
        LookForKit(place, kit, device);
    }));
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
              .Attempt = Settled({.Kit = name,
                                  .Started = started,
                                  .Seconds = double(elapsed.elapsed()) / 1000.0,
                                  .Number = number,
                                  .Progress = view.Progress,
                                  .Signature = view.Signature,
                                  .Result = result}),
              .Again = again});
        if (!again)
            break;
    }
    Post({.Kind = TEvent::Ended, .Kit = kit});
}

// On a thread of its own: what is on the port's line now. Held to the command line's exact
// replies, a program that prints gives no signature.
void TBatch::LookForKit(int place, int kit, const QString &device) {
    TPort port;
    port.SetDevice(device);
    TTickCount clock;
    TLookView view(*this);
    TProtocol protocol(port, view, clock);
    protocol.Rules = {.Exact = true, .Bounded = true};
    const QString identity = TPortNames::Identity(device);
    TEvent::TLine line = TEvent::Other;
    if (protocol.OpenPort()) {
        const TResult signature = protocol.ReadSignature();
        line = signature                            ? TEvent::Answered
               : signature.Kind == TResult::NoReply ? TEvent::Silent
                                                    : TEvent::Other;
        protocol.ClosePort();
    }
    Post({.Kind = TEvent::Looked, .Kit = kit, .Place = place, .Line = line, .Identity = identity});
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
    for (TEvent &event : events)
        switch (event.Kind) {
        case TEvent::Progressed:
            FView.Progressed(event.Kit, event.Progress);
            break;
        case TEvent::Failed:
            FView.Failed(event.Kit, event.Failure);
            break;
        case TEvent::Tried:
            event.Attempt->Arrival = FKits[size_t(event.Kit)]->Arrival;
            FView.Tried(event.Kit, *event.Attempt, event.Again);
            break;
        case TEvent::Ended:
            Ended(event.Kit);
            break;
        case TEvent::Looked:
            Looked(event);
            break;
        }
}

void TBatch::Ended(int kit) {
    TKit &entry = *FKits[size_t(kit)];
    TPlace &place = *FPlaces[size_t(entry.Place)];
    place.Thread->wait();
    place.Busy = false;
    place.NextLook = TClock::now() + LookPeriod;
    entry.Over = true;
    Pump();
    FinishIfDone();
}

// A look at the port of a kit whose runs are over. Once a look found the line silent (the kit
// runs its program, or is off its lead), a kit that answers is the next kit; one that answers
// every look is the same. A look at another node than the kit's tells nothing of it: the next
// look at the adapters finds the new one.
void TBatch::Looked(const TEvent &look) {
    TPlace &place = *FPlaces[size_t(look.Place)];
    place.Thread->wait();
    place.Busy = false;
    place.NextLook = TClock::now() + LookPeriod;
    if (place.Kit == look.Kit && look.Identity == place.Port.Identity && KeepGoing()) {
        if (look.Line == TEvent::Answered && place.Silent) {
            Unplug(place);
            Join(look.Place, place.Port, TClock::now(), true);
        }
        place.Silent = place.Silent || look.Line == TEvent::Silent;
    }
    Pump();
    FinishIfDone();
}

// Without a watch, the batch is over once every kit's runs are; a watch once it is stopped too.
void TBatch::FinishIfDone() {
    const bool busy = std::any_of(FPlaces.begin(), FPlaces.end(),
                                  [](const std::unique_ptr<TPlace> &place) { return place->Busy; });
    const bool waiting = std::any_of(FPlaces.begin(), FPlaces.end(), [&](const auto &place) {
        return place->Kit >= 0 && !FKits[size_t(place->Kit)]->Started;
    });
    if (FFinished || busy || (!FStop && (FWatched || waiting)))
        return;
    FFinished = true;
    FView.Finished();
}

// A node that cannot be looked at is on its way out, or a link to nothing.
QList<TPortInfo> TBatch::Present() const {
    QList<TPortInfo> present = FWatched->Adapters();
    present.removeIf([](const TPortInfo &adapter) { return adapter.Identity.isEmpty(); });
    return present;
}

// The adapters present now: a kit whose adapter is gone, or whose port's name leads to another
// node or adapter, was unplugged; a port without a kit has a new one.
void TBatch::Look() {
    const QList<TPortInfo> present = Present();
    for (const std::unique_ptr<TPlace> &place : FPlaces) {
        if (place->Kit < 0)
            continue;
        const auto there = std::find_if(present.begin(), present.end(), [&](const TPortInfo &p) {
            return p.Device == place->Port.Device;
        });
        if (there == present.end() || there->Identity != place->Port.Identity ||
            there->Serial != place->Port.Serial)
            Unplug(*place);
    }
    const auto now = TClock::now();
    for (const TPortInfo &adapter : present)
        if (const int place = PlaceOf(adapter); FPlaces[size_t(place)]->Kit < 0)
            Join(place, adapter, now, true);
    Pump();
}

QByteArray ReportHeader() {
    return CsvRow({QStringLiteral("time"), QStringLiteral("port"), QStringLiteral("socket"),
                   QStringLiteral("serial number"), QStringLiteral("chip"),
                   QStringLiteral("signature"), QStringLiteral("file"), QStringLiteral("sha256"),
                   QStringLiteral("mode"), QStringLiteral("result"), QStringLiteral("seconds"),
                   QStringLiteral("try"), QStringLiteral("kit")});
}

QByteArray ReportRow(const TTry &attempt, const QString &fileName, const QByteArray &sha256,
                     const QString &result) {
    const TKitProgress &progress = attempt.Progress;
    return CsvRow({attempt.Started.toString(Qt::ISODate), attempt.Kit.Device, attempt.Kit.Socket,
                   attempt.Kit.Serial,
                   progress.Chip ? QString::fromLatin1(progress.Chip->Name) : QString(),
                   QString::fromLatin1(attempt.Signature.toHex(' ').toUpper()), fileName,
                   QString::fromLatin1(sha256.toHex()), ModeText(progress), result,
                   QString::number(attempt.Seconds, 'f', 1), QString::number(attempt.Number),
                   QString::number(attempt.Arrival)});
}

QString Label(const TPortInfo &kit, int arrival) {
    QStringList known;
    if (!kit.Socket.isEmpty())
        known << QStringLiteral("socket %1").arg(kit.Socket);
    if (!kit.Serial.isEmpty())
        known << kit.Serial;
    const QString port =
        kit.Device.startsWith(QStringLiteral("/dev/")) ? kit.Device.mid(5) : kit.Device;
    QString label = known.isEmpty() ? port : QStringLiteral("%1 (%2)").arg(port, known.join(u", "));
    if (arrival > 1)
        label += QStringLiteral(", kit %1").arg(arrival);
    return Printable(label);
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
