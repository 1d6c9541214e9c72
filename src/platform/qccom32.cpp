/*
 * Lets a port number choose the device the serial port opens.
 */
#include "platform/qccom32.h"

TQCCom32::TQCCom32(const TPortNames &names, const TTickCount &clock, QObject *owner)
    : QObject(owner), TSerialPort(clock), FNames(names) {}

void TQCCom32::SetPort(int port) {
    if (port == FPort)
        return;
    // Stored first, because Open reads it through Device.
    FPort = port;
    if (Opened())
        Open();
}

QString TQCCom32::Device() const {
    return FNames.DeviceName(FPort);
}

int TQCCom32::InCount() {
    // A device found vanished is closed by Receive and counts 0.
    return Receive() ? int(Waiting().size()) : 0;
}
