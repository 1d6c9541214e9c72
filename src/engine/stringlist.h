#pragma once
// TStringList: the lines of a text, as the platform's string list splits a file's: one character
// per byte; the text ends at its end byte (NUL, as the platform reads a file; another for text
// that ends otherwise). A line ends at CR, at LF or at a CR LF pair, and the break is not part of
// it; a break at the very end of the text starts no further line; LF followed by CR is two
// breaks.
//
// The lines are views into the bytes given, found as the list is walked, valid while those bytes
// are.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

class TStringList {
public:
    class TIterator {
    public:
        std::string_view operator*() const { return FText.substr(FStart, FEnd - FStart); }
        TIterator &operator++();
        bool operator==(const TIterator &other) const { return FStart == other.FStart; }

    private:
        friend class TStringList;
        TIterator(std::string_view text, size_t start);
        std::string_view FText;
        size_t FStart = 0;
        size_t FEnd = 0;
    };

    TStringList() = default;
    explicit TStringList(std::span<const uint8_t> bytes, char end = '\0');
    TIterator begin() const { return {FText, 0}; }
    TIterator end() const { return {FText, FText.size()}; }

private:
    std::string_view FText;
};
