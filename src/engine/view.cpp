/*
 * Scales run progress to percentages.
 */
#include "engine/view.h"

// Zero total gives 0; 64 bits keep done * 100 from wrapping.
uint16_t Percent(uint32_t done, uint32_t total) {
    return total == 0 ? 0 : uint16_t(uint64_t(done) * 100 / total);
}
