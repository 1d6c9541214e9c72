#pragma once
// TRecordingView: the engine's view for tests that need no window. It keeps the log as the
// window's log would hold it, and records every progress value, and every failure and outcome it
// is told, in order.

#include "view.h"

#include <QList>
#include <QStringList>

#include <functional>

class TRecordingView : public TEngineView {
public:
    QStringList Lines;   // the log's lines now
    QStringList History; // every line as it was shown (appended or replacing the last one)
    QList<int> Values;   // every position of the bar
    QStringList Told;    // each failure and outcome told, as Describe words it
    TResult Outcome;     // the last outcome told
    bool Going = true;   // KeepGoing's answer
    // Called with each failure as it is told, for tests that act while it is up.
    std::function<void(const TResult &)> OnFail;

    // "no reply to c", "unexpected reply to c", "more than the reply to R", "flood at c", "port
    // gone at c", "port not opened", "not loaded", "too large"; outcomes: "verified", "not
    // verified".
    static QString Describe(const TResult &result);

    void ShowStatus(const QString &text, TStatusMode mode) override;
    void Report(TStage stage, uint32_t done, uint32_t total) override;
    void Fail(const TResult &failure) override;
    void Conclude(const TResult &outcome) override;
    bool KeepGoing() override { return Going; }
};
