#pragma once
// The platform's message boxes, and the edge at which an event handler's error is reported.
//
// ShowMessage: the plain modal box (the text, an OK button, the application's name as title, no
// icon, centred on the screen). ShowErrorReport: the general error report (critical icon, OK, the
// message with "." appended when its last character's code is above that of "."). RunHandler runs
// one event handler and turns any error that leaves it into the error report, so that no exception
// ever crosses the Qt event loop and the window goes on running.

#include "platform/exceptions.h"

#include <QString>

#include <exception>
#include <utility>

void ShowMessage(const QString &text);
QString ErrorReportText(const QString &message);
void ShowErrorReport(const QString &message);

template <class THandler> void RunHandler(THandler &&handler) {
    try {
        std::forward<THandler>(handler)();
    } catch (const Exception &e) {
        ShowErrorReport(e.Message());
    } catch (const std::exception &e) {
        ShowErrorReport(QString::fromLocal8Bit(e.what()));
    }
}
