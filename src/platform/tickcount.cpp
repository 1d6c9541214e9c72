/*
 * Derives the count from the steady clock: ticks since FEpoch at FRate per millisecond, added to
 * FStart and cut to 32 bits. Nothing is updated as time passes; Set begins a new epoch.
 * MillisecondsUntil inverts the same sum.
 */
#include "platform/tickcount.h"

#include <algorithm>
#include <climits>

uint64_t TTickCount::TicksSince(TSteady::time_point when) const {
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(when - FEpoch).count();
    return static_cast<uint64_t>(ns) * FRate / 1'000'000;
}

uint32_t TTickCount::Now() const {
    return FStart + static_cast<uint32_t>(TicksSince(TSteady::now()));
}

int32_t TTickCount::MillisecondsUntil(uint32_t target) const {
    const TSteady::time_point now = TSteady::now();
    const uint64_t ticks = TicksSince(now);
    // The signed difference holds across the wrap: count 0xFFFFFFFE and target 5 give 7. A target
    // 2^31 or more ticks ahead counts as reached.
    const auto ahead = static_cast<int32_t>(target - (FStart + static_cast<uint32_t>(ticks)));
    if (ahead <= 0)
        return 0;
    if (FRate == 0)
        return INT32_MAX; // held still: never
    // The first instant at which the count reads target.
    const uint64_t ns = ((ticks + static_cast<uint64_t>(ahead)) * 1'000'000 + FRate - 1) / FRate;
    const auto left =
        std::chrono::ceil<std::chrono::milliseconds>(FEpoch + std::chrono::nanoseconds(ns) - now)
            .count();
    return static_cast<int32_t>(std::clamp<int64_t>(left, 0, INT32_MAX));
}

void TTickCount::Set(uint32_t now, uint32_t ticksPerMillisecond) {
    FEpoch = TSteady::now();
    FStart = now;
    FRate = ticksPerMillisecond;
}
