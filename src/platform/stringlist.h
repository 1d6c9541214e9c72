#pragma once
// TStringList: the lines of a text file, as the platform's string list reads them.
//
// LoadFromFile reads the whole file once, one character per byte, opened for reading only (other
// programs may read it meanwhile); the text ends at the first NUL byte. A line ends at CR, at LF
// or at a CR LF pair, and the break is not part of it; a break at the very end of the text starts
// no further line; LF followed by CR is two breaks. A file that cannot be opened or read throws
// EFOpenError "Cannot open file <name>". LoadFromBytes takes bytes read before, and the byte that
// ends the text (NUL, as the platform reads a file; another for text that ends otherwise).
//
// The text is held once: lines are views into it, found as the list is walked, valid while the
// list lives and until the next load.

#include <QByteArray>
#include <QString>

#include <cstddef>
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

    void LoadFromFile(const QString &fileName);
    void LoadFromBytes(QByteArray bytes, char end = '\0');
    TIterator begin() const { return {FText, 0}; }
    TIterator end() const { return {FText, FText.size()}; }

private:
    QByteArray FBuffer;
    std::string_view FText;
};
