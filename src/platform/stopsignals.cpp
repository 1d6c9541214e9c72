/*
 * A stop signal reaches ordinary code in two ways: an atomic number to poll, and a pipe whose read
 * end wakes an event loop. CatchStopSignals must run before WhenStopSignal, which watches nothing
 * while there is no pipe. The handler's byte stays in the pipe until ResetStopSignals drains it,
 * so a watch set up after the signal still fires.
 */
#include "platform/stopsignals.h"

#include <QSocketNotifier>

#include <atomic>
#include <csignal>

#ifdef Q_OS_UNIX
#include <fcntl.h>
#include <unistd.h>
#endif

namespace {

// Lock-free, so that the handler may set it, and read from any thread (every kit's channel).
std::atomic<int> Received = 0;
static_assert(std::atomic<int>::is_always_lock_free);
int Wake[2] = {-1, -1};

extern "C" void OnStopSignal(int signal) {
    int none = 0;
    // Succeeds only while no signal is recorded: SIGINT followed by SIGTERM leaves SIGINT here.
    Received.compare_exchange_strong(none, signal);
    std::signal(signal, SIG_DFL);
#ifdef Q_OS_UNIX
    const char byte = 1;
    [[maybe_unused]] const ssize_t written = ::write(Wake[1], &byte, 1);
#endif
}

} // namespace

void CatchStopSignals() {
#ifdef Q_OS_UNIX
    // The pipe is made once and outlives a reset; its non-blocking ends keep the handler's write
    // and the draining read from waiting.
    if (Wake[0] < 0 && ::pipe2(Wake, O_CLOEXEC | O_NONBLOCK) != 0)
        Wake[0] = Wake[1] = -1;
    std::signal(SIGHUP, OnStopSignal);
    std::signal(SIGPIPE, SIG_IGN);
#endif
    std::signal(SIGINT, OnStopSignal);
    std::signal(SIGTERM, OnStopSignal);
}

void ResetStopSignals() {
#ifdef Q_OS_UNIX
    std::signal(SIGHUP, SIG_DFL);
    std::signal(SIGPIPE, SIG_DFL);
    char bytes[16];
    while (Wake[0] >= 0 && ::read(Wake[0], bytes, sizeof bytes) > 0) {
    }
#endif
    std::signal(SIGINT, SIG_DFL);
    std::signal(SIGTERM, SIG_DFL);
    Received = 0;
}

int StopSignal() {
    return Received;
}

int StopSignalDescriptor() {
    return Wake[0];
}

QString SignalName(int signal) {
    switch (signal) {
    case SIGINT:
        return QStringLiteral("SIGINT");
    case SIGTERM:
        return QStringLiteral("SIGTERM");
#ifdef Q_OS_UNIX
    case SIGHUP:
        return QStringLiteral("SIGHUP");
#endif
    default:
        return QStringLiteral("signal %1").arg(signal);
    }
}

void WhenStopSignal(QObject *owner, std::function<void()> act) {
    if (StopSignalDescriptor() < 0)
        return;
    auto *notifier = new QSocketNotifier(StopSignalDescriptor(), QSocketNotifier::Read, owner);
    QObject::connect(notifier, &QSocketNotifier::activated, owner,
                     [notifier, act = std::move(act)] {
                         // The byte is not read here, so an enabled notifier would keep firing.
                         notifier->setEnabled(false);
                         act();
                     });
}
