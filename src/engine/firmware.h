#pragma once
// What the engine works on: the firmware image with its flag and page size, and the chip types
// the kit comes with.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

// Bytes as they go over the line, or as a file holds them.
using TBytes = std::vector<uint8_t>;

// The image by flash byte address (even: a word's low byte, odd: its high byte); FLoaded vouches
// that a completed load padded it to whole pages of FPageSize.
struct TFirmware {
    TBytes FImage;
    bool FLoaded = false;
    uint16_t FPageSize = 0;
};

struct TChipType {
    std::string_view Name; // as the chip-type list shows it
    uint16_t PageSize;     // bytes
    uint32_t FlashSize;    // bytes
    std::array<uint8_t, 3> Signature;
};

// In the order of the chip-type list.
inline constexpr std::array<TChipType, 3> ChipTypes{{
    {"Mega8", 64, 8 * 1024, {0x1E, 0x93, 0x07}},
    {"Mega16", 128, 16 * 1024, {0x1E, 0x94, 0x03}},
    {"Mega32", 128, 32 * 1024, {0x1E, 0x95, 0x02}},
}};

// Whether a byte from start up to end is among those a file set (placed, by image address).
bool HoldsData(const std::vector<bool> &placed, size_t start, size_t end);

// The chip whose signature the three bytes are, in either order (AVR109-style bootloaders send
// the last byte first).
std::optional<TChipType> ChipBySignature(const std::array<uint8_t, 3> &bytes);

// The signature's bytes, in the order the chip's datasheet gives them.
TBytes SignatureOf(const TChipType &chip);

// Extends the image with 0xFF to a whole number of pages.
void PadToPages(TBytes &image, size_t pageSize);
// The length of `length` bytes padded to whole pages.
size_t PaddedLength(size_t length, size_t pageSize);
