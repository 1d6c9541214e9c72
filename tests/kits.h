#pragma once
// What the tests of many kits at once share: the stream a kit receives when its run goes well, a
// folder standing in for /dev, a line nobody answers, and the rows of a CSV report.

#include "stream.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QList>
#include <QStringList>
#include <QTemporaryDir>

#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <numeric>

// The run of a kit that goes well: the questions, the file's pages written a byte at a time (on
// the kit's own bootloader) or in blocks (on an AVR109 one, whose device code is given, in its
// session), read back, and "y" or "L" and "E".
inline QList<QByteArray> KitRun(const QByteArray &image, int pageSize, int blockSize = 0,
                                int deviceCode = 0) {
    QByteArray padded = image;
    padded.append(QByteArray((pageSize - image.size() % pageSize) % pageSize, char(0xFF)));
    QList<int> pages(padded.size() / pageSize);
    std::iota(pages.begin(), pages.end(), 0);
    return QList<QByteArray>{Command('s'), Command('b')} +
           PlannedRun(padded, pageSize, pages, blockSize, deviceCode);
}

// A row of a CSV file, its quoted fields unquoted.
inline QStringList CsvFields(const QString &row) {
    QStringList fields{QString()};
    bool quoted = false;
    for (qsizetype i = 0; i < row.size(); ++i) {
        if (row[i] == u'"' && quoted && i + 1 < row.size() && row[i + 1] == u'"')
            fields.last() += row[++i];
        else if (row[i] == u'"')
            quoted = !quoted;
        else if (row[i] == u',' && !quoted)
            fields << QString();
        else
            fields.last() += row[i];
    }
    return fields;
}

// A report's lines: its header, a row for each try, and the empty line after the last line end.
inline QStringList ReportLines(const QString &report) {
    QFile csv(report);
    return csv.open(QIODevice::ReadOnly)
               ? QString::fromUtf8(csv.readAll()).split(QStringLiteral("\r\n"))
               : QStringList();
}

inline const QString ReportHeaderLine = QStringLiteral(
    "time,port,socket,serial number,chip,signature,file,sha256,mode,result,seconds,try,kit");

// A file's SHA-256, in hex.
inline QString Sha256Of(const QString &fileName) {
    QFile file(fileName);
    return file.open(QIODevice::ReadOnly)
               ? QString::fromLatin1(
                     QCryptographicHash::hash(file.readAll(), QCryptographicHash::Sha256).toHex())
               : QString();
}

// A folder that stands in for /dev: names that link to the kits' terminals, and the sockets they
// are plugged into.
class TDeviceFolder {
public:
    QString Path() const { return FDir.path(); }

    void Add(const QString &name, const QString &device) {
        QFile::link(device, FDir.filePath(name));
    }

    void Remove(const QString &name) { QFile::remove(FDir.filePath(name)); }

    // The name leads to another device at once, as when an adapter is swapped between two looks.
    void Swap(const QString &name, const QString &device) {
        const QString next = FDir.filePath(QStringLiteral(".next"));
        QFile::link(device, next);
        ::rename(QFile::encodeName(next).constData(), QFile::encodeName(FDir.filePath(name)));
    }

    void Plug(const QString &socket, const QString &name) {
        QDir(FDir.path()).mkpath(QStringLiteral("serial/by-path"));
        QFile::link(
            QStringLiteral("../../") + name,
            FDir.filePath(
                QStringLiteral("serial/by-path/pci-0000:00:14.0-usb-0:%1:1.0-port0").arg(socket)));
    }

private:
    QTemporaryDir FDir;
};

// A terminal that nobody answers: a port with no kit behind it.
class TSilentLine {
public:
    TSilentLine() : FMaster(::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC)) {
        ::grantpt(FMaster);
        ::unlockpt(FMaster);
    }
    ~TSilentLine() { ::close(FMaster); }
    TSilentLine(const TSilentLine &) = delete;
    TSilentLine &operator=(const TSilentLine &) = delete;
    QString Device() const { return QString::fromLocal8Bit(::ptsname(FMaster)); }

private:
    int FMaster;
};
