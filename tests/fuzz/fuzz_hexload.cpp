// libFuzzer target: the HEX load on arbitrary file contents, on the engine alone. ASan and UBSan
// watch every access; a completed load must leave a whole, non-empty number of pages and count no
// more than it placed; a refused one must have words for the terminal, with no raw control
// character of the file in them.

#include "firmware.h"
#include "hexfile.h"
#include "platform/exceptions.h"

#include <QFile>
#include <QTemporaryDir>

#include <algorithm>
#include <cstdlib>

namespace {

// The load reads a real file, as "Load File" does.
void WriteInput(const QString &fileName, const uint8_t *data, size_t size) {
    QFile file(fileName);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate) ||
        file.write(reinterpret_cast<const char *>(data), qint64(size)) != qint64(size))
        std::abort();
}

bool HoldsControl(const QString &text) {
    return std::any_of(text.begin(), text.end(), [](QChar c) {
        return c.unicode() < 0x20 || (c.unicode() >= 0x7F && c.unicode() < 0xA0);
    });
}

bool WholePages(const TFirmware &firmware, const THexLoad &load) {
    const size_t size = firmware.FImage.size();
    const size_t pageSize = firmware.FPageSize;
    return size > 0 && size % pageSize == 0 && load.DataBytes <= size &&
           load.DataPages(pageSize) * pageSize <= size;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static const QTemporaryDir files;
    static const QString fileName = files.filePath(QStringLiteral("input.hex"));
    WriteInput(fileName, data, size);
    // Each chip's page size in turn, chosen by the input so that a crash replays alike.
    TFirmware firmware;
    firmware.FPageSize = ChipTypes[size % ChipTypes.size()].PageSize;
    // Conversion and open errors are the load's own answers to a bad file.
    THexLoad load;
    QString words;
    try {
        load = LoadHexFile(fileName, firmware);
        words = HexProblem(fileName, load);
    } catch (const EHexLineError &e) {
        words = HexProblem(fileName, e);
    } catch (const EFOpenError &e) {
        words = HexProblem(fileName, e);
    }
    if (load.Completed != firmware.FLoaded || words.isEmpty() != load.Completed ||
        HoldsControl(words) || (firmware.FLoaded && !WholePages(firmware, load)))
        std::abort();
    return 0;
}
