/*
 * Matches signatures against the chip table, and does the page arithmetic for images and their
 * maps of placed bytes.
 */
#include "engine/firmware.h"

#include <algorithm>

std::optional<TChipType> ChipBySignature(const std::array<uint8_t, 3> &bytes) {
    std::array<uint8_t, 3> reversed = bytes;
    std::reverse(reversed.begin(), reversed.end());
    for (const TChipType &chip : ChipTypes)
        if (chip.Signature == bytes || chip.Signature == reversed)
            return chip;
    return std::nullopt;
}

TBytes SignatureOf(const TChipType &chip) {
    return TBytes(chip.Signature.begin(), chip.Signature.end());
}

bool HoldsData(const std::vector<bool> &placed, size_t start, size_t end) {
    // Both bounds are clamped to the map, so a page reaching past its end is searched only as far
    // as the map goes.
    const auto first = placed.begin() + ptrdiff_t(std::min(start, placed.size()));
    const auto last = placed.begin() + ptrdiff_t(std::min(end, placed.size()));
    return std::find(first, last, true) != last;
}

size_t PaddedLength(size_t length, size_t pageSize) {
    // pageSize must not be 0. With 64-byte pages, 100 leaves 36 and becomes 128.
    const size_t rest = length % pageSize;
    return rest == 0 ? length : length + pageSize - rest;
}

void PadToPages(TBytes &image, size_t pageSize) {
    image.resize(PaddedLength(image.size(), pageSize), 0xFF);
}
