#include "platform/tickcount.h"

#include <algorithm>
#include <chrono>
#include <climits>
#include <optional>
#include <thread>

namespace {

using TClock = std::chrono::steady_clock;

struct TTickClock {
    TClock::time_point Epoch = TClock::now();
    uint32_t Start = 0;
    uint64_t Rate = 1;
};

TTickClock &Clock() {
    static TTickClock clock;
    return clock;
}

uint64_t TicksSinceEpoch(TClock::time_point when) {
    const TTickClock &c = Clock();
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(when - c.Epoch).count();
    return static_cast<uint64_t>(ns) * c.Rate / 1'000'000;
}

} // namespace

uint32_t GetTickCount() {
    return Clock().Start + static_cast<uint32_t>(TicksSinceEpoch(TClock::now()));
}

namespace {

// The first instant at which the count reads `target`, or nothing when it already has.
std::optional<TClock::time_point> TickTime(uint32_t target) {
    const TTickClock &c = Clock();
    const uint64_t ticks = TicksSinceEpoch(TClock::now());
    const auto ahead = static_cast<int32_t>(target - (c.Start + static_cast<uint32_t>(ticks)));
    if (ahead <= 0)
        return std::nullopt;
    if (c.Rate == 0)
        return TClock::time_point::max(); // held still: never
    const uint64_t ns = ((ticks + static_cast<uint64_t>(ahead)) * 1'000'000 + c.Rate - 1) / c.Rate;
    return c.Epoch + std::chrono::nanoseconds(ns);
}

} // namespace

void SleepUntilTick(uint32_t target) {
    if (const auto when = TickTime(target))
        std::this_thread::sleep_until(*when);
}

int32_t MillisecondsUntilTick(uint32_t target) {
    const auto when = TickTime(target);
    if (!when)
        return 0;
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(*when - TClock::now()).count();
    return static_cast<int32_t>(std::clamp<int64_t>(left, 0, INT32_MAX));
}

void SetTickCount(uint32_t now, uint32_t ticksPerMillisecond) {
    TTickClock &c = Clock();
    c.Epoch = TClock::now();
    c.Start = now;
    c.Rate = ticksPerMillisecond;
}
