#ifndef EMULATOR_PIXELMATRIX_H
#define EMULATOR_PIXELMATRIX_H

#include <array>
#include <vector>

#include "emulator/DoubleColumnBits.h"

// Pixel coordinates as on the wire: column 1..80, row 1..336.
struct PixelAddress {
  int column = 1;
  int row = 1;
};

// The pixel side of an FE-I4B: one 672-bit shift register per double
// column (DC) and 13 latches per pixel, all kept as one 672-bit plane per
// DC and latch, indexed by shift-register position.
class PixelMatrix {
 public:
  static constexpr int kDoubleColumns = 40;
  static constexpr int kColumns = 80;
  static constexpr int kRows = 336;
  static constexpr int kLatches = 13;

  // Latch index = Pixel_Strobes bit.
  enum Latch {
    kEnable = 0,
    kTdacMsb = 1,  // TDAC bit 4 .. bit 0 at latches 1 .. 5
    kLargeCap = 6,
    kSmallCap = 7,
    kHitBus = 8,
    kFdacLsb = 9,  // FDAC bit 0 .. bit 3 at latches 9 .. 12
  };

  // What one GlobalPulse does to the selected DCs, from the global
  // registers at the time of the pulse.
  struct PulseControls {
    bool clearShiftRegister = false;  // SR_Clr
    bool clockShiftRegister = false;  // SR_Clock
    bool latchEnable = false;         // Latch_En
    bool s0 = false;
    bool s1 = false;
    bool hitLoad = false;      // HITLD_IN
    unsigned int strobes = 0;  // Pixel_Strobes, bit k = latch k
  };

  // Power-up content: the customary defaults (Enable 1, TDAC 16, both
  // injection capacitors 1, HitBus 1, FDAC 8); shift registers 0.
  PixelMatrix();

  static int doubleColumnOf(int column) { return (column - 1) / 2; }
  static int positionOf(PixelAddress pixel);
  static PixelAddress pixelAt(int doubleColumn, int position);

  // WrFrontEnd: every DC in `doubleColumns` shifts the 672 bits in; the
  // content it held before is returned per DC, in the same order.
  std::vector<DoubleColumnBits> shiftIn(const std::vector<int>& doubleColumns, const DoubleColumnBits& bits);
  void globalPulse(const std::vector<int>& doubleColumns, const PulseControls& pulse);

  bool latch(int latch, PixelAddress pixel) const;
  void setLatch(int latch, PixelAddress pixel, bool value);
  bool shiftRegister(PixelAddress pixel) const;
  int tdac(PixelAddress pixel) const;
  int fdac(PixelAddress pixel) const;
  // The same by double column and shift-register position, for loops that
  // walk the planes.
  int tdacAt(int doubleColumn, int position) const;
  int fdacAt(int doubleColumn, int position) const;
  const DoubleColumnBits& latchPlane(int latch, int doubleColumn) const {
    return mLatches[static_cast<std::size_t>(latch)][static_cast<std::size_t>(doubleColumn)];
  }
  const DoubleColumnBits& shiftRegisterPlane(int doubleColumn) const {
    return mShiftRegisters[static_cast<std::size_t>(doubleColumn)];
  }

 private:
  using Plane = std::array<DoubleColumnBits, kDoubleColumns>;

  void loadFromLatches(int doubleColumn, unsigned int strobes);
  void shiftByOne(int doubleColumn);

  Plane mShiftRegisters{};
  std::array<Plane, kLatches> mLatches{};
};

// The DCs that Colpr_Mode and Colpr_Addr address: mode 0 the DC at the
// address, 1 every 4th and 2 every 8th from the address on, 3 all 40.
std::vector<int> selectedDoubleColumns(int colprMode, int colprAddress);

#endif
