#pragma once
// The system's millisecond tick count: 32 bits, wrapping, as the loader's waits see it.
//
// SleepUntilTick blocks the thread (without handling events) until the count reaches `target`,
// or returns at once when it already has; it lets a wait keep its tick-exact end without burning
// the processor. MillisecondsUntilTick tells a wait that blocks on other things how long it may.
// The seam SetTickCount lets tests choose where the count stands now (to cross the wrap) and how
// many ticks pass per real millisecond (to run long waits quickly; 0 holds the count still, so that
// a test can show a wait that does not depend on the count moving).

#include <cstdint>

uint32_t GetTickCount();
void SleepUntilTick(uint32_t target);
// The real milliseconds, rounded up, until the count reaches target; 0 when it has.
int32_t MillisecondsUntilTick(uint32_t target);
void SetTickCount(uint32_t now, uint32_t ticksPerMillisecond = 1);
