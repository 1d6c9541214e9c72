// The link to the kit: the serial component, opening and closing, the frames on the wire, the
// three kinds of reply with their limits, the far end misbehaving, and the chip's signature.
// The engine alone against the kit simulator on a real pseudo-terminal; the window only where a
// port is chosen in it while the link is open.

#include "fixture.h"
#include "main.h"
#include "run.h"
#include "stream.h"
#include "support.h"
#include "testing.h"

#include <QComboBox>
#include <QDeadlineTimer>
#include <QDir>
#include <QElapsedTimer>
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

// Bytes came, but not the reply's form.
QStringList UnexpectedReplyTo(char letter) {
    return {QStringLiteral("unexpected reply to ") + QChar::fromLatin1(letter)};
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
    void frames_data();
    void frames();
    void crReplyInTime_data();
    void crReplyInTime();
    void crReplyLimit_data();
    void crReplyLimit();
    void countedReplyNeedsItsCount_data();
    void countedReplyNeedsItsCount();
    void countedReplyTakesAllWaiting_data();
    void countedReplyTakesAllWaiting();
    void yAwaitsNothing_data();
    void yAwaitsNothing();
    void crEndsTheWait_data();
    void crEndsTheWait();
    void inCountSeesWhatTheSystemHolds();
    void openFails_data();
    void openFails();
    void lockFileOwner_data();
    void lockFileOwner();
    void openDiscardsWhatWaited();
    void strayBytesAnswerNothing_data();
    void strayBytesAnswerNothing();
    void lateReplyAnswersNothing_data();
    void lateReplyAnswersNothing();
    void crReplyIsBounded_data();
    void crReplyIsBounded();
    void reopenWhileOpen();
    void portChoiceOnOpenLink();
    void farEndVanishes_data();
    void farEndVanishes();
    void portChoiceDuringCountedWait();
    void readSignature_data();
    void readSignature();
    void chipBySignature_data();
    void chipBySignature();
    void blockSize_data();
    void blockSize();

private:
    void UseKit(TChip chip);
    bool ShowWindow(const TPortNames &ports);
    QString KitLockFile();
    QByteArray Wire() const { return FKit->Log().join(); }
    TQCCom32 &Com() const { return FLink->Com; }
    TProtocol &Protocol() const { return FLink->Protocol; }
    const QStringList &Told() const { return FLink->View.Told; }

    std::unique_ptr<TKit> FKit;
    std::unique_ptr<TEngineLink<>> FLink;
    std::unique_ptr<TShownWindow> FWindow;
};

void TLinkTest::init() {
    ResetSignals();
    FLink = std::make_unique<TEngineLink<>>();
    UseKit(TChip::Mega8);
}

void TLinkTest::cleanup() {
    FWindow.reset();
    FLink.reset();
    FKit.reset();
    ResetSignals();
}

void TLinkTest::UseKit(TChip chip) {
    FKit = std::make_unique<TKit>(chip);
    FLink->Ports.Route(1, FKit->Device());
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

void TLinkTest::frames_data() {
    QTest::addColumn<TCommand>("command");
    QTest::addColumn<int>("argument");
    QTest::addColumn<QByteArray>("wire");
    using namespace Commands;
    QTest::newRow("A 0") << SetAddress << 0 << QByteArray::fromHex("410000");
    QTest::newRow("A 0x0102") << SetAddress << 0x0102 << QByteArray::fromHex("410102");
    QTest::newRow("A above 0xFFFF") << SetAddress << 0x12345 << QByteArray::fromHex("412345");
    QTest::newRow("A -1") << SetAddress << -1 << QByteArray::fromHex("41FFFF");
    QTest::newRow("A 0x0D0A") << SetAddress << 0x0D0A << QByteArray::fromHex("410D0A");
    QTest::newRow("c 0") << LoadLow << 0 << QByteArray::fromHex("6300");
    QTest::newRow("c 0x1AB") << LoadLow << 0x1AB << QByteArray::fromHex("63AB");
    QTest::newRow("C 0xFF") << LoadHigh << 0xFF << QByteArray::fromHex("43FF");
    QTest::newRow("e -1") << Erase << -1 << QByteArray::fromHex("65");
    QTest::newRow("e 5") << Erase << 5 << QByteArray::fromHex("6505");
    QTest::newRow("m -1") << WritePage << -1 << QByteArray::fromHex("6D");
    QTest::newRow("R -1") << ReadWord << -1 << QByteArray::fromHex("52");
    QTest::newRow("y -1") << Leave << -1 << QByteArray::fromHex("79");
    QTest::newRow("y 0") << Leave << 0 << QByteArray::fromHex("7900");
}

void TLinkTest::frames() {
    QFETCH(TCommand, command);
    QFETCH(int, argument);
    QFETCH(QByteArray, wire);
    QByteArray sent;
    Protocol().Trace = [&sent](bool out, const QByteArray &bytes, const TCommand &) {
        if (out)
            sent += bytes;
    };
    QVERIFY(Protocol().OpenPort());
    QVERIFY(Protocol().Send(command, argument));
    QCOMPARE(sent, wire);
    QTRY_COMPARE(Wire(), command.Letter == 'y' ? wire.left(1) : wire);
    QCOMPARE(Told(), QStringList());
}

void TLinkTest::crReplyInTime_data() {
    QTest::addColumn<bool>("replaced");
    QTest::addColumn<QByteArray>("reply");
    QTest::newRow("lone CR") << false << QByteArray();
    QTest::newRow("bytes, then CR") << true << QByteArray("ok\x00\xFF\r", 5);
    QTest::newRow("bytes after the CR are taken too") << true << QByteArray("\rxy");
}

void TLinkTest::crReplyInTime() {
    QFETCH(bool, replaced);
    QFETCH(QByteArray, reply);
    if (replaced)
        FKit->AddFault({.Letter = 'c', .Reply = reply});
    QVERIFY(Protocol().OpenPort());
    QVERIFY(Protocol().LoadLow(0x12));
    QCOMPARE(Told(), QStringList());
    QCOMPARE(Com().InCount(), 0);
}

// Each CR command's limit, either side of it. The kit's lateness is real time, so the tick count
// runs at its own pace here.
void TLinkTest::crReplyLimit_data() {
    QTest::addColumn<TCommand>("command");
    QTest::addColumn<int>("late"); // ms
    QTest::addColumn<bool>("inTime");
    using namespace Commands;
    QTest::newRow("c 190 ms late") << LoadLow << 190 << true;
    QTest::newRow("c 210 ms late") << LoadLow << 210 << false;
    QTest::newRow("A 190 ms late") << SetAddress << 190 << true;
    QTest::newRow("A 210 ms late") << SetAddress << 210 << false;
    QTest::newRow("e 2900 ms late") << Erase << 2900 << true;
    QTest::newRow("e 3100 ms late") << Erase << 3100 << false;
}

void TLinkTest::crReplyLimit() {
    QFETCH(TCommand, command);
    QFETCH(int, late);
    QFETCH(bool, inTime);
    // A busy machine can wake the kit or the wait more than 10 ms late: the row holds once one of
    // a few exchanges shows it, while a wrong limit fails them all. "e" goes without an argument:
    // a byte after it would be a command too.
    TResult sent;
    for (int attempt = 1; attempt <= 3; ++attempt) {
        FKit->AddFault(
            {.Letter = command.Letter, .Nth = attempt, .Late = std::chrono::milliseconds(late)});
        FLink->View.Told.clear();
        // Also discards the late reply of the attempt before.
        QVERIFY(Protocol().OpenPort());
        sent = Protocol().Send(command, command.Letter == 'e' ? -1 : 0);
        if (bool(sent) == inTime)
            break;
        qInfo("attempt %d missed", attempt);
        if (!sent)
            QTRY_VERIFY(Com().InCount() > 0);
    }
    QCOMPARE(sent.Kind, inTime ? TResult::Done : TResult::NoReply);
    QCOMPARE(Told(), inTime ? QStringList() : NoReplyTo(command.Letter));
    // What came too late waits, until the next command drops it (lateReplyAnswersNothing).
    QTRY_COMPARE(Com().InCount(), inTime ? 0 : 1);
}

void TLinkTest::countedReplyNeedsItsCount_data() {
    QTest::addColumn<TCommand>("command");
    QTest::addColumn<int>("limit"); // ticks
    // The window's read word, and the command line's questions with their own limits.
    QTest::newRow("R") << Commands::ReadWord << 40000;
    QTest::newRow("s") << Commands::Signature << 1000;
    QTest::newRow("b") << Commands::BlockSupport << 200;
}

void TLinkTest::countedReplyNeedsItsCount() {
    QFETCH(TCommand, command);
    QFETCH(int, limit);
    const int count = command.Count;
    const QByteArray shortReply = QByteArray("\x12\x34\x56", count - 1);
    FKit->AddFault({.Letter = command.Letter, .Reply = shortReply});
    QVERIFY(Protocol().OpenPort());
    // The limit passes in about a quarter of a second, whatever it is (the 40000 ticks of "R"
    // too), time enough for the kit's short reply to come first on a busy machine.
    FLink->Clock.Set(0, std::max(1, limit / 250));
    const uint32_t start = FLink->Clock.Now();
    const TResult missing = Protocol().Send(command);
    QCOMPARE(missing.Kind, TResult::Unexpected);
    QCOMPARE(missing.Data, shortReply);
    QVERIFY(FLink->Clock.Now() - start >= uint32_t(limit));
    QCOMPARE(missing.Limit.count(), limit);
    QCOMPARE(Told(), UnexpectedReplyTo(command.Letter));
    QCOMPARE(Com().InCount(), count - 1);

    // The kit answers the next one in full: the bytes left over are dropped, never its start. On
    // the clock of the line again: "s"'s 1000 ticks would pass in a millisecond.
    FLink->Clock.Set(FLink->Clock.Now());
    const QByteArray fullReply = QByteArray("\xA1\xB2\xC3", count);
    FKit->AddFault({.Letter = command.Letter, .Nth = 2, .Reply = fullReply});
    const TResult full = Protocol().Send(command);
    QVERIFY(full);
    QCOMPARE(full.Data, fullReply);
    QCOMPARE(Told(), UnexpectedReplyTo(command.Letter));
    QCOMPARE(Com().InCount(), 0);
    QCOMPARE(Wire(), QByteArray(2, command.Letter));
}

void TLinkTest::countedReplyTakesAllWaiting_data() {
    QTest::addColumn<QByteArray>("reply");
    QTest::newRow("three bytes") << QByteArray("\x12\x34\x56");
    QTest::newRow("ten bytes") << QByteArray("abcdefghij");
    QTest::newRow("NUL bytes") << QByteArray("\x00\x0D\x00", 3);
}

// As the window takes a counted reply: with every byte waiting when its count is in.
void TLinkTest::countedReplyTakesAllWaiting() {
    QFETCH(QByteArray, reply);
    FKit->AddFault({.Letter = 'R', .Reply = reply});
    QVERIFY(Protocol().OpenPort());
    const TResult read = Protocol().ReadWord();
    QVERIFY(read);
    QCOMPARE(read.Data, reply);
    QCOMPARE(Com().InCount(), 0);
    QCOMPARE(Told(), QStringList());
}

void TLinkTest::yAwaitsNothing_data() {
    QTest::addColumn<bool>("open");
    QTest::addColumn<bool>("kitThere");
    QTest::newRow("kit listening") << true << true;
    QTest::newRow("kit gone") << true << false;
    QTest::newRow("port not open") << false << true;
}

void TLinkTest::yAwaitsNothing() {
    QFETCH(bool, open);
    QFETCH(bool, kitThere);
    if (open)
        QVERIFY(Protocol().OpenPort());
    if (!kitThere)
        FKit.reset();
    QVERIFY(Protocol().Leave());
    QCOMPARE(Told(), QStringList());
    if (FKit)
        QTRY_COMPARE(Wire(), open ? QByteArray("y") : QByteArray());
}

// The wait of the CR commands ends at a CR alone, after any bytes, NUL bytes too; bytes that
// never end in one are a reply of another form.
void TLinkTest::crEndsTheWait_data() {
    QTest::addColumn<QByteArray>("reply");
    QTest::addColumn<bool>("ends");
    QTest::newRow("CR") << QByteArray("ab\r") << true;
    QTest::newRow("LF") << QByteArray("ab\n") << false;
    QTest::newRow("NUL before the CR") << QByteArray("a\0b\r", 4) << true;
}

void TLinkTest::crEndsTheWait() {
    QFETCH(QByteArray, reply);
    QFETCH(bool, ends);
    FKit->AddFault({.Letter = 'c', .Reply = reply});
    QVERIFY(Protocol().OpenPort());
    QCOMPARE(bool(Protocol().LoadLow(1)), ends);
    QCOMPARE(Told(), ends ? QStringList() : UnexpectedReplyTo('c'));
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
    QCOMPARE(Com().Take(), QByteArray("abc"));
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
    QCOMPARE(opened.Kind, TResult::PortNotOpened);
    QVERIFY(!Com().Opened());
    QCOMPARE(Told(), QStringList{QStringLiteral("port not opened")});
    // The reason, for stderr, names the device and why it would not open.
    const QString named = QStringLiteral("cannot open %1: ").arg(FLink->Ports.DeviceName(1));
    if (obstacle == TObstacle::Flock) {
        QCOMPARE(opened.Reason, InUse(FKit->Device(), "sleep", holder.processId()));
    } else if (obstacle == TObstacle::Exclusive) {
        QCOMPARE(opened.Reason,
                 InUse(FKit->Device(), "tst_link", QCoreApplication::applicationPid()));
    } else {
        QVERIFY2(opened.Reason.startsWith(named), qPrintable(opened.Reason));
        QVERIFY2(opened.Reason.size() > named.size(), "no reason given");
    }
    QCOMPARE(Com().OpenError(), opened.Reason);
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
    QCOMPARE(opened.Kind, opens ? TResult::Done : TResult::PortNotOpened);
    QCOMPARE(opened.Reason, opens ? QString() : InUse(FKit->Device(), "sleep", pid));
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
    // So a stray CR from before cannot answer the first command.
    FKit->AddFault({.Letter = 'c', .Reply = QByteArray()});
    QVERIFY(!Protocol().LoadLow(0));
    QCOMPARE(Told(), NoReplyTo('c'));
}

void TLinkTest::strayBytesAnswerNothing_data() {
    QTest::addColumn<QByteArray>("stray"); // on the line before the command goes out
    QTest::addColumn<QByteArray>("reply"); // the kit's, 50 ms late; empty: none
    QTest::newRow("CR, no reply") << QByteArray("\r") << QByteArray();
    QTest::newRow("CR amid bytes, no reply") << QByteArray("a\rb") << QByteArray();
    QTest::newRow("CR, then the reply") << QByteArray("\r") << QByteArray("ok\r");
    QTest::newRow("bytes, then the reply") << QByteArray("a\rb\x00", 4) << QByteArray("\r");
}

// Bytes on the line before a command (a late reply, noise) are dropped when it goes out: only
// the kit's reply ends its wait, and that reply is taken whole.
void TLinkTest::strayBytesAnswerNothing() {
    QFETCH(QByteArray, stray);
    QFETCH(QByteArray, reply);
    FKit->AddFault({.Letter = 'c', .Reply = reply, .Late = 50ms});
    QVERIFY(Protocol().OpenPort());
    FKit->Send(stray);
    QTRY_COMPARE(Com().InCount(), int(stray.size()));
    QElapsedTimer clock;
    clock.start();
    const TResult sent = Protocol().LoadLow(0x12);
    QVERIFY2(clock.elapsed() >= 50, "a stray byte ended the wait");
    QCOMPARE(bool(sent), !reply.isEmpty());
    QCOMPARE(Told(), reply.isEmpty() ? NoReplyTo('c') : QStringList());
    QCOMPARE(Com().InCount(), 0);
}

void TLinkTest::lateReplyAnswersNothing_data() {
    QTest::addColumn<TCommand>("command");
    QTest::addColumn<int>("argument");
    QTest::newRow("c 250 ms late") << Commands::LoadLow << 0;
    QTest::newRow("A 250 ms late") << Commands::SetAddress << 0;
    QTest::newRow("m 250 ms late") << Commands::WritePage << -1;
}

// A reply that comes after its command's limit answers neither that command nor the next: the
// next 'c' gets its own reply, and the read-back after it the word.
void TLinkTest::lateReplyAnswersNothing() {
    QFETCH(TCommand, command);
    QFETCH(int, argument);
    FKit->AddFault({.Letter = command.Letter, .Late = 250ms});
    QVERIFY(Protocol().OpenPort());
    QCOMPARE(Protocol().Send(command, argument).Kind, TResult::NoReply);
    // The late reply comes while the failure is told.
    QTRY_COMPARE(Com().InCount(), 1);
    QVERIFY(Protocol().LoadLow(0));
    const TResult word = Protocol().ReadWord();
    const QByteArray flash = FKit->Flash();
    QCOMPARE(word.Data, flash.mid(1, 1) + flash.mid(0, 1));
    QCOMPARE(Told(), NoReplyTo(command.Letter));
    QCOMPARE(Com().InCount(), 0);
    QCOMPARE(Wire(), Frame(command, argument) + Frame(Commands::LoadLow, 0) + "R");
}

void TLinkTest::crReplyIsBounded_data() {
    QTest::addColumn<QByteArray>("reply");
    QTest::addColumn<bool>("answered");
    QTest::newRow("CR as the last byte allowed") << QByteArray(CrReplyMost - 1, 'x') + '\r' << true;
    QTest::newRow("CR one byte past it") << QByteArray(CrReplyMost, 'x') + '\r' << false;
    QTest::newRow("a flood without CR") << QByteArray(64 * 1024, 'x') << false;
}

// More bytes than a CR reply has, without its CR, are no reply: the wait ends at once.
void TLinkTest::crReplyIsBounded() {
    QFETCH(QByteArray, reply);
    QFETCH(bool, answered);
    FKit->AddFault({.Letter = 'c', .Reply = reply});
    QVERIFY(Protocol().OpenPort());
    QElapsedTimer clock;
    clock.start();
    QCOMPARE(bool(Protocol().LoadLow(0)), answered);
    QCOMPARE(Told(), answered ? QStringList() : QStringList{"flood at c"});
    if (!answered)
        QVERIFY2(clock.elapsed() < 100, "the wait ran on towards its limit");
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

void TLinkTest::portChoiceOnOpenLink() {
    TKit other(TChip::Mega16);
    QTemporaryDir dir;
    TPortNames ports = TestPorts(FKit->Device());
    ports.Route(2, other.Device());
    ports.Route(3, dir.filePath(QStringLiteral("ttyNone")));
    QVERIFY(ShowWindow(ports));
    TQCCom32 &com = *Part<TQCCom32>(*FWindow, "QCCom321");
    auto *list = Part<QComboBox>(*FWindow, "ComboBox2");
    QVERIFY(FWindow->OpenPort());

    ChooseEntry(list, 1);
    QCOMPARE(com.Port(), 2);
    QVERIFY(com.Opened());
    QVERIFY(com.Write("c\x07"));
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

void TLinkTest::farEndVanishes_data() {
    QTest::addColumn<TCommand>("command");
    QTest::addColumn<int>("argument");
    QTest::addColumn<QByteArray>("reply");
    QTest::addColumn<int>("limit");
    using namespace Commands;
    QTest::newRow("awaiting the CR of c") << LoadLow << 0 << QByteArray() << 200;
    QTest::newRow("awaiting the CR of e") << Erase << -1 << QByteArray() << 3000;
    QTest::newRow("awaiting the 2nd byte of R") << ReadWord << -1 << QByteArray("\x12") << 40000;
    QTest::newRow("part of a reply to c") << LoadLow << 0 << QByteArray("ok") << 200;
}

void TLinkTest::farEndVanishes() {
    QFETCH(TCommand, command);
    QFETCH(int, argument);
    QFETCH(QByteArray, reply);
    QFETCH(int, limit);
    const char letter = command.Letter;
    FKit->AddFault({.Letter = letter, .Reply = reply, .Vanish = true});
    QVERIFY(Protocol().OpenPort());
    QElapsedTimer clock;
    clock.start();
    QVERIFY(!Protocol().Send(command, argument));
    const qint64 took = clock.elapsed();
    qInfo("the wait ended after %lld ms", static_cast<long long>(took));
    QVERIFY2(took < limit, "the wait ran to its limit on a dead port");
    const QStringList gone{QStringLiteral("port gone at %1").arg(letter)};
    QCOMPARE(Told(), gone);
    QVERIFY(!Com().Opened());
    // What follows fails at once, and closing twice is harmless.
    QVERIFY(!Protocol().SetAddress(0));
    QCOMPARE(Told(), gone + QStringList{"port gone at A"});
    Protocol().ClosePort();
}

// A port chosen while the read-back awaits a word takes effect at once: the rest of the run talks
// to the kit on the new port. Both kits hold the same word in the whole flash, so that the
// read-back matches wherever the new kit's address stands.
void TLinkTest::portChoiceDuringCountedWait() {
    TKit other(TChip::Mega8);
    QByteArray image;
    for (int i = 0; i < 8192 / 2; ++i)
        image += "\x34\x12";
    FKit->AddFault({.Letter = 'R', .Reply = QByteArray()});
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

void TLinkTest::readSignature_data() {
    QTest::addColumn<TChip>("chip");
    QTest::addColumn<QList<QByteArray>>("replies"); // to each "s"; none: the kit's own
    QTest::addColumn<TResult::TKind>("kind");
    QTest::addColumn<QByteArray>("read");
    QTest::addColumn<QByteArray>("wire");
    const QByteArray once("s");
    QTest::newRow("Mega8") << TChip::Mega8 << QList<QByteArray>() << TResult::Done
                           << QByteArray::fromHex("1E9307") << once;
    QTest::newRow("Mega16") << TChip::Mega16 << QList<QByteArray>() << TResult::Done
                            << QByteArray::fromHex("1E9403") << once;
    QTest::newRow("Mega32") << TChip::Mega32 << QList<QByteArray>() << TResult::Done
                            << QByteArray::fromHex("1E9502") << once;
    QTest::newRow("two bytes") << TChip::Mega8 << QList{QByteArray::fromHex("1E93")}
                               << TResult::Surplus << QByteArray::fromHex("1E93") << once;
    // A kit still running its own program, which prints.
    QTest::newRow("a byte too many") << TChip::Mega8 << QList{QByteArray::fromHex("1E930741")}
                                     << TResult::Surplus << QByteArray::fromHex("1E930741") << once;
    QTest::newRow("no answer") << TChip::Mega8 << QList{QByteArray()} << TResult::NoReply
                               << QByteArray() << once;
    // The CR of a killed run's erase that came after our question.
    QTest::newRow("a late CR first") << TChip::Mega8 << QList{QByteArray::fromHex("0D1E9307")}
                                     << TResult::Done << QByteArray::fromHex("1E9307") << once;
    // Our "s" taken as the parameter of an AVR109 bootloader's "y": asked once more.
    QTest::newRow("a lone CR, then the signature")
        << TChip::Mega16 << QList{QByteArray("\r")} << TResult::Done
        << QByteArray::fromHex("1E9403") << QByteArray("ss");
    QTest::newRow("a lone CR twice") << TChip::Mega16 << QList{QByteArray("\r"), QByteArray("\r")}
                                     << TResult::NoReply << QByteArray() << QByteArray("ss");
}

// As the command line asks: held to exactly three bytes.
void TLinkTest::readSignature() {
    QFETCH(TChip, chip);
    QFETCH(QList<QByteArray>, replies);
    QFETCH(TResult::TKind, kind);
    QFETCH(QByteArray, read);
    QFETCH(QByteArray, wire);
    UseKit(chip);
    for (int nth = 1; nth <= replies.size(); ++nth)
        FKit->AddFault({.Letter = 's', .Nth = nth, .Reply = replies[nth - 1]});
    Protocol().Rules = {.Exact = true, .Bounded = true};
    QVERIFY(Protocol().OpenPort());
    const TResult signature = Protocol().ReadSignature();
    QCOMPARE(signature.Kind, kind);
    QCOMPARE(signature.Data, read);
    QTRY_COMPARE(Wire(), wire);
    QCOMPARE(Told(), QStringList());
}

void TLinkTest::chipBySignature_data() {
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<QString>("chip");
    QTest::newRow("Mega8") << QByteArray::fromHex("1E9307") << "Mega8";
    QTest::newRow("Mega8, last byte first") << QByteArray::fromHex("07931E") << "Mega8";
    QTest::newRow("Mega16") << QByteArray::fromHex("1E9403") << "Mega16";
    QTest::newRow("Mega32") << QByteArray::fromHex("1E9502") << "Mega32";
    QTest::newRow("a chip the kit has not") << QByteArray::fromHex("1E9602") << QString();
    QTest::newRow("Mega8's bytes mixed") << QByteArray::fromHex("931E07") << QString();
    QTest::newRow("bytes of two chips") << QByteArray::fromHex("1E9303") << QString();
    QTest::newRow("erased") << QByteArray::fromHex("FFFFFF") << QString();
}

void TLinkTest::chipBySignature() {
    QFETCH(QByteArray, bytes);
    QFETCH(QString, chip);
    const std::optional<TChipType> found =
        ChipBySignature({uint8_t(bytes[0]), uint8_t(bytes[1]), uint8_t(bytes[2])});
    QCOMPARE(found ? QString::fromLatin1(found->Name) : QString(), chip);
}

void TLinkTest::blockSize_data() {
    QTest::addColumn<std::optional<QByteArray>>("reply"); // to "b"; nothing: the kit's own
    QTest::addColumn<int>("size");
    QTest::newRow("Y, 128 bytes") << std::optional<QByteArray>() << 128;
    QTest::newRow("Y, 256 bytes") << std::optional(QByteArray::fromHex("590100")) << 256;
    QTest::newRow("?: a bootloader without block mode")
        << std::optional(QByteArrayLiteral("?")) << 0;
    QTest::newRow("no answer") << std::optional(QByteArray()) << 0;
    QTest::newRow("N") << std::optional(QByteArray::fromHex("4E0080")) << 0;
    QTest::newRow("Y and one byte") << std::optional(QByteArray::fromHex("5900")) << 0;
    QTest::newRow("an odd size") << std::optional(QByteArray::fromHex("590081")) << 0;
    QTest::newRow("a size of 0") << std::optional(QByteArray::fromHex("590000")) << 0;
}

// Whatever came instead of a usable answer is dropped with the next command.
void TLinkTest::blockSize() {
    QFETCH(std::optional<QByteArray>, reply);
    QFETCH(int, size);
    FKit = std::make_unique<TKit>(TChip::Mega16, TKitLink{.BlockSize = 128});
    FLink->Ports.Route(1, FKit->Device());
    if (reply)
        FKit->AddFault({.Letter = 'b', .Reply = reply});
    QVERIFY(Protocol().OpenPort());
    QCOMPARE(Protocol().BlockSize().Value, uint32_t(size));
    QCOMPARE(Protocol().ReadWord().Data.left(1), FKit->Flash().mid(1, 1));
    QTRY_COMPARE(Wire(), QByteArray("bR"));
    QCOMPARE(Told(), QStringList());
}

QTEST_MAIN(TLinkTest)
#include "tst_link.moc"
