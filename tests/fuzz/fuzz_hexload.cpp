// libFuzzer target: the HEX load on arbitrary file contents, on the engine alone. ASan and UBSan
// watch every access; a completed load must leave a whole, non-empty number of pages.

#include "firmware.h"
#include "hexfile.h"
#include "platform/exceptions.h"

#include <QFile>
#include <QTemporaryDir>

#include <cstdlib>

namespace {

// The load reads a real file, as "Load File" does.
void WriteInput(const QString &fileName, const uint8_t *data, size_t size) {
    QFile file(fileName);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate) ||
        file.write(reinterpret_cast<const char *>(data), qint64(size)) != qint64(size))
        std::abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static const QTemporaryDir files;
    static const QString fileName = files.filePath(QStringLiteral("input.hex"));
    WriteInput(fileName, data, size);
    // Each chip's page size in turn, chosen by the input so that a crash replays alike.
    TFirmware firmware;
    firmware.FPageSize = ChipTypes[size % ChipTypes.size()].PageSize;
    try {
        LoadHexFile(fileName, firmware);
    } catch (const Exception &) {
        // Conversion and open errors are the load's own answers to a bad file.
    }
    if (firmware.FLoaded &&
        (firmware.FImage.empty() || firmware.FImage.size() % firmware.FPageSize != 0))
        std::abort();
    return 0;
}
