#ifndef SCAN_RESTOREONEXIT_H
#define SCAN_RESTOREONEXIT_H

// Internal to the library: how every scan ends on the chip.

#include <cstdint>
#include <optional>
#include <utility>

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

  void leave(PixelValue which, PixelMap<std::uint8_t> values) { mProduct.emplace(which, std::move(values)); }
  void forgetProduct() { mProduct.reset(); }

  Status restore();

 private:
  ScanTarget& mTarget;
  const ChipConfiguration& mOriginal;
  std::optional<std::pair<PixelValue, PixelMap<std::uint8_t>>> mProduct;
  bool mDone = false;
};

}  // namespace fei4

#endif
