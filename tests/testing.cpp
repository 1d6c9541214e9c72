#include "testing.h"

#include "stopsignals.h"

#include <QCoreApplication>

#include <algorithm>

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
    pollfd port{descriptor, POLLIN, 0};
    ::poll(&port, 1, std::clamp(ms, 0, 5));
    QCoreApplication::processEvents();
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
    return 0x72;
}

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

QString ApplyMishap(TKit &kit, TMishap mishap, char letter, int nth) {
    if (mishap == TMishap::NoReply || mishap == TMishap::Vanish)
        kit.AddFault({.Letter = letter,
                      .Nth = nth,
                      .Reply = QByteArray(),
                      .Vanish = mishap == TMishap::Vanish});
    if (mishap == TMishap::ShortReply)
        kit.AddFault({.Letter = letter, .Nth = nth, .Reply = QByteArray(5, '\0')});
    if (mishap == TMishap::Flood)
        kit.AddFault({.Letter = letter, .Nth = nth, .Reply = QByteArray(100, 'x')});
    if (mishap == TMishap::Refused)
        kit.AddFault({.Letter = letter, .Nth = nth, .Reply = QByteArray(1, '\0')});
    if (mishap == TMishap::OneMore)
        kit.AddFault({.Letter = letter, .Nth = nth, .Extra = QByteArray(1, '\0')});
    if (mishap == TMishap::Ignored)
        kit.AddFault({.Letter = letter, .Nth = nth, .Ignore = true});
    if (const uint16_t worn = WornBits(mishap))
        kit.AddBadWord(uint32_t(nth - 1), worn);
    return mishap == TMishap::NoPort ? QStringLiteral("/nonexistent/ttyNone") : kit.Device();
}

QString TRecordingView::Describe(const TResult &result) {
    const QChar letter = QChar::fromLatin1(result.Letter);
    switch (result.Kind) {
    case TResult::NoReply:
        return QStringLiteral("no reply to %1").arg(letter);
    case TResult::Unexpected:
        return QStringLiteral("unexpected reply to %1").arg(letter);
    case TResult::Surplus:
        return QStringLiteral("more than the reply to %1").arg(letter);
    case TResult::Flood:
        return QStringLiteral("flood at %1").arg(letter);
    case TResult::PortGone:
        return QStringLiteral("port gone at %1").arg(letter);
    case TResult::PortNotOpened:
        return QStringLiteral("port not opened");
    case TResult::NotLoaded:
        return QStringLiteral("not loaded");
    case TResult::TooLarge:
        return QStringLiteral("too large");
    case TResult::FileRefused:
        return QStringLiteral("file refused");
    default:
        return QStringLiteral("unexpected");
    }
}

void TRecordingView::ShowStatus(const QString &text, TStatusMode mode) {
    if (mode == TStatusMode::Clear) {
        Lines.clear();
        return;
    }
    if (mode == TStatusMode::Append || (mode == TStatusMode::ReplaceLast && Lines.isEmpty()))
        Lines << text;
    else if (mode == TStatusMode::ReplaceLast)
        Lines.last() = text;
    else
        return;
    History << text;
}

void TRecordingView::Report(TStage stage, uint32_t done, uint32_t total) {
    Values << (stage == TStage::Idle ? 0 : Percent(done, total));
    LogStage(stage, done, total);
}

void TRecordingView::Fail(const TResult &failure) {
    Told << Describe(failure);
    if (OnFail)
        OnFail(failure);
}

void TRecordingView::Conclude(const TResult &outcome) {
    Outcome = outcome;
    Told << (outcome ? QStringLiteral("verified") : QStringLiteral("not verified"));
}
