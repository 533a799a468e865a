/*
 * Holds an FE-I4B's pixel configuration as bit planes: one shift register and 13 latch planes per
 * double column, indexed by shift-register position. positionOf and pixelAt convert between that
 * position and a pixel's column and row. The register snakes down the odd column and up the even
 * one. Latches change only through the shift register: shiftIn loads it, and globalPulse clears
 * it, clocks it, reloads it from latches, and copies it into the strobed latches.
 */
#include "emulator/PixelMatrix.h"

namespace {

constexpr int kDefaultTdac = 16;
constexpr int kDefaultFdac = 8;
constexpr int kTdacBits = 5;
constexpr int kFdacBits = 4;
constexpr int kShiftRegisterBits = DoubleColumnBits::kBits;

// Sets every register position, for use as a mask. ANDing with it after a complement leaves any
// word bits beyond the last position at 0.
DoubleColumnBits allOnes() {
  DoubleColumnBits bits;
  for (int p = 0; p < kShiftRegisterBits; ++p) bits.set(p, true);
  return bits;
}

}  // namespace

PixelMatrix::PixelMatrix() {
  const DoubleColumnBits ones = allOnes();
  auto fill = [&](int latch, bool value) {
    for (DoubleColumnBits& plane : mLatches[static_cast<std::size_t>(latch)])
      plane = value ? ones : DoubleColumnBits{};
  };
  fill(kEnable, true);
  fill(kLargeCap, true);
  fill(kSmallCap, true);
  fill(kHitBus, true);
  // TDAC is stored MSB first: bit b goes to latch 1 + (4 - b). So 16 (10000b) sets latch 1 and
  // clears latches 2 to 5.
  for (int bit = 0; bit < kTdacBits; ++bit) fill(kTdacMsb + (kTdacBits - 1 - bit), (kDefaultTdac >> bit) & 1);
  // FDAC is stored LSB first: bit b goes to latch 9 + b. So 8 (1000b) sets only latch 12.
  for (int bit = 0; bit < kFdacBits; ++bit) fill(kFdacLsb + bit, (kDefaultFdac >> bit) & 1);
}

int PixelMatrix::positionOf(PixelAddress pixel) {
  const bool leftColumn = (pixel.column % 2) == 1;
  // For an odd column, row 336 is at position 0 and row 1 at 335. For an even column, row 1 is at
  // 336 and row 336 at 671.
  return leftColumn ? kRows - pixel.row : kRows - 1 + pixel.row;
}

PixelAddress PixelMatrix::pixelAt(int doubleColumn, int position) {
  // This is the inverse of positionOf. Position 0 is column 2dc+1, row 336; position 336 is column
  // 2dc+2, row 1.
  if (position < kRows) return {2 * doubleColumn + 1, kRows - position};
  return {2 * doubleColumn + 2, position - (kRows - 1)};
}

bool PixelMatrix::latch(int latch, PixelAddress pixel) const {
  return latchPlane(latch, doubleColumnOf(pixel.column)).get(positionOf(pixel));
}

void PixelMatrix::setLatch(int latch, PixelAddress pixel, bool value) {
  mLatches[static_cast<std::size_t>(latch)][static_cast<std::size_t>(doubleColumnOf(pixel.column))].set(
      positionOf(pixel), value);
}

bool PixelMatrix::shiftRegister(PixelAddress pixel) const {
  return shiftRegisterPlane(doubleColumnOf(pixel.column)).get(positionOf(pixel));
}

int PixelMatrix::tdac(PixelAddress pixel) const { return tdacAt(doubleColumnOf(pixel.column), positionOf(pixel)); }

int PixelMatrix::fdac(PixelAddress pixel) const { return fdacAt(doubleColumnOf(pixel.column), positionOf(pixel)); }

int PixelMatrix::tdacAt(int doubleColumn, int position) const {
  int value = 0;
  for (int latch = kTdacMsb; latch < kTdacMsb + kTdacBits; ++latch)
    value = (value << 1) | latchPlane(latch, doubleColumn).get(position);
  return value;
}

int PixelMatrix::fdacAt(int doubleColumn, int position) const {
  int value = 0;
  // Runs from bit 3 down, so latch 12 ends up as the top bit and latch 9 as the bottom.
  for (int bit = kFdacBits - 1; bit >= 0; --bit)
    value = (value << 1) | latchPlane(kFdacLsb + bit, doubleColumn).get(position);
  return value;
}

std::vector<DoubleColumnBits> PixelMatrix::shiftIn(const std::vector<int>& doubleColumns,
                                                   const DoubleColumnBits& bits) {
  // 672 clocks push the whole old content out and the new one in.
  std::vector<DoubleColumnBits> old;
  old.reserve(doubleColumns.size());
  for (int dc : doubleColumns) {
    DoubleColumnBits& sr = mShiftRegisters[static_cast<std::size_t>(dc)];
    // The old content is copied before it is overwritten. A DC listed twice returns bits as its
    // second old value.
    old.push_back(sr);
    sr = bits;
  }
  return old;
}

void PixelMatrix::loadFromLatches(int doubleColumn, unsigned int strobes) {
  // The latch is read back through its inverting output; strobed latches
  // are ORed before that.
  DoubleColumnBits merged;
  for (int latch = 0; latch < kLatches; ++latch) {
    // Only latches whose strobe bit is set join the OR. With no strobes, merged stays 0 and the
    // register becomes all ones.
    if (((strobes >> latch) & 1u) == 0) continue;
    const DoubleColumnBits& plane = latchPlane(latch, doubleColumn);
    for (std::size_t w = 0; w < merged.words.size(); ++w) merged.words[w] |= plane.words[w];
  }
  DoubleColumnBits& sr = mShiftRegisters[static_cast<std::size_t>(doubleColumn)];
  const DoubleColumnBits ones = allOnes();
  // Example: strobing only Enable while every pixel is enabled loads 0 everywhere.
  for (std::size_t w = 0; w < sr.words.size(); ++w) sr.words[w] = ~merged.words[w] & ones.words[w];
}

void PixelMatrix::shiftByOne(int doubleColumn) {
  // Towards the deep end: position p takes p-1, position 0 takes a 0.
  DoubleColumnBits& sr = mShiftRegisters[static_cast<std::size_t>(doubleColumn)];
  // Runs from the top down, so each position reads its predecessor before that one is overwritten.
  for (int p = kShiftRegisterBits - 1; p > 0; --p) sr.set(p, sr.get(p - 1));
  sr.set(0, false);
}

void PixelMatrix::globalPulse(const std::vector<int>& doubleColumns, const PulseControls& pulse) {
  // One pulse may do several things; they happen in the order clear,
  // clock (load or shift), latch.
  for (int dc : doubleColumns) {
    if (pulse.clearShiftRegister) mShiftRegisters[static_cast<std::size_t>(dc)] = DoubleColumnBits{};
    // HITLD_IN suppresses the clock. s0 and s1 together select a load from the latches; any other
    // combination shifts by one.
    if (pulse.clockShiftRegister && !pulse.hitLoad) {
      if (pulse.s0 && pulse.s1)
        loadFromLatches(dc, pulse.strobes);
      else
        shiftByOne(dc);
    }
    if (pulse.latchEnable) {
      // Copies the register as it stands after this pulse's clear and clock. Strobe bits above 12
      // are ignored.
      for (int latch = 0; latch < kLatches; ++latch)
        if ((pulse.strobes >> latch) & 1u)
          mLatches[static_cast<std::size_t>(latch)][static_cast<std::size_t>(dc)] =
              mShiftRegisters[static_cast<std::size_t>(dc)];
    }
  }
}

std::vector<int> selectedDoubleColumns(int colprMode, int colprAddress) {
  std::vector<int> dcs;
  if (colprMode == 3) {
    for (int dc = 0; dc < PixelMatrix::kDoubleColumns; ++dc) dcs.push_back(dc);
    return dcs;
  }
  // Any mode other than 1, 2 or 3 steps by 40, so only the address itself is taken. Mode 1 with
  // address 2 gives DCs 2, 6, ..., 38, which is 10 DCs. An address of 40 or more gives an empty
  // list.
  const int step = colprMode == 1 ? 4 : colprMode == 2 ? 8 : PixelMatrix::kDoubleColumns;
  for (int dc = colprAddress; dc < PixelMatrix::kDoubleColumns; dc += step) dcs.push_back(dc);
  return dcs;
}
