#pragma once
// The window's design font, "MS Sans Serif", is Windows' bitmap dialog face. Where it is missing
// (everywhere but Windows, and under Wine) it is mapped to the nearest face of similar metrics,
// so the captions fit their designed boxes and never fall back to a serif face.

void UseFontSubstitutes();
