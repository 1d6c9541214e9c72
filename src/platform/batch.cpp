#include "platform/batch.h"

#include "platform/serialport.h"
#include "platform/stopsignals.h"

#include <QThread>

#include <algorithm>

TKitName KitName(const TPortInfo &port, int arrival) {
    return {port.Device.toStdString(), port.Socket.toStdString(), port.Serial.toStdString(),
            port.Description.toStdString(), arrival};
}

// What a kit's thread tells the batch, or a look at a port.
struct TBatch::TEvent {
    enum TKind { Progressed, Failed, Tried, Ended, Looked };
    // What a look found on the line: a signature, nothing at all, or anything else (bytes that
    // are none, a port that did not open).
    enum TLine { Answered, Silent, Other };
    TKind Kind;
    int Kit;
    TKitState State{};
    TResult Failure{};
    std::optional<TTry> Attempt{};
    bool Again = false;
    int Place = -1;
    TLine Line = Other;
    QString Identity{}; // Looked: the node the port's name led to
};

// A kit's channel's view, on the kit's thread: what it is told goes to the batch (how far the
// run got as it changes, the chip, the failures); it answers KeepGoing from the batch's stop and
// the stop signals.
class TBatch::TKitView : public TKitTracker {
public:
    TKitView(TBatch &batch, int kit) : FBatch(batch), FKit(kit) {}

    void Fail(const TResult &failure) override {
        FBatch.Post({.Kind = TEvent::Failed, .Kit = FKit, .State = State, .Failure = failure});
    }

    // A read-back that differed is a failure like the others, told as it is found.
    void Conclude(const TResult &outcome) override {
        if (outcome.Is<TDiffered>())
            Fail(outcome);
    }

    bool KeepGoing() override { return FBatch.KeepGoing(); }

private:
    void Moved() override {
        FBatch.Post({.Kind = TEvent::Progressed, .Kit = FKit, .State = State});
    }

    TBatch &FBatch;
    const int FKit;
};

// A look's view: it tells nothing, and stops as the kits do.
class TBatch::TLookView : public TEngineView {
public:
    explicit TLookView(const TBatch &batch) : FBatch(batch) {}
    void Progress(const TProgress &) override {}
    void Ended(TStage, bool) override {}
    void Fail(const TResult &) override {}
    void Conclude(const TResult &) override {}
    bool KeepGoing() override { return FBatch.KeepGoing(); }

private:
    const TBatch &FBatch;
};

// A kit: waiting until it has settled, then its runs, then over.
struct TBatch::TKitRuns {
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
    FKits.push_back(std::make_unique<TKitRuns>(
        TKitRuns{.Port = port, .Place = place, .Arrival = arrival, .Seen = seen}));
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
        const TKitRuns &kit = *FKits[size_t(place.Kit)];
        if (!kit.Started && now - kit.Seen >= SettleTime)
            Start(place.Kit);
        else if (kit.Over && FWatched && now >= place.NextLook)
            StartLook(int(i));
    }
}

void TBatch::Start(int kit) {
    TKitRuns &entry = *FKits[size_t(kit)];
    TPlace &place = *FPlaces[size_t(entry.Place)];
    entry.Started = true;
    place.Busy = true;
    place.Thread.reset(QThread::create(
        [this, kit, name = KitName(entry.Port, entry.Arrival)] { Run(kit, name); }));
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
void TBatch::Run(int kit, const TKitName &name) {
    TKitLine line(QString::fromStdString(name.Device));
    TKitView view(*this, kit);
    TChannel channel(line.Port, view, line.Clock, ExactRules);
    for (int number = 1;; ++number) {
        view.State = {};
        const auto started = std::chrono::system_clock::now();
        const auto steady = std::chrono::steady_clock::now();
        const TResult result = channel.Run(FJob);
        const std::chrono::duration<double> seconds = std::chrono::steady_clock::now() - steady;
        const bool again = number <= Retries && Mendable(result) && view.KeepGoing();
        Post({.Kind = TEvent::Tried,
              .Kit = kit,
              .Attempt = Settled({.Kit = name,
                                  .Started = started,
                                  .Seconds = seconds.count(),
                                  .Number = number,
                                  .State = view.State,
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
    TKitLine looked(device);
    TLookView view(*this);
    TProtocol protocol(looked.Port, view, looked.Clock, ExactRules);
    const QString identity = TPortNames::Identity(device);
    TEvent::TLine line = TEvent::Other;
    if (protocol.OpenPort()) {
        const TResult signature = protocol.ReadSignature();
        line = signature                  ? TEvent::Answered
               : signature.Is<TNoReply>() ? TEvent::Silent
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
            FView.Progressed(event.Kit, event.State);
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
        case TEvent::Looked:
            Looked(event);
            break;
        }
}

void TBatch::Ended(int kit) {
    TKitRuns &entry = *FKits[size_t(kit)];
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
