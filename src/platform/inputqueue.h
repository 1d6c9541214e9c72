#pragma once
// TInputQueue: mouse and keyboard input held back while the program is busy, as the platform's
// message queue holds it, and handed on in order at the program's own message points.
//
// While Holding is set, every input event that the window system delivers to a window is kept
// instead of handled; everything else (painting, exposure, the desktop's liveness ping, a request
// to close) is handled as it comes. Release delivers what was kept, in the order it came, to the
// windows that still exist.

#include <QObject>
#include <QPointer>

#include <memory>
#include <vector>

class QEvent;

class TInputQueue : public QObject {
    Q_OBJECT

public:
    TInputQueue();
    ~TInputQueue() override;
    bool Holding = false;
    void Release();

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    struct TKept {
        QPointer<QObject> Receiver;
        std::unique_ptr<QEvent> Event;
    };
    std::vector<TKept> FKept;
};
