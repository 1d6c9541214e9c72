#pragma once
// The command line's face of a batch (many kits at once, platform/batch.h): the kits' lines, the
// problems on stderr, the report, the summary and the exit status.

#include "cli/commandline.h"
#include "engine/channel.h"

#include <QString>

// Many kits at once, each on a thread of its own; the file was read and checked before (sha256:
// its SHA-256, for the report).
int RunBatch(const TOptions &options, const TJob &job, const QString &sha256);
