#pragma once
// A line for those who run the program from a terminal: "bellorin: <text>" on stderr (the
// program's name as ProgramName says), with control characters shown escaped; and the program's
// name in its messages: "bellorin", or "bellorin-cli" for the command line's own.

#include <QString>

#include <string_view>

void Diagnostic(const QString &text);
QString ProgramName();
void SetProgramName(const QString &name);
// The text with control characters (C0, DEL, C1) shown as \xNN.
QString Printable(const QString &text);
// A text of the engine's or the shared wording's, as Qt holds it.
QString Text(std::string_view text);
