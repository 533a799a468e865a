#ifndef SCAN_GLOBALDACS_H
#define SCAN_GLOBALDACS_H

// The chip's global DACs that the tunings turn, read from and written into
// a configuration's global register image through the chip's register map
// (so their bit positions and bit order are known in one place).

#include <cstdint>
#include <vector>

#include "scan/ScanTarget.h"

namespace fei4 {

// The register fields.
inline constexpr const char* kThresholdCoarseField = "Vthin_AltCoarse";
inline constexpr const char* kThresholdFineField = "Vthin_AltFine";
inline constexpr const char* kFeedbackField = "PrmpVbpf";

// The global threshold as one value: coarse x 256 + fine, 0..65535, the
// way the two registers are turned together.
constexpr int kGdacMax = 65535;
constexpr int kFeedbackMax = 255;

// A field's value in a register image of 36 words (0 when the image is short).
unsigned globalField(const std::vector<std::uint16_t>& registers, const char* field);
// Sets a field in the image; returns the register it lives in.
int setGlobalField(std::vector<std::uint16_t>& registers, const char* field, unsigned value);
// The field's value in this system's start-up register image.
unsigned startupField(const char* field);

int gdacOf(const std::vector<std::uint16_t>& registers);
// The start-up GDAC.
int startupGdac();

// Sets the GDAC (both registers) or the feedback DAC on the chip and in
// `registers`, the caller's copy of the chip's image.
Result writeGdac(ScanTarget& target, std::vector<std::uint16_t>& registers, int gdac);
Result writeFeedback(ScanTarget& target, std::vector<std::uint16_t>& registers, int value);

}  // namespace fei4

#endif
