#include "platform/dialogs.h"

#include <QCoreApplication>
#include <QMessageBox>

namespace {

// Parentless, so Qt centres the box on the screen and it blocks the whole application.
void ShowBox(QMessageBox::Icon icon, const QString &text) {
    QMessageBox box(icon, QCoreApplication::applicationName(), text, QMessageBox::Ok);
    box.exec();
}

} // namespace

void ShowMessage(const QString &text) {
    ShowBox(QMessageBox::NoIcon, text);
}

QString ErrorReportText(const QString &message) {
    if (!message.isEmpty() && message.back() > QChar(u'.'))
        return message + u'.';
    return message;
}

void ShowErrorReport(const QString &message) {
    ShowBox(QMessageBox::Critical, ErrorReportText(message));
}
