#ifndef SCAN_RESTOREONEXIT_H
#define SCAN_RESTOREONEXIT_H

// Internal to the library: how every scan ends on the chip.

#include <cstdint>
#include <utility>
#include <vector>

#include "scan/ScanTarget.h"

namespace fei4 {

// Writes the chip's configuration back when the scan ends, however it ends;
// then the scan's product, when it has one to leave on the chip (pixel
// trims or a mask, global registers).
class RestoreOnExit {
 public:
  RestoreOnExit(ScanTarget& target, const ChipConfiguration& original) : mTarget(target), mOriginal(original) {}
  RestoreOnExit(const RestoreOnExit&) = delete;
  RestoreOnExit& operator=(const RestoreOnExit&) = delete;
  // Reached without restore() only when an exception leaves the scan; the
  // chip is put back all the same, and nothing may escape from here.
  ~RestoreOnExit();

  // What the scan leaves on the chip after the restore: pixel values (the
  // last given for each kind counts) and global registers.
  void leave(PixelValue which, PixelMap<std::uint8_t> values);
  void leaveRegister(int address, std::uint16_t value);
  void forgetProduct() {
    mPixels.clear();
    mRegisters.clear();
  }

  Result restore();

 private:
  ScanTarget& mTarget;
  const ChipConfiguration& mOriginal;
  std::vector<std::pair<PixelValue, PixelMap<std::uint8_t>>> mPixels;
  std::vector<std::pair<int, std::uint16_t>> mRegisters;
  bool mDone = false;
};

}  // namespace fei4

#endif
