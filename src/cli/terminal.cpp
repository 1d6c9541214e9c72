/*
 * Links the command line to the terminal and to the shared wording, which takes and gives
 * std::string where this side uses QString. For a run cut short, LeftAt comes first: the stage it
 * gives is what StopWords and LeftBehind need to say what was left on the chip.
 */
#include "cli/terminal.h"

#include "platform/diagnostics.h"
#include "platform/stopsignals.h"

#include <QRegularExpression>

#ifdef Q_OS_UNIX
#include <sys/ioctl.h>
#include <unistd.h>
#endif

void Print(const QString &text) {
    std::fputs(qPrintable(text), stdout);
    std::fflush(stdout);
}

// Gives the word as it can be typed in a shell. An empty word fails the pattern's + and so is
// quoted too.
QString ShellWord(const QString &word) {
    static const QRegularExpression plain(QStringLiteral("^[A-Za-z0-9_./:=+,@%-]+$"));
    if (plain.match(word).hasMatch())
        return word;
#ifdef Q_OS_WIN
    return u'"' + word + u'"';
#else
    // A single quote cannot stand inside single quotes, so it closes them, adds an escaped one and
    // reopens: it's becomes 'it'\''s'.
    return u'\'' + QString(word).replace(u'\'', QStringLiteral("'\\''")) + u'\'';
#endif
}

bool IsTerminal(FILE *stream) {
#ifdef Q_OS_UNIX
    return ::isatty(::fileno(stream)) == 1;
#else
    Q_UNUSED(stream);
    // Without the Unix call no stream counts as a terminal, so stage lines are not rewritten in
    // place.
    return false;
#endif
}

int ScreenWidth() {
#ifdef Q_OS_UNIX
    winsize size{};
    if (::ioctl(STDOUT_FILENO, TIOCGWINSZ, &size) == 0 && size.ws_col > 0)
        return size.ws_col + 6;
#endif
    // Used when stdout is a pipe or a file, or when the terminal reports 0 columns.
    return 200;
}

QString OutputName(const TOptions &options) {
    return options.File == u"-" ? QStringLiteral("standard output") : options.File;
}

TWordsOf WordsOf(const TOptions &options, const QString &device) {
    return {.File = options.File.toStdString(),
            .Output = OutputName(options).toStdString(),
            .Device = device.toStdString(),
            .Chip = options.Chip,
            .Operation = options.Operation->Work};
}

QStringList Lines(const std::vector<std::string> &lines) {
    QStringList converted;
    for (const std::string &line : lines)
        converted << Text(line);
    return converted;
}

TStage LeftAt(const TOperationRecord &operation, const TResult &result) {
    // Work that does not write gives Idle whatever stage it reached, and LeftBehind then has
    // nothing to say.
    return operation.Work->Writes ? result.Stage : TStage::Idle;
}

QString StopWords(const QString &line, const QString &seconds, TStage left,
                  const TOperationRecord &operation) {
    // Reads the signal at the time of the call, so it belongs after a stop.
    return Text(StopLine(SignalName(StopSignal()).toStdString(), line.toStdString(),
                         seconds.toStdString(), left, operation.Again));
}

QString LeftBehind(TStage left, const TOperationRecord &operation) {
    // A run cut while Verifying gives an empty string, which the console view leaves unprinted.
    return left == TStage::Erasing || left == TStage::Writing
               ? Text(WhatWasWritten(left, operation.Again))
               : QString();
}
