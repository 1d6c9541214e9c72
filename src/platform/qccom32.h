#pragma once
// TQCCom32: the serial port component of the loader's window, over QSerialPort.
//
// Published properties by their names: Port (1..4), Baud, Handshaking, AllowEvents, ShowErrors,
// EndOfResponse (in the "#13#" notation: "#" starts a decimal character code that ends at the next
// "#" or at the end; any other character stands for itself; empty means no marker), ResponseTime
// (ms), InCount and TimedOut (read-only). Setting Port to the number it holds does nothing;
// otherwise the number is stored and an open link is closed and opened again on the new port.

#include <QByteArray>
#include <QObject>
#include <QString>

#include <cstdint>

class QSerialPort;

enum THandshaking { hsNone, hsXonXoff, hsRtsCts, hsDtrDsr };

class TQCCom32 : public QObject {
    Q_OBJECT

public:
    explicit TQCCom32(QObject *owner = nullptr);
    ~TQCCom32() override;

    int Port() const { return FPort; }
    void SetPort(int port);
    int32_t Baud = 19200;
    THandshaking Handshaking = hsNone;
    bool AllowEvents = false;
    bool ShowErrors = false;
    QString EndOfResponse;
    uint32_t ResponseTime = 1000;
    bool TimedOut() const { return FTimedOut; }
    int InCount() const;

    bool Opened() const;
    bool Open();
    void Close();
    bool Write(const QByteArray &bytes);
    QByteArray ReadResponse();

    // The device that stands for port n: "COMn" on Windows; on Linux /dev/COMn where it exists,
    // else /dev/ttyS(n-1).
    static QString DeviceName(int port);

private:
    int FPort = 1;
    bool FTimedOut = false;
    QSerialPort *FSerial = nullptr;
};
