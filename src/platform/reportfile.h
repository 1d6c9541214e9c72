#pragma once
// A batch's report (the command line's --report, the station's record of the lesson): a row for
// each try as it ends, added to the file (a header first when the file is new), so that a run cut
// short keeps what it did and a record grows lesson by lesson.
// A row goes in whole or not at all: under the file's lock (every run that adds to a report takes
// it, so that their rows never mix and a new file gets one header), in one write, and a write
// that fails is cut off again, leaving the file as it was.

#include "engine/kittries.h"

#include <QFile>
#include <QString>

#include <string>

class TReportFile {
public:
    // The file firmwareName (with its SHA-256) is flashed; the report goes to reportName.
    TReportFile(const QString &reportName, const QString &firmwareName, QString sha256);

    // Empty when the file takes rows; else the problem.
    QString Open();
    // The try's row; the first failure is said on stderr.
    void Add(const TTry &attempt);
    bool Failed() const { return FFailed; }

private:
    QString Append(const std::string &row);

    QFile FFile;
    const std::string FName;
    const std::string FSha256;
    bool FFailed = false;
};
