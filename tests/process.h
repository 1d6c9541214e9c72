#pragma once
// The command line run as a process of its own, as a user runs it from a terminal without a
// display: what it printed, line by line, and its exit status.

#include <QFileInfo>
#include <QMap>
#include <QProcess>
#include <QRegularExpression>
#include <QStringList>

// How a run ended; the elapsed seconds in its lines read "#", as no test can know them.
struct TRun {
    int Status = -1; // -1: the program did not end by itself
    QStringList Out;
    QStringList Err;
};

inline QStringList Lines(const QByteArray &output) {
    static const QRegularExpression seconds(QStringLiteral(R"(\d+\.\d s)"));
    QStringList lines =
        QString::fromLocal8Bit(output).replace(seconds, QStringLiteral("# s")).split(u'\n');
    if (lines.last().isEmpty())
        lines.removeLast();
    return lines;
}

// No DISPLAY, WAYLAND_DISPLAY or QT_QPA_PLATFORM: a program that touched the GUI platform would
// fail to start. Variables given with a value are set.
inline void Start(QProcess &process, const QString &directory, const QStringList &arguments,
                  const QMap<QString, QString> &variables = {},
                  const QString &program = QStringLiteral(BELLORIN_PROGRAM)) {
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    for (const char *name : {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"})
        environment.remove(QString::fromLatin1(name));
    for (auto variable = variables.begin(); variable != variables.end(); ++variable)
        if (!variable.value().isEmpty())
            environment.insert(variable.key(), variable.value());
    process.setProcessEnvironment(environment);
    process.setWorkingDirectory(directory);
    process.start(program, arguments);
}

inline TRun Finish(QProcess &process) {
    // Generous: some rows wait out the link's limits, under sanitizers too.
    if (!process.waitForFinished(120000)) {
        process.kill();
        process.waitForFinished();
    }
    TRun run;
    if (process.exitStatus() == QProcess::NormalExit && process.error() == QProcess::UnknownError)
        run.Status = process.exitCode();
    run.Out = Lines(process.readAllStandardOutput());
    run.Err = Lines(process.readAllStandardError());
    return run;
}
