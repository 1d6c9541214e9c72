// kitsim: the game kit's bootloader on a pseudo-terminal, to try the loader without a kit.

#include "kit.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QFile>

#include <pthread.h>
#include <signal.h>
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

sigset_t StopSignals() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGHUP);
    return set;
}

} // namespace

int main(int argc, char *argv[]) {
    // Blocked before the kit's thread starts, so that only the wait below takes them.
    const sigset_t stop = StopSignals();
    pthread_sigmask(SIG_BLOCK, &stop, nullptr);

    QCoreApplication application(argc, argv);
    QCommandLineParser parser;
    parser.setApplicationDescription(QStringLiteral(
        "Simulates the game kit's serial bootloader on a pseudo-terminal and prints its path.\n"
        "Point the loader at it with --port: bellorin --port /dev/pts/N [FILE.hex].\n"
        "Or, as root (sudo), make a link that the loader's port list reaches, such as\n"
        "--link /dev/COM1; the terminal is then handed to the user who ran sudo.\n"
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
                       "1024; 128 is a Mega16's or Mega32's page). Off by default, as the kit's "
                       "own bootloader is only known to answer the byte commands."),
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

    int received = 0;
    sigwait(&stop, &received);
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
