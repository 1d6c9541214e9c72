#include "platform/inputqueue.h"

#include <QCoreApplication>
#include <QEvent>

TInputQueue::TInputQueue() {
    QCoreApplication::instance()->installEventFilter(this);
}

TInputQueue::~TInputQueue() = default;

void TInputQueue::Release() {
    std::vector<TKept> kept;
    kept.swap(FKept);
    for (TKept &input : kept)
        if (input.Receiver)
            QCoreApplication::sendEvent(input.Receiver, input.Event.get());
}

// Only what reaches a window from outside: a window hands its input on to its widgets itself.
bool TInputQueue::eventFilter(QObject *watched, QEvent *event) {
    if (!Holding || !watched->isWindowType() || !event->isInputEvent())
        return false;
    FKept.push_back({watched, std::unique_ptr<QEvent>(event->clone())});
    return true;
}
