/*
 * Writes one-line messages to stderr and converts text between Qt and the engine as UTF-8.
 */
#include "platform/diagnostics.h"

#include "engine/kittries.h"

#include <cstdio>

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

QString Printable(const QString &text) {
    // Escaping is left to the engine's function of the same name, hence the round trip through a
    // standard string.
    return Text(::Printable(text.toStdString()));
}

QString Text(std::string_view text) {
    return QString::fromUtf8(text.data(), qsizetype(text.size()));
}

void Diagnostic(const QString &text) {
    std::fprintf(stderr, "%s: %s\n", qPrintable(Program), qPrintable(Printable(text)));
    std::fflush(stderr);
}
