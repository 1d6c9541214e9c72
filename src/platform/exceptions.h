#pragma once
// The platform's error classes: an error carries the message that the general error report shows.

#include <QDir>
#include <QString>

#include <stdexcept>

class Exception : public std::runtime_error {
public:
    explicit Exception(const QString &message)
        : std::runtime_error(message.toStdString()), FMessage(message) {}
    const QString &Message() const { return FMessage; }

private:
    QString FMessage;
};

// A file that cannot be opened for reading: "Cannot open file %s".
class EFOpenError : public Exception {
public:
    using Exception::Exception;
    static EFOpenError ForFile(const QString &fileName) {
        return EFOpenError(
            QStringLiteral("Cannot open file %1").arg(QDir::toNativeSeparators(fileName)));
    }
};
