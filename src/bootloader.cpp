#include "bootloader.h"

#include <algorithm>

TPlan EveryPage(const TFirmware &firmware) {
    TPlan plan{.PageSize = firmware.FPageSize, .ReadsWholeImage = true};
    const size_t pageSize = firmware.FPageSize;
    for (uint32_t page = 0; pageSize > 0 && (page + 1) * pageSize <= firmware.FImage.size(); ++page)
        plan.Pages.push_back(page);
    return plan;
}

TPlan PagesOf(const std::vector<bool> *placed, uint32_t size, uint16_t pageSize,
              uint16_t blockSize) {
    TPlan plan{.PageSize = pageSize, .BlockSize = std::min(blockSize, pageSize)};
    for (uint32_t page = 0; page * pageSize < size; ++page)
        if (!placed || HoldsData(*placed, page * pageSize, (page + 1) * pageSize))
            plan.Pages.push_back(page);
    return plan;
}

std::vector<TAlias> AliasesOf(const TPlan &plan, const TChipType &chip) {
    std::vector<TAlias> aliases;
    const auto written = [&plan](uint32_t page) {
        return std::binary_search(plan.Pages.begin(), plan.Pages.end(), page);
    };
    for (const TChipType &smaller : ChipTypes)
        for (const uint32_t page : plan.Pages) {
            const uint32_t at = page * plan.PageSize;
            const uint32_t alias = at % smaller.FlashSize;
            if (smaller.FlashSize >= chip.FlashSize || at < smaller.FlashSize ||
                written(alias / plan.PageSize))
                continue;
            if (std::none_of(aliases.begin(), aliases.end(),
                             [alias](const TAlias &known) { return known.Page == alias; }))
                aliases.push_back({alias, at});
        }
    return aliases;
}

TBootloader::TBootloader(TProtocol &protocol, TEngineView &view)
    : FProtocol(protocol), FView(view) {}

TResult TBootloader::Refuse(TResult refusal) {
    FView.Fail(refusal);
    return refusal;
}

TResult TBootloader::MayProgram(const TFirmware &firmware) {
    if (!firmware.FLoaded)
        return Refuse({.Kind = TResult::NotLoaded});
    // The bootloader's word address has 16 bits.
    if (firmware.FImage.size() >= 65536)
        return Refuse({.Kind = TResult::TooLarge});
    return {};
}

TResult TBootloader::Detect(const TChipPolicy &policy) {
    if (!policy.Ask)
        return {.Chip = policy.Given};
    TResult reply = FProtocol.ReadSignature();
    if (reply.Kind == TResult::Stopped)
        return reply;
    if (reply.Kind == TResult::NoReply && policy.Given)
        return {.Chip = policy.Given};
    if (reply.Kind != TResult::Done)
        return Refuse(reply.Kind == TResult::Surplus
                          ? TResult{.Kind = TResult::NotASignature, .Data = reply.Data}
                          : reply);
    const std::optional<TChipType> named =
        ChipBySignature({uint8_t(reply.Data[0]), uint8_t(reply.Data[1]), uint8_t(reply.Data[2])});
    if (!named)
        return Refuse({.Kind = TResult::UnknownChip, .Data = reply.Data});
    // In the order the chip's datasheet gives it, whichever order the bootloader sent.
    const QByteArray signature(reinterpret_cast<const char *>(named->Signature.data()), 3);
    if (policy.Given && named->Name != policy.Given->Name)
        return Refuse({.Kind = TResult::WrongChip, .Data = signature, .Chip = named});
    return {.Data = signature, .Chip = named, .Confirmed = true};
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
        const uint32_t start = std::min(page * plan.PageSize, size);
        const uint32_t end = std::min(start + plan.PageSize, size);
        if (!spans.empty() && spans.back().End == start)
            spans.back().End = end;
        else if (start < end)
            spans.push_back({start, end});
    }
    return spans;
}

namespace {

// Beyond the image, a page holds erased flash.
uint8_t Byte(const TFirmware &firmware, uint32_t at) {
    return at < firmware.FImage.size() ? firmware.FImage[at] : 0xFF;
}

} // namespace

TResult TBootloader::ProgramFlash(const TFirmware &firmware, const TPlan &plan) {
    // A stop before the erase has left the chip as it was.
    if (!FView.KeepGoing())
        return {.Kind = TResult::Stopped};
    if (TResult erased = EraseFlash(plan); !erased)
        return erased;
    // Stopped during the erase: nothing is written yet.
    if (!FView.KeepGoing())
        return {.Kind = TResult::Stopped, .Stage = TStage::Erasing};
    if (TResult written = WriteFlash(firmware, plan); !written)
        return written;
    TResult verified = VerifyFlash(firmware, plan);
    if (verified)
        if (TResult unwrapped = ProveUnwrapped(plan); !unwrapped)
            verified = unwrapped;
    if (verified.Kind == TResult::Stopped || !FView.KeepGoing())
        return {.Kind = TResult::Stopped, .Stage = TStage::Verifying};
    FView.ShowStatus(verified ? QStringLiteral("Verifyng Memory...OK")
                              : QStringLiteral("Verifyng Memory...FAILED"),
                     TStatusMode::ReplaceLast);
    if (verified)
        verified = Leave(plan, verified);
    FView.Conclude(verified);
    Report(TStage::Idle, 0, 0);
    return verified;
}

// A bootloader that offers block mode is an AVR109 one: its "y" would wait for a parameter
// byte and leave it in the bootloader, so it leaves programming mode and then the bootloader
// with "E". The kit's own takes "y". The kit holds the file by now: a lost acknowledgement is
// said, not failed.
TResult TBootloader::Leave(const TPlan &plan, TResult verified) {
    if (plan.BlockSize == 0) {
        FProtocol.Leave();
        return verified;
    }
    verified = EndSession(plan, verified);
    if (const TResult left = FProtocol.ExitBootloader(); !left && !verified.LeaveUnconfirmed)
        verified = {.Kind = TResult::Done,
                    .Letter = left.Letter,
                    .Command = left.Command,
                    .LeaveUnconfirmed = true};
    return verified;
}

TResult TBootloader::BeginSession() {
    const TResult codes = FProtocol.DeviceCodes();
    if (!codes)
        return codes;
    if (!codes.Data.isEmpty())
        if (TResult selected = FProtocol.SelectDevice(uint8_t(codes.Data[0])); !selected)
            return selected;
    return FProtocol.EnterProgramming();
}

TResult TBootloader::EndSession(const TPlan &plan, TResult done) {
    if (!plan.Session || !done)
        return done;
    if (const TResult left = FProtocol.LeaveProgramming(); !left) {
        done.Letter = left.Letter;
        done.Command = left.Command;
        done.LeaveUnconfirmed = true;
    }
    return done;
}

TResult TBootloader::EraseFlash(const TPlan &plan) {
    FView.ShowStatus(QString(), TStatusMode::Clear);
    FView.ShowStatus(StageLine(TStage::Erasing), TStatusMode::Append);
    TResult erased = FProtocol.Erase();
    if (erased && plan.ChecksErase)
        erased = ExpectErased({0, plan.PageSize}, plan, {.Kind = TResult::NotErased});
    if (!erased) {
        // The kit that did not erase has nothing written either.
        if (erased.Kind != TResult::NotErased)
            erased.Stage = TStage::Erasing;
        return erased;
    }
    FView.ShowStatus(StageLine(TStage::Erasing) + QStringLiteral(" OK"), TStatusMode::ReplaceLast);
    erased.Stage = TStage::Idle;
    return erased;
}

// Every byte of the span must read back erased; the first that does not makes the refusal
// (told), with its address and byte.
TResult TBootloader::ExpectErased(TSpan span, const TPlan &plan, TResult refusal) {
    TResult read = ReadSpan(span, plan, [&refusal](uint32_t at, const QByteArray &bytes) {
        const auto held = std::find_if(bytes.begin(), bytes.end(),
                                       [](char byte) { return uint8_t(byte) != 0xFF; });
        if (held == bytes.end())
            return TResult{};
        refusal.Address = at + uint32_t(held - bytes.begin());
        refusal.Got = uint8_t(*held);
        return refusal;
    });
    if (read.Kind == refusal.Kind)
        FView.Fail(read);
    return read;
}

// A kit whose flash is smaller than the chip named takes the pages beyond its end at lower
// addresses, and reads them back from there: only erased pages where they would land prove that
// they did not.
TResult TBootloader::ProveUnwrapped(const TPlan &plan) {
    for (const TAlias &alias : plan.Aliases) {
        TResult erased =
            ExpectErased({alias.Page, alias.Page + plan.PageSize}, plan,
                         {.Kind = TResult::Wrapped, .Stage = TStage::Writing, .At = alias.Of});
        if (erased)
            continue;
        // A read that got no answer is part of the read-back.
        if (erased.Kind != TResult::Wrapped)
            erased.Stage = TStage::Verifying;
        return erased;
    }
    TResult settled = FProtocol.Settle();
    if (!settled)
        settled.Stage = TStage::Verifying;
    return settled;
}

TResult TBootloader::WriteFlash(const TFirmware &firmware, const TPlan &plan) {
    const auto pages = uint32_t(plan.Pages.size());
    Report(TStage::Writing, 0, pages);
    for (uint32_t i = 0; i < pages; ++i) {
        const uint32_t page = plan.Pages[i];
        // After a block the bootloader's address stands at the next one.
        const bool addressed = i > 0 && plan.Pages[i - 1] + 1 == page;
        TResult written = plan.BlockSize > 0
                              ? WriteBlocks(firmware, page * plan.PageSize, plan, addressed)
                              : WritePage(firmware, page * plan.PageSize, plan.PageSize);
        if (!written) {
            written.Stage = TStage::Writing;
            return written;
        }
        Report(TStage::Writing, i + 1, pages);
    }
    return {};
}

// The page's words go into the bootloader's page buffer from its start, then the page is written.
TResult TBootloader::WritePage(const TFirmware &firmware, uint32_t start, uint16_t pageSize) {
    if (TResult result = FProtocol.SetAddress(0); !result)
        return result;
    for (uint32_t at = start; at < start + pageSize; at += 2) {
        if (TResult result = FProtocol.LoadLow(Byte(firmware, at)); !result)
            return result;
        if (TResult result = FProtocol.LoadHigh(Byte(firmware, at + 1)); !result)
            return result;
    }
    if (TResult result = FProtocol.SetAddress(int32_t(start >> 1)); !result)
        return result;
    // The window leaves a page write that went unanswered to the read-back, and goes on (unless
    // the user ended the run while its box was up); held to exact replies, it is a failure.
    const TResult written = FProtocol.WritePage();
    const bool unanswered = written.Kind == TResult::NoReply || written.Kind == TResult::Unexpected;
    if (written || !unanswered || FProtocol.Rules.Exact)
        return written;
    return FView.KeepGoing() ? TResult{} : TResult{.Kind = TResult::Stopped};
}

// The bootloader writes the page of each block; a block size below the page size splits it.
TResult TBootloader::WriteBlocks(const TFirmware &firmware, uint32_t start, const TPlan &plan,
                                 bool addressed) {
    const uint32_t end = start + plan.PageSize;
    TResult result = addressed ? TResult{} : FProtocol.SetAddress(int32_t(start >> 1));
    for (uint32_t at = start; result && at < end; at += plan.BlockSize) {
        QByteArray block(std::min<qsizetype>(plan.BlockSize, end - at), '\0');
        for (qsizetype i = 0; i < block.size(); ++i)
            block[i] = char(Byte(firmware, at + uint32_t(i)));
        result = FProtocol.WriteBlock(block);
    }
    return result;
}

namespace {

// The first byte at or after `from` in the bytes read at `at` that differs from the image's,
// where it matters (placed: the bytes the file set); -1 if none.
qsizetype FirstDifference(const TFirmware &firmware, uint32_t at, const QByteArray &bytes,
                          qsizetype from, const std::vector<bool> *placed) {
    for (qsizetype i = from; i < bytes.size(); ++i) {
        const uint32_t address = at + uint32_t(i);
        const bool matters = !placed || (address < placed->size() && (*placed)[address]);
        if (matters && uint8_t(bytes[i]) != Byte(firmware, address))
            return i;
    }
    return -1;
}

} // namespace

TResult TBootloader::VerifyFlash(const TFirmware &firmware, const TPlan &plan,
                                 const std::vector<bool> *placed) {
    TResult differed{.Kind = TResult::Differed};
    const TTake compare = [&](uint32_t at, const QByteArray &bytes) {
        for (qsizetype i = FirstDifference(firmware, at, bytes, 0, placed); i >= 0;
             i = FirstDifference(firmware, at, bytes, i + 1, placed)) {
            if (differed.Differing++ == 0) {
                differed.Address = at + uint32_t(i);
                differed.Wanted = Byte(firmware, differed.Address);
                differed.Got = uint8_t(bytes[i]);
            }
            // Word by word as the window reads, the first word that differs ends it.
            if (!placed)
                return differed;
        }
        return TResult{};
    };
    const TResult read =
        ReadBack(plan, uint32_t(firmware.FImage.size()), TStage::Verifying, compare);
    if (read && differed.Differing > 0) {
        differed.Stage = TStage::Verifying;
        return differed;
    }
    return read;
}

TResult TBootloader::ReadFlash(const TPlan &plan, uint32_t size, TStage stage) {
    QByteArray flash(qsizetype(size), char(0xFF));
    TResult read = ReadBack(plan, size, stage, [&flash](uint32_t at, const QByteArray &bytes) {
        flash.replace(qsizetype(at), bytes.size(), bytes);
        return TResult{};
    });
    if (read)
        read.Data = flash;
    return read;
}

// The stage begins with its line; its percentage is shown each time it rises. With exact
// replies, the line must stay quiet after the last.
TResult TBootloader::ReadBack(const TPlan &plan, uint32_t size, TStage stage, const TTake &take) {
    const std::vector<TSpan> spans = Spans(plan, size);
    Report(stage, 0, 0);
    FRead = 0;
    FToRead = 0;
    for (const TSpan &span : spans)
        FToRead += (span.End - span.Start) / 2;
    TResult result;
    for (auto span = spans.begin(); result && span != spans.end(); ++span)
        result = ReadSpan(*span, plan, [&](uint32_t at, const QByteArray &bytes) {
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
TResult TBootloader::ReadSpan(TSpan span, const TPlan &plan, const TTake &take) {
    TResult result = FProtocol.SetAddress(int32_t(span.Start >> 1));
    for (uint32_t at = span.Start; result && at + 1 < span.End;) {
        const uint32_t end =
            plan.BlockSize == 0
                ? at + 2
                : std::min({at + plan.BlockSize, (at / plan.PageSize + 1) * plan.PageSize,
                            span.End & ~uint32_t(1)});
        result =
            plan.BlockSize == 0 ? FProtocol.ReadWord() : FProtocol.ReadBlock(uint16_t(end - at));
        QByteArray bytes = result.Data.left(qsizetype(end - at));
        // A word comes high byte first.
        if (plan.BlockSize == 0 && bytes.size() == 2)
            std::swap(bytes[0], bytes[1]);
        if (result)
            result = take(at, bytes);
        at = end;
    }
    return result;
}

void TBootloader::ReportRead(TStage stage, uint32_t words) {
    FRead += words;
    if (Percent(FRead, FToRead) > FPercent)
        Report(stage, FRead, FToRead);
}
