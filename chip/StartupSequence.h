#ifndef CHIP_STARTUPSEQUENCE_H
#define CHIP_STARTUPSEQUENCE_H

#include "chip/Internal.h"

namespace fei4 {

// One write of a chip's global register.
struct FEI4_INTERNAL RegisterValue {
  int address;
  unsigned short value;
};

inline bool operator==(const RegisterValue& a, const RegisterValue& b) {
  return a.address == b.address && a.value == b.value;
}

// The FE-I4B start-up register image: the value each global register gets
// when a chip is brought up, in ascending register order. Registers 13, 21
// and 22 are left alone. This is the one table; every controller's start-up
// sequence is derived from it (see StartupSequence).
inline constexpr RegisterValue kStartupImage[] = {
    {1, 0x0000},  {2, 0x2800},  {3, 0xFFFF},  {4, 0xFFFF},  {5, 0xD4FF},  {6, 0x7CD4},  {7, 0xFF58},
    {8, 0xF258},  {9, 0x00AA},  {10, 0x4C4C}, {11, 0x56D4}, {12, 0x7800}, {14, 0xD5B7}, {15, 0x1A96},
    {16, 0x0038}, {17, 0x002D}, {18, 0x00FF}, {19, 0x0600}, {20, 0x0041}, {23, 0x0000}, {24, 0x0000},
    {25, 0x0500}, {26, 0x0048}, {27, 0x8000}, {28, 0x8206}, {29, 0x2007}, {30, 0x0000}, {31, 0xF400},
    {32, 0x0000}, {33, 0x0000}, {34, 0x000D},
};

// The differences of the derived sequences, named:
// register 20 (Vthin_AltCoarse/Fine) is written first with a coarse
// threshold of 0x26, which the image lowers to 0x00 later;
inline constexpr RegisterValue kThresholdFirst = {20, 0x2641};
// register 29 keeps 8b10b encoding on (No8b10b 0) where the image turns it off.
inline constexpr RegisterValue kEncodingOnRegister29 = {29, 0x0007};

// How a controller brings a chip up from the image.
enum class StartupSequence {
  // The image as it stands (register controller, DaqControllerH): 31 writes.
  kImage,
  // kThresholdFirst, then the image with kEncodingOnRegister29 (Operation,
  // libOrlith's controller): 32 writes, register 20 twice.
  kThresholdFirstEncodingOn,
  // The first two writes of kThresholdFirstEncodingOn: the threshold write
  // and register 1 (command controller, DaqControllerN).
  kThresholdFirstOnly,
};

// How many register writes the sequence has, and its index-th write
// (0 <= index < count; any other index gives address -1). Plain values
// rather than a container: a public library that walked a container of a
// type of this hidden library would instantiate templates over it, and
// export them, in a build that does not inline.
int startupWriteCount(StartupSequence sequence);
RegisterValue startupWrite(StartupSequence sequence, int index);

}  // namespace fei4

#endif
