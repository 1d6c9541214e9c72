/*
 * Turns the mishap named in a test's table into faults on a simulated kit, and records what an
 * engine reports as text a test can compare. A mishap becomes either a misdeed at the nth command
 * or a mask on one word of the kit's memory; NoPort is neither, and each ApplyMishap overload
 * handles it in its own way. The recording view keeps two logs fed by the same calls: Lines holds
 * the log as it stands, while History keeps each text that was ever put there. Stage reports must
 * come in order, since a later one overwrites the last line.
 */
#include "testing.h"

#include "platform/stopsignals.h"
#include "wording/kitwords.h"

#include <QCoreApplication>
#include <QTest>

#include <algorithm>
#include <optional>

#include <poll.h>

void ResetSignals() {
    ResetStopSignals();
}

TPortNames TestPorts(const QString &port1) {
    TPortNames ports;
    // No test looks at the machine's own serial devices.
    ports.Present = QStringList();
    ports.Route(1, port1);
    return ports;
}

void WhileTestWaits(int descriptor, int32_t ms, bool) {
    // poll takes a negative timeout as a wait without end, so a negative ms becomes 0. A wait of
    // 1000 is cut to 5, so the return does not mean that a byte came or that the time is up.
    pollfd port{descriptor, POLLIN, 0};
    ::poll(&port, 1, std::clamp(ms, 0, 5));
    QCoreApplication::processEvents();
}

void VanishingRows() {
    QTest::addColumn<TCommand>("command");
    QTest::addColumn<int>("argument");
    QTest::addColumn<QByteArray>("reply");
    using namespace Commands;
    // The 0 here is a data byte that "c" carries; -1 marks the commands that carry none.
    QTest::newRow("awaiting the CR of c") << LoadLow << 0 << QByteArray();
    QTest::newRow("awaiting the CR of e") << Erase << -1 << QByteArray();
    QTest::newRow("awaiting the 2nd byte of R") << ReadWord << -1 << QByteArray("\x12");
    QTest::newRow("part of a reply to c") << LoadLow << 0 << QByteArray("ok");
}

int DeviceCode(TChip chip) {
    switch (chip) {
    case TChip::Mega8:
        return 0x76;
    case TChip::Mega16:
        return 0x74;
    case TChip::Mega32:
        break;
    }
    // Serves Mega32, and keeps a defined result for a value that is no enumerator.
    return 0x72;
}

// The mask is the difference between the stored and the read word: 0x1234 reads back as 0x1335
// under 0x0101, as 0xED34 under 0xFF00 and as 0x12CB under 0x00FF.
uint16_t WornBits(TMishap mishap) {
    switch (mishap) {
    case TMishap::WornWord:
        return 0x0101;
    case TMishap::WornHigh:
        return 0xFF00;
    case TMishap::WornLow:
        return 0x00FF;
    default:
        return 0;
    }
}

namespace {

// What the kit does wrong for the mishap, where it is a misdeed at a command.
std::optional<TKitMisdeed> MisdeedOf(TMishap mishap, char letter, int nth) {
    switch (mishap) {
    case TMishap::NoReply:
    case TMishap::Vanish:
        // Both mishaps give an empty reply; only Vanish closes the line as well.
        return TKitMisdeed{.Letter = letter,
                           .Nth = nth,
                           .Reply = TKitBytes(),
                           .Vanish = mishap == TMishap::Vanish};
    case TMishap::ShortReply:
        return TKitMisdeed{.Letter = letter, .Nth = nth, .Reply = TKitBytes(5, '\0')};
    case TMishap::Flood:
        return TKitMisdeed{.Letter = letter, .Nth = nth, .Reply = TKitBytes(100, 'x')};
    case TMishap::Refused:
        return TKitMisdeed{.Letter = letter, .Nth = nth, .Reply = TKitBytes(1, '\0')};
    case TMishap::OneMore:
        return TKitMisdeed{.Letter = letter, .Nth = nth, .Extra = TKitBytes(1, '\0')};
    case TMishap::Ignored:
        return TKitMisdeed{.Letter = letter, .Nth = nth, .Ignore = true};
    default:
        // None, NoPort and the worn words end here: none of them is tied to a command.
        return std::nullopt;
    }
}

template <class TTarget> void Misbehave(TTarget &kit, TMishap mishap, char letter, int nth) {
    if (const std::optional<TKitMisdeed> misdeed = MisdeedOf(mishap, letter, nth))
        kit.AddMisdeed(*misdeed);
    // nth counts from 1 but words from 0, so nth 3 wears word 2, at byte address 4. The letter
    // plays no part, and nth must be at least 1, or the subtraction wraps to a huge word number.
    if (const uint16_t worn = WornBits(mishap))
        kit.AddBadWord(uint32_t(nth - 1), worn);
}

} // namespace

QString ApplyMishap(TKit &kit, TMishap mishap, char letter, int nth) {
    Misbehave(kit, mishap, letter, nth);
    // NoPort leaves the kit as it is, so the mishap takes effect only if the caller opens the path
    // returned here.
    return mishap == TMishap::NoPort ? QStringLiteral("/nonexistent/ttyNone") : kit.Device();
}

void ApplyMishap(TMemoryKit &kit, TMishap mishap, char letter, int nth) {
    Misbehave(kit.Kit(), mishap, letter, nth);
    // A kit in memory has no path to swap, so the failed opening is put on the kit itself, with
    // the text of the system's error.
    if (mishap == TMishap::NoPort)
        kit.Unplug("cannot open /nonexistent/ttyNone: No such file or directory");
}

QString TRecordingView::Describe(const TResult &result) {
    const auto at = [](const TCommandFailure &failure) {
        return QChar::fromLatin1(failure.Command.Letter);
    };
    // There is no catch-all handler, so an outcome that none of these accepts does not compile.
    return std::visit(
        TOverloaded{
            [](const TDone &) { return QStringLiteral("done"); },
            [&](const TNoReply &failure) {
                return QStringLiteral("no reply to %1").arg(at(failure));
            },
            [&](const TUnexpected &failure) {
                return QStringLiteral("unexpected reply to %1").arg(at(failure));
            },
            [&](const TSurplus &failure) {
                return QStringLiteral("more than the reply to %1").arg(at(failure));
            },
            [&](const TFlood &failure) { return QStringLiteral("flood at %1").arg(at(failure)); },
            [&](const TPortGone &failure) {
                return QStringLiteral("port gone at %1").arg(at(failure));
            },
            [](const TPortNotOpened &) { return QStringLiteral("port not opened"); },
            [](const TStopped &) { return QStringLiteral("stopped"); },
            [](const TNotLoaded &) { return QStringLiteral("not loaded"); },
            [](const TTooLarge &) { return QStringLiteral("too large"); },
            [](const TWrongChip &wrong) {
                return QStringLiteral("a %1").arg(QLatin1String(wrong.Is.Name));
            },
            [](const TUnknownChip &) { return QStringLiteral("unknown chip"); },
            [](const TNotASignature &) { return QStringLiteral("not a signature"); },
            [](const TNotSaved &) { return QStringLiteral("not saved"); },
            [](const TFileRefused &) { return QStringLiteral("file refused"); },
            [](const TNoData &) { return QStringLiteral("no data"); },
            [](const TBeyondFlash &) { return QStringLiteral("beyond the flash"); },
            [](const TDiffered &differed) {
                // Padded to four lower-case hex digits: address 8 gives "differed at 0x0008".
                return QStringLiteral("differed at 0x%1").arg(differed.Address, 4, 16, QChar(u'0'));
            },
            [](const TNotErased &) { return QStringLiteral("not erased"); },
            [](const TWrapped &) { return QStringLiteral("wrapped"); }},
        result.What);
}

namespace {

QString Line(const std::string &line) {
    return QString::fromStdString(line);
}

} // namespace

void TRecordingView::Append(const QString &line) {
    Lines << line;
    History << line;
}

// Only Lines loses the old text: a stage's first line and one percentage after it leave one entry
// in Lines and two in History.
void TRecordingView::Replace(const QString &line) {
    if (Lines.isEmpty())
        Lines << line;
    else
        Lines.last() = line;
    History << line;
}

// As the window: the erase begins the log anew and leaves the bar; each other stage's line is
// added as it begins, its percentage in place after that.
void TRecordingView::Progress(const TProgress &progress) {
    Progressed << progress;
    const TStage stage = progress.Stage;
    if (stage == TStage::Erasing) {
        // History is not cleared, so it still holds the lines of earlier runs.
        Lines.clear();
        return Append(Line(StageLine(stage)));
    }
    const uint16_t percent = Percent(progress.Done, progress.Total);
    Values << (stage == TStage::Idle ? 0 : percent);
    if (stage == TStage::Idle)
        return;
    // Done at 0 is what marks a stage's beginning. A stage whose first report came with Done above
    // 0 would overwrite the line of the stage before it.
    if (progress.Done == 0)
        Append(Line(StageLine(stage)));
    else
        Replace(Line(ProgressLine(stage, percent)));
}

// As the window: a read-back that matched leaves the bar at 0.
void TRecordingView::Ended(TStage stage, bool ok) {
    if (stage == TStage::Verifying && ok)
        Values << 0;
    Replace(Line(EndLine(stage, ok)));
}

void TRecordingView::Fail(const TResult &failure) {
    // Recorded before the callback runs, so a test acting in OnFail already finds this failure in
    // Told.
    Told << Describe(failure);
    if (OnFail)
        OnFail(failure);
}

void TRecordingView::Conclude(const TResult &outcome) {
    Outcome = outcome;
    // Told gets only the verdict here; the reason for a failure stays in Outcome.
    Told << (outcome ? QStringLiteral("verified") : QStringLiteral("not verified"));
}
