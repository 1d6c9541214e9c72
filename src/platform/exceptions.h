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

// A text that is not a number: "'%s' is not a valid integer value". Field() is that text alone,
// for a terminal that words it otherwise.
class EConvertError : public Exception {
public:
    explicit EConvertError(const QString &message, const QString &field = {})
        : Exception(message), FField(field) {}
    const QString &Field() const { return FField; }

private:
    QString FField;
};

// A file that cannot be opened for reading: "Cannot open file %s". Reason() says why, for a
// terminal ("No such file or directory"); empty where the opener did not say.
class EFOpenError : public Exception {
public:
    using Exception::Exception;
    EFOpenError(const QString &message, const QString &reason)
        : Exception(message), FReason(reason) {}
    static EFOpenError ForFile(const QString &fileName, const QString &reason = {}) {
        return EFOpenError(
            QStringLiteral("Cannot open file %1").arg(QDir::toNativeSeparators(fileName)), reason);
    }
    const QString &Reason() const { return FReason; }

private:
    QString FReason;
};
