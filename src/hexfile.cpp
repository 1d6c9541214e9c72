#include "hexfile.h"

#include "platform/hextoint.h"
#include "platform/stringlist.h"

#include <QFileInfo>

#include <algorithm>

namespace {

constexpr qint64 MaxFileSize = 64 * 1024 * 1024;

// The text at a field's positions as far as the line reaches; the end of the line may cut the
// field short, even to nothing.
std::string_view Field(std::string_view line, size_t position, size_t length) {
    return position < line.size() ? line.substr(position, length) : std::string_view();
}

// Both passes build the base alike from the record's first two buffer bytes.
int32_t SegmentBase(const THexData &data) {
    return (data[0] * 256 + data[1]) * 16;
}

// Stores one data record; false when any of its bytes would fall outside the image. Byte by
// byte: the bytes were just stored one at a time, and a wider load of them (memmove) stalls until
// those stores are done, which made the placing pass three times slower.
bool PlaceRecord(std::vector<uint8_t> &image, size_t start, const THexData &data, size_t count) {
    if (count > 0 && start + count > image.size())
        return false;
    for (size_t k = 0; k < count; ++k)
        image[start + k] = data[k];
    return true;
}

// Calls step with each line in file order while it gives true; gives the number of the line at
// which it gave false, or 0. A conversion error leaves with the number of its line.
template <class TStep> int ForEachLine(const TStringList &lines, TStep step) {
    int number = 0;
    try {
        for (const std::string_view line : lines) {
            ++number;
            if (!step(line))
                return number;
        }
    } catch (const EConvertError &e) {
        throw EHexLineError(e.Message(), number);
    }
    return 0;
}

// Walks the records as the image takes them, calling place(absolute address, data, count) for
// each data record. Start-address records (types 3 and 5), the end-of-file record and types this
// loader does not know place nothing. An extended linear address other than 0 would put the data
// beyond the bootloader's reach, so that line is refused like a rejected one. Gives the number of
// the line refused (or at which place gave false), or 0.
template <class TPlace> int WalkHexLines(const TStringList &lines, TPlace place) {
    THexData data{};
    THexRecord record;
    int32_t base = 0;
    return ForEachLine(lines, [&](std::string_view line) {
        ParseHexLine(line, data, record);
        switch (record.RecType) {
        case -1:
            return false;
        case 0:
            return place(base + record.Address, data, record.Count);
        case 2:
            base = SegmentBase(data);
            return true;
        case 4:
            return SegmentBase(data) == 0;
        default:
            return true;
        }
    });
}

size_t PaddedLength(size_t length, size_t pageSize) {
    const size_t rest = length % pageSize;
    return rest == 0 ? length : length + pageSize - rest;
}

// Erased, with room for the padding: padding then never copies the image, and the earlier image
// is gone before the new one takes its memory.
void SizeImage(std::vector<uint8_t> &image, size_t length, size_t pageSize) {
    image = std::vector<uint8_t>();
    image.reserve(PaddedLength(length, pageSize));
    image.assign(length, 0xFF);
}

} // namespace

void PadToPages(std::vector<uint8_t> &image, size_t pageSize) {
    image.resize(PaddedLength(image.size(), pageSize), 0xFF);
}

void ParseHexLine(std::string_view line, THexData &data, THexRecord &record) {
    if (line.empty() || line.front() != ':') {
        record.RecType = -1;
        return;
    }
    const uint32_t count = HexToInt(Field(line, 1, 2));
    const uint32_t address = HexToInt(Field(line, 3, 4));
    const uint32_t type = HexToInt(Field(line, 7, 2));
    // The checksum comes before the data: a line cut short in its data fails on the checksum.
    const uint32_t checksum = HexToInt(Field(line, 9 + 2 * count, 2));
    uint32_t sum = count + (address >> 8) + (address & 0xFF) + type;
    for (uint32_t k = 0; k < count; ++k) {
        data[k] = uint8_t(HexToInt(Field(line, 9 + 2 * k, 2)));
        sum += data[k];
    }
    if (((sum + checksum) & 0xFF) != 0) {
        record.RecType = -1;
        return;
    }
    record = {int32_t(type), int32_t(address), uint16_t(count)};
}

int32_t ScanHexFile(const TStringList &lines) {
    THexData data{};
    THexRecord record;
    int32_t highest = 0;
    int32_t candidate = 0;
    int32_t base = 0;
    const int stop = ForEachLine(lines, [&](std::string_view line) {
        ParseHexLine(line, data, record);
        switch (record.RecType) {
        case 0:
            candidate = base + record.Address + record.Count - 1;
            break;
        case 1:
            break;
        case 2:
            base = SegmentBase(data);
            break;
        default:
            return false;
        }
        highest = std::max(highest, candidate);
        return true;
    });
    return stop == 0 ? highest : 0;
}

THexLoad LoadHexFile(const QString &fileName, TFirmware &firmware) {
    // Whatever happens from here on, only a completed load vouches for an image.
    firmware.FLoaded = false;
    // A FIFO or a device would block or never end; no HEX file for these chips comes near 64 MiB.
    const QFileInfo file(fileName);
    if (!file.isFile() || file.size() > MaxFileSize)
        throw EFOpenError::ForFile(fileName);
    TStringList lines;
    lines.LoadFromFile(fileName);
    // Sized by the data as they are placed: start-address and zero extended linear address
    // records then load as their data say.
    int32_t highest = 0;
    const int refused = WalkHexLines(lines, [&](int32_t start, const THexData &, int32_t count) {
        highest = std::max(highest, start + count - 1);
        return true;
    });
    SizeImage(firmware.FImage, refused == 0 ? size_t(highest) + 1 : 1, firmware.FPageSize);
    const int stopped =
        refused != 0 ? refused
                     : WalkHexLines(lines, [&](int32_t start, const THexData &data, int32_t count) {
                           return PlaceRecord(firmware.FImage, size_t(start), data, size_t(count));
                       });
    if (stopped != 0)
        return {.Completed = false, .RejectedLine = stopped};
    PadToPages(firmware.FImage, firmware.FPageSize);
    firmware.FLoaded = true;
    return {.Completed = true};
}
