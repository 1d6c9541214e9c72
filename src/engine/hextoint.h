#pragma once
// HexToInt: the platform's conversion of "$"-prefixed text to an integer, for the digits that
// follow the "$": one or more hexadecimal digits, either case, and nothing else (no blank, sign
// or prefix), whose value fits in 32 bits; nothing for any other text (the conversion error,
// which the caller words).

#include <array>
#include <cstdint>
#include <optional>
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

} // namespace HexToIntDetail

// Inline: a HEX file's load converts millions of two-digit fields.
inline std::optional<uint32_t> HexToInt(std::string_view digits) {
    using namespace HexToIntDetail;
    if (digits.empty())
        return std::nullopt;
    uint32_t value = 0;
    for (const char c : digits) {
        const uint8_t digit = DigitValues[uint8_t(c)];
        if (digit == NotDigit || value > (UINT32_MAX >> 4))
            return std::nullopt;
        value = (value << 4) | digit;
    }
    return value;
}
