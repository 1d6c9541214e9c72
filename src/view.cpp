#include "view.h"

#include <QCoreApplication>
#include <QTimer>

#include <algorithm>
#include <cstdio>

#ifdef Q_OS_UNIX
#include <poll.h>
#endif

namespace {

using TClock = std::chrono::steady_clock;

// Blocks until the port has input or hangs up, the display has input (true) or ms pass.
bool BlockOn(int port, int display, int32_t ms) {
#ifdef Q_OS_UNIX
    pollfd fds[2] = {{port, POLLIN, 0}, {display, POLLIN, 0}};
    return ::poll(fds, display >= 0 ? 2 : 1, ms) > 0 && fds[1].revents != 0;
#else
    Q_UNUSED(port);
    Q_UNUSED(display);
    Q_UNUSED(ms);
    return false;
#endif
}

} // namespace

// Events are handled before blocking, while the command and its reply are on the wire, so that
// a reply is taken the moment it is in.
void TEngineView::Wait(int descriptor, int32_t ms, bool userInput) {
    const auto period = std::chrono::milliseconds(EventPeriod);
    if (TClock::now() - FLastEvents >= period) {
        HandleEvents(userInput, 0);
        FLastEvents = TClock::now();
    }
    const auto untilEvents =
        std::chrono::ceil<std::chrono::milliseconds>(FLastEvents + period - TClock::now());
    const int32_t block = std::clamp<int32_t>(int32_t(untilEvents.count()), 0, std::max(ms, 0));
    // Without a descriptor (Windows), the port's own notifier wakes the event loop.
    if (descriptor < 0) {
        HandleEvents(userInput, block);
        FLastEvents = TClock::now();
    } else if (BlockOn(descriptor, EventDescriptor(), block)) {
        HandleEvents(userInput, 0);
        FLastEvents = TClock::now();
    }
}

// The port's own notifier is left out: the waits read the port themselves.
void TEngineView::HandleEvents(bool, int32_t blockMs) {
    QTimer wake;
    if (blockMs > 0) {
        wake.setSingleShot(true);
        wake.setTimerType(Qt::PreciseTimer);
        wake.start(blockMs);
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents |
                                        QEventLoop::ExcludeSocketNotifiers);
    }
    QCoreApplication::processEvents(QEventLoop::ExcludeSocketNotifiers);
}

void TEngineView::LogStage(TStage stage, uint32_t done, uint32_t total) {
    if (stage == TStage::Idle)
        return;
    if (done == 0)
        ShowStatus(StageLine(stage), TStatusMode::Append);
    else
        ShowStatus(ProgressLine(stage, Percent(done, total)), TStatusMode::ReplaceLast);
}

QString StageLine(TStage stage) {
    switch (stage) {
    case TStage::Erasing:
        return QStringLiteral("Erase Program Memory...");
    case TStage::Writing:
        return QStringLiteral("Programing Memory...");
    case TStage::Verifying:
        return QStringLiteral("Memory Verification...");
    case TStage::Reading:
        return QStringLiteral("Reading Memory...");
    case TStage::Idle:
        break;
    }
    return {};
}

QString ProgressLine(TStage stage, uint16_t percent) {
    return StageLine(stage) + QString::number(percent) + u'%';
}

uint16_t Percent(uint32_t done, uint32_t total) {
    return total == 0 ? 0 : uint16_t(uint64_t(done) * 100 / total);
}

// A file's bytes may reach a message: a terminal must never get them raw (escape sequences).
QString Printable(const QString &text) {
    QString shown;
    shown.reserve(text.size());
    for (const QChar c : text) {
        const char16_t code = c.unicode();
        if (code < 0x20 || (code >= 0x7F && code < 0xA0))
            shown +=
                QStringLiteral("\\x") + QString::number(code, 16).rightJustified(2, u'0').toUpper();
        else
            shown += c;
    }
    return shown;
}

void Diagnostic(const QString &text) {
    std::fprintf(stderr, "bellorin: %s\n", qPrintable(Printable(text)));
    std::fflush(stderr);
}
