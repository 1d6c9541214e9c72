#pragma once
// TPortNames: which device stands for port n of the window's list (and of --port N), and the
// serial devices present, as a person at the bench finds them.
//
// On Windows port n is COMn where that port is present; the ports up to n (at least the window's
// four) whose own COM port is absent take the other ports present, in order (USB adapters first,
// each kind by number), so that a kit on COM5 is one of the window's four; else COMn. On Linux it
// is /dev/COMn where that name exists, even as a link to a device that is gone (an unplugged
// adapter's alias must not silently become another device); else the n-th serial device present
// (USB adapters, then USB CDC ones, then the PC's own ports, then any other kind; each kind by
// number: ttyUSB2 before ttyUSB10); else /dev/ttyS(n-1). The devices present are listed once for
// all the ports asked for, and only when a port needs them.
//
// Devices lists them all, Adapters only the USB and ACM adapters (Linux /dev/ttyUSB*,
// /dev/ttyACM*; Windows the ports with a USB vendor id): the ports of kits, never the PC's own
// or a Bluetooth port. Each is named with its socket where the system tells it (its
// /dev/serial/by-path name, shortened to what tells the sockets present apart) and its serial
// number. Identity tells one plugging of a device from the next under the same name: the node's
// device number and inode (an adapter plugged in anew gets a node of its own, a link another
// target), so that a watch notices a kit swapped between two looks.
//
// An owner keeps its own: Route points port n at another device (the window's port 1 at the
// --port given; tests at pseudo-terminals), an empty device undoes it; Directory stands another
// folder in for /dev, and Present a list of names in it for the devices the system lists (tests
// must not look at the system's); with Windows' names an entry is "\\.\COM5|USB Serial Port|usb":
// the port as the system lists it, its description, and "usb" for an adapter. Windows' ports are
// named "COM5" however the system or the user spells them. FromEnvironment is the system's, or,
// where BELLORIN_DEVICE_FOLDER names a folder, that folder and its tty entries: kitsim's links
// there stand for adapters, to try a classroom's batch without a kit.

#include <QHash>
#include <QList>
#include <QString>
#include <QStringList>

#include <optional>

// A serial device present.
struct TPortInfo {
    QString Device;        // "/dev/ttyUSB0", "COM5"
    QString Socket{};      // where it is plugged in ("1.2"); empty where unknown
    QString Serial{};      // the adapter's serial number; empty where it has none
    QString Description{}; // what the system calls it ("FT232R USB UART")
    bool Adapter = false;  // a USB or ACM adapter
    QString Identity{};    // which node it is now (Identity()); empty where unknown
};

class TPortNames {
public:
    // The ports of the window's list.
    static constexpr int ListedPorts = 4;

    QString Directory = QStringLiteral("/dev");
    std::optional<QStringList> Present;
#ifdef Q_OS_WIN
    bool ComNames = true; // Windows' names: COM1, COM2, ...
#else
    bool ComNames = false;
#endif

    static TPortNames FromEnvironment();

    void Route(int port, const QString &device);
    QString DeviceName(int port) const;
    // The devices of ports 1 to `ports`, in order, each with what the system tells of it.
    QList<TPortInfo> Ports(int ports) const;
    // The devices present, in the ports' order; the adapters among them.
    QList<TPortInfo> Devices() const;
    QList<TPortInfo> Adapters() const;
    // The device present that `device` names (a link to it too), or one that names only it.
    TPortInfo Named(const QString &device) const;
    // "COM5 (USB Serial Port)", "/dev/ttyUSB0 (FT232R USB UART)"; the device alone where the
    // system gives no description.
    static QString Described(const TPortInfo &device);
    // The node that a device's name leads to, links followed: its device number and its inode on
    // the file system that holds it; empty where there is none (a name that leads nowhere). On
    // Windows, which has no nodes, the name itself.
    static QString Identity(const QString &device);
    // Whether two names lead to one device: the same name, a link and its target, two nodes of
    // one device. A bare name is one under /dev, as the port opens it.
    static bool SameDevice(const QString &one, const QString &other);
    // The number of a COM port as Windows spells it ("\\.\COM5", "COM5", "com5"): 5; 0 for any
    // other name. ComName: "COM5" for each of those, any other name as it is.
    static int ComNumber(const QString &device);
    static QString ComName(const QString &device);

private:
    QString Resolve(int port, std::optional<QStringList> &present) const;
    QString ResolveCom(int port, const QStringList &present) const;
    void ListOnce(std::optional<QStringList> &present) const;
    QList<TPortInfo> Listed() const;
    void AddSockets(QList<TPortInfo> &devices) const;

    QHash<int, QString> FRouted;
    bool FFolderListed = false; // the devices are the folder's entries, looked at each time
};
