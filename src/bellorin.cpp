#include "commandline.h"
#include "main.h"
#include "platform/qccom32.h"
#include "stopsignals.h"

#include <QApplication>

int main(int argc, char *argv[]) {
    QCoreApplication::setApplicationName(QStringLiteral("bellorin"));
    QCoreApplication::setApplicationVersion(QStringLiteral(BELLORIN_VERSION));
    QString device;
    if (const std::optional<int> status = RunCommandLine(argc, argv, device))
        return *status;
    if (!device.isEmpty())
        TQCCom32::SetDeviceName(1, device);
    QApplication application(argc, argv);
    CatchStopSignals();
    TFirmwareForm form;
    form.show();
    const int result = QApplication::exec();
    return StopSignal() != 0 ? 128 + StopSignal() : result;
}
