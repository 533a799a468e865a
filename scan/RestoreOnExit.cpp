/*
 * Puts the chip's original configuration back when a scan ends, then writes what the scan asked to
 * leave behind: pixel maps first, then global registers. restore runs once, either called directly
 * or from the destructor. leave and leaveRegister record these products, each replacing an earlier
 * entry of the same kind or address.
 */
#include "scan/RestoreOnExit.h"

namespace fei4 {

RestoreOnExit::~RestoreOnExit() {
  if (mDone) return;
  try {
    restore();
  } catch (...) {
  }
}

Result RestoreOnExit::restore() {
  // Set before writing, so the destructor never repeats a restore that failed part-way.
  mDone = true;
  Result status = mTarget.writeConfiguration(mOriginal);
  // Stops at the first failed write; the products are not written over a configuration that could
  // not be restored.
  if (!status) return Result::failed("chip configuration not restored: " + status.message);
  for (const auto& [which, values] : mPixels) {
    status = mTarget.writePixels(which, values);
    if (!status) return Result::failed("scan outcome not written to the chip: " + status.message);
  }
  for (const auto& [address, value] : mRegisters) {
    status = mTarget.writeGlobalRegister(address, value);
    if (!status) return Result::failed("scan outcome not written to the chip: " + status.message);
  }
  return Result::success();
}

void RestoreOnExit::leave(PixelValue which, PixelMap<std::uint8_t> values) {
  for (auto& product : mPixels) {
    if (product.first == which) {
      product.second = std::move(values);
      return;
    }
  }
  mPixels.emplace_back(which, std::move(values));
}

void RestoreOnExit::leaveRegister(int address, std::uint16_t value) {
  for (auto& product : mRegisters) {
    if (product.first == address) {
      product.second = value;
      return;
    }
  }
  mRegisters.emplace_back(address, value);
}

}  // namespace fei4
