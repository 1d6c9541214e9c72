#include "cli/optionset.h"

#include "platform/diagnostics.h"

namespace {

#ifdef Q_OS_WIN
const QString ExampleDevice = QStringLiteral("COM5");
// Windows knows a kit's adapter as a COM port; "ACM" is Linux's word for a kind of it.
const QString Adapters = QStringLiteral("the COM port of each USB serial adapter present");
#else
const QString ExampleDevice = QStringLiteral("/dev/ttyUSB0");
const QString Adapters = QStringLiteral("each USB and ACM serial adapter present");
#endif

// An operation's option; the records that take a file name take it as its value.
QCommandLineOption OptionOf(const TOperationRecord &record) {
    const QString name = QString::fromLatin1(record.Option);
    const QString help = QString::fromLatin1(record.Help);
    if (record.SavesFile)
        return QCommandLineOption(name, help, QStringLiteral("FILE.hex"));
    return record.ReadsFile() ? QCommandLineOption(name, help, QStringLiteral("FILE"))
                              : QCommandLineOption(name, help);
}

} // namespace

QString PortHelp() {
#ifdef Q_OS_WIN
    return QStringLiteral("The serial port: a number as in the window's list (COMn where that "
                          "port is present, else another port present in its place, USB adapters "
                          "first), or a port such as COM5. Again, or a comma list, for several "
                          "kits at once.");
#else
    return QStringLiteral("The serial port: 1 to 4 as in the window (COM1 to COM4; on Linux "
                          "/dev/COMn, else the n-th serial device), or a device such as "
                          "/dev/ttyUSB0. Again, or a comma list, for several kits at once.");
#endif
}

QString AllHelp() {
    return QStringLiteral("Every kit plugged in: %1, at once (never the PC's own or a Bluetooth "
                          "port).")
        .arg(Adapters);
}

QString Description(TFaces faces) {
    QString text =
        QStringLiteral(
            "Programs the vostel game kit's AVR chip through its serial bootloader.\n"
            "With FILE (Intel HEX, or ELF as avr-gcc links it), erases the chip, writes the\n"
            "file's flash page by page, reads it back and compares, all without a window;\n"
            "--read, --verify and --erase save, check and erase the flash the same way.%1\n\n")
            .arg(faces == TFaces::CommandLine
                     ? QString()
                     : QStringLiteral(" With none of them and no FILE, the\nwindow "
                                      "opens."));
    const QList<std::pair<QString, QString>> examples{
        {QStringLiteral("FILE.hex"), QStringLiteral("program       (avrdude -U flash:w:FILE.hex)")},
        {QStringLiteral("FILE.elf"),
         QStringLiteral("program       (avrdude -U flash:w:FILE.elf:e)")},
        {QStringLiteral("--read FILE.hex"),
         QStringLiteral("save the flash (avrdude -U flash:r:FILE.hex:i)")},
        {QStringLiteral("--verify FILE.hex"),
         QStringLiteral("compare        (avrdude -U flash:v:FILE.hex)")},
        {QStringLiteral("--erase"), QStringLiteral("erase          (avrdude -e)")},
        {QStringLiteral("--port %1 FILE.hex").arg(ExampleDevice),
         QStringLiteral("program the kit on %1").arg(ExampleDevice)},
        {QStringLiteral("--all FILE.hex"),
         QStringLiteral("program every kit plugged in, at once")}};
    qsizetype width = 0;
    for (const auto &example : examples)
        width = std::max(width, example.first.size());
    for (const auto &[arguments, what] : examples)
        text +=
            QStringLiteral("  %1 %2 %3\n").arg(ProgramName(), arguments.leftJustified(width), what);
    return text +
           QStringLiteral(
               "\nExit status: 0 done (programmed and verified, read, equal, erased); 1 the\n"
               "read-back differed or got no answer; 2 the link failed (port, no reply, chip "
               "not\ndetected or another chip); 3 a file cannot be used (nothing was written "
               "to the\nkit), or the flash read cannot be saved; 64 bad usage; %1 With many "
               "kits,\nthe most serious over every kit that came, 0 only when each is done.")
               .arg(
#ifdef Q_OS_WIN
                   QStringLiteral("130 when stopped\nby Ctrl+C."));
#else
                   QStringLiteral("128 + the signal's number\nwhen stopped by a signal (130 "
                                  "Ctrl+C, 143 SIGTERM, 129 SIGHUP)."));
#endif
}

QList<TOptionSet::TOperationOption> TOptionSet::OperationOptions() {
    QList<TOperationOption> options;
    for (const TOperationRecord &record : OperationRecords)
        if (record.Option != nullptr)
            options.append({&record, OptionOf(record)});
    return options;
}

QList<const QCommandLineOption *> TOptionSet::AllOptions() const {
    QList<const QCommandLineOption *> options{&Help};
    for (const TOperationOption &operation : Operations)
        options << &operation.Option;
    return options << QList<const QCommandLineOption *>{&Chip,    &Port,   &All,     &Watch,
                                                        &Retry,   &Report, &Plain,   &Force,
                                                        &Verbose, &Quiet,  &Station, &Version};
}
