#ifndef CHIP_PIXELCONFIGFILE_H
#define CHIP_PIXELCONFIGFILE_H

#include <optional>
#include <string>
#include <vector>

#include "chip/ChipConfigFile.h"
#include "chip/Internal.h"
#include "chip/PixelConfig.h"

// One chip's pixel configuration as a text file a person can read and
// diff: one matrix per quantity, each under a line holding only its name
// (enable, tdac, fdac, cap_large, cap_small, hitbus), then 336 lines, row 1
// first, of 80 decimal values, column 1 first, separated by blanks or tabs.
// A token starting with "##" starts a comment to the end of its line; empty
// lines and comment lines may stand anywhere.
//
// A file sets the quantities it holds over a base configuration the caller
// passes (for example the chip's current one); the others keep the base's
// values. Each quantity at most once per file. Values: enable, cap_large,
// cap_small and hitbus 0 or 1 (the latch content; hitbus 1 keeps the pixel
// off the HitOr bus), tdac 0..31, fdac 0..15. A file with any error gives
// no configuration at all, so that nothing half-read reaches a chip; the
// errors (ChipConfigError, as for the global configuration files) name
// the file, line and column.
namespace fei4 {

// Holds the configuration exactly when errors is empty.
struct FEI4_INTERNAL PixelConfigRead {
  std::optional<PixelConfig> config;
  std::vector<ChipConfigError> errors;
};

PixelConfigRead readPixelConfig(const std::string& fileName, const PixelConfig& base);
// The same from text in memory; fileName is only used in the errors.
PixelConfigRead parsePixelConfig(const std::string& text, const std::string& fileName, const PixelConfig& base);

// All six quantities, each under a comment saying what its values mean;
// tdac and fdac right-aligned to two places. Reading the text over any base
// gives the configuration back, and formatting that gives the same text.
std::string formatPixelConfig(const PixelConfig& config);
// Writes formatPixelConfig to the file; false with a message in error when
// it cannot be written whole.
bool savePixelConfig(const std::string& fileName, const PixelConfig& config, std::string& error);

}  // namespace fei4

#endif
