#include "platform/portnames.h"

#include <QFileInfo>
#include <QSerialPortInfo>

#include <algorithm>
#include <tuple>

namespace {

// Where a device stands among the ports: USB adapters, then USB CDC ones, then the PC's own
// ports, then any other kind; within a kind by number (ttyUSB2 before ttyUSB10).
auto PortOrder(const QString &name) {
    static const QStringList kinds{QStringLiteral("ttyUSB"), QStringLiteral("ttyACM"),
                                   QStringLiteral("ttyS")};
    qsizetype digits = name.size();
    while (digits > 0 && name[digits - 1].isDigit())
        --digits;
    const QString stem = name.left(digits);
    const qsizetype kind = kinds.indexOf(stem);
    return std::make_tuple(kind < 0 ? kinds.size() : kind, stem,
                           QStringView(name).sliced(digits).toULongLong(), name);
}

} // namespace

void TPortNames::Route(int port, const QString &device) {
    if (device.isEmpty())
        FRouted.remove(port);
    else
        FRouted.insert(port, device);
}

QString TPortNames::DeviceName(int port) const {
    std::optional<QStringList> present;
    return Resolve(port, present);
}

// The serial devices present, by their names in the devices' folder, in the ports' order.
QStringList TPortNames::PresentInPortOrder() const {
    QStringList names;
    if (Present)
        names = *Present;
    else
        for (const QSerialPortInfo &info : QSerialPortInfo::availablePorts())
            names << info.portName();
    std::sort(names.begin(), names.end(),
              [](const QString &a, const QString &b) { return PortOrder(a) < PortOrder(b); });
    return names;
}

QStringList TPortNames::PortDevices(int ports) const {
    QStringList devices;
    std::optional<QStringList> present;
    for (int port = 1; port <= ports; ++port)
        devices << Resolve(port, present);
    return devices;
}

// The devices present are listed into `present` the first time a port needs them.
QString TPortNames::Resolve(int port, std::optional<QStringList> &present) const {
    const QString routed = FRouted.value(port);
    if (!routed.isEmpty())
        return routed;
#ifdef Q_OS_WIN
    Q_UNUSED(present);
    return QStringLiteral("COM%1").arg(port);
#else
    const QString named = QStringLiteral("%1/COM%2").arg(Directory).arg(port);
    const QFileInfo alias(named);
    if (alias.exists() || alias.isSymLink())
        return named;
    if (!present)
        present = PresentInPortOrder();
    return port <= present->size() ? Directory + u'/' + (*present)[port - 1]
                                   : QStringLiteral("%1/ttyS%2").arg(Directory).arg(port - 1);
#endif
}
