#pragma once
// HexToInt: the platform's conversion of "$"-prefixed text to an integer, for the digits that
// follow the "$".
//
// Accepts one or more hexadecimal digits, either case, and nothing else (no blank, sign or prefix),
// whose value fits in 32 bits. Anything else throws EConvertError with the message
// "'$<digits>' is not a valid integer value", one character per byte of the text, and the digits
// as its Field().

#include <array>
#include <cstdint>
#include <string_view>

namespace HexToIntDetail {

constexpr uint8_t NotDigit = 0xFF;

// The value of each byte as a hexadecimal digit, NotDigit for the bytes that are none.
constexpr std::array<uint8_t, 256> DigitValues = [] {
    std::array<uint8_t, 256> values{};
    values.fill(NotDigit);
    for (uint8_t digit = 0; digit < 16; ++digit) {
        values[uint8_t("0123456789ABCDEF"[digit])] = digit;
        values[uint8_t("0123456789abcdef"[digit])] = digit;
    }
    return values;
}();

[[noreturn]] void ThrowInvalid(std::string_view digits);

} // namespace HexToIntDetail

// Inline: a HEX file's load converts millions of two-digit fields.
inline uint32_t HexToInt(std::string_view digits) {
    using namespace HexToIntDetail;
    if (digits.empty())
        ThrowInvalid(digits);
    uint32_t value = 0;
    for (const char c : digits) {
        const uint8_t digit = DigitValues[uint8_t(c)];
        if (digit == NotDigit || value > (UINT32_MAX >> 4))
            ThrowInvalid(digits);
        value = (value << 4) | digit;
    }
    return value;
}
