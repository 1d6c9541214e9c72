#include "commandline.h"
#include "console.h"
#include "stopsignals.h"

#ifndef BELLORIN_CLI
#include "main.h"
#include "platform/portnames.h"
#include "station.h"

#include <QApplication>
#include <QList>

#include <cstdlib>
#include <utility>
#endif

#include <QCoreApplication>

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

// The window, with port 1 standing for the device given with --port, if any.
int RunForm(const QString &device) {
    TPortNames names;
    names.Route(1, device);
    TFirmwareForm form(names);
    form.show();
    return QApplication::exec();
}

int RunWindow(int argc, char *argv[], const TWindowRequest &window) {
    Previous = qInstallMessageHandler(HoldMessage);
    QApplication application(argc, argv);
    ReleaseMessages();
    CatchStopSignals();
    const int result = window.Station ? RunStation(window.Options) : RunForm(window.Device);
    return StopSignal() != 0 ? 128 + StopSignal() : result;
}

} // namespace
#endif

int main(int argc, char *argv[]) {
    QCoreApplication::setApplicationName(QStringLiteral("bellorin"));
    QCoreApplication::setApplicationVersion(QStringLiteral(BELLORIN_VERSION));
    TWindowRequest window;
    if (const std::optional<int> status = RunCommandLine(argc, argv, window, RunOperation))
        return *status;
#ifdef BELLORIN_CLI
    return SayNoDisplay();
#else
    return RunWindow(argc, argv, window);
#endif
}
