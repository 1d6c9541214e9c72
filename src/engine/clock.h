#pragma once
// TClock: the tick count that a run's waits are measured by: milliseconds, 32 bits, wrapping. The
// desktop's runs in real time; a test's moves as the test says.

#include <cstdint>

class TClock {
public:
    virtual ~TClock() = default;
    virtual uint32_t Now() const = 0;
};

// Whether the count has reached `end` (across its wrap too).
inline bool Reached(const TClock &clock, uint32_t end) {
    return int32_t(clock.Now() - end) >= 0;
}
