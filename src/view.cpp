/*
 * Turns the engine's progress and results into text for the user, and writes diagnostics to
 * stderr. LogStage builds its lines from StageLine, ProgressLine and Percent and hands them to
 * ShowStatus, while BoxText maps a result's kind to a message. Diagnostic escapes its text with
 * Printable and prefixes the shared program name, so SetProgramName has to run before the first
 * message that should carry another name.
 */
#include "view.h"

#include <cstdio>

void TEngineView::LogStage(TStage stage, uint32_t done, uint32_t total) {
    if (stage == TStage::Idle)
        return;
    // A stage has to report 0 first: that adds its line, which later calls overwrite. Otherwise
    // the percentage would replace the line before it.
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
    // Multiplied in 64 bits, as done * 100 overflows 32 bits above 42,949,672. The division rounds
    // down: 199 of 200 gives 99.
    return total == 0 ? 0 : uint16_t(uint64_t(done) * 100 / total);
}

QString BoxText(const TResult &result) {
    switch (result.Kind) {
    case TResult::NoReply:
    case TResult::Unexpected:
    case TResult::Surplus:
    case TResult::Flood:
    case TResult::PortGone:
        return QStringLiteral("Communication error.");
    case TResult::PortNotOpened:
        return QStringLiteral("Error opening the serial port.");
    case TResult::NotLoaded:
        return QStringLiteral("You must load a file first");
    case TResult::TooLarge:
        return QStringLiteral("The firmware is larger than 64 KiB.");
    case TResult::FileRefused:
        return QStringLiteral("Error reading the file.");
    // Kinds not named above give an empty string.
    default:
        return {};
    }
}

// A file's bytes may reach a message: a terminal must never get them raw (escape sequences).
QString Printable(const QString &text) {
    QString shown;
    shown.reserve(text.size());
    for (const QChar c : text) {
        const char16_t code = c.unicode();
        // Line feeds are escaped too, so a message stays on one line: 0x0A becomes \x0A.
        if (code < 0x20 || (code >= 0x7F && code < 0xA0))
            shown +=
                QStringLiteral("\\x") + QString::number(code, 16).rightJustified(2, u'0').toUpper();
        else
            shown += c;
    }
    return shown;
}

namespace {
// Set once at the start, before any thread of ours runs.
QString Program = QStringLiteral("bellorin");
} // namespace

QString ProgramName() {
    return Program;
}

void SetProgramName(const QString &name) {
    Program = name;
}

void Diagnostic(const QString &text) {
    std::fprintf(stderr, "%s: %s\n", qPrintable(Program), qPrintable(Printable(text)));
    std::fflush(stderr);
}
