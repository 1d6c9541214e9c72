#pragma once
// The window's design font, "MS Sans Serif", exists only on Windows. Elsewhere it is mapped to
// the nearest free face of similar metrics, so the captions fit their designed boxes.

void UseFontSubstitutes();
