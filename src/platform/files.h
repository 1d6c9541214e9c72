#pragma once
// Files on the desktop: a firmware file's bytes, read whole once; its SHA-256; and where the flash
// read goes (THexOutput).

#include "engine/firmware.h"

#include <QByteArray>
#include <QString>

#include <optional>
#include <string>

// The file's bytes, read whole once, for reading only (other programs may read it meanwhile);
// nothing when it cannot be read, and `reason` says why: not a regular file (a FIFO or a device
// would block or never end), larger than 64 MiB (no firmware for these chips comes near), or the
// system's reason.
std::optional<TBytes> ReadFileBytes(const QString &fileName, QString &reason);
// The SHA-256 of the bytes, in hex.
QString Sha256Hex(const TBytes &bytes);

// Where the flash read goes: a regular file or a new name, written beside it and renamed once
// whole, so that a cut run leaves no half file; "-" is standard output. A symbolic link is
// followed, as cp follows it, also where it dangles: the file it names takes the flash. Nothing
// but a regular file is ever replaced: a FIFO or a device (as root, /dev/null) is refused by
// Open, before anything is sent. Every failure says the system's own reason.
class THexOutput {
public:
    explicit THexOutput(QString name);
    ~THexOutput();
    THexOutput(const THexOutput &) = delete;
    THexOutput &operator=(const THexOutput &) = delete;

    bool IsStandardOutput() const { return FName == u"-"; }
    // The problem that keeps the name from taking the flash; empty when it can.
    QString Open();
    // Empty when the text is whole in its place; else the problem.
    QString Write(const std::string &text);

private:
    QString OpenBeside();
    QString WriteBeside(const std::string &text);

    const QString FName;
    QString FTarget;
    QByteArray FTemporary;
    int FFd = -1;
};
