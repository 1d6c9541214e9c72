/*
 * Keeps a port number and a reference to the names, which must outlive it; the device is resolved
 * at each request.
 */
#include "platform/qccom32.h"

TQCCom32::TQCCom32(const TPortNames &names, QObject *owner) : QObject(owner), FNames(names) {}

void TQCCom32::SetPort(int port) {
    if (port == FPort)
        return;
    FPort = port;
    if (Opened())
        Open();
}

QString TQCCom32::Device() const {
    return FNames.DeviceName(FPort);
}

int TQCCom32::InCount() {
    return Receive() ? Queued() : 0;
}
