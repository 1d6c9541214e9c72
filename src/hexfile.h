#pragma once
// Reading Intel HEX files into a firmware image: one line's record, the scanning pass that sizes
// the image, and the whole load.

#include "firmware.h"
#include "platform/exceptions.h"

#include <QString>

#include <array>
#include <cstdint>
#include <string_view>

class TStringList;

// One decoded Intel HEX line; RecType -1 marks a rejected line.
struct THexRecord {
    int32_t RecType = 0;
    int32_t Address = 0;
    uint16_t Count = 0;
};

using THexData = std::array<uint8_t, 256>;

// A conversion error in a HEX file's line: the platform's error, with the line's number (from 1)
// for those who can show it.
class EHexLineError : public EConvertError {
public:
    EHexLineError(const QString &message, int line) : EConvertError(message), FLine(line) {}
    int Line() const { return FLine; }

private:
    int FLine;
};

// How a load ended: completed, or refused at a line ("Error reading the file.").
struct THexLoad {
    bool Completed = false;
    int RejectedLine = 0; // from 1
};

void ParseHexLine(std::string_view line, THexData &data, THexRecord &record);
int32_t ScanHexFile(const TStringList &lines);
// Reads the file into firmware.FImage, padded to whole pages of firmware.FPageSize, and sets
// FLoaded when the load completes. Throws EFOpenError when the file cannot be read and
// EHexLineError at a malformed field.
THexLoad LoadHexFile(const QString &fileName, TFirmware &firmware);
// Extends the image with 0xFF to a whole number of pages.
void PadToPages(std::vector<uint8_t> &image, size_t pageSize);
