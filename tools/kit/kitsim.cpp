// kitsim: the game kit's bootloader on a pseudo-terminal, to try the loader without a kit.

#include "kit.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QFile>

#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <optional>
#include <vector>

namespace {

const std::map<QString, TChip> Chips = {
    {QStringLiteral("mega8"), TChip::Mega8},
    {QStringLiteral("mega16"), TChip::Mega16},
    {QStringLiteral("mega32"), TChip::Mega32},
};

// What the kit was told, a command a line: its letter, then its argument bytes in hex.
bool WriteLog(const QString &path, const QList<QByteArray> &log) {
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate))
        return false;
    for (const QByteArray &command : log) {
        QByteArray line = command.left(1);
        if (command.size() > 1)
            line += ' ' + command.mid(1).toHex(' ');
        file.write(line + '\n');
    }
    return file.flush();
}

bool WriteFlash(const QString &path, const QByteArray &flash) {
    QFile file(path);
    return file.open(QIODevice::WriteOnly | QIODevice::Truncate) &&
           file.write(flash) == flash.size();
}

// Run through sudo (for a link in /dev), the terminal goes to the user who asked, so that the
// loader, run as that user, can open it.
void HandToInvokingUser(const QString &device) {
    const char *uid = std::getenv("SUDO_UID");
    const char *gid = std::getenv("SUDO_GID");
    if (::geteuid() != 0 || uid == nullptr || gid == nullptr)
        return;
    if (::chown(qPrintable(device), uid_t(std::strtoul(uid, nullptr, 10)),
                gid_t(std::strtoul(gid, nullptr, 10))) != 0)
        std::perror("kitsim: cannot hand the terminal over");
}

// The stop signals and SIGUSR1, the reset.
sigset_t KitSignals() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGHUP);
    sigaddset(&set, SIGUSR1);
    return set;
}

using TKits = std::vector<std::unique_ptr<TKit>>;

void ResetKits(TKits &kits) {
    for (const std::unique_ptr<TKit> &kit : kits)
        kit->Reset();
    std::printf(kits.size() == 1 ? "kit reset: in its bootloader\n"
                                 : "kits reset: in their bootloaders\n");
    std::fflush(stdout);
}

// A terminal is read only while kitsim is its foreground job: a background job that reads it is
// stopped. Anything but a terminal or a pipe (/dev/null, a file) is no one's keys.
bool KeysReadable(bool ended) {
    if (ended)
        return false;
    if (::isatty(STDIN_FILENO))
        return ::tcgetpgrp(STDIN_FILENO) == ::getpgrp();
    struct stat info {};
    return ::fstat(STDIN_FILENO, &info) == 0 && S_ISFIFO(info.st_mode);
}

// Resets the kits once for each line; false at the end of the input, but for a terminal's Ctrl+D,
// after which keys still come.
bool ReadKeys(TKits &kits) {
    char bytes[256];
    const ssize_t count = ::read(STDIN_FILENO, bytes, sizeof bytes);
    for (ssize_t i = 0; i < count; ++i)
        if (bytes[i] == '\n')
            ResetKits(kits);
    return count != 0 || ::isatty(STDIN_FILENO);
}

// Resets the kits on SIGUSR1 and on each line of the standard input until a stop signal comes.
void WaitForStop(TKits &kits, int signalFd) {
    bool ended = false;
    for (;;) {
        const bool keys = KeysReadable(ended);
        pollfd fds[] = {{signalFd, POLLIN, 0}, {keys ? STDIN_FILENO : -1, POLLIN, 0}};
        // A background job learns that it was brought to the foreground only by looking.
        const int timeout = !keys && ::isatty(STDIN_FILENO) ? 200 : -1;
        if (::poll(fds, 2, timeout) < 0)
            continue;
        if (fds[1].revents != 0)
            ended = !ReadKeys(kits);
        signalfd_siginfo info{};
        if (fds[0].revents == 0 || ::read(signalFd, &info, sizeof info) != sizeof info)
            continue;
        if (info.ssi_signo != SIGUSR1)
            return;
        ResetKits(kits);
    }
}

// Says on stderr why the options are refused; false.
bool Complain(const char *problem) {
    std::fprintf(stderr, "kitsim: %s\n", problem);
    return false;
}

QString ChipName(TChip chip) {
    for (const auto &[name, value] : Chips)
        if (value == chip)
            return name;
    return {};
}

// An option's value for each of `count` kits: one for all, or a comma list, one each.
std::optional<QStringList> PerKit(const QCommandLineParser &parser,
                                  const QCommandLineOption &option, int count) {
    QStringList values = parser.value(option).split(u',');
    if (values.size() == 1)
        values = QStringList(count, values[0]);
    if (values.size() != count)
        return std::nullopt;
    return values;
}

// The kits' chips and lines, from the options chip, paced, chip time, usb, block and select in
// that order; false when one is refused (the user has been told why).
bool ParseKits(const QCommandLineParser &parser, int count,
               const std::array<QCommandLineOption, 6> &options, std::vector<TChip> &chips,
               std::vector<TKitLink> &links) {
    const auto &[chip, paced, chipTime, usb, block, select] = options;
    const auto chipNames = PerKit(parser, chip, count);
    const auto times = PerKit(parser, chipTime, count);
    const auto periods = PerKit(parser, usb, count);
    const auto blocks = PerKit(parser, block, count);
    if (!chipNames || !times || !periods || !blocks)
        return Complain("--chip, --chip-time, --usb and --block take one value, or one for each "
                        "kit");
    for (int i = 0; i < count; ++i) {
        const auto type = Chips.find((*chipNames)[i].toLower());
        bool timeOk = false;
        const int microseconds = (*times)[i].toInt(&timeOk);
        // Not a number reads as 0.
        const int blockSize = (*blocks)[i].toInt();
        const QString period = (*periods)[i];
        if (type == Chips.end())
            return Complain("unknown chip type: mega8, mega16 or mega32");
        if (!timeOk || microseconds < 0 || microseconds > 1'000'000)
            return Complain("--chip-time takes 0 to 1000000 microseconds");
        if (period != u"0" && period != u"1" && period != u"16")
            return Complain("--usb takes 1 or 16");
        if (blockSize != 0 && (blockSize < 2 || blockSize > 1024 || blockSize % 2 != 0))
            return Complain("--block takes an even number of bytes from 2 to 1024");
        chips.push_back(type->second);
        links.push_back({.Paced = parser.isSet(paced),
                         .ChipTime = std::chrono::microseconds(microseconds),
                         .UsbPeriod = std::chrono::milliseconds(period.toInt()),
                         .BlockSize = blockSize,
                         .SelectDevice = parser.isSet(select)});
    }
    return true;
}

// A fault as --fault gives it, WHAT:LETTER[:N]: "silent" (no reply), "extra" (a byte 0x00 after
// the reply) or "ignore" (acknowledged, not carried out), at every command with the letter, or
// at its nth only.
std::optional<TKitMisdeed> FaultNamed(const QString &value) {
    const QStringList parts = value.split(u':');
    if (parts.size() < 2 || parts.size() > 3 || parts[1].size() != 1 ||
        parts[1][0].unicode() > 0x7F)
        return std::nullopt;
    TKitMisdeed fault{.Letter = char(parts[1][0].unicode()), .Nth = 0};
    bool number = true;
    if (parts.size() == 3)
        fault.Nth = parts[2].toInt(&number);
    if (!number || fault.Nth < 0)
        return std::nullopt;
    if (parts[0] == u"silent")
        fault.Reply = TKitBytes();
    else if (parts[0] == u"extra")
        fault.Extra = TKitBytes(1, '\0');
    else if (parts[0] == u"ignore")
        fault.Ignore = true;
    else
        return std::nullopt;
    return fault;
}

// Every --fault given; false when one is refused (the user has been told why).
bool ParseFaults(const QStringList &values, std::vector<TKitMisdeed> &faults) {
    for (const QString &value : values) {
        const std::optional<TKitMisdeed> fault = FaultNamed(value);
        if (!fault)
            return Complain("--fault takes silent, extra or ignore, a letter and an optional "
                            "count: silent:m, extra:g:2, ignore:e");
        faults.push_back(*fault);
    }
    return true;
}

// The links' names: the path given for one kit, PATH1, PATH2, ... for several; none without.
QStringList Links(const QString &path, int count) {
    QStringList links;
    for (int i = 1; i <= count; ++i)
        links << (path.isEmpty() || count == 1 ? path : path + QString::number(i));
    return links;
}

} // namespace

int main(int argc, char *argv[]) {
    // Blocked before the kit's thread starts, so that only the wait below takes them.
    const sigset_t kitSignals = KitSignals();
    pthread_sigmask(SIG_BLOCK, &kitSignals, nullptr);
    const int signalFd = ::signalfd(-1, &kitSignals, SFD_CLOEXEC);
    if (signalFd < 0) {
        std::perror("kitsim: signalfd");
        return 1;
    }
    // Should kitsim read its terminal in the background after all, the read fails rather than
    // stopping the kit.
    ::signal(SIGTTIN, SIG_IGN);

    QCoreApplication application(argc, argv);
    QCommandLineParser parser;
    parser.setApplicationDescription(QStringLiteral(
        "Simulates the game kit's serial bootloader on a pseudo-terminal and prints its path.\n"
        "Point the loader at it with --port: bellorin --port /dev/pts/N [FILE.hex].\n"
        "Or, as root (sudo), make a link that the loader's port list reaches, such as\n"
        "--link /dev/COM1; the terminal is then handed to the user who ran sudo.\n"
        "Enter on kitsim's terminal (a line on its standard input) or kill -USR1 PID resets\n"
        "the kits, as their reset buttons do: back into the bootloader, the flash kept.\n"
        "Ctrl+C ends the simulation and removes the link."));
    parser.addHelpOption();
    const QCommandLineOption kitCount(
        QStringLiteral("kits"),
        QStringLiteral("Simulate this many kits at once (1 to 64), each on a terminal of its own, "
                       "printed one a line. --chip, --chip-time, --usb and --block take one value "
                       "for all, or a comma list, a value for each kit."),
        QStringLiteral("N"), QStringLiteral("1"));
    const QCommandLineOption chip(QStringLiteral("chip"),
                                  QStringLiteral("Chip type: mega8 (default), mega16, mega32."),
                                  QStringLiteral("type"), QStringLiteral("mega8"));
    const QCommandLineOption paced(
        QStringLiteral("paced"),
        QStringLiteral("Keep the time of a 19200-baud line and of the flash's erase and writes."));
    const QCommandLineOption chipTime(
        QStringLiteral("chip-time"),
        QStringLiteral("The chip's own work on each command before it replies, in microseconds."),
        QStringLiteral("us"), QStringLiteral("0"));
    const QCommandLineOption usb(
        QStringLiteral("usb"),
        QStringLiteral("Hand the replies over as a USB adapter does, every 1 ms (its frames) or "
                       "every 16 ms (an FTDI adapter's default latency timer); 0: directly."),
        QStringLiteral("ms"), QStringLiteral("0"));
    const QCommandLineOption block(
        QStringLiteral("block"),
        QStringLiteral("Offer AVR109's block mode with blocks of this many bytes (even, 2 to "
                       "1024; 128 is a Mega16's or Mega32's page), and act as AVR109's "
                       "bootloader: \"E\" starts the application, which answers nothing until "
                       "the kit is reset; \"y\" (clear LED) takes one more byte and answers CR. "
                       "0, the default: the kit's own bootloader, only known to answer the byte "
                       "commands."),
        QStringLiteral("bytes"), QStringLiteral("0"));
    const QCommandLineOption select(
        QStringLiteral("select-device"),
        QStringLiteral("With --block: act as the AVR109 bootloaders that erase and write nothing "
                       "until a device is selected with \"T\" (\"e\" still answers CR, \"B\" "
                       "answers 0x00)."));
    const QCommandLineOption fault(
        QStringLiteral("fault"),
        QStringLiteral("Misbehave on purpose, at every command with the letter or at its nth: "
                       "silent (no reply), extra (a byte 0x00 after the reply) or ignore "
                       "(acknowledged, not carried out), e.g. silent:m, extra:g:2, ignore:e, "
                       "silent:s. Again for more; every kit takes them."),
        QStringLiteral("what:letter[:n]"));
    const QCommandLineOption link(
        QStringLiteral("link"),
        QStringLiteral("Make a symbolic link to the pseudo-terminal, removed on exit; with "
                       "several kits, PATH1, PATH2, ... (--link /tmp/kits/ttyUSB)."),
        QStringLiteral("path"));
    const QCommandLineOption dump(
        QStringLiteral("dump"),
        QStringLiteral("At the end, write the flash's bytes to a file (with several kits, FILE.1, "
                       "FILE.2, ...)."),
        QStringLiteral("file"));
    const QCommandLineOption log(
        QStringLiteral("log"),
        QStringLiteral("At the end, write every command received to a file, one a line (with "
                       "several kits, FILE.1, FILE.2, ...)."),
        QStringLiteral("file"));
    parser.addOptions(
        {kitCount, chip, paced, chipTime, usb, block, select, fault, link, dump, log});
    parser.process(application);

    bool countOk = false;
    const int count = parser.value(kitCount).toInt(&countOk);
    if (!countOk || count < 1 || count > 64) {
        Complain("--kits takes 1 to 64");
        return 2;
    }
    std::vector<TChip> chips;
    std::vector<TKitLink> links;
    std::vector<TKitMisdeed> faults;
    if (!ParseKits(parser, count, {chip, paced, chipTime, usb, block, select}, chips, links) ||
        !ParseFaults(parser.values(fault), faults))
        return 2;
    TKits kits;
    for (int i = 0; i < count; ++i) {
        kits.push_back(std::make_unique<TKit>(chips[size_t(i)], links[size_t(i)]));
        for (const TKitMisdeed &each : faults)
            kits.back()->AddMisdeed(each);
    }
    const QStringList linked = Links(parser.value(link), count);
    for (int i = 0; i < count; ++i) {
        TKit &kit = *kits[size_t(i)];
        if (!linked[i].isEmpty() && !QFile::link(kit.Device(), linked[i])) {
            std::fprintf(stderr, "kitsim: cannot create the link %s\n", qPrintable(linked[i]));
            return 1;
        }
        HandToInvokingUser(kit.Device());
        std::printf("kit%s (%s) on %s%s%s\n",
                    count == 1 ? "" : qPrintable(QStringLiteral(" %1").arg(i + 1)),
                    qPrintable(ChipName(chips[size_t(i)])), qPrintable(kit.Device()),
                    linked[i].isEmpty() ? "" : ", linked as ", qPrintable(linked[i]));
    }
    std::fflush(stdout);

    WaitForStop(kits, signalFd);
    for (int i = 0; i < count; ++i) {
        const TKit &kit = *kits[size_t(i)];
        if (!linked[i].isEmpty())
            QFile::remove(linked[i]);
        const QString suffix = count == 1 ? QString() : QStringLiteral(".%1").arg(i + 1);
        if (parser.isSet(dump) && !WriteFlash(parser.value(dump) + suffix, kit.Flash()))
            std::fprintf(stderr, "kitsim: cannot write %s\n", qPrintable(parser.value(dump)));
        if (parser.isSet(log) && !WriteLog(parser.value(log) + suffix, kit.Log()))
            std::fprintf(stderr, "kitsim: cannot write %s\n", qPrintable(parser.value(log)));
        std::printf("%s%lld commands, %lld bytes in, %lld bytes out\n",
                    count == 1 ? "" : qPrintable(QStringLiteral("kit %1: ").arg(i + 1)),
                    static_cast<long long>(kit.Log().size()), static_cast<long long>(kit.BytesIn()),
                    static_cast<long long>(kit.BytesOut()));
    }
    return 0;
}
