/*
 * Turns a run's result into the process's exit status. std::visit picks the TStatus overload for
 * the alternative the result holds, and the overloads whose status depends on how far the run got
 * pass the whole result to LinkOrVerify. There is no catch-all overload, so a new alternative must
 * be given its status here before the program compiles.
 */
#include "cli/exitstatus.h"

#include "platform/stopsignals.h"

namespace {

// A read-back that got no answer is a failed verification.
int LinkOrVerify(const TResult &result) {
    // The same silence gives 1 while Verifying but 2 while Writing.
    return result.Stage == TStage::Verifying ? ExitDiffered : ExitLink;
}

struct TStatus {
    const TResult &Result;

    // Work that ended with LeaveUnconfirmed set is still a TDone and gives 0.
    int operator()(const TDone &) const { return ExitVerified; }
    int operator()(const TDiffered &) const { return ExitDiffered; }
    // The signal is read now, not kept in the result: SIGINT (2) gives 130, SIGTERM (15) gives
    // 143.
    int operator()(const TStopped &) const { return ExitSignalled + StopSignal(); }
    int operator()(const TNoReply &) const { return LinkOrVerify(Result); }
    int operator()(const TUnexpected &) const { return LinkOrVerify(Result); }
    int operator()(const TSurplus &) const { return LinkOrVerify(Result); }
    int operator()(const TFlood &) const { return LinkOrVerify(Result); }
    int operator()(const TPortGone &) const { return LinkOrVerify(Result); }
    int operator()(const TPortNotOpened &) const { return ExitLink; }
    int operator()(const TWrongChip &) const { return ExitLink; }
    int operator()(const TUnknownChip &) const { return ExitLink; }
    int operator()(const TNotASignature &) const { return ExitLink; }
    int operator()(const TNotErased &) const { return ExitLink; }
    int operator()(const TWrapped &) const { return ExitLink; }
    int operator()(const TNotLoaded &) const { return ExitFile; }
    int operator()(const TTooLarge &) const { return ExitFile; }
    int operator()(const TNotSaved &) const { return ExitFile; }
    int operator()(const TFileRefused &) const { return ExitFile; }
    int operator()(const TNoData &) const { return ExitFile; }
    int operator()(const TBeyondFlash &) const { return ExitFile; }
};

} // namespace

int ExitStatus(const TResult &result) {
    return std::visit(TStatus{result}, result.What);
}
