#include "platform/portnames.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QSerialPortInfo>

#include <algorithm>
#include <tuple>

#ifdef Q_OS_UNIX
#include <sys/stat.h>
#endif

namespace {

const QStringList AdapterKinds{QStringLiteral("ttyUSB"), QStringLiteral("ttyACM")};

// Cuts only the digits at the end: "ttyUSB10" gives "ttyUSB", and a name without any stays whole.
QString Stem(const QString &name) {
    qsizetype digits = name.size();
    while (digits > 0 && name[digits - 1].isDigit())
        --digits;
    return name.left(digits);
}

// Where a device stands among the ports: USB adapters, then USB CDC ones, then the PC's own
// ports, then any other kind; within a kind by number (ttyUSB2 before ttyUSB10).
auto PortOrder(const QString &name) {
    static const QStringList kinds = AdapterKinds + QStringList{QStringLiteral("ttyS")};
    const QString stem = Stem(name);
    const qsizetype kind = kinds.indexOf(stem);
    // Unknown kinds share the rank 3, so the stem keeps each of them together. A missing number
    // reads as 0, and the full name settles what is still equal. "ttyUSB10" gives 0, "ttyUSB", 10.
    return std::make_tuple(kind < 0 ? kinds.size() : kind, stem,
                           QStringView(name).sliced(stem.size()).toULongLong(), name);
}

void SortByPort(QList<TPortInfo> &devices) {
    std::sort(devices.begin(), devices.end(), [](const TPortInfo &a, const TPortInfo &b) {
        // False sorts before true, hence the negation: an adapter on COM7 comes ahead of a COM1
        // that is none, though both names have the same kind.
        return std::tuple(!a.Adapter, PortOrder(QFileInfo(a.Device).fileName())) <
               std::tuple(!b.Adapter, PortOrder(QFileInfo(b.Device).fileName()));
    });
}

// The part of each name that the others do not share: the common start and end cut at a "-" or
// ":" ("pci-0000:00:14.0-usb-0:1.2:1.0-port0" and "...-usb-0:1.3:1.0-port0": "1.2" and "1.3").
// A name alone keeps its USB path ("0:1.2"), or is kept whole.
QStringList Distinct(const QStringList &names) {
    // A lone name shares all of itself, so the comparison below could leave nothing of it.
    if (names.size() == 1) {
        static const QRegularExpression usb(QStringLiteral("-usb[v0-9]*-([0-9]+:[0-9.]+):"));
        const QRegularExpressionMatch match = usb.match(names[0]);
        return {match.hasMatch() ? match.captured(1) : names[0]};
    }
    // Counts the positions, from whichever end `at` reads, at which all names agree; the shortest
    // name bounds it. With no names all_of would hold forever, so the list must not be empty.
    const auto shared = [&](auto at) {
        qsizetype length = 0;
        while (std::all_of(names.begin(), names.end(), [&](const QString &name) {
            return length < name.size() && at(name, length) == at(names[0], length);
        }))
            ++length;
        return length;
    };
    qsizetype start = shared([](const QString &name, qsizetype i) { return name[i]; });
    qsizetype end =
        shared([](const QString &name, qsizetype i) { return name[name.size() - 1 - i]; });
    const auto separator = [](QChar c) { return c == u'-' || c == u':'; };
    // Cutting back to a separator keeps numbers whole: "0:1.12:" and "0:1.13:" agree up to "1.1",
    // but the results are "1.12" and "1.13", not "2" and "3".
    while (start > 0 && !separator(names[0][start - 1]))
        --start;
    while (end > 0 && !separator(names[0][names[0].size() - end]))
        --end;
    QStringList distinct;
    // Start and end can overlap: "a-b-c" and "a-b-b-c" share 4 characters each way, which leaves
    // -1 of the longer one. Given -1, mid would take the rest of the name, hence the floor of 0.
    for (const QString &name : names)
        distinct << name.mid(start, std::max<qsizetype>(0, name.size() - start - end));
    return distinct;
}

// A device's name as the port opens it: a bare name is one under /dev.
QString AsOpened(const QString &device) {
#ifdef Q_OS_UNIX
    return device.contains(u'/') ? device : QStringLiteral("/dev/") + device;
#else
    return device;
#endif
}

#ifdef Q_OS_UNIX
std::optional<struct stat> NodeOf(const QString &device) {
    struct stat node {};
    if (::stat(QFile::encodeName(device).constData(), &node) != 0)
        return std::nullopt;
    return node;
}
#endif

} // namespace

// Windows' own spellings: "\\.\COM5" as the system lists a port (QSerialPortInfo's
// systemLocation), "//./COM5", and "COM5" in any case. "COM05" is another name to Windows.
int TPortNames::ComNumber(const QString &device) {
    static const QRegularExpression com(QStringLiteral(R"(^(?:\\\\\.\\|//\./)?com([1-9][0-9]*)$)"),
                                        QRegularExpression::CaseInsensitiveOption);
    const QRegularExpressionMatch match = com.match(device);
    return match.hasMatch() ? match.captured(1).toInt() : 0;
}

QString TPortNames::ComName(const QString &device) {
    const int number = ComNumber(device);
    return number > 0 ? QStringLiteral("COM%1").arg(number) : device;
}

TPortNames TPortNames::FromEnvironment() {
    TPortNames names;
#ifdef Q_OS_WIN
    // The ports present as a test gives them; Windows has no folder of devices to stand in.
    if (const QString present = qEnvironmentVariable("BELLORIN_PRESENT_PORTS"); !present.isEmpty())
        names.Present = present.split(u';', Qt::SkipEmptyParts);
#endif
    const QString folder = qEnvironmentVariable("BELLORIN_DEVICE_FOLDER");
    if (folder.isEmpty())
        return names;
    names.Directory = QDir(folder).absolutePath();
    // Makes Listed read the folder's entries instead of asking QSerialPortInfo, unless Present is
    // set, which goes first.
    names.FFolderListed = true;
    return names;
}

void TPortNames::Route(int port, const QString &device) {
    if (device.isEmpty())
        FRouted.remove(port);
    else
        FRouted.insert(port, device);
}

QString TPortNames::DeviceName(int port) const {
    // Left unset, so that a routed port or an existing alias is answered without listing the
    // devices.
    std::optional<QStringList> present;
    return Resolve(port, present);
}

QList<TPortInfo> TPortNames::Ports(int ports) const {
    const QList<TPortInfo> devices = Devices();
    // Filled beforehand in the order of `devices`, so that an index into one fits the other and
    // every port is resolved against the same listing.
    std::optional<QStringList> present = QStringList();
    for (const TPortInfo &device : devices)
        *present << device.Device;
    QList<TPortInfo> listed;
    for (int port = 1; port <= ports; ++port) {
        const QString device = Resolve(port, present);
        // Compared as text: a route to an unlisted device, an alias such as /dev/COM1 or a
        // fallback name is not found and is listed by its name alone.
        const qsizetype at = present->indexOf(device);
        listed << (at >= 0 ? devices[at] : TPortInfo{device});
    }
    return listed;
}

// The devices present are listed into `present` the first time a port needs them.
QString TPortNames::Resolve(int port, std::optional<QStringList> &present) const {
    // Route never stores an empty device, so empty means that the port has no route.
    const QString routed = FRouted.value(port);
    if (!routed.isEmpty())
        return routed;
    if (ComNames) {
        ListOnce(present);
        return ResolveCom(port, *present);
    }
    const QString named = QStringLiteral("%1/COM%2").arg(Directory).arg(port);
    const QFileInfo alias(named);
    // exists() follows a link and is false when its target is gone; isSymLink() still sees the
    // link.
    if (alias.exists() || alias.isSymLink())
        return named;
    ListOnce(present);
    // Ports count from 1, the list and ttyS from 0; port must be at least 1.
    return port <= present->size() ? (*present)[port - 1]
                                   : QStringLiteral("%1/ttyS%2").arg(Directory).arg(port - 1);
}

// The ports up to this one (at least the window's) whose own COM port is absent take the other
// ports present, in their order: with COM1 and COM5 present, port 2 is COM5.
QString TPortNames::ResolveCom(int port, const QStringList &present) const {
    // The reach grows with the port asked for: with COM5 present, port 5 has it as its own, while
    // for ports 1 to 4 it is among the others.
    const int reach = std::max(port, ListedPorts);
    QList<bool> own(reach + 1, false);
    QStringList others;
    for (const QString &device : present) {
        const int number = ComNumber(device);
        if (number >= 1 && number <= reach)
            own[number] = true;
        else
            others << device;
    }
    if (own[port])
        return QStringLiteral("COM%1").arg(port);
    // Each lower port without its own COM port has taken one of the others. With COM1 and COM5
    // present, port 2 has 0 before it and gets COM5; port 3 has 1, which is past the end, and
    // stays COM3.
    const qsizetype before = std::count(own.begin() + 1, own.begin() + port, false);
    return before < others.size() ? others[before] : QStringLiteral("COM%1").arg(port);
}

void TPortNames::ListOnce(std::optional<QStringList> &present) const {
    // A list that is set but empty counts as listed: no devices were found, and they are not
    // looked for again.
    if (present)
        return;
    present = QStringList();
    for (const TPortInfo &device : Devices())
        *present << device.Device;
}

QList<TPortInfo> TPortNames::Devices() const {
    QList<TPortInfo> devices = Listed();
    SortByPort(devices);
    AddSockets(devices);
    for (TPortInfo &device : devices)
        device.Identity = Identity(device.Device);
    return devices;
}

QList<TPortInfo> TPortNames::Adapters() const {
    QList<TPortInfo> adapters = Devices();
    adapters.removeIf([](const TPortInfo &device) { return !device.Adapter; });
    return adapters;
}

TPortInfo TPortNames::Named(const QString &device) const {
    const QString real = QFileInfo(device).canonicalFilePath();
    for (const TPortInfo &present : Devices())
        if (present.Device == device ||
            (!real.isEmpty() && QFileInfo(present.Device).canonicalFilePath() == real))
            return {device,          present.Socket,  present.Serial, present.Description,
                    present.Adapter, present.Identity};
    return {.Device = device, .Identity = Identity(device)};
}

QString TPortNames::Described(const TPortInfo &device) {
    return device.Description.isEmpty()
               ? device.Device
               : QStringLiteral("%1 (%2)").arg(device.Device, device.Description);
}

QString TPortNames::Identity(const QString &device) {
#ifdef Q_OS_UNIX
    const std::optional<struct stat> node = NodeOf(AsOpened(device));
    return node ? QStringLiteral("%1:%2:%3")
                      .arg(qulonglong(node->st_rdev))
                      .arg(qulonglong(node->st_dev))
                      .arg(qulonglong(node->st_ino))
                : QString();
#else
    return device; // no node to tell one plugging from the next
#endif
}

bool TPortNames::SameDevice(const QString &one, const QString &other) {
    const QString first = AsOpened(one);
    const QString second = AsOpened(other);
#ifdef Q_OS_WIN
    return first.compare(second, Qt::CaseInsensitive) == 0; // "COM5", "com5"
#else
    if (first == second)
        return true;
    const QString real = QFileInfo(first).canonicalFilePath();
    if (!real.isEmpty() && real == QFileInfo(second).canonicalFilePath())
        return true;
    // Two nodes of one character device.
    const std::optional<struct stat> a = NodeOf(first);
    const std::optional<struct stat> b = NodeOf(second);
    return a && b && S_ISCHR(a->st_mode) && S_ISCHR(b->st_mode) && a->st_rdev == b->st_rdev;
#endif
}

// As the system lists them, or the names that stand in for them.
QList<TPortInfo> TPortNames::Listed() const {
    QList<TPortInfo> devices;
    if (Present && ComNames) {
        for (const QString &entry : *Present) {
            const QStringList fields = entry.split(u'|');
            devices.append({.Device = ComName(fields[0]),
                            .Description = fields.value(1),
                            .Adapter = fields.value(2) == u"usb"});
        }
        return devices;
    }
    if (Present || FFolderListed) {
        const QStringList names =
            Present ? *Present
                    : QDir(Directory).entryList({QStringLiteral("tty*"), QStringLiteral("rfcomm*")},
                                                QDir::System | QDir::Files);
        for (const QString &name : names)
            devices.append(
                {.Device = Directory + u'/' + name, .Adapter = AdapterKinds.contains(Stem(name))});
        return devices;
    }
    for (const QSerialPortInfo &info : QSerialPortInfo::availablePorts()) {
#ifdef Q_OS_WIN
        const bool adapter = info.hasVendorIdentifier();
#else
        const bool adapter = AdapterKinds.contains(Stem(info.portName()));
#endif
        const QString device = ComNames ? ComName(info.systemLocation()) : info.systemLocation();
        devices.append({device, {}, info.serialNumber(), info.description(), adapter});
    }
    return devices;
}

// The sockets from serial/by-path in the devices' folder, where the system makes it.
void TPortNames::AddSockets(QList<TPortInfo> &devices) const {
    const QDir byPath(Directory + QStringLiteral("/serial/by-path"));
    QHash<QString, QString> socketOf;
    // The hash holds one link for each device name, so a "-usbv" link left in could replace the
    // other link to the same device.
    for (const QFileInfo &link : byPath.entryInfoList(QDir::System | QDir::Files))
        if (!link.fileName().contains(QStringLiteral("-usbv")))
            socketOf.insert(QFileInfo(link.symLinkTarget()).fileName(), link.fileName());
    QStringList names;
    // These point into `devices`, which must not grow or shrink until the sockets are written.
    QList<TPortInfo *> placed;
    for (TPortInfo &device : devices)
        if (const QString name = socketOf.value(QFileInfo(device.Device).fileName());
            !name.isEmpty()) {
            names << name;
            placed << &device;
        }
    if (names.isEmpty())
        return;
    const QStringList distinct = Distinct(names);
    for (qsizetype i = 0; i < placed.size(); ++i)
        placed[i]->Socket = distinct[i];
}
