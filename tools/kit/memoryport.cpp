#include "memoryport.h"

#include <algorithm>
#include <chrono>
#include <utility>

TMemoryKit::TMemoryKit(TChip chip, const TKitLink &link, TTestClock &clock)
    : FKit(chip, link), FClock(clock), FStart(clock.Now()) {}

TMemoryKit::TTime TMemoryKit::Time() const {
    return std::chrono::milliseconds(FClock.Now() - FStart);
}

void TMemoryKit::Send(const TKitBytes &bytes) {
    FComing.push_back({bytes, Time(), false});
}

std::optional<std::string> TMemoryKit::Open() {
    Close();
    if (FGone)
        return "the device has gone";
    if (!FAbsent.empty())
        return FAbsent;
    FOpen = true;
    return std::nullopt;
}

void TMemoryKit::Close() {
    FOpen = false;
    FWaiting.clear();
}

// A byte reaches the kit when it is written, or once the kit is done with the one before.
bool TMemoryKit::Write(const TBytes &bytes) {
    if (!FOpen)
        return false;
    for (const uint8_t byte : bytes) {
        const TKitModel::TResponse response = FKit.Receive(byte, std::max(Time(), FFreeAt));
        FFreeAt = response.Busy;
        for (const TKitModel::TDelivery &delivery : response.Deliveries)
            FComing.push_back({delivery.Bytes, delivery.Due, false});
        if (response.Vanish)
            FComing.push_back({{}, response.Busy, true});
    }
    return true;
}

// What is due by now reaches the port; true when anything did, or the far end closed.
bool TMemoryKit::Deliver() {
    bool came = false;
    while (!FComing.empty() && FComing.front().Due <= Time()) {
        const TDue due = FComing.front();
        FComing.pop_front();
        FKit.CountOut(int64_t(due.Bytes.size()));
        if (FOpen)
            FWaiting.insert(FWaiting.end(), due.Bytes.begin(), due.Bytes.end());
        came = came || !due.Bytes.empty();
        if (due.Vanish) {
            FGone = true;
            Close();
            return true;
        }
    }
    return came;
}

// The clock moves on to what comes next, or to the wait's end.
void TMemoryKit::Wait(uint32_t until, bool userInput) {
    ++Waits;
    UserWaits += userInput ? 1 : 0;
    if (!FOpen || Deliver())
        return;
    const int32_t left = int32_t(until - FClock.Now());
    if (left <= 0)
        return;
    uint32_t step = uint32_t(left);
    if (!FComing.empty()) {
        const auto due = std::chrono::ceil<std::chrono::milliseconds>(FComing.front().Due - Time());
        step = std::min<uint32_t>(step, uint32_t(std::max<int64_t>(due.count(), 0)));
    }
    FClock.Advance(step);
    Deliver();
}

TBytes TMemoryKit::Take() {
    return std::exchange(FWaiting, TBytes());
}

void TMemoryKit::Discard() {
    Deliver();
    FWaiting.clear();
}
