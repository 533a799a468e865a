// Any pixel configuration file, however malformed, gives either a
// configuration or errors that point into the file, never both; a
// configuration read from it saves to text that reads back to the same
// configuration and saves to the same bytes.
#include <cstdint>
#include <string>

#include "chip/PixelConfigFile.h"
#include "fuzz/FuzzSupport.h"

using fuzzsupport::require;

namespace {

// A base unlike the defaults, so that a quantity the file leaves alone shows.
fei4::PixelConfig baseConfig() {
  fei4::PixelConfig base;
  for (int column = 1; column <= fei4::kColumns; ++column)
    for (int row = 1; row <= fei4::kRows; ++row)
      base.setLatches(column, row, static_cast<fei4::PixelLatches>((column * 131 + row * 17) & fei4::kAllLatches));
  return base;
}

void checkErrors(const fei4::PixelConfigRead& read, const std::string& fileName) {
  require(!read.errors.empty(), "no configuration comes with at least one error");
  for (const fei4::ChipConfigError& error : read.errors) {
    require(error.file == fileName, "errors name the file");
    require((error.line >= 1 && error.column >= 1) || (error.line == 0 && error.column == 0),
            "errors point at a line and column, or at the whole file");
    require(error.text().rfind(fileName + ":", 0) == 0, "error text starts with the file name");
  }
}

void checkConfig(const fei4::PixelConfig& config) {
  const std::string saved = fei4::formatPixelConfig(config);
  const fei4::PixelConfigRead again = fei4::parsePixelConfig(saved, "saved", fei4::PixelConfig());
  require(again.config.has_value(), "a saved configuration reads back without errors");
  require(*again.config == config, "every latch reads back");
  require(fei4::formatPixelConfig(*again.config) == saved, "saving again gives the same bytes");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const fei4::PixelConfig base = baseConfig();
  const fuzzsupport::MemoryFile file(data, size);
  const fei4::PixelConfigRead read = fei4::readPixelConfig(file.path(), base);
  if (read.config) {
    require(read.errors.empty(), "a configuration comes without errors");
    checkConfig(*read.config);
  } else {
    checkErrors(read, file.path());
  }
  return 0;
}
