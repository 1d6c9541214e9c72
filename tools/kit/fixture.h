#pragma once
// Firmware fixtures for the tests: images with varied bytes, and the Intel HEX files that hold
// them, as a person's tool chain would write them (16 data bytes a line, then the end record).

#include <QByteArray>
#include <QString>

// `size` bytes that differ from their neighbours and from erased flash, and include 0x00, 0x0D and
// 0xFF; `seed` makes images tell apart.
QByteArray FixtureImage(int size, int seed = 0);

// One Intel HEX record of `type` at `address` with `data`: its line with checksum and CR LF.
QByteArray HexRecord(int address, int type, const QByteArray &data);

// Writes `image` (at most 64 KiB) as an Intel HEX file at `path`, leaving out the bytes from
// gapStart up to gapEnd, as a linker leaves the space between two sections; false when it cannot.
bool WriteHexFile(const QString &path, const QByteArray &image, int gapStart = 0, int gapEnd = 0);
