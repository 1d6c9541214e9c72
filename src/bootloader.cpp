#include "main.h"

#include "platform/dialogs.h"
#include "platform/qccom32.h"

void TFirmwareForm::Button1Click(QObject *) {}
