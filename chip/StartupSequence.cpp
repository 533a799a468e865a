/*
 * Serves each start-up sequence one write at a time from kStartupImage. The image sequence indexes
 * it directly. Both threshold-first sequences put kThresholdFirst at index 0 and shift the image
 * by one, and they differ only in their count.
 */
#include "chip/StartupSequence.h"

namespace fei4 {

namespace {

// The array's entry count, 31, so it follows the table if the table changes.
constexpr int kImageWrites = sizeof kStartupImage / sizeof kStartupImage[0];

// The image's index-th write as the threshold-first sequences take it.
RegisterValue withEncodingOn(int index) {
  const RegisterValue reg = kStartupImage[index];
  return reg.address == kEncodingOnRegister29.address ? kEncodingOnRegister29 : reg;
}

}  // namespace

int startupWriteCount(StartupSequence sequence) {
  switch (sequence) {
    case StartupSequence::kImage:
      return kImageWrites;
    case StartupSequence::kThresholdFirstEncodingOn:
      return 1 + kImageWrites;
    case StartupSequence::kThresholdFirstOnly:
      return 2;
  }
  return 0;
}

RegisterValue startupWrite(StartupSequence sequence, int index) {
  if (index < 0 || index >= startupWriteCount(sequence)) return {-1, 0};
  if (sequence == StartupSequence::kImage) return kStartupImage[index];
  // Index 1 of kThresholdFirstOnly is image write 0, register 1 with 0x0000; index 26 of
  // kThresholdFirstEncodingOn is image write 25, register 29, swapped to 0x0007.
  return index == 0 ? kThresholdFirst : withEncodingOn(index - 1);
}

}  // namespace fei4
