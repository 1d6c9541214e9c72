#include "main.h"

#include "platform/dialogs.h"
#include "platform/hextoint.h"
#include "platform/stringlist.h"

#include <QDir>
#include <QFileDialog>

#include <algorithm>

namespace {

using THexData = std::array<uint8_t, 256>;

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

// The placing pass; false at a rejected line or at a byte outside the image.
bool PlaceHexLines(TFirmwareForm &form, const TStringList &lines) {
    THexData data{};
    THexRecord record;
    int32_t base = 0;
    for (const std::string_view line : lines) {
        form.ParseHexLine(line, data, record);
        if (record.RecType == -1)
            return false;
        if (record.RecType == 2)
            base = SegmentBase(data);
        else if (record.RecType == 0 &&
                 !PlaceRecord(form.FImage, size_t(base + record.Address), data, record.Count))
            return false;
    }
    return true;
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

void PadToPages(std::vector<uint8_t> &image, size_t pageSize) {
    image.resize(PaddedLength(image.size(), pageSize), 0xFF);
}

} // namespace

void TFirmwareForm::ParseHexLine(std::string_view line, std::array<uint8_t, 256> &data,
                                 THexRecord &record) const {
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

int32_t TFirmwareForm::ScanHexFile(const TStringList &lines) const {
    THexData data{};
    THexRecord record;
    int32_t highest = 0;
    int32_t candidate = 0;
    int32_t base = 0;
    for (const std::string_view line : lines) {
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
            return 0;
        }
        highest = std::max(highest, candidate);
    }
    return highest;
}

void TFirmwareForm::Button2Click(QObject *) {
    OpenDialog->setDirectory(QDir::currentPath());
    if (OpenDialog->exec() != QDialog::Accepted)
        return;
    TStringList lines;
    lines.LoadFromFile(OpenDialog->selectedFiles().constFirst());
    const int32_t highest = ScanHexFile(lines);
    // From here on the earlier image is gone; only a completed load may vouch for the new one.
    FLoaded = false;
    SizeImage(FImage, size_t(highest) + 1, FPageSize);
    if (!PlaceHexLines(*this, lines)) {
        ShowMessage(QStringLiteral("Error reading the file."));
        return;
    }
    PadToPages(FImage, FPageSize);
    FLoaded = true;
}
