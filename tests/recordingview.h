#pragma once
// TRecordingView: the engine's view for tests that need no window. It keeps the log as the
// window's log would hold it, and records every progress value and every message, in order.

#include "platform/tickcount.h"
#include "view.h"

#include <QList>
#include <QStringList>

#include <algorithm>
#include <functional>

class TRecordingView : public TEngineView {
public:
    QStringList Lines;    // the log's lines now
    QStringList History;  // every line as it was shown (appended or replacing the last one)
    QList<int> Values;    // every progress value set
    QStringList Messages; // every message, in order
    int Delays = 0;       // the waits asked for
    bool Going = true;    // KeepGoing's answer
    // Called with each message as it is shown, for tests that act while it is up.
    std::function<void(const QString &)> OnMessage;

    void ShowStatus(const QString &text, int32_t mode) override {
        if (mode == 0) {
            Lines.clear();
            return;
        }
        if (mode == 1 || (mode == 2 && Lines.isEmpty()))
            Lines << text;
        else if (mode == 2)
            Lines.last() = text;
        else
            return;
        History << text;
    }
    void SetProgress(int percent) override {
        FProgress = percent;
        Values << percent;
    }
    int Progress() const override { return FProgress; }
    void ShowMessage(const QString &text) override {
        Messages << text;
        if (OnMessage)
            OnMessage(text);
    }
    bool KeepGoing() override { return Going; }
    // Going may change from the test's side at any moment, with no event to wake a wait: look at
    // it this often, as the command line looks for a Ctrl+C.
    void WaitForEvents(int32_t ms, bool userInput) override {
        TEngineView::WaitForEvents(std::min(ms, 10), userInput);
    }
    void Delay(int32_t ms) override {
        ++Delays;
        const uint32_t start = GetTickCount();
        while (int32_t(GetTickCount() - start) < ms)
            WaitForEvents(MillisecondsUntilTick(start + uint32_t(ms)), true);
    }

private:
    int FProgress = 0;
};
