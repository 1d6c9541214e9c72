#include "bootloader.h"

TBootloader::TBootloader(TProtocol &protocol, TEngineView &view, const TFirmware &firmware)
    : FProtocol(protocol), FView(view), FFirmware(firmware) {}

TResult TBootloader::MayProgram() {
    TResult refusal;
    if (!FFirmware.FLoaded)
        refusal.Kind = TResult::NotLoaded;
    // The bootloader's word address has 16 bits.
    else if (FFirmware.FImage.size() >= 65536)
        refusal.Kind = TResult::TooLarge;
    if (!refusal)
        FView.Fail(refusal);
    return refusal;
}

void TBootloader::Report(TStage stage, uint32_t done, uint32_t total) {
    FPercent = Percent(done, total);
    FView.Report(stage, done, total);
}

// The page's words go into the bootloader's page buffer from its start, then the page is written.
// The page size is the run's, taken once: a chip type chosen while a box is up must not stretch a
// page beyond the image.
TResult TBootloader::WritePage(uint32_t page, uint16_t pageSize) {
    const std::vector<uint8_t> &image = FFirmware.FImage;
    const uint32_t start = page * pageSize;
    if (TResult result = FProtocol.SetAddress(0); !result)
        return result;
    for (uint32_t at = start; at < start + pageSize; at += 2) {
        if (TResult result = FProtocol.LoadLow(image[at]); !result)
            return result;
        if (TResult result = FProtocol.LoadHigh(image[at + 1]); !result)
            return result;
    }
    if (TResult result = FProtocol.SetAddress(int32_t(start >> 1)); !result)
        return result;
    // A page that failed to write was reported; the run goes on, unless the user ended it while
    // the report was up.
    const TResult written = FProtocol.WritePage();
    if (written.Kind != TResult::NoReply)
        return written;
    return FView.KeepGoing() ? TResult{} : TResult{.Kind = TResult::Stopped};
}

TResult TBootloader::ProgramFlash() {
    const uint16_t pageSize = FFirmware.FPageSize;
    const auto pages = uint16_t(FFirmware.FImage.size() / pageSize);
    // A stop before the erase has left the chip as it was.
    if (!FView.KeepGoing())
        return {.Kind = TResult::Stopped};
    FView.ShowStatus(QString(), TStatusMode::Clear);
    FView.ShowStatus(StageLine(TStage::Erasing), TStatusMode::Append);
    if (TResult erased = FProtocol.Erase(); !erased) {
        erased.Stage = TStage::Erasing;
        return erased;
    }
    FView.ShowStatus(StageLine(TStage::Erasing) + QStringLiteral(" OK"), TStatusMode::ReplaceLast);
    Report(TStage::Writing, 0, pages);
    for (uint32_t page = 0; page < pages; ++page) {
        if (TResult written = WritePage(page, pageSize); !written) {
            written.Stage = TStage::Writing;
            return written;
        }
        Report(TStage::Writing, page + 1, pages);
    }
    const TResult verified = VerifyFlash();
    if (verified.Kind == TResult::Stopped || !FView.KeepGoing())
        return {.Kind = TResult::Stopped, .Stage = TStage::Verifying};
    FView.ShowStatus(verified ? QStringLiteral("Verifyng Memory...OK")
                              : QStringLiteral("Verifyng Memory...FAILED"),
                     TStatusMode::ReplaceLast);
    if (verified)
        FProtocol.Leave();
    FView.Conclude(verified);
    Report(TStage::Idle, 0, 0);
    return verified;
}

TResult TBootloader::VerifyFlash() {
    const std::vector<uint8_t> &image = FFirmware.FImage;
    Report(TStage::Verifying, 0, 0);
    TResult result = FProtocol.SetAddress(0);
    const auto length = uint32_t(image.size());
    const uint32_t words = length / 2;
    // The length enters as 16 bits. With a word to read it is never 0: runs refuse 64 KiB.
    const auto divisor = uint16_t(uint16_t(length % 65536) / 2);
    for (uint32_t word = 0; result && word < words; ++word) {
        result = FProtocol.ReadWord();
        const auto wanted = uint16_t(image[2 * word + 1] << 8 | image[2 * word]);
        const auto got = uint16_t(FProtocol.FReply[0] << 8 | FProtocol.FReply[1]);
        if (result && got != wanted)
            result = {.Kind = TResult::Differed, .Address = 2 * word, .Wanted = wanted, .Got = got};
        else if (result && Percent(word + 1, divisor) > FPercent)
            Report(TStage::Verifying, word + 1, divisor);
    }
    result.Stage = TStage::Verifying;
    if (result)
        Report(TStage::Idle, 0, 0);
    return result;
}
