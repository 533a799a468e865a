#include "scan/RestoreOnExit.h"

namespace fei4 {

RestoreOnExit::~RestoreOnExit() {
  if (mDone) return;
  try {
    restore();
  } catch (...) {
  }
}

Status RestoreOnExit::restore() {
  mDone = true;
  Status status = mTarget.writeConfiguration(mOriginal);
  if (!status) return Status::failure("chip configuration not restored: " + status.message());
  if (mProduct) {
    status = mTarget.writePixels(mProduct->first, mProduct->second);
    if (!status) return Status::failure("scan outcome not written to the chip: " + status.message());
  }
  return Status::success();
}

}  // namespace fei4
