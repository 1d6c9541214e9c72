#pragma once
// TEngineView: how the engine (HEX load, link, programming run) reports to the face that runs
// it, the window or the command line. The engine knows nothing else of either.

#include <QString>

#include <cstdint>

class TEngineView {
public:
    virtual ~TEngineView() = default;

    // The status log: mode 0 empties it, 1 appends a line, 2 replaces the last line, any other
    // mode does nothing.
    virtual void ShowStatus(const QString &text, int32_t mode) = 0;
    // The stage's percentage, 0 to 100, and where it stands now.
    virtual void SetProgress(int percent) = 0;
    virtual int Progress() const = 0;
    // An outcome or a failure for the user; returns once the user has taken note of it.
    virtual void ShowMessage(const QString &text) = 0;
    // False once the user wants the run to end (the window closed, Ctrl+C): the run then sends
    // nothing more and reports nothing more.
    virtual bool KeepGoing() = 0;
    // Waits ms milliseconds of the tick count; the window handles its messages meanwhile.
    virtual void Delay(int32_t ms) = 0;
    // Waits, without using the processor, until something happens (bytes arrive, the window
    // is asked to repaint or to close) or ms milliseconds pass, and handles what came. Mouse and
    // keyboard input is handled only with userInput; else it stays queued for the next Delay.
    virtual void WaitForEvents(int32_t ms, bool userInput);
};

// A line for those who run the program from a terminal: "bellorin: <text>" on stderr.
void Diagnostic(const QString &text);
