#pragma once
// The command line's face: a run of one operation against the kit, without a window and without
// the GUI platform. It reads the file, makes the kit's channel, words every result on the
// terminal (stage lines on stdout, problems on stderr) and gives the exit status.

#include "commandline.h"

#include <QString>

int RunOperation(const TOptions &options);
