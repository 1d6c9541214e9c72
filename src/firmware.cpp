/*
 * Looks up a chip by its signature, in either byte order.
 */
#include "firmware.h"

#include <algorithm>

std::optional<TChipType> ChipBySignature(const std::array<uint8_t, 3> &bytes) {
    std::array<uint8_t, 3> reversed = bytes;
    std::reverse(reversed.begin(), reversed.end());
    // Table order decides: an earlier reversed match beats a later exact one.
    for (const TChipType &chip : ChipTypes)
        if (chip.Signature == bytes || chip.Signature == reversed)
            return chip;
    return std::nullopt;
}
