#pragma once
// The command line's run of one operation against one kit, without a window and without the GUI
// platform: it reads the file, makes the kit's channel, shows the run on the terminal (stage
// lines on stdout, problems on stderr) and gives the exit status. Several kits go to the batch
// (batchface.h).

#include "cli/commandline.h"

int RunOperation(const TOptions &options);
