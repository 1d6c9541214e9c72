// The desktop's serial stack on the kit simulator's pseudo-terminal: which device a port number
// names, the serial component opening the line (its settings, what keeps it from opening, lock
// files left behind, what waited before), what the system holds, the far end hanging up, and a
// port chosen in the window while the link is open. The protocol itself, on a kit in memory, is
// tst_protocol's.

#include "fixture.h"
#include "run.h"
#include "stream.h"
#include "support.h"
#include "testing.h"

#include <QComboBox>
#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QPushButton>
#include <QScopeGuard>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>

#include <fcntl.h>
#include <linux/capability.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <memory>
#include <optional>
#include <thread>

using namespace std::chrono_literals;

namespace {

// What the view is told of a command that got no reply.
QStringList NoReplyTo(char letter) {
    return {QStringLiteral("no reply to ") + QChar::fromLatin1(letter)};
}

// Named with the program that holds it and its process id.
QString InUse(const QString &device, const QString &program, qint64 pid) {
    return QStringLiteral("%1 is in use by another program (%2, process %3)")
        .arg(device, program)
        .arg(pid);
}

// What keeps the port from opening.
enum class TObstacle {
    Missing,   // the device does not exist
    Forbidden, // the device is not ours to open
    Flock,     // another program holds it by flock
    Exclusive, // another program has it open for itself alone (TIOCEXCL)
};

// This thread without the given capabilities, as an ordinary user's program runs (the tests may
// run as root, for whom the system waives what these tests need).
class TWithout {
public:
    explicit TWithout(std::initializer_list<int> capabilities) {
        ::syscall(SYS_capget, &FHeader, FSaved);
        __user_cap_data_struct lowered[2] = {FSaved[0], FSaved[1]};
        for (const int capability : capabilities)
            lowered[CAP_TO_INDEX(capability)].effective &= ~CAP_TO_MASK(capability);
        ::syscall(SYS_capset, &FHeader, lowered);
    }
    ~TWithout() { ::syscall(SYS_capset, &FHeader, FSaved); }
    TWithout(const TWithout &) = delete;
    TWithout &operator=(const TWithout &) = delete;

private:
    __user_cap_header_struct FHeader{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct FSaved[2]{};
};

// Who a lock file names as its owner.
enum class TOwner {
    Live,   // a program that runs
    Zombie, // a program that has ended, its end not yet taken note of: its pid still exists
    Reaped, // a program that has ended and is gone
};

// A child that ends at once; unless reaped, it stays a zombie until waited for.
pid_t EndedChild(bool reaped) {
    const pid_t child = ::fork();
    if (child == 0)
        ::_exit(0);
    siginfo_t info{};
    ::waitid(P_PID, id_t(child), &info, WEXITED | (reaped ? 0 : WNOWAIT));
    return child;
}

// The reason a port gave for not opening; empty where it opened.
QString Reason(const TResult &opened) {
    const TPortNotOpened *refused = opened.As<TPortNotOpened>();
    return refused != nullptr ? QString::fromStdString(refused->Reason) : QString();
}

QByteArray Bytes(const TBytes &bytes) {
    return {reinterpret_cast<const char *>(bytes.data()), qsizetype(bytes.size())};
}

} // namespace

class TLinkTest : public QObject {
    Q_OBJECT

private slots:
    void init();
    void cleanup();
    void deviceNames_data();
    void deviceNames();
    void comNumber_data();
    void comNumber();
    void comNames_data();
    void comNames();
    void comPortsPresent_data();
    void comPortsPresent();
    void openSetsTheLine();
    void inCountSeesWhatTheSystemHolds();
    void openFails_data();
    void openFails();
    void lockFileOwner_data();
    void lockFileOwner();
    void openDiscardsWhatWaited();
    void reopenWhileOpen();
    void yToAKitGone();
    void farEndVanishes_data();
    void farEndVanishes();
    void portChoiceOnOpenLink();
    void portChoiceDuringCountedWait();

private:
    bool ShowWindow(const TPortNames &ports);
    QString KitLockFile();
    QByteArray Wire() const { return FKit->Log().join(); }
    TQCCom32 &Com() const { return FLink->Com; }
    TProtocol &Protocol() const { return FLink->Protocol; }
    const QStringList &Told() const { return FLink->View.Told; }

    std::unique_ptr<TKit> FKit;
    std::unique_ptr<TEngineLink> FLink;
    std::unique_ptr<TShownWindow> FWindow;
};

void TLinkTest::init() {
    ResetSignals();
    FLink = std::make_unique<TEngineLink>();
    FKit = std::make_unique<TKit>(TChip::Mega8);
    FLink->Ports.Route(1, FKit->Device());
}

void TLinkTest::cleanup() {
    FWindow.reset();
    FLink.reset();
    FKit.reset();
    ResetSignals();
}

// For the tests of the window's wiring: the window with its own link on the ports given, its
// boxes answered.
bool TLinkTest::ShowWindow(const TPortNames &ports) {
    FWindow = std::make_unique<TShownWindow>(ports);
    return FWindow->Exposed;
}

void TLinkTest::deviceNames_data() {
    QTest::addColumn<int>("port");
    QTest::addColumn<QStringList>("present"); // the serial devices present, as the system lists
    QTest::addColumn<QString>("routed");      // SetDeviceName's; empty: none
    QTest::addColumn<QString>("own");         // the device in the folder that stands for /dev
    // The folder holds COM2 alone.
    const QStringList three{"ttyS0", "ttyUSB0", "ttyACM0"};
    const QStringList mixed{"ttyS1", "ttyUSB10", "ttyACM0", "ttyUSB2", "ttyAMA0"};
    QTest::newRow("COM1 absent, none present: the PC's own first port")
        << 1 << QStringList() << QString() << "ttyS0";
    QTest::newRow("COM2 present") << 2 << QStringList() << QString() << "COM2";
    QTest::newRow("COM4 absent") << 4 << QStringList() << QString() << "ttyS3";
    QTest::newRow("routed elsewhere") << 2 << QStringList() << "/dev/pts/99"
                                      << "COM2";
    QTest::newRow("1st present: the USB adapter") << 1 << three << QString() << "ttyUSB0";
    QTest::newRow("COM2 before the 2nd present") << 2 << three << QString() << "COM2";
    QTest::newRow("3rd present: the PC's own port") << 3 << three << QString() << "ttyS0";
    QTest::newRow("fewer present than 4: ttyS3") << 4 << three << QString() << "ttyS3";
    QTest::newRow("USB adapters by number") << 1 << mixed << QString() << "ttyUSB2";
    QTest::newRow("CDC adapters after USB ones") << 3 << mixed << QString() << "ttyACM0";
    QTest::newRow("the PC's own after the adapters") << 4 << mixed << QString() << "ttyS1";
    QTest::newRow("other kinds last")
        << 1 << QStringList{"ttyAMA0", "ttyS4"} << QString() << "ttyS4";
}

void TLinkTest::deviceNames() {
    QFETCH(int, port);
    QFETCH(QStringList, present);
    QFETCH(QString, routed);
    QFETCH(QString, own);
    const QTemporaryDir dev;
    QVERIFY(QFile(dev.filePath(QStringLiteral("COM2"))).open(QIODevice::WriteOnly));
    TPortNames names;
    names.Directory = dev.path();
    names.Present = present;
    names.Route(port, routed);
    QCOMPARE(names.DeviceName(port), routed.isEmpty() ? dev.filePath(own) : routed);
    // An empty name undoes the routing.
    names.Route(port, QString());
    QCOMPARE(names.DeviceName(port), dev.filePath(own));
}

void TLinkTest::comNumber_data() {
    QTest::addColumn<QString>("name");
    QTest::addColumn<int>("number");
    QTest::addColumn<QString>("shown");
    QTest::newRow("COM5") << "COM5" << 5 << "COM5";
    QTest::newRow("com5") << "com5" << 5 << "COM5";
    QTest::newRow("Com12") << "Com12" << 12 << "COM12";
    QTest::newRow("as the system lists it") << R"(\\.\COM5)" << 5 << "COM5";
    QTest::newRow("as the system lists it, lower case") << R"(\\.\com12)" << 12 << "COM12";
    QTest::newRow("with slashes") << "//./COM3" << 3 << "COM3";
    QTest::newRow("COM256") << "COM256" << 256 << "COM256";
    QTest::newRow("no number") << "COM" << 0 << "COM";
    QTest::newRow("COM0") << "COM0" << 0 << "COM0";
    QTest::newRow("a leading zero: another name") << "COM05" << 0 << "COM05";
    QTest::newRow("a space after") << "COM5 " << 0 << "COM5 ";
    QTest::newRow("the prefix alone") << R"(\\.\)" << 0 << R"(\\.\)";
    QTest::newRow("half the prefix") << R"(\\COM5)" << 0 << R"(\\COM5)";
    QTest::newRow("another kind of port") << R"(\\.\CNCA0)" << 0 << R"(\\.\CNCA0)";
    QTest::newRow("a printer port") << "LPT1" << 0 << "LPT1";
    QTest::newRow("too large a number") << "COM99999999999" << 0 << "COM99999999999";
    QTest::newRow("a Linux device") << "/dev/ttyS0" << 0 << "/dev/ttyS0";
    QTest::newRow("a Linux alias") << "/dev/COM1" << 0 << "/dev/COM1";
}

void TLinkTest::comNumber() {
    QFETCH(QString, name);
    QFETCH(int, number);
    QFETCH(QString, shown);
    QCOMPARE(TPortNames::ComNumber(name), number);
    QCOMPARE(TPortNames::ComName(name), shown);
}

void TLinkTest::comNames_data() {
    QTest::addColumn<int>("port");
    QTest::addColumn<QStringList>("present"); // port|description|usb
    QTest::addColumn<QString>("device");
    const QStringList usual{"COM1|Communications Port", "COM5|USB Serial Port|usb",
                            "COM7|USB-SERIAL CH340|usb"};
    QTest::newRow("COM1 present") << 1 << usual << "COM1";
    QTest::newRow("COM2 absent: the 1st other, an adapter") << 2 << usual << "COM5";
    QTest::newRow("COM3 absent: the 2nd other") << 3 << usual << "COM7";
    QTest::newRow("none left for COM4") << 4 << usual << "COM4";
    QTest::newRow("--port 5: COM5 itself") << 5 << usual << "COM5";
    QTest::newRow("--port 9: absent, none left") << 9 << usual << "COM9";
    const QStringList full{"COM1|a", "COM2|b", "COM3|c", "COM4|d", "COM5|USB Serial Port|usb"};
    QTest::newRow("COM1 to COM4 present: their own") << 4 << full << "COM4";
    const QStringList mixed{"COM10|USB|usb", "COM3|Communications Port", "COM6|USB|usb"};
    QTest::newRow("adapters first, by number") << 1 << mixed << "COM6";
    QTest::newRow("COM10 after COM6") << 2 << mixed << "COM10";
    QTest::newRow("COM3 keeps its place") << 3 << mixed << "COM3";
    QTest::newRow("nothing present") << 1 << QStringList() << "COM1";
    // As Qt lists them on Windows: "\\.\COMn".
    const QStringList listed{R"(\\.\COM1|Communications Port)", R"(\\.\COM5|USB Serial Port|usb)",
                             R"(\\.\COM7|USB-SERIAL CH340|usb)"};
    QTest::newRow("listed: COM1 present") << 1 << listed << "COM1";
    QTest::newRow("listed: COM2 absent, the 1st other") << 2 << listed << "COM5";
    QTest::newRow("listed: COM3 absent, the 2nd other") << 3 << listed << "COM7";
    QTest::newRow("listed: none left for COM4") << 4 << listed << "COM4";
    QTest::newRow("listed: --port 5, COM5 itself") << 5 << listed << "COM5";
    // A PC's own COM1 and COM3, a kit's adapter on COM5: port 3 is COM3, port 2 the kit.
    const QStringList own{R"(\\.\COM1|Communications Port)", R"(\\.\COM3|Communications Port)",
                          R"(\\.\COM5|USB Serial Port|usb)"};
    QTest::newRow("listed: COM1 its own") << 1 << own << "COM1";
    QTest::newRow("listed: COM2 absent, the adapter") << 2 << own << "COM5";
    QTest::newRow("listed: COM3 its own") << 3 << own << "COM3";
    QTest::newRow("listed: nothing left for COM4") << 4 << own << "COM4";
    const QStringList spelt{R"(\\.\com3|Communications Port)", "com1|a", "//./COM6|USB|usb"};
    QTest::newRow("any spelling: COM1") << 1 << spelt << "COM1";
    QTest::newRow("any spelling: COM2, the adapter") << 2 << spelt << "COM6";
    QTest::newRow("any spelling: COM3") << 3 << spelt << "COM3";
}

// Windows' names: port n is COMn where it is present, else another port present in its place,
// so that a kit on COM5 is one of the window's four.
void TLinkTest::comNames() {
    QFETCH(int, port);
    QFETCH(QStringList, present);
    QFETCH(QString, device);
    TPortNames names;
    names.ComNames = true;
    names.Present = present;
    QCOMPARE(names.DeviceName(port), device);
    if (port <= 4)
        QCOMPARE(names.Ports(4)[port - 1].Device, device);
}

void TLinkTest::comPortsPresent_data() {
    QTest::addColumn<QStringList>("present");
    QTest::addColumn<QStringList>("described"); // each port present, as it is named
    const QStringList shown{"COM5 (USB Serial Port)", "COM7 (USB-SERIAL CH340)",
                            "COM1 (Communications Port)"};
    QTest::newRow("bare names") << QStringList{"COM1|Communications Port",
                                               "COM5|USB Serial Port|usb",
                                               "COM7|USB-SERIAL CH340|usb"}
                                << shown;
    QTest::newRow("as the system lists them")
        << QStringList{R"(\\.\COM1|Communications Port)", R"(\\.\COM5|USB Serial Port|usb)",
                       R"(\\.\COM7|USB-SERIAL CH340|usb)"}
        << shown;
    QTest::newRow("lower case, no description")
        << QStringList{R"(\\.\com12|USB|usb)", R"(\\.\com2)"} << QStringList{"COM12 (USB)", "COM2"};
}

// The ports present, the port a number stands for and its first line ("Port 2: COM5 (USB Serial
// Port)") name each port as "COMn" however the system spells it.
void TLinkTest::comPortsPresent() {
    QFETCH(QStringList, present);
    QFETCH(QStringList, described);
    TPortNames names;
    names.ComNames = true;
    names.Present = present;
    QStringList devices;
    for (const TPortInfo &device : names.Devices())
        devices << TPortNames::Described(device);
    QCOMPARE(devices, described);
    for (int port = 1; port <= TPortNames::ListedPorts; ++port) {
        const TPortInfo listed = names.Ports(TPortNames::ListedPorts)[port - 1];
        QCOMPARE(TPortNames::Described(names.Named(names.DeviceName(port))),
                 TPortNames::Described(listed));
        QVERIFY2(TPortNames::ComNumber(listed.Device) > 0 &&
                     TPortNames::ComName(listed.Device) == listed.Device,
                 qPrintable(listed.Device));
    }
    QCOMPARE(names.Adapters().value(0).Device, described[0].section(u' ', 0, 0));
}

// Whatever the line was set to before, the open link runs at 19200 baud, 8N1, without flow
// control; another descriptor of the same terminal sees its settings.
void TLinkTest::openSetsTheLine() {
    const int observer = ::open(qPrintable(FKit->Device()), O_RDWR | O_NOCTTY | O_NONBLOCK);
    QVERIFY(observer >= 0);
    const auto closeObserver = qScopeGuard([observer] { ::close(observer); });
    termios line{};
    QCOMPARE(::tcgetattr(observer, &line), 0);
    ::cfsetspeed(&line, B9600);
    line.c_cflag = (line.c_cflag & ~tcflag_t(CSIZE)) | CS7 | PARENB | CSTOPB | CRTSCTS;
    line.c_iflag |= IXON | IXOFF;
    QCOMPARE(::tcsetattr(observer, TCSANOW, &line), 0);

    QVERIFY(Protocol().OpenPort());
    QCOMPARE(::tcgetattr(observer, &line), 0);
    QCOMPARE(::cfgetospeed(&line), speed_t(B19200));
    QCOMPARE(::cfgetispeed(&line), speed_t(B19200));
    QCOMPARE(line.c_cflag & (CSIZE | PARENB | CSTOPB | CRTSCTS), tcflag_t(CS8));
    QCOMPARE(line.c_iflag & (IXON | IXOFF), tcflag_t(0));
}

void TLinkTest::inCountSeesWhatTheSystemHolds() {
    QVERIFY(Protocol().OpenPort());
    QCOMPARE(Com().InCount(), 0);
    FKit->Send("abc");
    // No event is handled here, so QSerialPort has read nothing by itself.
    const QDeadlineTimer limit(5000);
    while (Com().InCount() < 3 && !limit.hasExpired())
        std::this_thread::yield();
    QCOMPARE(Com().InCount(), 3);
    QCOMPARE(Bytes(Com().Take()), QByteArray("abc"));
    QCOMPARE(Com().InCount(), 0);
    Protocol().ClosePort();
    QCOMPARE(Com().InCount(), 0);
}

void TLinkTest::openFails_data() {
    QTest::addColumn<TObstacle>("obstacle");
    QTest::newRow("no such device") << TObstacle::Missing;
    QTest::newRow("not ours to open") << TObstacle::Forbidden;
    QTest::newRow("another program holds it by flock") << TObstacle::Flock;
    QTest::newRow("another program holds it for itself") << TObstacle::Exclusive;
}

void TLinkTest::openFails() {
    QFETCH(TObstacle, obstacle);
    const bool held = obstacle == TObstacle::Flock || obstacle == TObstacle::Exclusive;
    const QByteArray device = FKit->Device().toLocal8Bit();
    QTemporaryDir dir;
    QProcess holder;
    int exclusive = -1;
    std::optional<TWithout> user;
    if (obstacle == TObstacle::Flock) {
        // One process from start to end, so that killing it lets go of the port.
        holder.start(QStringLiteral("flock"),
                     {QStringLiteral("--no-fork"), FKit->Device(), QStringLiteral("-c"),
                      QStringLiteral("echo held; exec sleep 60")});
        QVERIFY(holder.waitForReadyRead(5000));
        // "held" comes from the shell just before it becomes sleep.
        const auto name = [&holder] {
            QFile comm(QStringLiteral("/proc/%1/comm").arg(holder.processId()));
            return comm.open(QIODevice::ReadOnly) ? comm.readAll() : QByteArray();
        };
        QTRY_COMPARE(name(), QByteArray("sleep\n"));
    } else if (obstacle == TObstacle::Exclusive) {
        exclusive = ::open(device.constData(), O_RDWR | O_NOCTTY | O_NONBLOCK);
        QVERIFY(exclusive >= 0 && ::ioctl(exclusive, TIOCEXCL) == 0);
        user.emplace(std::initializer_list<int>{CAP_SYS_ADMIN});
    } else if (obstacle == TObstacle::Forbidden) {
        QCOMPARE(::chmod(device.constData(), 0), 0);
        user.emplace(std::initializer_list<int>{CAP_DAC_OVERRIDE, CAP_DAC_READ_SEARCH});
    } else {
        FLink->Ports.Route(1, dir.filePath(QStringLiteral("ttyNone")));
    }
    const auto letGo = [&] {
        holder.kill();
        holder.waitForFinished();
        if (exclusive >= 0)
            ::ioctl(exclusive, TIOCNXCL);
        ::close(exclusive);
        exclusive = -1;
        ::chmod(device.constData(), 0620);
    };
    const auto letGoAtEnd = qScopeGuard(letGo);
    const TResult opened = Protocol().OpenPort();
    QVERIFY(opened.Is<TPortNotOpened>());
    QVERIFY(!Com().Opened());
    QCOMPARE(Told(), QStringList{QStringLiteral("port not opened")});
    // The reason, for stderr, names the device and why it would not open.
    const QString named = QStringLiteral("cannot open %1: ").arg(FLink->Ports.DeviceName(1));
    const QString reason = Reason(opened);
    if (obstacle == TObstacle::Flock) {
        QCOMPARE(reason, InUse(FKit->Device(), "sleep", holder.processId()));
    } else if (obstacle == TObstacle::Exclusive) {
        QCOMPARE(reason, InUse(FKit->Device(), "tst_link", QCoreApplication::applicationPid()));
    } else {
        QVERIFY2(reason.startsWith(named), qPrintable(reason));
        QVERIFY2(reason.size() > named.size(), "no reason given");
    }
    // The port gives the same words itself, each time it is tried.
    QCOMPARE(Com().Open(), std::optional(reason.toStdString()));
    QCOMPARE(Wire(), QByteArray());
    if (held) {
        // Once the other program lets go, the port opens.
        letGo();
        QVERIFY(Protocol().OpenPort());
        QCOMPARE(Told(), QStringList{QStringLiteral("port not opened")});
    }
}

// Where QSerialPort keeps the lock file of the kit's device, found while the link holds it.
QString TLinkTest::KitLockFile() {
    if (!Protocol().OpenPort())
        return {};
    const QString name = QStringLiteral("LCK..") + FKit->Device().mid(5).replace(u'/', u'_');
    QString found;
    for (const QString &directory :
         {QStringLiteral("/var/lock"), QStringLiteral("/etc/locks"),
          QStringLiteral("/var/spool/locks"), QStringLiteral("/var/spool/uucp"),
          QStringLiteral("/tmp"), QStringLiteral("/var/tmp"), QStringLiteral("/var/lock/lockdev"),
          QStringLiteral("/run/lock"), QDir::tempPath()})
        if (found.isEmpty() && QFile::exists(directory + u'/' + name))
            found = directory + u'/' + name;
    Protocol().ClosePort();
    return found;
}

void TLinkTest::lockFileOwner_data() {
    QTest::addColumn<TOwner>("owner");
    QTest::addColumn<bool>("qtForm"); // QLockFile's lines, else the pid alone, padded (UUCP)
    QTest::addColumn<bool>("opens");
    QTest::newRow("live program, QLockFile's form") << TOwner::Live << true << false;
    QTest::newRow("live program, the pid alone") << TOwner::Live << false << false;
    QTest::newRow("ended, not taken note of, QLockFile's form") << TOwner::Zombie << true << true;
    QTest::newRow("ended, not taken note of, the pid alone") << TOwner::Zombie << false << true;
    QTest::newRow("ended and gone, QLockFile's form") << TOwner::Reaped << true << true;
    QTest::newRow("ended and gone, the pid alone") << TOwner::Reaped << false << true;
}

// A run killed hard leaves its lock file behind: the next run takes it over at once, while a
// live program's lock keeps the port closed.
void TLinkTest::lockFileOwner() {
    QFETCH(TOwner, owner);
    QFETCH(bool, qtForm);
    QFETCH(bool, opens);
    const QString lockFile = KitLockFile();
    QVERIFY(!lockFile.isEmpty());
    QProcess live;
    pid_t pid = 0;
    if (owner == TOwner::Live) {
        live.start(QStringLiteral("sleep"), {QStringLiteral("60")});
        QVERIFY(live.waitForStarted());
        pid = pid_t(live.processId());
    } else {
        pid = EndedChild(owner == TOwner::Reaped);
    }
    const auto tidy = qScopeGuard([&] {
        Protocol().ClosePort();
        QFile::remove(lockFile);
        live.kill();
        live.waitForFinished();
        if (owner == TOwner::Zombie)
            ::waitpid(pid, nullptr, 0);
    });
    QFile lock(lockFile);
    QVERIFY(lock.open(QIODevice::WriteOnly));
    const QByteArray text = qtForm ? QByteArray::number(pid) + "\n" +
                                         (owner == TOwner::Live ? "sleep" : "tst_link") + "\n" +
                                         QSysInfo::machineHostName().toUtf8() + "\n"
                                   : QByteArray::number(pid).rightJustified(10) + "\n";
    QCOMPARE(lock.write(text), text.size());
    lock.close();

    const TResult opened = Protocol().OpenPort();
    QCOMPARE(bool(opened), opens);
    QCOMPARE(Reason(opened), opens ? QString() : InUse(FKit->Device(), "sleep", pid));
    if (opens)
        QVERIFY(Protocol().LoadLow(1));
    // A live owner's file stays as it was.
    QVERIFY(lock.open(QIODevice::ReadOnly));
    QCOMPARE(lock.readAll() == text, !opens);
}

void TLinkTest::openDiscardsWhatWaited() {
    FKit->Send("\r\r\r");
    QVERIFY(Protocol().OpenPort());
    QCOMPARE(Com().InCount(), 0);
    // So a stray CR from before cannot answer the first command; its limit passes in a few
    // milliseconds.
    FKit->AddMisdeed({.Letter = 'c', .Reply = TKitBytes()});
    FLink->Clock.Set(0, 100);
    QVERIFY(!Protocol().LoadLow(0));
    QCOMPARE(Told(), NoReplyTo('c'));
}

void TLinkTest::reopenWhileOpen() {
    QVERIFY(Protocol().OpenPort());
    FKit->Send("\r\r");
    QTRY_COMPARE(Com().InCount(), 2);
    QVERIFY(Protocol().OpenPort());
    QVERIFY(Com().Opened());
    QCOMPARE(Com().InCount(), 0);
    QVERIFY(Protocol().LoadLow(7));
    QCOMPARE(Wire(), QByteArray("c\x07"));
    Protocol().ClosePort();
    QVERIFY(!Com().Opened());
    Protocol().ClosePort();
    QVERIFY(!Com().Opened());
    QCOMPARE(Told(), QStringList());
}

// A "y" awaits nothing, so it is done on a terminal whose far end has closed too, though the
// write may fail there.
void TLinkTest::yToAKitGone() {
    QVERIFY(Protocol().OpenPort());
    FKit.reset();
    QVERIFY(Protocol().Leave());
    QCOMPARE(Told(), QStringList());
}

void TLinkTest::farEndVanishes_data() {
    VanishingRows();
}

// The terminal's hang-up ends the wait, whatever is awaited: the tick count is held still, so no
// limit can. The port is closed; what follows fails at once, and closing twice is harmless.
void TLinkTest::farEndVanishes() {
    QFETCH(TCommand, command);
    QFETCH(int, argument);
    QFETCH(QByteArray, reply);
    const char letter = command.Letter;
    FKit->AddMisdeed({.Letter = letter, .Reply = reply.toStdString(), .Vanish = true});
    QVERIFY(Protocol().OpenPort());
    FLink->Clock.Set(0, 0);
    QVERIFY(Protocol().Send(command, argument).Is<TPortGone>());
    const QStringList gone{QStringLiteral("port gone at %1").arg(letter)};
    QCOMPARE(Told(), gone);
    QVERIFY(!Com().Opened());
    QVERIFY(Protocol().SetAddress(0).Is<TPortGone>());
    QCOMPARE(Told(), gone + QStringList{"port gone at A"});
    Protocol().ClosePort();
    QVERIFY(!Com().Opened());
}

void TLinkTest::portChoiceOnOpenLink() {
    TKit other(TChip::Mega16);
    QTemporaryDir dir;
    TPortNames ports = TestPorts(FKit->Device());
    ports.Route(2, other.Device());
    ports.Route(3, dir.filePath(QStringLiteral("ttyNone")));
    QVERIFY(ShowWindow(ports));
    TQCCom32 &com = *Part<TQCCom32>(*FWindow, "QCCom321");
    auto *list = Part<QComboBox>(*FWindow, "ComboBox2");
    QVERIFY(!com.Open());

    ChooseEntry(list, 1);
    QCOMPARE(com.Port(), 2);
    QVERIFY(com.Opened());
    QVERIFY(com.Write(TBytes{'c', 0x07}));
    QTRY_COMPARE(other.Log(), QList<QByteArray>{QByteArray("c\x07")});
    QCOMPARE(Wire(), QByteArray());

    // The same port again: nothing happens, so what is queued (the kit's reply) stays.
    QTRY_COMPARE(com.InCount(), 1);
    ChooseEntry(list, 1);
    QCOMPARE(com.InCount(), 1);

    // A port that cannot be opened: the link is closed, silently.
    ChooseEntry(list, 2);
    QCOMPARE(com.Port(), 3);
    QVERIFY(!com.Opened());
    QCOMPARE(FWindow->Answerer.Boxes.size(), 0);
}

// A port chosen while the read-back awaits a word takes effect at once: the rest of the run talks
// to the kit on the new port. Both kits hold the same word in the whole flash, so that the
// read-back matches wherever the new kit's address stands.
void TLinkTest::portChoiceDuringCountedWait() {
    TKit other(TChip::Mega8);
    QByteArray image;
    for (int i = 0; i < 8192 / 2; ++i)
        image += "\x34\x12";
    FKit->AddMisdeed({.Letter = 'R', .Reply = TKitBytes()});
    TPortNames ports = TestPorts(FKit->Device());
    ports.Route(2, other.Device());
    QVERIFY(ShowWindow(ports));
    QVERIFY(LoadThroughWindow(*FWindow, FWindow->Answerer, image));
    // The other kit already holds the image.
    ChooseEntry(Part<QComboBox>(*FWindow, "ComboBox2"), 1);
    QTest::mouseClick(Part<QPushButton>(*FWindow, "Button1"), Qt::LeftButton);
    QCOMPARE(FWindow->Answerer.Texts(), QStringList{"Program send."});
    // Its "y" started the program: back into the bootloader.
    other.Reset();
    ChooseEntry(Part<QComboBox>(*FWindow, "ComboBox2"), 0);
    const qsizetype before = other.Log().size();
    bool chosen = false;
    QTimer watch;
    connect(&watch, &QTimer::timeout, this, [&] {
        if (chosen || !FKit->Log().contains("R"))
            return;
        chosen = true;
        ChooseEntry(Part<QComboBox>(*FWindow, "ComboBox2"), 1);
        other.Send("\x12\x34");
    });
    watch.start(5);
    QTest::mouseClick(Part<QPushButton>(*FWindow, "Button1"), Qt::LeftButton);
    QVERIFY(chosen);
    QCOMPARE(FWindow->Answerer.Texts(), (QStringList{"Program send.", "Program send."}));
    QCOMPARE(CountOf(FKit->Log(), 'R'), 1);
    QTRY_COMPARE(other.Log().mid(before),
                 QList<QByteArray>(4095, Command('R')) + QList<QByteArray>{Command('y')});
}

QTEST_MAIN(TLinkTest)
#include "tst_link.moc"
