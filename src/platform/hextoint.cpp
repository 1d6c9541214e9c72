#include "platform/hextoint.h"

#include "platform/exceptions.h"

#include <optional>

namespace {

std::optional<uint32_t> DigitValue(char c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    return std::nullopt;
}

[[noreturn]] void ThrowInvalid(std::string_view digits) {
    const QString text = QString::fromLatin1(digits.data(), qsizetype(digits.size()));
    throw EConvertError(QStringLiteral("'$%1' is not a valid integer value").arg(text));
}

} // namespace

uint32_t HexToInt(std::string_view digits) {
    if (digits.empty())
        ThrowInvalid(digits);
    uint32_t value = 0;
    for (const char c : digits) {
        const std::optional<uint32_t> digit = DigitValue(c);
        if (!digit || value > (UINT32_MAX >> 4))
            ThrowInvalid(digits);
        value = (value << 4) | *digit;
    }
    return value;
}
