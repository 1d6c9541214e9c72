#include "view.h"

#include <QCoreApplication>
#include <QTimer>

#include <algorithm>
#include <cstdio>

// Here nothing is user input; a window keeps its input back (TFirmwareForm).
void TEngineView::WaitForEvents(int32_t ms, bool) {
    QTimer wake;
    wake.setSingleShot(true);
    wake.setTimerType(Qt::PreciseTimer);
    wake.start(std::max(ms, 0));
    QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
}

void Diagnostic(const QString &text) {
    std::fprintf(stderr, "bellorin: %s\n", qPrintable(text));
    std::fflush(stderr);
}
