/*
 * Builds predictable test images and writes them as Intel HEX, one checksummed record at a time,
 * skipping an optional gap and closing with the end record.
 */
#include "fixture.h"

#include <QFile>

#include <algorithm>
#include <climits>

QByteArray FixtureImage(int size, int seed) {
    QByteArray image(size, '\0');
    for (int i = 0; i < size; ++i)
        image[i] = char(i * 29 + seed * 101 + i / 256);
    return image;
}

QByteArray HexRecord(int address, int type, const QByteArray &data) {
    QByteArray bytes;
    bytes += char(data.size());
    bytes += char(address >> 8);
    bytes += char(address);
    bytes += char(type);
    bytes += data;
    int sum = 0;
    for (const char byte : bytes)
        sum += uint8_t(byte);
    // The low byte of the negated sum makes the record add up to 0 modulo 256: 00 00 00 01 gets
    // FF.
    bytes += char(-sum);
    return ':' + bytes.toHex().toUpper() + "\r\n";
}

bool WriteHexFile(const QString &path, const QByteArray &image, int gapStart, int gapEnd) {
    QFile file(path);
    if (image.size() > 65536 || !file.open(QIODevice::WriteOnly))
        return false;
    for (int at = 0; at < image.size();) {
        if (at >= gapStart && at < gapEnd) {
            at = gapEnd;
            continue;
        }
        // A record stops short at the gap: with gapStart 40, the one at 32 holds 8 bytes.
        const int end = std::min({at + 16, int(image.size()), at < gapStart ? gapStart : INT_MAX});
        file.write(HexRecord(at, 0, image.mid(at, end - at)));
        at = end;
    }
    file.write(HexRecord(0, 1, {}));
    return file.flush();
}
