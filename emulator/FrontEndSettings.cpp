/*
 * Turns the raw global register file into the FrontEndSettings the rest of the emulator reads.
 * registerField cuts one bit field out of a 16-bit register, with its bit order optionally
 * flipped. frontEndSettings calls it once per setting and copies each result into a fresh struct.
 */
#include "emulator/FrontEndSettings.h"

// Shifts the field down to bit 0 and masks it. For example, highBit 15 and width 4 give lowBit 12
// and (raw >> 12) & 0xF. Read reversed, a field holding 0011 comes back as 1100.
unsigned int registerField(const GlobalRegisters& registers, int reg, int highBit, int width, bool reversed) {
  const unsigned int raw = registers[static_cast<std::size_t>(reg)];
  const int lowBit = highBit - width + 1;
  const unsigned int value = (raw >> lowBit) & ((1u << width) - 1u);
  if (!reversed) return value;
  unsigned int flipped = 0;
  for (int bit = 0; bit < width; ++bit) flipped |= ((value >> bit) & 1u) << (width - 1 - bit);
  return flipped;
}

FrontEndSettings frontEndSettings(const GlobalRegisters& r) {
  constexpr bool kReversed = true;
  constexpr bool kNormal = false;
  auto flag = [&r](int reg, int bit) { return registerField(r, reg, bit, 1, kNormal) != 0; };
  FrontEndSettings s;
  const int triggerCount = static_cast<int>(registerField(r, 2, 15, 4, kNormal));
  s.triggerCount = triggerCount == 0 ? 16 : triggerCount;
  s.addressRecords = flag(2, 11);
  s.pulse.s1 = flag(13, 15);
  s.pulse.s0 = flag(13, 14);
  // Pixel_Strobes: strobe k at bit 13 - k, i.e. the field read reversed.
  s.pulse.strobes = registerField(r, 13, 13, 13, kReversed);
  s.pulse.hitLoad = flag(21, 12);
  s.digitalInjection = flag(21, 10);
  s.pulserDac = static_cast<int>(registerField(r, 21, 9, 10, kReversed));
  s.colprMode = static_cast<int>(registerField(r, 22, 9, 2, kReversed));
  s.colprAddress = static_cast<int>(registerField(r, 22, 7, 6, kReversed));
  // Register 23 gives DCs 0-15 and register 24 gives DCs 16-31. Only the low byte of register 25
  // gives DCs 32-39, because its high byte is Trig_Lat, which is read just below.
  s.disabledDoubleColumns = static_cast<std::uint64_t>(r[23]) | (static_cast<std::uint64_t>(r[24]) << 16) |
                            (static_cast<std::uint64_t>(r[25] & 0xFFu) << 32);
  s.triggerLatency = static_cast<int>(registerField(r, 25, 15, 8, kNormal));
  s.calPulseDelay = static_cast<int>(registerField(r, 26, 15, 5, kNormal));
  s.calPulseWidth = static_cast<int>(registerField(r, 26, 10, 8, kNormal));
  s.hitDiscConfig = static_cast<int>(registerField(r, 26, 1, 2, kNormal));
  s.feedbackCurrent = static_cast<int>(registerField(r, 12, 15, 8, kReversed));
  s.thresholdCoarse = static_cast<int>(registerField(r, 20, 15, 8, kReversed));
  s.thresholdFine = static_cast<int>(registerField(r, 20, 7, 8, kReversed));
  s.shiftRegisterRead = flag(27, 9);
  s.gateHitOr = flag(27, 5);
  s.pulse.clearShiftRegister = flag(27, 3);
  s.pulse.latchEnable = flag(27, 2);
  s.pulse.clockShiftRegister = flag(27, 1);
  return s;
}
