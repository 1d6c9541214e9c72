#pragma once
// The window's message box for a result ("Communication error.", "Error opening the serial
// port.", ...), in the window's own texts; empty where the window shows none. Each kind is
// worded here, in a visitor with no catch-all.

#include "engine/results.h"

#include <QString>

QString BoxText(const TResult &result);
