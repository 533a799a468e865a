// The chip's pixel configuration through the chip layer's pixel knowledge.
// Kept apart from FEI4B.cpp so that the delivered object FEI4B.o stands on
// its own. Compiled into both libraries, see daq/ModelBuild.h.
#include "daq/ModelBuild.h"

#include <optional>

#include "chip/PixelConfig.h"
#include "chip/PixelConfigFile.h"

FEI4_MODEL_BEGIN

static_assert(FEI4B::kPixelCount == fei4::kPixelCount, "one latch word per pixel of the matrix");
static_assert(sizeof(unsigned short) == sizeof(fei4::PixelLatches), "the model keeps the chip layer's words");

namespace {

// No function here takes or gives a type of the chip layer: the sanitizers'
// type information of such a signature would be exported with the library.
std::string errorLines(const std::vector<fei4::ChipConfigError>& errors) {
  std::string text;
  for (const fei4::ChipConfigError& e : errors) text += (text.empty() ? "" : "\n") + e.text();
  return text;
}

}  // namespace

int FEI4B::getPixel(std::string_view quantity, int column, int row, unsigned int& value) const {
  const std::optional<fei4::PixelQuantity> q = fei4::findPixelQuantity(quantity);
  if (!q || !fei4::isPixel(column, row)) return -1;
  value = fei4::quantityValue(mPixelLatches[fei4::pixelIndex(column, row)], *q);
  return 0;
}

int FEI4B::setPixel(std::string_view quantity, int column, int row, unsigned int value) {
  const std::optional<fei4::PixelQuantity> q = fei4::findPixelQuantity(quantity);
  if (!q || !fei4::isPixel(column, row) || value > fei4::pixelQuantityMaximum(*q)) return -1;
  unsigned short& latches = mPixelLatches[fei4::pixelIndex(column, row)];
  latches = fei4::withQuantityValue(latches, *q, value);
  return 0;
}

int FEI4B::loadPixelConfig(const std::string& fileName, std::string& error) {
  const fei4::PixelConfigRead read = fei4::readPixelConfig(fileName, fei4::PixelConfig(mPixelLatches));
  if (!read.config) {
    error = errorLines(read.errors);
    return -1;
  }
  read.config->copyTo(mPixelLatches);
  return 0;
}

int FEI4B::savePixelConfig(const std::string& fileName, std::string& error) const {
  return fei4::savePixelConfig(fileName, fei4::PixelConfig(mPixelLatches), error) ? 0 : -1;
}

FEI4_MODEL_END
