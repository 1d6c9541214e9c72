/*
 * Lets running code have pending Qt events handled midway.
 */
#include "platform/messages.h"

#include <QCoreApplication>

void ProcessMessages() {
    // Input events are included, so their handlers run before this returns.
    QCoreApplication::processEvents(QEventLoop::AllEvents);
}
