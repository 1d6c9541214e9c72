#pragma once
// The command line: `bellorin [options] FILE.hex` loads the file and programs the kit without a
// window and without touching the GUI platform; --help and --version print and end.

#include <QString>

#include <optional>

// The exit status when the arguments ask for no window; nothing when the window is to open, and
// then windowDevice holds the device given with --port, if any, for port 1 to stand for.
std::optional<int> RunCommandLine(int argc, char *argv[], QString &windowDevice);
// Says on stderr that the window cannot open for want of a display; gives the exit status.
int SayNoDisplay();
