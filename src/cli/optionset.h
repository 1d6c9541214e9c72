/*
 * Gathers the command line's options in one object, the operations' built from OperationRecords
 * and the rest fixed here. AllOptions hands out pointers to this object's own members, so the set
 * must outlive that list. An option added as a member reaches the list only when AllOptions names
 * it too.
 */
#pragma once
// The command line's options, each with its line in --help, and what --help says first. The
// operations' options come from their records (operations.h).

#include "cli/commandline.h"

#include <QCommandLineOption>
#include <QList>
#include <QString>

#ifdef Q_OS_WIN
inline constexpr int HighestPort = 256;
#else
// PortHelp spells out 1 to 4 in its text, so a change of ListedPorts needs a change there as well.
inline constexpr int HighestPort = TPortNames::ListedPorts;
#endif

// What --help says first; its examples name the program as it is called, and this system's
// ports and ways of being stopped.
QString Description(TFaces faces);
// --port's and --all's lines in --help.
QString PortHelp();
QString AllHelp();

struct TOptionSet {
    // An operation's option.
    struct TOperationOption {
        // Points into the static table of records; not owned.
        const TOperationRecord *Record;
        // Takes a FILE.hex value when the record saves a file, a FILE value when it reads one, and
        // no value otherwise.
        QCommandLineOption Option;
    };

    // Every option, in --help's order.
    QList<const QCommandLineOption *> AllOptions() const;
    // Skips a record whose Option is null: the four records give three options, read, verify and
    // erase, in table order. Static, because it fills Operations while the set is still being
    // built.
    static QList<TOperationOption> OperationOptions();

    const QCommandLineOption Help{{QStringLiteral("h"), QStringLiteral("help")},
                                  QStringLiteral("Shows this help and ends.")};
    const QCommandLineOption Chip{
        QStringLiteral("chip"),
        QStringLiteral("The chip: auto (asks the bootloader for the signature), mega8, mega16 "
                       "or mega32 (also atmega16, m16). A chip given is checked against the "
                       "signature first, when the bootloader tells it."),
        QStringLiteral("type"), QStringLiteral("auto")};
    // The default makes value() give 1 when the option is absent, so only isSet() tells whether a
    // port was really given. A comma list such as 1,3 arrives as one string, still to be split.
    const QCommandLineOption Port{QStringLiteral("port"), PortHelp(), QStringLiteral("N|DEVICE"),
                                  QStringLiteral("1")};
    // AllHelp uses a text built at namespace scope in optionset.cpp, so a TOptionSet made during
    // static initialization could come before it.
    const QCommandLineOption All{QStringLiteral("all"), AllHelp()};
    const QCommandLineOption Watch{
        QStringLiteral("watch"),
        QStringLiteral("Keeps going: flashes each kit as it is plugged in (and those present), "
                       "on a new adapter or on the lead of one that stays, says when a kit is "
                       "done; Ctrl+C ends with the summary of every kit.")};
    // The value is plain text to the parser and empty when absent. A count above 0 makes even one
    // kit a batch (TOptions::Batch); 0 does not.
    const QCommandLineOption Retry{
        QStringLiteral("retry"),
        QStringLiteral("Tries a kit that failed (no reply, a read-back that differed) again, up "
                       "to N times."),
        QStringLiteral("N")};
    const QCommandLineOption Report{
        QStringLiteral("report"),
        QStringLiteral("Adds a row for each kit and try to a CSV file: time, port, socket, "
                       "serial number, chip, file and its SHA-256, mode, result, seconds, try, "
                       "and which kit of its port."),
        QStringLiteral("FILE.csv")};
    const QCommandLineOption Plain{
        QStringLiteral("plain"),
        QStringLiteral("Sends only what the window sends: no signature or block-mode question, "
                       "every page from address 0 (needs --chip).")};
    // Silences the signature question only together with a given chip: with the chip left to
    // detection, the kit is still asked.
    const QCommandLineOption Force{
        QStringLiteral("force"),
        QStringLiteral("Works on the kit even when its bootloader names another chip.")};
    // AllOptions points at the elements of this list, which being const keeps them in place.
    const QList<TOperationOption> Operations = OperationOptions();
    // Also stops the rewriting of stage lines in place, which trace lines on the same terminal
    // would break up.
    const QCommandLineOption Verbose{
        {QStringLiteral("v"), QStringLiteral("verbose")},
        QStringLiteral("Shows every command and reply on stderr: the time since the start in "
                       "ms, > sent or < received, the bytes in hex.")};
    const QCommandLineOption Quiet{{QStringLiteral("q"), QStringLiteral("quiet")},
                                   QStringLiteral("Shows only problems.")};
    const QCommandLineOption Station{
        QStringLiteral("station"),
        QStringLiteral("Opens the station: a window for many kits at once, a row each, with the "
                       "kits given by --port or --all (or each as it is plugged in) and FILE.")};
    const QCommandLineOption Version{QStringLiteral("version"),
                                     QStringLiteral("Shows the version and ends.")};
};
