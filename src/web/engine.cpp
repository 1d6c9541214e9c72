// The engine for the browser page, compiled to WebAssembly: one module instance per kit, so that
// each kit's run waits on its own (Asyncify keeps one suspended run per instance). The instance is
// made with `link`, the page's link to the kit's Web Serial port (serial.js), and `view`, where
// the run's state goes as it moves; the file comes as its bytes. What comes back is JSON, in the
// words the command line and the station use.

#include "engine/channel.h"
#include "engine/kittries.h"
#include "wording/filewords.h"
#include "wording/kitwords.h"

#include <emscripten.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace {

// The link, Module.link: open and close are awaited; a wait ends once bytes came, after ms, or
// when the port is gone.
EM_ASYNC_JS(int, LinkOpen, (), { return await Module.link.open(); });
EM_ASYNC_JS(void, LinkClose, (), { await Module.link.close(); });
EM_JS(int, LinkOpened, (), { return Module.link.opened ? 1 : 0; });
EM_JS(int, LinkReason, (char *into, int room), {
    stringToUTF8(Module.link.reason, into, room);
    return lengthBytesUTF8(Module.link.reason);
});
EM_JS(int, LinkWrite, (const uint8_t *bytes, int size),
      { return Module.link.write(HEAPU8.slice(bytes, bytes + size)) ? 1 : 0; });
EM_ASYNC_JS(void, LinkWait, (int ms), { await Module.link.wait(ms); });
EM_JS(int, LinkPending, (), { return Module.link.pending(); });
EM_JS(int, LinkTake, (uint8_t * into, int room), { return Module.link.take(HEAPU8, into, room); });
EM_JS(void, LinkDiscard, (), { Module.link.discard(); });

// The view, Module.view.
EM_JS(void, ViewState, (const char *json), { Module.view.state(JSON.parse(UTF8ToString(json))); });
EM_JS(int, ViewKeepGoing, (), { return Module.view.keepGoing() ? 1 : 0; });

class TWebClock : public TClock {
public:
    uint32_t Now() const override { return uint32_t(uint64_t(emscripten_get_now())); }
};

// The engine's port over the page's link. What came is taken in from the link as the engine
// looks; the link holds no more than a few KiB until it is taken.
class TWebPort : public TPort {
public:
    explicit TWebPort(const TClock &clock) : FClock(clock) {}

    std::optional<std::string> Open() override {
        FQueue.clear();
        if (LinkOpen() != 0)
            return std::nullopt;
        std::string reason(size_t(LinkReason(nullptr, 0)) + 1, '\0');
        reason.resize(size_t(LinkReason(reason.data(), int(reason.size()))));
        return reason;
    }
    void Close() override {
        LinkClose();
        FQueue.clear();
    }
    bool Opened() const override { return LinkOpened() != 0; }
    bool Write(const TBytes &bytes) override {
        return LinkWrite(bytes.data(), int(bytes.size())) != 0;
    }
    void Wait(uint32_t until, bool) override {
        const auto ms = int32_t(until - FClock.Now());
        if (LinkPending() == 0 && ms > 0 && Opened())
            LinkWait(ms);
        Receive();
    }
    const TBytes &Waiting() const override { return FQueue; }
    TBytes Take() override {
        Receive();
        return std::exchange(FQueue, TBytes());
    }
    void Discard() override {
        LinkDiscard();
        FQueue.clear();
    }

private:
    void Receive() {
        const int pending = LinkPending();
        if (pending == 0)
            return;
        const size_t start = FQueue.size();
        FQueue.resize(start + size_t(pending));
        FQueue.resize(start + size_t(LinkTake(FQueue.data() + start, pending)));
    }

    const TClock &FClock;
    TBytes FQueue;
};

// A text as a JSON string.
std::string Json(std::string_view text) {
    std::string json = "\"";
    for (const char c : text) {
        const auto byte = uint8_t(c);
        if (c == '"' || c == '\\') {
            json += '\\';
            json += c;
        } else if (byte < 0x20) {
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\u%04x", byte);
            json += escaped;
        } else {
            json += c;
        }
    }
    return json + "\"";
}

std::string Json(const std::vector<std::string> &texts) {
    std::string json = "[";
    for (const std::string &text : texts)
        json += (json.size() > 1 ? "," : "") + Json(text);
    return json + "]";
}

std::string Json(bool value) {
    return value ? "true" : "false";
}

// A kit's state as the page's row shows it: its stage in words (its percentage is the bar's),
// how far the run is, the chip once it answered, the mode.
std::string StateJson(const TKitState &state) {
    const bool chip = state.Identified && state.Heard;
    return "{\"stage\":" + Json(StageWords(state.Progress.Stage)) +
           ",\"percent\":" + std::to_string(RunPercent(state)) +
           ",\"chip\":" + Json(chip ? std::string(state.Identified->Chip.Name) : "") +
           ",\"mode\":" + Json(ModeText(state)) + ",\"heard\":" + Json(state.Heard) + "}";
}

// What the run tells goes to the page as the kit's state, each time it moves.
class TWebView : public TKitTracker {
public:
    // The try's result says it all, once the run is over.
    void Fail(const TResult &) override {}
    void Conclude(const TResult &) override {}
    bool KeepGoing() override { return ViewKeepGoing() != 0; }

private:
    void Moved() override { ViewState(StateJson(State).c_str()); }
};

// The chip every kit must be (an index into the chip list), or each kit's own (-1).
TJob JobFor(int chip) {
    TJob job;
    if (chip >= 0 && size_t(chip) < ChipTypes.size())
        job.Chip.Given = ChipTypes[size_t(chip)];
    return job;
}

std::span<const uint8_t> Bytes(const uint8_t *bytes, int size) {
    return {bytes, size_t(size)};
}

// The texts handed back live until the next call of this instance.
const char *Handed(std::string text) {
    static std::string handed;
    handed = std::move(text);
    return handed.c_str();
}

} // namespace

extern "C" {

// The file's bytes checked as every kit's run will take them: {"ok", "refusal", "bytes" (the
// distinct bytes it sets), "pages" (of the chip named, or the smallest), "notes"}.
EMSCRIPTEN_KEEPALIVE const char *bellorin_check(const uint8_t *bytes, int size, int chip,
                                                const char *fileName) {
    TJob job = JobFor(chip);
    THexLoad load;
    const std::optional<TFileRefusal> refusal = LoadJob(Bytes(bytes, size), job, load);
    return Handed("{\"ok\":" + Json(!refusal) +
                  ",\"refusal\":" + Json(refusal ? FileRefusal(*refusal, fileName) : "") +
                  ",\"bytes\":" + std::to_string(load.DataBytes) +
                  ",\"pages\":" + std::to_string(load.DataPages(job.Firmware.FPageSize)) +
                  ",\"pageSize\":" + std::to_string(job.Firmware.FPageSize) +
                  ",\"notes\":" + Json(FileNotes(load, fileName)) + "}");
}

// One try at the kit on this instance's link: the file programmed, read back and compared, as
// the command line does it. {"done", "mendable", "brief", "reasons", "advice", "state", "seconds",
// "row" (the report's CSV row)}.
EMSCRIPTEN_KEEPALIVE const char *bellorin_run(const uint8_t *bytes, int size, int chip,
                                              const char *fileName, const char *sha256,
                                              const char *device, int arrival, int number) {
    TJob job = JobFor(chip);
    THexLoad load;
    TTry attempt{.Kit = {.Device = device, .Arrival = arrival},
                 .Started = std::chrono::system_clock::now(),
                 .Number = number};
    const double start = emscripten_get_now();
    TWebView view;
    if (const std::optional<TFileRefusal> refusal = LoadJob(Bytes(bytes, size), job, load)) {
        attempt.Result = Refusal(*refusal);
    } else {
        TWebClock clock;
        TWebPort port(clock);
        TChannel channel(port, view, clock, ExactRules);
        attempt.Result = channel.Run(job);
    }
    attempt.Seconds = (emscripten_get_now() - start) / 1000.0;
    attempt.State = view.State;
    attempt = Settled(attempt);
    const TResult &result = attempt.Result;
    const TWordsOf of{.File = fileName, .Device = device, .Chip = job.Chip.Given};
    return Handed(
        "{\"done\":" + Json(bool(result)) + ",\"mendable\":" + Json(Mendable(result)) +
        ",\"brief\":" + Json(Briefly(result)) + ",\"reasons\":" + Json(KitReasons(result, of)) +
        ",\"advice\":" + Json(WhatToDo(result)) + ",\"state\":" + StateJson(attempt.State) +
        ",\"seconds\":" + std::to_string(attempt.Seconds) + ",\"row\":" +
        Json(ReportRow(attempt, fileName, sha256, ModeText(attempt.State), Briefly(result))) + "}");
}

// The report's first row.
EMSCRIPTEN_KEEPALIVE const char *bellorin_report_header() {
    return Handed(ReportHeader());
}

} // extern "C"
