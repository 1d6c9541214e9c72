#pragma once
// A kit's tries in a batch: how far a kit's run got, what a try found out, whether a try that
// failed is made again, the report's rows and the summary's order. The words of a result and of
// a mode are the faces'; they hand them in.

#include "engine/results.h"
#include "engine/view.h"

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// A kit as a person at the bench finds it: its port, and where the system knows them the
// socket it is plugged into and its adapter's serial number; which of the kits that came on its
// port it is.
struct TKitName {
    std::string Device;
    std::string Socket{};
    std::string Serial{};
    std::string Description{}; // what the system calls the port
    int Arrival = 1;           // 1 for the first kit on its port
};

// Where a kit's run stands: its stage and how far it got, the chip once it is known (with how it
// was settled and, once the run is planned, the mode), and whether the kit has answered at all.
struct TKitState {
    TProgress Progress{};
    std::optional<bool> Ended{}; // the stage is over: ok, or not
    std::optional<TIdentified> Identified{};
    bool Planned = false; // the mode is known
    bool Heard = false;
};

// A view that keeps a kit's state as its run tells it, and says when the state has moved: a step
// that leaves the percentage as it was does not move it, and the run's end (Idle) leaves it where
// it stood. The faces that show kits (the batch, the page) say what a move does.
class TKitTracker : public TEngineView {
public:
    TKitState State{};

    void Progress(const TProgress &progress) override;
    void Ended(TStage stage, bool ok) override;
    void Heard() override;
    void Begin(const TIdentified &identified) override;

protected:
    virtual void Moved() = 0;
};

// One try at one kit.
struct TTry {
    TKitName Kit;
    std::chrono::system_clock::time_point Started{};
    double Seconds = 0;
    int Number = 1; // 1 for the first try
    TKitState State{};
    TResult Result{};
};

// What the try found out about its kit, its failure included: a kit that names another chip, or
// none, has the signature it gave; a kit that never answered showed no chip and no mode, whatever
// chip was named.
TTry Settled(TTry attempt);
// The signature the try found, in the chip's own order: "1E 93 07"; empty when none.
std::string SignatureText(const TTry &attempt);

// Whether a try that came to this may be made again: the kit did not answer as it should, or its
// flash read back otherwise. A kit that names another chip, or none, is left alone, and one whose
// read-back was equal is done.
bool Mendable(const TResult &result);

// Whether a try failed: the summary lists those first.
bool Failed(const TTry &attempt);

// The report as CSV: the header row, then a row each: the time (UTC), the port, its socket, its
// serial number, the chip and its signature, the file and its SHA-256, the mode, the result, the
// seconds, the try, which kit of its port. A cell that a spreadsheet would take for a formula
// (it starts with =, +, -, @, a tab or a CR) starts with a ' instead, and control characters are
// shown as \xNN, as OWASP advises for CSV.
std::string ReportHeader();
std::string ReportRow(const TTry &attempt, std::string_view fileName, std::string_view sha256,
                      std::string_view mode, std::string_view result);
// Control characters (C0, DEL, C1) of UTF-8 text shown as \xNN.
std::string Printable(std::string_view text);
