/*
 * Builds each result as a new string from the arguments alone; only HexByte leans on another
 * helper here, Hex.
 */
#include "wording/text.h"

#include <cctype>
#include <cstdio>

std::string Format(std::string_view pattern, std::initializer_list<std::string> texts) {
    std::string result;
    for (size_t i = 0; i < pattern.size(); ++i) {
        // A place is one digit, so "%12" is the first text followed by "2". Place 0 means a plain
        // character: "%0", a lone "%" or a number beyond the texts stays as written.
        const size_t place =
            i + 1 < pattern.size() && pattern[i] == '%' && std::isdigit(uint8_t(pattern[i + 1]))
                ? size_t(pattern[i + 1] - '0')
                : 0;
        if (place >= 1 && place <= texts.size()) {
            // Inserted text is not scanned again, so a "%1" inside it survives.
            result += *(texts.begin() + ptrdiff_t(place - 1));
            ++i;
        } else {
            result += pattern[i];
        }
    }
    return result;
}

std::string Hex(uint32_t value, int digits) {
    // Room for 15 digits and the terminator; a 32-bit value needs at most 8, but a larger width
    // would be cut.
    char text[16];
    std::snprintf(text, sizeof text, "%0*X", digits, value);
    return text;
}

std::string HexByte(uint8_t byte) {
    return "0x" + Hex(byte, 2);
}

std::string Counted(size_t count, std::string_view noun) {
    // Zero takes the plural too: "0 pages".
    return std::to_string(count) + " " + std::string(noun) + (count == 1 ? "" : "s");
}

std::string Join(const std::vector<std::string> &parts, std::string_view separator) {
    std::string joined;
    for (size_t i = 0; i < parts.size(); ++i)
        joined += (i == 0 ? "" : std::string(separator)) + parts[i];
    return joined;
}

std::string Lower(std::string_view text) {
    std::string lower(text);
    // The cast matters: std::tolower is undefined for negative values other than EOF, which a
    // signed char may hold.
    for (char &c : lower)
        c = char(std::tolower(uint8_t(c)));
    return lower;
}

std::string FromLatin1(std::string_view bytes) {
    std::string text;
    text.reserve(bytes.size());
    for (const char c : bytes) {
        const auto byte = uint8_t(c);
        if (byte < 0x80) {
            text += c;
        } else {
            // Two bytes cover 0x80 to 0xFF: 0xE9 becomes 0xC3 0xA9.
            text += char(0xC0 | (byte >> 6));
            text += char(0x80 | (byte & 0x3F));
        }
    }
    return text;
}
