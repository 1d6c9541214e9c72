#pragma once
// What the command line's faces share: stdout and whether a stream is a terminal (and how wide
// it is); what the words of a result refer to; and the words for what a run left on the chip and
// for a stop.

#include "cli/commandline.h"
#include "engine/results.h"
#include "wording/kitwords.h"

#include <QString>
#include <QStringList>

#include <cstdio>
#include <string>
#include <vector>

void Print(const QString &text);
// A word as a shell takes it back: quoted where it holds more than a name's characters.
QString ShellWord(const QString &word);
bool IsTerminal(FILE *stream);
// The terminal's columns, and some for the escapes, which take none.
int ScreenWidth();

// Where a read goes, as a message names it: the file, or "standard output".
QString OutputName(const TOptions &options);
// What a kit's result refers to: the run's file, output, chip and operation, and the kit's port.
TWordsOf WordsOf(const TOptions &options, const QString &device);
QStringList Lines(const std::vector<std::string> &lines);

// Where a run of the operation that came to this stopped on the chip; nowhere for an operation
// that writes nothing.
TStage LeftAt(const TOperationRecord &operation, const TResult &result);
// A run stopped by a signal: at which line of its log, after how long, and what that left on
// the chip.
QString StopWords(const QString &line, const QString &seconds, TStage left,
                  const TOperationRecord &operation);
// What a failure left on the chip, where it changed it; empty where it did not.
QString LeftBehind(TStage left, const TOperationRecord &operation);
