#pragma once
// TQCCom32: the serial port component of the loader's window: a port (serialport.h) whose device
// is the one its number stands for (portnames.h), with its published properties by their names.
//
// Port (1..4): setting it to the number it holds does nothing; otherwise the number is stored and
// an open link is closed and opened again on the new port, silently (a reopening that fails
// leaves the link closed). Baud and Handshaking are the port's and take effect at Open.
// AllowEvents, ShowErrors and ResponseTime keep the window's settings; the component acts as
// with both False: it handles no events of its own and shows nothing of its own, and the reply's
// limits are the protocol's. InCount counts the bytes waiting, also those the system still
// holds; 0 when closed.

#include "platform/portnames.h"
#include "platform/serialport.h"

#include <QObject>

#include <cstdint>

class TQCCom32 : public QObject, public TSerialPort {
    Q_OBJECT

public:
    TQCCom32(const TPortNames &names, const TTickCount &clock, QObject *owner = nullptr);

    int Port() const { return FPort; }
    void SetPort(int port);
    bool AllowEvents = false;
    bool ShowErrors = false;
    uint32_t ResponseTime = 1000;
    int InCount();

    QString Device() const override;

private:
    const TPortNames &FNames;
    int FPort = 1;
};
