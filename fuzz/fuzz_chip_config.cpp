// Any chip configuration file, however malformed, gives either an image or
// errors that point into the file, never both; an image read from it saves
// to text that reads back to the same image and saves to the same bytes.
#include <cstdint>
#include <string>

#include "chip/ChipConfigFile.h"
#include "chip/RegisterMap.h"
#include "fuzz/FuzzSupport.h"

using fuzzsupport::require;

namespace {

// Bits a file cannot reach: register 0 and everything above bit 15.
constexpr unsigned kOutsideFields = 0xA5A50000u;

fei4::RegisterImage baseImage() {
  fei4::RegisterImage base = fei4::startupRegisters();
  for (unsigned& word : base) word |= kOutsideFields;
  base[0] = kOutsideFields | 0x1234u;
  return base;
}

void checkErrors(const fei4::ChipConfigRead& read, const std::string& fileName) {
  require(!read.errors.empty(), "no image comes with at least one error");
  for (const fei4::ChipConfigError& error : read.errors) {
    require(error.file == fileName, "errors name the file");
    require(error.line >= 1 && error.column >= 1, "errors point at a line and column");
    require(!error.token.empty(), "errors name the token");
    require(error.text().rfind(fileName + ":", 0) == 0, "error text starts with the file name");
  }
}

void checkImage(const fei4::RegisterImage& image, const fei4::RegisterImage& base) {
  require(image[0] == base[0], "register 0 is never set by a file");
  for (unsigned word : image) require((word & 0xFFFF0000u) == kOutsideFields, "bits above 15 keep the base");
  const std::string saved = fei4::formatChipConfig(image);
  const fei4::ChipConfigRead again = fei4::parseChipConfig(saved, "saved", fei4::RegisterImage{});
  require(again.registers.has_value(), "a saved configuration reads back without errors");
  for (int reg = fei4::kFirstFieldRegister; reg <= fei4::kLastFieldRegister; ++reg)
    require(((*again.registers)[reg] & 0xFFFFu) == (image[reg] & 0xFFFFu),
            "bits 15:0 of every register read back");
  require(fei4::formatChipConfig(*again.registers) == saved, "saving again gives the same bytes");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const fuzzsupport::MemoryFile file(data, size);
  const fei4::RegisterImage base = baseImage();
  const fei4::ChipConfigRead read = fei4::readChipConfig(file.path(), base);
  if (read.registers) {
    require(read.errors.empty(), "an image comes without errors");
    checkImage(*read.registers, base);
  } else {
    checkErrors(read, file.path());
  }
  return 0;
}
