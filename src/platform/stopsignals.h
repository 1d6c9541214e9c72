#pragma once
// The signals that ask a run to stop: Ctrl+C (SIGINT), SIGTERM, and SIGHUP (the terminal closed,
// ssh lost). The first one ends the run after the command under way; a second one of the same
// kind ends the program at once. SIGPIPE never cuts a run: a closed stdout only ends the output.

#include <QString>

#include <functional>

class QObject;

// Installs the handlers; from then on StopSignal() is the first stop signal received, or 0.
void CatchStopSignals();
int StopSignal();
// Readable once a stop signal has come, for an event loop to wake on (-1 where there is none).
int StopSignalDescriptor();
// Runs `act` on owner's thread once, when the first stop signal comes (never where the system
// gives no descriptor to wait on); the watch ends with owner.
void WhenStopSignal(QObject *owner, std::function<void()> act);
// Back to the start: no stop signal received, the system's handlers (tests).
void ResetStopSignals();
// "SIGINT", "SIGTERM", "SIGHUP".
QString SignalName(int signal);
