#pragma once
// What the benchmarks share: the window as a user drives it, offscreen, and the clocks.

#include "window/main.h"
#include "platform/portnames.h"
#include "support.h"

#include <chrono>
#include <ctime>
#include <vector>

using TWallClock = std::chrono::steady_clock;

// The offscreen platform unless another one is chosen; call before the application exists.
void UseOffscreenPlatform();

// The loader's window, shown, with a helper that answers its dialog and boxes as a user would;
// its port list stands for the devices given.
class TBenchWindow {
public:
    explicit TBenchWindow(const TPortNames &ports = {});
    TFirmwareForm Form;
    TModalAnswerer Answerer;
};

double SecondsSince(TWallClock::time_point start);
// Processor time of a clock such as CLOCK_THREAD_CPUTIME_ID, in seconds.
double CpuSeconds(clockid_t clock);
double Median(std::vector<double> values);
// The system's load average over the last minute.
double LoadAverage();
