#ifndef CHIP_CHIPLIMITS_H
#define CHIP_CHIPLIMITS_H

namespace fei4 {

// Chips behind one readout board: the firmware's register interface
// addresses them by index 0 to 3, one chip-mask bit each.
inline constexpr int kChipsPerBoard = 4;
inline constexpr int kMaxChipMask = (1 << kChipsPerBoard) - 1;
// An FE-I4B's chip ID has 4 bits.
inline constexpr int kMaxChipID = 15;
// A detector module carries at most four chips.
inline constexpr int kMaxChipsPerModule = 4;

}  // namespace fei4

#endif
