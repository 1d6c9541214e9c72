// A whole programming run of the engine's, with nothing but the standard library: a channel over
// a kit in memory, the file from its bytes. Exits 0 when the kit holds the file.

#include "engine/channel.h"
#include "memoryport.h"
#include "wording/kitwords.h"

#include <cstdio>
#include <string>

namespace {

class TQuietView : public TEngineView {
public:
    void Progress(const TProgress &) override {}
    void Ended(TStage, bool) override {}
    void Fail(const TResult &failure) override { std::puts(Briefly(failure).c_str()); }
    void Conclude(const TResult &) override {}
    bool KeepGoing() override { return true; }
};

} // namespace

int main() {
    const std::string hex = ":0400000001020304F2\r\n:00000001FF\r\n";
    TJob job;
    THexLoad load;
    if (LoadJob({reinterpret_cast<const uint8_t *>(hex.data()), hex.size()}, job, load))
        return 1;
    TTestClock clock;
    TMemoryKit kit(TChip::Mega8, {}, clock);
    TQuietView view;
    TChannel channel(kit, view, clock, ExactRules);
    if (!channel.Run(job))
        return 2;
    return kit.Kit().Flash().compare(0, 4, "\x01\x02\x03\x04") == 0 ? 0 : 3;
}
