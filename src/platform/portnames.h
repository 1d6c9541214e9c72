#pragma once
// TPortNames: which device stands for port n of the window's list (and of --port N).
//
// On Windows port n is COMn. On Linux it is /dev/COMn where that name exists, even as a link to a
// device that is gone (an unplugged adapter's alias must not silently become another device);
// else the n-th serial device present (USB adapters, then USB CDC ones, then the PC's own ports,
// then any other kind; each kind by number: ttyUSB2 before ttyUSB10); else /dev/ttyS(n-1). The
// devices present are listed once for all the ports asked for, and only when a port needs them.
//
// An owner keeps its own: Route points port n at another device (the window's port 1 at the
// --port given; tests at pseudo-terminals), an empty device undoes it; Directory stands another
// folder in for /dev, and Present a list of names in it for the devices the system lists (tests
// must not look at the system's).

#include <QHash>
#include <QString>
#include <QStringList>

#include <optional>

class TPortNames {
public:
    QString Directory = QStringLiteral("/dev");
    std::optional<QStringList> Present;

    void Route(int port, const QString &device);
    QString DeviceName(int port) const;
    // The devices of ports 1 to `ports`, in order.
    QStringList PortDevices(int ports) const;

private:
    QString Resolve(int port, std::optional<QStringList> &present) const;
    QStringList PresentInPortOrder() const;

    QHash<int, QString> FRouted;
};
