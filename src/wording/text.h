#pragma once
// Small helpers for the faces' words, in standard C++: a template with numbered places, numbers
// in hex, counts with their noun.

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

// The template with %1, %2, ... replaced by the texts in their order.
std::string Format(std::string_view pattern, std::initializer_list<std::string> texts);
// The value in upper-case hex, at least `digits` digits: "008C".
std::string Hex(uint32_t value, int digits);
// "0x3F".
std::string HexByte(uint8_t byte);
// "1 page", "3 pages".
std::string Counted(size_t count, std::string_view noun);
std::string Join(const std::vector<std::string> &parts, std::string_view separator);
std::string Lower(std::string_view text);
// Bytes from a file, each a character of its own (Latin-1), as UTF-8 text.
std::string FromLatin1(std::string_view bytes);
