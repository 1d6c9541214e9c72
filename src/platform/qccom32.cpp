#include "platform/qccom32.h"

#include <QFileInfo>
#include <QSerialPort>

TQCCom32::TQCCom32(QObject *owner) : QObject(owner), FSerial(new QSerialPort(this)) {}

TQCCom32::~TQCCom32() {
    Close();
}

void TQCCom32::SetPort(int port) {
    if (port == FPort)
        return;
    FPort = port;
    if (Opened()) {
        Close();
        Open();
    }
}

QString TQCCom32::DeviceName(int port) {
#ifdef Q_OS_WIN
    return QStringLiteral("COM%1").arg(port);
#else
    const QString named = QStringLiteral("/dev/COM%1").arg(port);
    if (QFileInfo::exists(named))
        return named;
    return QStringLiteral("/dev/ttyS%1").arg(port - 1);
#endif
}

bool TQCCom32::Opened() const {
    return FSerial->isOpen();
}

bool TQCCom32::Open() {
    return false;
}

void TQCCom32::Close() {
    if (FSerial->isOpen())
        FSerial->close();
}

bool TQCCom32::Write(const QByteArray &bytes) {
    return FSerial->write(bytes) == bytes.size();
}

QByteArray TQCCom32::ReadResponse() {
    return {};
}

int TQCCom32::InCount() const {
    return 0;
}
