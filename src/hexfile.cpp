#include "main.h"

void TFirmwareForm::Button2Click(QObject *) {}
