#pragma once
// HexToInt: the platform's conversion of "$"-prefixed text to an integer, for the digits that
// follow the "$".
//
// Accepts one or more hexadecimal digits, either case, and nothing else (no blank, sign or prefix),
// whose value fits in 32 bits. Anything else throws EConvertError with the message
// "'$<digits>' is not a valid integer value", one character per byte of the text.

#include <cstdint>
#include <string_view>

uint32_t HexToInt(std::string_view digits);
