#ifndef CHIP_PIXELLAYOUT_H
#define CHIP_PIXELLAYOUT_H

#include <cstdint>

// Where the FE-I4B keeps its pixels and what each pixel latch holds.
//
// The matrix is 80 columns by 336 rows, numbered from 1 as on the wire.
// Double column (DC) d, 0..39, is columns 2d+1 and 2d+2; its 672-bit shift
// register (SR) is loaded by WrFrontEnd and copied into, or loaded from, the
// 13 latches of its pixels by a GlobalPulse.
namespace fei4 {

inline constexpr int kColumns = 80;
inline constexpr int kRows = 336;
inline constexpr int kPixelCount = kColumns * kRows;
inline constexpr int kDoubleColumns = kColumns / 2;
inline constexpr int kShiftRegisterBits = 2 * kRows;
inline constexpr int kShiftRegisterBytes = kShiftRegisterBits / 8;

// The latches of a pixel, numbered as the Pixel_Strobes bit that selects
// each. TDAC (5 bits) sits with its most significant bit at the lowest
// strobe, FDAC (4 bits) with its least significant bit at the lowest.
inline constexpr int kLatchCount = 13;
inline constexpr int kEnableLatch = 0;      // 1: the pixel is read out
inline constexpr int kTdacMsbLatch = 1;     // TDAC bit 4 .. bit 0 at latches 1 .. 5
inline constexpr int kTdacBits = 5;
inline constexpr int kLargeCapLatch = 6;    // large injection capacitor connected
inline constexpr int kSmallCapLatch = 7;    // small injection capacitor connected
inline constexpr int kHitBusLatch = 8;      // 0: the pixel drives the HitOr bus; 1: it does not
inline constexpr int kFdacLsbLatch = 9;     // FDAC bit 0 .. bit 3 at latches 9 .. 12
inline constexpr int kFdacBits = 4;

// The latch that holds bit `bit` (0 = least significant) of the TDAC or FDAC.
constexpr int tdacLatch(int bit) { return kTdacMsbLatch + (kTdacBits - 1 - bit); }
constexpr int fdacLatch(int bit) { return kFdacLsbLatch + bit; }

// One pixel's 13 latches as a word, bit k = latch k.
using PixelLatches = std::uint16_t;
inline constexpr PixelLatches kAllLatches = (1u << kLatchCount) - 1;

// The customary power-up content: Enable 1, TDAC 16, both capacitors 1,
// HitBus 1 (off the HitOr bus), FDAC 8. Written out bit by bit so that it
// cannot drift from the latch numbers above.
inline constexpr PixelLatches kDefaultPixelLatches = static_cast<PixelLatches>(
    (1u << kEnableLatch) | (1u << tdacLatch(4)) | (1u << kLargeCapLatch) | (1u << kSmallCapLatch) |
    (1u << kHitBusLatch) | (1u << fdacLatch(3)));

constexpr bool isPixel(int column, int row) { return column >= 1 && column <= kColumns && row >= 1 && row <= kRows; }
// Index of a pixel in a matrix kept column by column: (column-1)*336 + row-1.
constexpr int pixelIndex(int column, int row) { return (column - 1) * kRows + (row - 1); }
constexpr int doubleColumnOf(int column) { return (column - 1) / 2; }

// Position of a pixel in its DC's shift register: the left (odd) column
// holds positions 0..335 from row 336 down to row 1, the right (even)
// column 336..671 from row 1 up to row 336.
constexpr int shiftRegisterPosition(int column, int row) {
  return column % 2 == 1 ? kRows - row : kRows - 1 + row;
}

// A WrFrontEnd sends position 671 first and position 0 last: the bit sent
// as number i (0 = first) ends at position 671 - i. So the wire order is
// the right column from row 336 down to row 1, then the left column from
// row 1 up to row 336.
constexpr int wireIndexOf(int column, int row) { return kShiftRegisterBits - 1 - shiftRegisterPosition(column, row); }
constexpr int wireColumn(int doubleColumn, int wireIndex) {
  return wireIndex < kRows ? 2 * doubleColumn + 2 : 2 * doubleColumn + 1;
}
constexpr int wireRow(int wireIndex) { return wireIndex < kRows ? kRows - wireIndex : wireIndex - kRows + 1; }

}  // namespace fei4

#endif
