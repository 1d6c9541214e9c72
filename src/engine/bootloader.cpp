#include "engine/bootloader.h"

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

TResult MayProgram(const TFirmware &firmware) {
    if (!firmware.FLoaded)
        return {.What = TNotLoaded{}};
    // The bootloader's word address has 16 bits.
    if (firmware.FImage.size() >= 65536)
        return {.What = TTooLarge{}};
    return {};
}

TBootloader::TBootloader(TProtocol &protocol, TEngineView &view)
    : FProtocol(protocol), FView(view) {}

TResult TBootloader::Refuse(TResult refusal) {
    FView.Fail(refusal);
    return refusal;
}

std::optional<TIdentified> TBootloader::Detect(const TChipPolicy &policy, TResult &refusal) {
    if (!policy.Ask)
        return TIdentified{.Chip = *policy.Given};
    const TResult reply = FProtocol.ReadSignature();
    if (reply.Is<TStopped>()) {
        refusal = reply;
        return std::nullopt;
    }
    if (reply.Is<TNoReply>() && policy.Given)
        return TIdentified{.Chip = *policy.Given};
    if (const TSurplus *other = reply.As<TSurplus>()) {
        refusal = Refuse({.What = TNotASignature{other->Got}});
        return std::nullopt;
    }
    if (!reply) {
        refusal = Refuse(reply);
        return std::nullopt;
    }
    const TBytes &got = reply.Done().Data;
    const std::optional<TChipType> named = ChipBySignature({got[0], got[1], got[2]});
    if (!named) {
        refusal = Refuse({.What = TUnknownChip{got, policy.Given}});
        return std::nullopt;
    }
    if (policy.Given && named->Name != policy.Given->Name) {
        refusal = Refuse({.What = TWrongChip{*named, *policy.Given}});
        return std::nullopt;
    }
    // In the order the chip's datasheet gives it, whichever order the bootloader sent.
    return TIdentified{.Chip = *named, .Confirmed = true, .Signature = SignatureOf(*named)};
}

void TBootloader::Report(TStage stage, uint32_t done, uint32_t total) {
    FPercent = Percent(done, total);
    FView.Progress({stage, done, total});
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

TResult Stopped(TStage stage = TStage::Idle) {
    return {.What = TStopped{}, .Stage = stage};
}

// The result, at the stage given where it is a failure.
TResult At(TResult result, TStage stage) {
    if (!result)
        result.Stage = stage;
    return result;
}

} // namespace

TResult TBootloader::ProgramFlash(const TFirmware &firmware, const TPlan &plan) {
    // A stop before the erase has left the chip as it was.
    if (!FView.KeepGoing())
        return Stopped();
    if (TResult erased = EraseFlash(plan); !erased)
        return erased;
    // Stopped during the erase: nothing is written yet.
    if (!FView.KeepGoing())
        return Stopped(TStage::Erasing);
    if (TResult written = WriteFlash(firmware, plan); !written)
        return written;
    TResult verified = VerifyFlash(firmware, plan);
    if (verified)
        if (TResult unwrapped = ProveUnwrapped(plan); !unwrapped)
            verified = unwrapped;
    if (verified.Is<TStopped>() || !FView.KeepGoing())
        return Stopped(TStage::Verifying);
    FView.Ended(TStage::Verifying, bool(verified));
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
    if (const TResult left = FProtocol.ExitBootloader(); !left && !verified.Done().LeaveUnconfirmed)
        verified = {.What = TDone{.LeaveUnconfirmed = Commands::ExitBootloader},
                    .Stage = verified.Stage};
    return verified;
}

TResult TBootloader::BeginSession() {
    const TResult codes = FProtocol.DeviceCodes();
    if (!codes)
        return codes;
    if (!codes.Done().Data.empty())
        if (TResult selected = FProtocol.SelectDevice(codes.Done().Data[0]); !selected)
            return selected;
    return FProtocol.EnterProgramming();
}

TResult TBootloader::EndSession(const TPlan &plan, TResult done) {
    if (!plan.Session || !done)
        return done;
    if (const TResult left = FProtocol.LeaveProgramming(); !left)
        std::get<TDone>(done.What).LeaveUnconfirmed = Commands::LeaveProgramming;
    return done;
}

TResult TBootloader::EraseFlash(const TPlan &plan) {
    Report(TStage::Erasing, 0, 1);
    TResult erased = FProtocol.Erase();
    if (erased && plan.ChecksErase) {
        erased = ReadErased({0, plan.PageSize}, plan);
        // The kit that did not erase has nothing written either.
        if (erased.Is<TNotErased>())
            return Refuse(erased);
    }
    if (!erased)
        return At(erased, TStage::Erasing);
    FView.Ended(TStage::Erasing, true);
    return erased;
}

// Every byte of the span must read back erased: NotErased (told to nobody) names the first that
// is not.
TResult TBootloader::ReadErased(TSpan span, const TPlan &plan) {
    return ReadSpan(span, plan, [](uint32_t at, const TBytes &bytes) {
        const auto held =
            std::find_if(bytes.begin(), bytes.end(), [](uint8_t byte) { return byte != 0xFF; });
        if (held == bytes.end())
            return TResult{};
        return TResult{.What = TNotErased{at + uint32_t(held - bytes.begin()), *held}};
    });
}

// A kit whose flash is smaller than the chip named takes the pages beyond its end at lower
// addresses, and reads them back from there: only erased pages where they would land prove that
// they did not. A read that got no answer is part of the read-back.
TResult TBootloader::ProveUnwrapped(const TPlan &plan) {
    for (const TAlias &alias : plan.Aliases) {
        const TResult erased = ReadErased({alias.Page, alias.Page + plan.PageSize}, plan);
        if (const TNotErased *held = erased.As<TNotErased>())
            return Refuse({.What = TWrapped{alias.Of, held->Address, *plan.Unconfirmed},
                           .Stage = TStage::Writing});
        if (!erased)
            return At(erased, TStage::Verifying);
    }
    return At(FProtocol.Settle(), TStage::Verifying);
}

TResult TBootloader::WriteFlash(const TFirmware &firmware, const TPlan &plan) {
    const auto pages = uint32_t(plan.Pages.size());
    Report(TStage::Writing, 0, pages);
    for (uint32_t i = 0; i < pages; ++i) {
        const uint32_t page = plan.Pages[i];
        // After a block the bootloader's address stands at the next one.
        const bool addressed = i > 0 && plan.Pages[i - 1] + 1 == page;
        const TResult written = plan.BlockSize > 0
                                    ? WriteBlocks(firmware, page * plan.PageSize, plan, addressed)
                                    : WritePage(firmware, page * plan.PageSize, plan.PageSize);
        if (!written)
            return At(written, TStage::Writing);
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
    const bool unanswered = written.Is<TNoReply>() || written.Is<TUnexpected>();
    if (written || !unanswered || FProtocol.Rules().Exact)
        return written;
    return FView.KeepGoing() ? TResult{} : Stopped();
}

// The bootloader writes the page of each block; a block size below the page size splits it.
TResult TBootloader::WriteBlocks(const TFirmware &firmware, uint32_t start, const TPlan &plan,
                                 bool addressed) {
    const uint32_t end = start + plan.PageSize;
    TResult result = addressed ? TResult{} : FProtocol.SetAddress(int32_t(start >> 1));
    for (uint32_t at = start; result && at < end; at += plan.BlockSize) {
        TBytes block(std::min<size_t>(plan.BlockSize, end - at));
        for (size_t i = 0; i < block.size(); ++i)
            block[i] = Byte(firmware, at + uint32_t(i));
        result = FProtocol.WriteBlock(block);
    }
    return result;
}

namespace {

// The first byte at or after `from` in the bytes read at `at` that differs from the image's,
// where it matters (placed: the bytes the file set); none if none.
std::optional<size_t> FirstDifference(const TFirmware &firmware, uint32_t at, const TBytes &bytes,
                                      size_t from, const std::vector<bool> *placed) {
    for (size_t i = from; i < bytes.size(); ++i) {
        const uint32_t address = at + uint32_t(i);
        const bool matters = !placed || (address < placed->size() && (*placed)[address]);
        if (matters && bytes[i] != Byte(firmware, address))
            return i;
    }
    return std::nullopt;
}

} // namespace

TResult TBootloader::VerifyFlash(const TFirmware &firmware, const TPlan &plan,
                                 const std::vector<bool> *placed) {
    TDiffered differed{.Unconfirmed = plan.Unconfirmed};
    const TTake compare = [&](uint32_t at, const TBytes &bytes) {
        for (std::optional<size_t> i = FirstDifference(firmware, at, bytes, 0, placed); i;
             i = FirstDifference(firmware, at, bytes, *i + 1, placed)) {
            if (differed.Count++ == 0) {
                differed.Address = at + uint32_t(*i);
                differed.Wanted = Byte(firmware, differed.Address);
                differed.Got = bytes[*i];
            }
            // Word by word as the window reads, the first word that differs ends it.
            if (!placed)
                return TResult{.What = differed};
        }
        return TResult{};
    };
    const TResult read =
        ReadBack(plan, uint32_t(firmware.FImage.size()), TStage::Verifying, compare);
    if (read && differed.Count > 0)
        return {.What = differed, .Stage = TStage::Verifying};
    return read;
}

TResult TBootloader::ReadFlash(const TPlan &plan, uint32_t size, TStage stage) {
    TBytes flash(size, 0xFF);
    TResult read = ReadBack(plan, size, stage, [&flash](uint32_t at, const TBytes &bytes) {
        std::copy(bytes.begin(), bytes.end(), flash.begin() + ptrdiff_t(at));
        return TResult{};
    });
    if (read)
        read = {.What = TDone{.Data = std::move(flash)}};
    return read;
}

// The stage begins with its progress at 0; its percentage is shown each time it rises. With
// exact replies, the line must stay quiet after the last.
TResult TBootloader::ReadBack(const TPlan &plan, uint32_t size, TStage stage, const TTake &take) {
    const std::vector<TSpan> spans = Spans(plan, size);
    FRead = 0;
    FToRead = 0;
    for (const TSpan &span : spans)
        FToRead += (span.End - span.Start) / 2;
    Report(stage, 0, FToRead);
    TResult result;
    for (auto span = spans.begin(); result && span != spans.end(); ++span)
        result = ReadSpan(*span, plan, [&](uint32_t at, const TBytes &bytes) {
            TResult taken = take(at, bytes);
            if (taken)
                ReportRead(stage, uint32_t(bytes.size() / 2));
            return taken;
        });
    if (result)
        result = FProtocol.Settle();
    // Done too: where the run stands.
    result.Stage = stage;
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
        if (result) {
            TBytes bytes = result.Done().Data;
            bytes.resize(std::min<size_t>(bytes.size(), end - at));
            // A word comes high byte first.
            if (plan.BlockSize == 0 && bytes.size() == 2)
                std::swap(bytes[0], bytes[1]);
            result = take(at, bytes);
        }
        at = end;
    }
    return result;
}

void TBootloader::ReportRead(TStage stage, uint32_t words) {
    FRead += words;
    if (Percent(FRead, FToRead) > FPercent)
        Report(stage, FRead, FToRead);
}
