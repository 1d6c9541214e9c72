#include "commandline.h"
#include "main.h"
#include "platform/qccom32.h"
#include "stopsignals.h"

#include <QApplication>
#include <QList>

#include <cstdlib>

namespace {

// What Qt says while the window system is looked for, held until it is found: a display that
// cannot be opened ends the program in Qt (its advice to reinstall the application is wrong),
// which is said as for no display at all instead.
struct THeldMessage {
    QtMsgType Type;
    QByteArray File;
    int Line;
    QByteArray Function;
    QByteArray Category;
    QString Text;
};

QtMessageHandler Previous = nullptr;
QList<THeldMessage> Held;

void HoldMessage(QtMsgType type, const QMessageLogContext &context, const QString &text) {
    if (type == QtFatalMsg)
        std::_Exit(SayNoDisplay());
    Held.append({type, context.file, context.line, context.function, context.category, text});
}

void ReleaseMessages() {
    qInstallMessageHandler(Previous);
    for (const THeldMessage &message : std::exchange(Held, {}))
        Previous(message.Type,
                 QMessageLogContext(message.File.constData(), message.Line,
                                    message.Function.constData(), message.Category.constData()),
                 message.Text);
}

} // namespace

int main(int argc, char *argv[]) {
    QCoreApplication::setApplicationName(QStringLiteral("bellorin"));
    QCoreApplication::setApplicationVersion(QStringLiteral(BELLORIN_VERSION));
    QString device;
    if (const std::optional<int> status = RunCommandLine(argc, argv, device))
        return *status;
    if (!device.isEmpty())
        TQCCom32::SetDeviceName(1, device);
    Previous = qInstallMessageHandler(HoldMessage);
    QApplication application(argc, argv);
    ReleaseMessages();
    CatchStopSignals();
    TFirmwareForm form;
    form.show();
    const int result = QApplication::exec();
    return StopSignal() != 0 ? 128 + StopSignal() : result;
}
