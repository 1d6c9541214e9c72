/*
 * Sets up the benchmarks' window, aborting if it is never exposed, and turns clock readings and
 * samples into plain seconds and medians.
 */
#include "bench.h"

#include <QTest>

#include <algorithm>
#include <cstdlib>

void UseOffscreenPlatform() {
    // A variable that is set but empty counts as unset.
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
}

TBenchWindow::TBenchWindow(const TPortNames &ports) : Form(ports) {
    Form.show();
    if (!QTest::qWaitForWindowExposed(&Form))
        qFatal("the window did not show");
}

double SecondsSince(TWallClock::time_point start) {
    return std::chrono::duration<double>(TWallClock::now() - start).count();
}

double CpuSeconds(clockid_t clock) {
    timespec now{};
    clock_gettime(clock, &now);
    return double(now.tv_sec) + double(now.tv_nsec) / 1e9;
}

double Median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    // Needs at least one value; an even count averages the middle two, so 1, 2, 3, 10 gives 2.5.
    const size_t middle = values.size() / 2;
    return values.size() % 2 != 0 ? values[middle] : (values[middle - 1] + values[middle]) / 2;
}

double LoadAverage() {
    double load = 0;
    // -1 means the system gave no figure.
    return getloadavg(&load, 1) == 1 ? load : -1;
}
