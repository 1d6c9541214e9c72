// The program's entry: the command line's operations, or the window, or the station. Built twice:
// bellorin (every face; on Windows the window alone) and bellorin-cli (the command line alone).

#include "cli/commandline.h"
#include "cli/kitface.h"
#include "platform/diagnostics.h"
#include "platform/stopsignals.h"

#ifndef BELLORIN_CLI
#include "platform/portnames.h"
#include "station/station.h"
#include "window/main.h"

#include <QApplication>
#include <QList>
#include <QMessageBox>

#include <cstdlib>
#include <utility>
#endif

#include <QCoreApplication>

#include <cstdio>

#ifdef Q_OS_WIN
#include <windows.h>
#endif

#ifndef BELLORIN_CLI
namespace {

// What Qt says while the window system is looked for, held until it is found: a display that
// cannot be opened ends the program in Qt (its advice to reinstall the application is wrong),
// which is said as for no display at all instead.
struct THeldMessage {
    QtMsgType Type;
    QByteArray File;
    int Line;
    QByteArray Function;
    QByteArray Category;
    QString Text;
};

QtMessageHandler Previous = nullptr;
QList<THeldMessage> Held;

void HoldMessage(QtMsgType type, const QMessageLogContext &context, const QString &text) {
    if (type == QtFatalMsg)
        std::_Exit(SayNoDisplay());
    Held.append({type, context.file, context.line, context.function, context.category, text});
}

void ReleaseMessages() {
    qInstallMessageHandler(Previous);
    for (const THeldMessage &message : std::exchange(Held, {}))
        Previous(message.Type,
                 QMessageLogContext(message.File.constData(), message.Line,
                                    message.Function.constData(), message.Category.constData()),
                 message.Text);
}

// The station, with the kits given (none: those plugged in), its choices and its file.
int RunStation(const TOptions &options) {
    const TPortNames names = TPortNames::FromEnvironment();
    TStationWindow station(names, options.All ? QList<TPortInfo>() : KitsOf(options, names));
    station.SetChip(options.Chip);
    station.SetRetries(options.Retry);
    station.show();
    if (!options.File.isEmpty())
        station.LoadFile(options.File);
    return QApplication::exec();
}

// The window, with port 1 standing for the device given with --port, if any, and the file given
// offered to Load File once it shows.
int RunForm(const TWindowRequest &window) {
    TPortNames names;
    names.Route(1, window.Device);
    TFirmwareForm form(names);
    form.show();
    if (!window.Offered.isEmpty())
        QMetaObject::invokeMethod(
            &form, [&form, &window] { form.OfferFile(window.Offered); }, Qt::QueuedConnection);
    return QApplication::exec();
}

// What a program without a console has to say about its arguments.
int ShowMessage(const TWindowRequest &window) {
    QMessageBox box(window.Status == 0 ? QMessageBox::Information : QMessageBox::Warning,
                    QStringLiteral("bellorin"), window.Message);
    box.exec();
    return window.Status;
}

int RunWindow(int argc, char *argv[], const TWindowRequest &window) {
    Previous = qInstallMessageHandler(HoldMessage);
    QApplication application(argc, argv);
    ReleaseMessages();
    if (!window.Message.isEmpty())
        return ShowMessage(window);
    CatchStopSignals();
    const int result = window.Station ? RunStation(window.Options) : RunForm(window);
    return StopSignal() != 0 ? 128 + StopSignal() : result;
}

} // namespace
#endif

#if defined(BELLORIN_CLI)
constexpr TFaces Faces = TFaces::CommandLine;
#elif defined(Q_OS_WIN)
// A program without a console: what it would print nobody sees.
constexpr TFaces Faces = TFaces::Window;
#else
constexpr TFaces Faces = TFaces::Both;
#endif

namespace {

int Run(int argc, char *argv[]) {
    QCoreApplication::setApplicationName(QStringLiteral("bellorin"));
    QCoreApplication::setApplicationVersion(QStringLiteral(BELLORIN_VERSION));
#ifdef BELLORIN_CLI
    SetProgramName(QStringLiteral("bellorin-cli"));
#endif
    TWindowRequest window;
    if (const std::optional<int> status = RunCommandLine(argc, argv, window, RunOperation, Faces))
        return *status;
#ifdef BELLORIN_CLI
    return SayNoDisplay();
#else
    return RunWindow(argc, argv, window);
#endif
}

// MinGW's runtime can hang in its own teardown once several threads have come and gone: a lock
// of its thread-local keys is left taken, and deleting a key at the exit waits for it forever
// (seen under Wine after batches of several kits; reported on Windows too). Once all is said and
// written, the process ends without that teardown.
int Ended(int status) {
#ifdef Q_OS_WIN
    std::fflush(nullptr);
    ::TerminateProcess(::GetCurrentProcess(), UINT(status));
#endif
    return status;
}

} // namespace

int main(int argc, char *argv[]) {
    return Ended(Run(argc, argv));
}
