/*
 * Turns digits that HexToInt rejects into an EConvertError.
 */
#include "platform/hextoint.h"

#include "platform/exceptions.h"

#include <QString>

void HexToIntDetail::ThrowInvalid(std::string_view digits) {
    // The view need not end in a null, so its size is passed.
    const QString text = QString::fromLatin1(digits.data(), qsizetype(digits.size()));
    throw EConvertError(QStringLiteral("'$%1' is not a valid integer value").arg(text), text);
}
