#pragma once
// TRecordingView: the engine's view for tests that need no window. It keeps the log as the
// window's log would hold it (built from the run's progress as the window builds it), and records
// every position the window's bar would take, the progress as it came, and every failure and
// outcome it is told, in order.

#include "engine/view.h"

#include <QList>
#include <QStringList>

#include <functional>
#include <optional>

class TRecordingView : public TEngineView {
public:
    QStringList Lines;           // the log's lines now
    QStringList History;         // every line as it was shown (appended or replacing the last one)
    QList<int> Values;           // every position of the bar
    QList<TProgress> Progressed; // the progress, as told
    QStringList Told;            // each failure and outcome told, as Describe words it
    TResult Outcome;             // the last outcome told
    std::optional<TIdentified> Identified; // as the run began
    bool Answered = false;                 // the kit answered (Heard)
    bool Going = true;                     // KeepGoing's answer
    // Called with each failure as it is told, for tests that act while it is up.
    std::function<void(const TResult &)> OnFail;

    // "no reply to c", "unexpected reply to c", "more than the reply to R", "flood at c", "port
    // gone at c", "port not opened", "not loaded", "too large", "file refused", "differed at
    // 0x0010", "stopped", ...; outcomes: "verified", "not verified".
    static QString Describe(const TResult &result);

    void Progress(const TProgress &progress) override;
    void Ended(TStage stage, bool ok) override;
    void Fail(const TResult &failure) override;
    void Conclude(const TResult &outcome) override;
    bool KeepGoing() override { return Going; }
    void Heard() override { Answered = true; }
    void Begin(const TIdentified &identified) override { Identified = identified; }

private:
    void Append(const QString &line);
    void Replace(const QString &line);
};
