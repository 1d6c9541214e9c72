#include "bootloader.h"

#include <algorithm>

TPlan EveryPage(const TFirmware &firmware) {
    TPlan plan{.ReadsWholeImage = true};
    const size_t pageSize = firmware.FPageSize;
    for (uint32_t page = 0; pageSize > 0 && (page + 1) * pageSize <= firmware.FImage.size(); ++page)
        plan.Pages.push_back(page);
    return plan;
}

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

// The stretches of a flash of `size` bytes that a read covers: the plan's pages, neighbours
// joined.
std::vector<TBootloader::TSpan> TBootloader::Spans(const TPlan &plan, uint32_t size) const {
    if (plan.ReadsWholeImage)
        return {{0, size}};
    std::vector<TSpan> spans;
    for (const uint32_t page : plan.Pages) {
        const uint32_t start = std::min(page * FPageSize, size);
        const uint32_t end = std::min(start + FPageSize, size);
        if (!spans.empty() && spans.back().End == start)
            spans.back().End = end;
        else if (start < end)
            spans.push_back({start, end});
    }
    return spans;
}

// Beyond the image, a page holds erased flash.
uint8_t TBootloader::Byte(uint32_t at) const {
    return at < FFirmware.FImage.size() ? FFirmware.FImage[at] : 0xFF;
}

TResult TBootloader::ProgramFlash() {
    return ProgramFlash(EveryPage(FFirmware));
}

TResult TBootloader::ProgramFlash(const TPlan &plan) {
    FPageSize = FFirmware.FPageSize;
    // A stop before the erase has left the chip as it was.
    if (!FView.KeepGoing())
        return {.Kind = TResult::Stopped};
    if (TResult erased = EraseFlash(); !erased)
        return erased;
    // Stopped during the erase: nothing is written yet.
    if (!FView.KeepGoing())
        return {.Kind = TResult::Stopped, .Stage = TStage::Erasing};
    if (TResult written = WriteFlash(plan); !written)
        return written;
    const TResult verified = VerifyFlash(plan);
    if (verified.Kind == TResult::Stopped || !FView.KeepGoing())
        return {.Kind = TResult::Stopped, .Stage = TStage::Verifying};
    FView.ShowStatus(verified ? QStringLiteral("Verifyng Memory...OK")
                              : QStringLiteral("Verifyng Memory...FAILED"),
                     TStatusMode::ReplaceLast);
    if (verified)
        if (TResult left = Leave(plan); !left)
            return left;
    FView.Conclude(verified);
    Report(TStage::Idle, 0, 0);
    return verified;
}

// A bootloader that offers block mode is an AVR109 one: its "y" would wait for a parameter
// byte and leave it in the bootloader, so it is left with "E". The kit's own takes "y".
TResult TBootloader::Leave(const TPlan &plan) {
    if (plan.BlockSize == 0)
        return FProtocol.Leave();
    return FProtocol.ExitBootloader();
}

TResult TBootloader::EraseFlash() {
    FView.ShowStatus(QString(), TStatusMode::Clear);
    FView.ShowStatus(StageLine(TStage::Erasing), TStatusMode::Append);
    TResult erased = FProtocol.Erase();
    if (erased)
        FView.ShowStatus(StageLine(TStage::Erasing) + QStringLiteral(" OK"),
                         TStatusMode::ReplaceLast);
    erased.Stage = erased ? TStage::Idle : TStage::Erasing;
    return erased;
}

TResult TBootloader::WriteFlash(const TPlan &plan) {
    const auto pages = uint32_t(plan.Pages.size());
    Report(TStage::Writing, 0, pages);
    for (uint32_t i = 0; i < pages; ++i) {
        const uint32_t page = plan.Pages[i];
        // After a block the bootloader's address stands at the next one.
        const bool addressed = i > 0 && plan.Pages[i - 1] + 1 == page;
        TResult written =
            plan.BlockSize > 0 ? WriteBlocks(page, plan.BlockSize, addressed) : WritePage(page);
        if (!written) {
            written.Stage = TStage::Writing;
            return written;
        }
        Report(TStage::Writing, i + 1, pages);
    }
    return {};
}

// The page's words go into the bootloader's page buffer from its start, then the page is written.
TResult TBootloader::WritePage(uint32_t page) {
    const uint32_t start = page * FPageSize;
    if (TResult result = FProtocol.SetAddress(0); !result)
        return result;
    for (uint32_t at = start; at < start + FPageSize; at += 2) {
        if (TResult result = FProtocol.LoadLow(Byte(at)); !result)
            return result;
        if (TResult result = FProtocol.LoadHigh(Byte(at + 1)); !result)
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

// The bootloader writes the page of each block; a block size below the page size splits it.
TResult TBootloader::WriteBlocks(uint32_t page, uint16_t blockSize, bool addressed) {
    const uint32_t start = page * FPageSize;
    TResult result = addressed ? TResult{} : FProtocol.SetAddress(int32_t(start >> 1));
    for (uint32_t at = start; result && at < start + FPageSize; at += blockSize) {
        QByteArray block(std::min<qsizetype>(blockSize, start + FPageSize - at), '\0');
        for (qsizetype i = 0; i < block.size(); ++i)
            block[i] = char(Byte(at + uint32_t(i)));
        result = FProtocol.WriteBlock(block);
    }
    return result;
}

// On its own, outside a programming run.
TResult TBootloader::VerifyFlash() {
    FPageSize = FFirmware.FPageSize;
    return VerifyFlash(EveryPage(FFirmware));
}

TResult TBootloader::VerifyFlash(const TPlan &plan) {
    return ReadBack(plan, uint32_t(FFirmware.FImage.size()), TStage::Verifying,
                    [this](uint32_t at, const QByteArray &bytes) { return Compare(at, bytes); });
}

TResult TBootloader::ReadFlash(const TPlan &plan, uint16_t pageSize, QByteArray &flash,
                               TStage stage) {
    FPageSize = pageSize;
    return ReadBack(plan, uint32_t(flash.size()), stage,
                    [&flash](uint32_t at, const QByteArray &bytes) {
                        flash.replace(qsizetype(at), bytes.size(), bytes);
                        return TResult{};
                    });
}

// The stage begins with its line; its percentage is shown each time it rises.
TResult TBootloader::ReadBack(const TPlan &plan, uint32_t size, TStage stage, const TTake &take) {
    const std::vector<TSpan> spans = Spans(plan, size);
    Report(stage, 0, 0);
    FRead = 0;
    FToRead = 0;
    for (const TSpan &span : spans)
        FToRead += (span.End - span.Start) / 2;
    TResult result;
    for (auto span = spans.begin(); result && span != spans.end(); ++span)
        result = ReadSpan(*span, plan.BlockSize, [&](uint32_t at, const QByteArray &bytes) {
            const TResult taken = take(at, bytes);
            if (taken)
                ReportRead(stage, uint32_t(bytes.size() / 2));
            return taken;
        });
    if (result)
        result = FProtocol.Settle();
    result.Stage = stage;
    if (result)
        Report(TStage::Idle, 0, 0);
    return result;
}

// A word at a time ("R": its high byte first), or blocks that end at the pages' ends as the
// writes do; one address for the span, which each read moves on.
TResult TBootloader::ReadSpan(TSpan span, uint16_t blockSize, const TTake &take) {
    TResult result = FProtocol.SetAddress(int32_t(span.Start >> 1));
    QByteArray bytes;
    for (uint32_t at = span.Start; result && at + 1 < span.End;) {
        const uint32_t end = blockSize == 0
                                 ? at + 2
                                 : std::min({at + blockSize, (at / FPageSize + 1) * FPageSize,
                                             span.End & ~uint32_t(1)});
        if (blockSize == 0) {
            result = FProtocol.ReadWord();
            const std::array<uint8_t, 2> word{FProtocol.FReply[1], FProtocol.FReply[0]};
            bytes = QByteArray(reinterpret_cast<const char *>(word.data()), 2);
        } else {
            result = FProtocol.ReadBlock(uint16_t(end - at), bytes);
            bytes.truncate(end - at);
        }
        if (result)
            result = take(at, bytes);
        at = end;
    }
    return result;
}

// The first word that differs, in the bytes read at `at`.
TResult TBootloader::Compare(uint32_t at, const QByteArray &bytes) {
    for (qsizetype i = 0; i + 1 < bytes.size(); i += 2) {
        const auto word = uint32_t(at + i);
        const auto wanted = uint16_t(Byte(word + 1) << 8 | Byte(word));
        const auto got = uint16_t(uint8_t(bytes[i + 1]) << 8 | uint8_t(bytes[i]));
        if (got != wanted)
            return {.Kind = TResult::Differed, .Address = word, .Wanted = wanted, .Got = got};
    }
    return {};
}

void TBootloader::ReportRead(TStage stage, uint32_t words) {
    FRead += words;
    if (Percent(FRead, FToRead) > FPercent)
        Report(stage, FRead, FToRead);
}
