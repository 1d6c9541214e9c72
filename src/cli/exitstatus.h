#pragma once
// The command line's exit statuses, and the one a result comes to (with many kits, the most
// serious among the kits').

#include "engine/results.h"

enum TExit {
    ExitVerified = 0,
    ExitDiffered = 1,
    ExitLink = 2,
    ExitFile = 3,
    ExitUsage = 64,
    ExitSignalled = 128, // plus the signal's number
};

int ExitStatus(const TResult &result);
