#include "main.h"

#include <QApplication>

int main(int argc, char *argv[]) {
    QApplication application(argc, argv);
    TFirmwareForm form;
    FirmwareForm = &form;
    form.show();
    const int result = QApplication::exec();
    FirmwareForm = nullptr;
    return result;
}
