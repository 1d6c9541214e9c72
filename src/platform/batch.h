#pragma once
// TBatch: many kits flashed at once, a classroom's or a workshop's. Each kit is one channel on a
// thread of its own, so that a slow, silent or failing kit never holds up the others. Every kit
// gets the same job (the file was read and checked once, before anything is sent); each kit's
// chip is detected, and with a chip named checked, on its own. A try that a second one can mend
// (no reply, a reply that is none, a read-back that differed) is made again, up to Retries
// times; a kit that names another chip, or no chip, is left alone.
//
// A batch counts kits, not ports: each kit that comes on a port is a kit of its own, numbered in
// the order they came on that port. Watching, the adapters present are looked at every
// WatchPeriod: one that appears, or whose node changed between two looks (unplugged and plugged
// in again, another adapter), is a new kit, flashed once it has been there for SettleTime (its
// driver and the kit's reset are done); one unplugged in the middle of its run ends it as a port
// that went away. On an adapter that stays plugged in, once its kit's runs are over, the port is
// asked for the signature every LookPeriod: a kit flashed runs its program and answers nothing,
// and so does a lead without a kit, so a kit that answers after a look found the line silent is
// the next kit. A kit that answers every look (one that failed and sits in its bootloader, or one
// that its adapter resets as the port opens) is never taken for a new one: no kit is flashed
// again without a change at the bench.
//
// The batch lives on its face's thread and tells its face there (TBatchView); its channels' views
// hand what they are told over to it. Stop ends every channel after the command under way, and
// starts no kit that waits. Each try goes to the face as it ends (TBatchView::Tried), which keeps
// what it needs.

#include "engine/channel.h"
#include "engine/kittries.h"
#include "platform/portnames.h"

#include <QObject>
#include <QString>
#include <QTimer>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

class QThread;

// A kit as it joins a batch: its port, which of the kits that came on that port it is, and
// whether it was plugged in while the batch watched (rather than there from the start).
struct TArrival {
    TPortInfo Port;
    int Number = 1;
    bool PluggedIn = false;
};

// The kit as the engine's tries name it.
TKitName KitName(const TPortInfo &port, int arrival = 1);

// What a batch tells its face, on the face's thread.
class TBatchView {
public:
    virtual ~TBatchView() = default;
    // A kit joins the batch: given, or found while watching.
    virtual void Joined(int kit, const TArrival &arrival) = 0;
    virtual void Progressed(int kit, const TKitState &state) = 0;
    // A failure or refusal, once, as its channel found it (before its try ends).
    virtual void Failed(int kit, const TResult &failure) {
        (void)kit;
        (void)failure;
    }
    // A try is over; `again` when another follows.
    virtual void Tried(int kit, const TTry &attempt, bool again) = 0;
    // A kit was unplugged: its adapter, or the kit from an adapter that stays (another kit
    // answers there, or another node stands under its port's name).
    virtual void Unplugged(int kit) = 0;
    // Every kit's runs are over (and, watching, the batch was stopped).
    virtual void Finished() = 0;
};

class TBatch : public QObject {
    Q_OBJECT

    using TClock = std::chrono::steady_clock;

public:
    static constexpr std::chrono::milliseconds WatchPeriod{250};
    static constexpr std::chrono::milliseconds SettleTime{1000};
    static constexpr std::chrono::milliseconds LookPeriod{250};

    TBatch(TJob job, TBatchView &view, QObject *parent = nullptr);
    ~TBatch() override;

    int Retries = 0;

    // Flashes the devices given, each at once.
    void Add(const TPortInfo &kit);
    // Flashes each kit that comes, until stopped; those present at the start too.
    void Watch(const TPortNames &names);
    // Ends every channel after the command under way, and starts no kit that waits; the batch
    // then finishes.
    void Stop();
    bool Stopped() const { return FStop.load(); }

private:
    struct TKitRuns;
    struct TPlace;
    struct TEvent;
    class TKitView;
    class TLookView;
    friend class TKitView;

    bool KeepGoing() const;
    int PlaceOf(const TPortInfo &port);
    void Join(int place, const TPortInfo &port, TClock::time_point seen, bool pluggedIn);
    void Unplug(TPlace &place);
    void Pump();
    void Start(int kit);
    void StartLook(int place);
    void Run(int kit, const TKitName &name);
    void LookForKit(int place, int kit, const QString &device);
    void Post(TEvent event);
    void Deliver();
    QList<TPortInfo> Present() const;
    void Look();
    void Ended(int kit);
    void Looked(const TEvent &look);
    void FinishIfDone();

    const TJob FJob;
    TBatchView &FView;
    std::vector<std::unique_ptr<TKitRuns>> FKits;     // every kit, in the order they came
    std::vector<std::unique_ptr<TPlace>> FPlaces; // every port they came on
    // What the kits' threads told, until this thread takes it: handed over under a lock of our
    // own, so that nothing a kit's thread made is read here unordered.
    std::mutex FInboxLock;
    std::vector<TEvent> FInbox;
    std::atomic<bool> FStop = false;
    std::optional<TPortNames> FWatched;
    QTimer FWatch;
    bool FFinished = false;
};
