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

#include <cstdio>
#include <cstdlib>
#include <map>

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

void ResetKit(TKit &kit) {
    kit.Reset();
    std::printf("kit reset: in its bootloader\n");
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

// Resets the kit once for each line; false at the end of the input, but for a terminal's Ctrl+D,
// after which keys still come.
bool ReadKeys(TKit &kit) {
    char bytes[256];
    const ssize_t count = ::read(STDIN_FILENO, bytes, sizeof bytes);
    for (ssize_t i = 0; i < count; ++i)
        if (bytes[i] == '\n')
            ResetKit(kit);
    return count != 0 || ::isatty(STDIN_FILENO);
}

// Resets the kit on SIGUSR1 and on each line of the standard input until a stop signal comes.
void WaitForStop(TKit &kit, int signalFd) {
    bool ended = false;
    for (;;) {
        const bool keys = KeysReadable(ended);
        pollfd fds[] = {{signalFd, POLLIN, 0}, {keys ? STDIN_FILENO : -1, POLLIN, 0}};
        // A background job learns that it was brought to the foreground only by looking.
        const int timeout = !keys && ::isatty(STDIN_FILENO) ? 200 : -1;
        if (::poll(fds, 2, timeout) < 0)
            continue;
        if (fds[1].revents != 0)
            ended = !ReadKeys(kit);
        signalfd_siginfo info{};
        if (fds[0].revents == 0 || ::read(signalFd, &info, sizeof info) != sizeof info)
            continue;
        if (info.ssi_signo != SIGUSR1)
            return;
        ResetKit(kit);
    }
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
        "the kit, as its reset button does: back into its bootloader, the flash kept.\n"
        "Ctrl+C ends the simulation and removes the link."));
    parser.addHelpOption();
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
                       "every 16 ms (an FTDI adapter's default latency timer)."),
        QStringLiteral("ms"));
    const QCommandLineOption block(
        QStringLiteral("block"),
        QStringLiteral("Offer AVR109's block mode with blocks of this many bytes (even, 2 to "
                       "1024; 128 is a Mega16's or Mega32's page), and act as AVR109's "
                       "bootloader: \"E\" starts the application, which answers nothing until "
                       "the kit is reset; \"y\" (clear LED) takes one more byte and answers CR. "
                       "Off by default, as the kit's own bootloader is only known to answer the "
                       "byte commands."),
        QStringLiteral("bytes"));
    const QCommandLineOption link(
        QStringLiteral("link"),
        QStringLiteral("Make a symbolic link to the pseudo-terminal, removed on exit."),
        QStringLiteral("path"));
    const QCommandLineOption dump(QStringLiteral("dump"),
                                  QStringLiteral("At the end, write the flash's bytes to a file."),
                                  QStringLiteral("file"));
    const QCommandLineOption log(
        QStringLiteral("log"),
        QStringLiteral("At the end, write every command received to a file, one a line."),
        QStringLiteral("file"));
    parser.addOptions({chip, paced, chipTime, usb, block, link, dump, log});
    parser.process(application);

    const auto type = Chips.find(parser.value(chip).toLower());
    if (type == Chips.end()) {
        std::fprintf(stderr, "kitsim: unknown chip type '%s'\n", qPrintable(parser.value(chip)));
        return 2;
    }
    bool chipTimeOk = false;
    const int chipMicroseconds = parser.value(chipTime).toInt(&chipTimeOk);
    if (!chipTimeOk || chipMicroseconds < 0 || chipMicroseconds > 1'000'000) {
        std::fprintf(stderr, "kitsim: --chip-time takes 0 to 1000000 microseconds\n");
        return 2;
    }
    const QString usbPeriod = parser.value(usb);
    if (parser.isSet(usb) && usbPeriod != QLatin1String("1") && usbPeriod != QLatin1String("16")) {
        std::fprintf(stderr, "kitsim: --usb takes 1 or 16\n");
        return 2;
    }
    // Not a number reads as 0.
    const int blockSize = parser.isSet(block) ? parser.value(block).toInt() : 0;
    if (parser.isSet(block) && (blockSize < 2 || blockSize > 1024 || blockSize % 2 != 0)) {
        std::fprintf(stderr, "kitsim: --block takes an even number of bytes from 2 to 1024\n");
        return 2;
    }
    TKit kit(type->second, TKitLink{.Paced = parser.isSet(paced),
                                    .ChipTime = std::chrono::microseconds(chipMicroseconds),
                                    .UsbPeriod = std::chrono::milliseconds(usbPeriod.toInt()),
                                    .BlockSize = blockSize});
    const QString linkPath = parser.value(link);
    if (!linkPath.isEmpty() && !QFile::link(kit.Device(), linkPath)) {
        std::fprintf(stderr, "kitsim: cannot create the link %s\n", qPrintable(linkPath));
        return 1;
    }
    HandToInvokingUser(kit.Device());
    std::printf("kit (%s) on %s%s%s\n", qPrintable(type->first), qPrintable(kit.Device()),
                linkPath.isEmpty() ? "" : ", linked as ", qPrintable(linkPath));
    std::fflush(stdout);

    WaitForStop(kit, signalFd);
    if (!linkPath.isEmpty())
        QFile::remove(linkPath);
    if (parser.isSet(dump) && !WriteFlash(parser.value(dump), kit.Flash()))
        std::fprintf(stderr, "kitsim: cannot write %s\n", qPrintable(parser.value(dump)));
    if (parser.isSet(log) && !WriteLog(parser.value(log), kit.Log()))
        std::fprintf(stderr, "kitsim: cannot write %s\n", qPrintable(parser.value(log)));
    std::printf("%lld commands, %lld bytes in, %lld bytes out\n",
                static_cast<long long>(kit.Log().size()), static_cast<long long>(kit.BytesIn()),
                static_cast<long long>(kit.BytesOut()));
    return 0;
}
