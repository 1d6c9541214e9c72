#include "view.h"

#include <cstdio>

void Diagnostic(const QString &text) {
    std::fprintf(stderr, "bellorin: %s\n", qPrintable(text));
    std::fflush(stderr);
}
