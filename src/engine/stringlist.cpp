#include "engine/stringlist.h"

namespace {

// The first CR or LF from `start` on, or the end of the text. The searches (memchr) look at one
// window at a time, so that a text with only one kind of break is not searched to its end for the
// other kind at every line.
size_t BreakAt(std::string_view text, size_t start) {
    constexpr size_t Window = 512;
    for (size_t at = start; at < text.size(); at += Window) {
        const std::string_view window = text.substr(at, Window);
        const size_t lf = window.find('\n');
        const size_t cr = window.substr(0, lf).find('\r');
        if (cr != std::string_view::npos)
            return at + cr;
        if (lf != std::string_view::npos)
            return at + lf;
    }
    return text.size();
}

} // namespace

TStringList::TIterator::TIterator(std::string_view text, size_t start)
    : FText(text), FStart(start), FEnd(BreakAt(text, start)) {}

TStringList::TIterator &TStringList::TIterator::operator++() {
    size_t next = FEnd;
    if (next < FText.size())
        next += FText.compare(next, 2, "\r\n") == 0 ? 2 : 1;
    return *this = TIterator(FText, next);
}

TStringList::TStringList(std::span<const uint8_t> bytes, char end) {
    const std::string_view all(reinterpret_cast<const char *>(bytes.data()), bytes.size());
    FText = all.substr(0, all.find(end));
}
