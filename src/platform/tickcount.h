#pragma once
// TTickCount: the millisecond tick count as the loader's waits see it (the engine's clock): 32
// bits, wrapping, running in real time from 0 at its making.
//
// Each owner of waits (the window, a channel) has a count of its own, so that nothing of it is
// shared between threads. Set puts the count at a value now and sets how many ticks pass per real
// millisecond: tests cross the wrap, run long waits quickly, or hold the count still (0), to show
// that a wait does not depend on it moving. Set it before the owner's thread uses it, or from
// that thread. MillisecondsUntil tells a wait that blocks on other things how long it may.

#include "engine/clock.h"

#include <chrono>
#include <cstdint>

class TTickCount : public TClock {
public:
    uint32_t Now() const override;
    // The real milliseconds, rounded up, until the count reaches target; 0 when it has.
    int32_t MillisecondsUntil(uint32_t target) const;
    void Set(uint32_t now, uint32_t ticksPerMillisecond = 1);

private:
    using TSteady = std::chrono::steady_clock;

    uint64_t TicksSince(TSteady::time_point when) const;

    TSteady::time_point FEpoch = TSteady::now();
    uint32_t FStart = 0;
    uint64_t FRate = 1;
};
