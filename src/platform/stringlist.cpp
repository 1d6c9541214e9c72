/*
 * Loads a file into one buffer and walks its lines as views into it. An iterator's constructor
 * finds where its line ends, and ++ steps over the break to build the next one. Iterators compare
 * by start, so a walk ends once the start reaches the text's size.
 */
#include "platform/stringlist.h"

#include "platform/exceptions.h"

#include <QDir>
#include <QFile>

namespace {

bool IsBreak(char c) {
    return c == '\r' || c == '\n';
}

} // namespace

TStringList::TIterator::TIterator(std::string_view text, size_t start)
    : FText(text), FStart(start), FEnd(start) {
    while (FEnd < FText.size() && !IsBreak(FText[FEnd]))
        ++FEnd;
}

TStringList::TIterator &TStringList::TIterator::operator++() {
    size_t next = FEnd;
    // In "a\r\nb" the first line ends at 1 and the next starts at 3.
    if (next < FText.size())
        next += FText.compare(next, 2, "\r\n") == 0 ? 2 : 1;
    return *this = TIterator(FText, next);
}

void TStringList::LoadFromFile(const QString &fileName) {
    QFile file(fileName);
    QByteArray buffer;
    if (file.open(QIODevice::ReadOnly))
        buffer = file.readAll();
    if (!file.isOpen() || file.error() != QFileDevice::NoError)
        throw EFOpenError(
            QStringLiteral("Cannot open file %1").arg(QDir::toNativeSeparators(fileName)));
    // Replaced only after a full read: a throw leaves the former text in place.
    FBuffer = std::move(buffer);
    const std::string_view all(FBuffer.constData(), size_t(FBuffer.size()));
    FText = all.substr(0, all.find('\0'));
}
