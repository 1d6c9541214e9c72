// The kit simulator's model (tools/kit/kitmodel.h) for the browser page's simulated kits,
// compiled to WebAssembly: simulated.js puts a Web Serial port around each kit. A kit is a
// number; the bytes written reach it at a moment (milliseconds since it was made), and what it
// sends back comes out one delivery at a time, each with the moment it reaches the host.

#include "kitmodel.h"

#include <emscripten.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <deque>
#include <map>
#include <memory>

namespace {

using TTime = TKitModel::TTime;

struct TSimulated {
    TKitModel Model;
    TTime FreeAt{}; // the kit takes no further byte before
    std::deque<TKitModel::TDelivery> Coming{};
};

std::map<int, std::unique_ptr<TSimulated>> Kits;
int LastKit = 0;

TSimulated *Find(int kit) {
    const auto found = Kits.find(kit);
    return found == Kits.end() ? nullptr : found->second.get();
}

TTime FromMilliseconds(double ms) {
    return std::chrono::duration_cast<TTime>(std::chrono::duration<double, std::milli>(ms));
}

double Milliseconds(TTime time) {
    return std::chrono::duration<double, std::milli>(time).count();
}

} // namespace

extern "C" {

// A kit of chip 0, 1, 2 (Mega8, Mega16, Mega32) at 19200 baud (paced) or as fast as bytes come;
// with blockSize, an AVR109 bootloader with block mode; silent: one that answers nothing at all.
EMSCRIPTEN_KEEPALIVE int kit_new(int chip, int paced, int blockSize, int silent) {
    const TKitLink link{.Paced = paced != 0, .BlockSize = blockSize};
    auto simulated =
        std::make_unique<TSimulated>(TSimulated{TKitModel(TChip(std::clamp(chip, 0, 2)), link)});
    if (silent != 0)
        simulated->Model.AddMisdeed({.Nth = 0, .Reply = TKitBytes()});
    Kits[++LastKit] = std::move(simulated);
    return LastKit;
}

EMSCRIPTEN_KEEPALIVE void kit_free(int kit) {
    Kits.erase(kit);
}

// The bytes that reached the kit at `now`; gives how many deliveries wait.
EMSCRIPTEN_KEEPALIVE int kit_receive(int kit, const uint8_t *bytes, int size, double now) {
    TSimulated *simulated = Find(kit);
    if (simulated == nullptr)
        return 0;
    for (int i = 0; i < size; ++i) {
        const TKitModel::TResponse response =
            simulated->Model.Receive(bytes[i], std::max(FromMilliseconds(now), simulated->FreeAt));
        simulated->FreeAt = response.Busy;
        for (const TKitModel::TDelivery &delivery : response.Deliveries)
            simulated->Coming.push_back(delivery);
    }
    return int(simulated->Coming.size());
}

// The next delivery: its bytes into `into` (room for at least 4096), its moment in *due; gives
// its size, or -1 when none waits.
EMSCRIPTEN_KEEPALIVE int kit_next(int kit, uint8_t *into, int room, double *due) {
    TSimulated *simulated = Find(kit);
    if (simulated == nullptr || simulated->Coming.empty())
        return -1;
    const TKitModel::TDelivery delivery = simulated->Coming.front();
    simulated->Coming.pop_front();
    const size_t size = std::min(delivery.Bytes.size(), size_t(room));
    std::memcpy(into, delivery.Bytes.data(), size);
    simulated->Model.CountOut(int64_t(size));
    *due = Milliseconds(delivery.Due);
    return int(size);
}

// The kit's flash into `into`; gives its size.
EMSCRIPTEN_KEEPALIVE int kit_flash(int kit, uint8_t *into, int room) {
    const TSimulated *simulated = Find(kit);
    if (simulated == nullptr)
        return 0;
    const TKitBytes &flash = simulated->Model.Flash();
    const size_t size = std::min(flash.size(), size_t(room));
    std::memcpy(into, flash.data(), size);
    return int(size);
}

// As its reset button: back into its bootloader, the flash kept.
EMSCRIPTEN_KEEPALIVE void kit_reset(int kit) {
    if (TSimulated *simulated = Find(kit))
        simulated->Model.Reset();
}

// Whether it runs its program (it left its bootloader).
EMSCRIPTEN_KEEPALIVE int kit_running(int kit) {
    const TSimulated *simulated = Find(kit);
    return simulated != nullptr && simulated->Model.ApplicationRunning() ? 1 : 0;
}

} // extern "C"
