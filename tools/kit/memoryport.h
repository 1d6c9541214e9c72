#pragma once
// The kit simulator's bootloader (TKitModel) behind the engine's port (TPort), in memory and on a
// test's clock: what is written reaches the kit at the clock's time; what the kit sends reaches
// the port when the clock comes to it. Nothing waits in real time: a wait moves the clock on to
// the kit's next reply, or to its end. So the protocol's and the runs' tests take their 200 ms
// and 3 s limits in no time, and their timing is exact.

#include "engine/clock.h"
#include "engine/port.h"
#include "kitmodel.h"

#include <cstdint>
#include <deque>
#include <string>

// A test's clock: milliseconds that pass only as a wait moves them on (or the test does).
class TTestClock : public TClock {
public:
    uint32_t Now() const override { return FNow; }
    void Advance(uint32_t ms) { FNow += ms; }
    void Set(uint32_t now) { FNow = now; }

private:
    uint32_t FNow = 0;
};

class TMemoryKit : public TPort {
public:
    TMemoryKit(TChip chip, const TKitLink &link, TTestClock &clock);

    TKitModel &Kit() { return FKit; }
    const TKitModel &Kit() const { return FKit; }
    // Bytes on the line that nobody asked for, there at once.
    void Send(const TKitBytes &bytes);
    // The device is not there: Open fails with this reason (empty: it is there again).
    void Unplug(const std::string &reason) { FAbsent = reason; }

    std::optional<std::string> Open() override;
    void Close() override;
    bool Opened() const override { return FOpen; }
    bool Write(const TBytes &bytes) override;
    void Wait(uint32_t until, bool userInput) override;
    const TBytes &Waiting() const override { return FWaiting; }
    TBytes Take() override;
    void Discard() override;

    // How many waits there were, and how many of them handled the user's input.
    int Waits = 0;
    int UserWaits = 0;

private:
    using TTime = TKitModel::TTime;
    struct TDue {
        TKitBytes Bytes;
        TTime Due;
        bool Vanish;
    };

    TTime Time() const;
    bool Deliver();

    TKitModel FKit;
    TTestClock &FClock;
    const uint32_t FStart;
    TTime FFreeAt{}; // the kit takes no further byte before
    std::deque<TDue> FComing;
    TBytes FWaiting;
    bool FOpen = false;
    bool FGone = false; // the far end closed
    std::string FAbsent;
};
