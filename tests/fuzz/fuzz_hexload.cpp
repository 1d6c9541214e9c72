// libFuzzer target: the HEX load on arbitrary file contents, on the engine alone. ASan and UBSan
// watch every access; a completed load must leave a whole, non-empty number of pages and count no
// more than it placed; a refused one must be told once, with words for the terminal that hold no
// raw control character of the file.

#include "firmware.h"
#include "hexfile.h"
#include "view.h"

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

// Counts and keeps the failures told: a refused load tells one, a completed one none.
class TFaultView : public TEngineView {
public:
    int Told = 0;
    TResult Failure;

    void ShowStatus(const QString &, TStatusMode) override {}
    void Report(TStage, uint32_t, uint32_t) override {}
    void Fail(const TResult &failure) override {
        ++Told;
        Failure = failure;
    }
    void Conclude(const TResult &) override {}
    bool KeepGoing() override { return true; }
};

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
    TFaultView view;
    const THexLoad load = LoadHexFile(fileName, firmware, view);
    const bool refused = view.Told == 1 && view.Failure.Kind == TResult::FileRefused;
    const QString words = refused ? HexProblem(view.Failure.File) : QString();
    if (load.Completed != firmware.FLoaded || view.Told != (load.Completed ? 0 : 1) ||
        words.isEmpty() != load.Completed || HoldsControl(words) ||
        (firmware.FLoaded && !WholePages(firmware, load)))
        std::abort();
    return 0;
}
