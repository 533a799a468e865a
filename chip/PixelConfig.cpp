/*
 * Maps the six per-pixel quantities onto the latch bits of a pixel and keeps one latch word per
 * pixel. Those words can be read and written per pixel or as the 672-bit planes a WrFrontEnd
 * shifts into a double column. kQuantityInfo gives each quantity its name and width, and
 * pixelQuantityLatch gives the latch behind each value bit. quantityValue and withQuantityValue
 * walk those bits to gather or scatter a value. After construction, pixel writes go through
 * setLatches or setLatch, which check the address and mask to the latch bits.
 */
#include "chip/PixelConfig.h"

namespace fei4 {

namespace {

struct QuantityInfo {
  PixelQuantity quantity;
  std::string_view name;
  int bits;
};

constexpr QuantityInfo kQuantityInfo[] = {
    {PixelQuantity::kEnable, "enable", 1},       {PixelQuantity::kTdac, "tdac", kTdacBits},
    {PixelQuantity::kFdac, "fdac", kFdacBits},   {PixelQuantity::kLargeCap, "cap_large", 1},
    {PixelQuantity::kSmallCap, "cap_small", 1},  {PixelQuantity::kHitBus, "hitbus", 1},
};

const QuantityInfo& infoOf(PixelQuantity quantity) {
  for (const QuantityInfo& info : kQuantityInfo) {
    if (info.quantity == quantity) return info;
  }
  // Reached only for a value outside the six enumerators, such as one cast from an integer; it is
  // then treated as enable.
  return kQuantityInfo[0];
}

}  // namespace

std::string_view pixelQuantityName(PixelQuantity quantity) { return infoOf(quantity).name; }

std::optional<PixelQuantity> findPixelQuantity(std::string_view name) {
  for (const QuantityInfo& info : kQuantityInfo) {
    if (info.name == name) return info.quantity;
  }
  return std::nullopt;
}

int pixelQuantityBits(PixelQuantity quantity) { return infoOf(quantity).bits; }

// A quantity of width n spans 0 to 2^n - 1, so a one-latch quantity gives (1 << 1) - 1 = 1.
unsigned pixelQuantityMaximum(PixelQuantity quantity) { return (1u << pixelQuantityBits(quantity)) - 1; }

int pixelQuantityLatch(PixelQuantity quantity, int bit) {
  switch (quantity) {
    case PixelQuantity::kTdac:
      return tdacLatch(bit);
    case PixelQuantity::kFdac:
      return fdacLatch(bit);
    case PixelQuantity::kLargeCap:
      return kLargeCapLatch;
    case PixelQuantity::kSmallCap:
      return kSmallCapLatch;
    case PixelQuantity::kHitBus:
      return kHitBusLatch;
    default:
      return kEnableLatch;
  }
}

unsigned quantityValue(PixelLatches latches, PixelQuantity quantity) {
  unsigned value = 0;
  // Value bit k comes from latch pixelQuantityLatch(quantity, k), so the latches of a DAC need not
  // be adjacent or ascending in the word.
  for (int bit = 0; bit < pixelQuantityBits(quantity); ++bit)
    value |= ((latches >> pixelQuantityLatch(quantity, bit)) & 1u) << bit;
  return value;
}

PixelLatches withQuantityValue(PixelLatches latches, PixelQuantity quantity, unsigned value) {
  unsigned word = latches;
  // Only the quantity's own latches change: value bits at or above its width are never looked at,
  // and all other latches keep their state.
  for (int bit = 0; bit < pixelQuantityBits(quantity); ++bit) {
    const unsigned mask = 1u << pixelQuantityLatch(quantity, bit);
    word = ((value >> bit) & 1u) ? word | mask : word & ~mask;
  }
  return static_cast<PixelLatches>(word);
}

PixelConfig::PixelConfig() { mWords.fill(kDefaultPixelLatches); }

PixelConfig::PixelConfig(const PixelLatches* words) {
  for (int i = 0; i < kPixelCount; ++i) mWords[i] = static_cast<PixelLatches>(words[i] & kAllLatches);
}

void PixelConfig::copyTo(PixelLatches* words) const {
  for (int i = 0; i < kPixelCount; ++i) words[i] = mWords[i];
}

PixelLatches PixelConfig::latches(int column, int row) const {
  // An off-matrix read gives 0 without touching the array, which value() and setValue() rely on
  // for their own bounds.
  return isPixel(column, row) ? mWords[pixelIndex(column, row)] : PixelLatches{0};
}

void PixelConfig::setLatches(int column, int row, PixelLatches latches) {
  if (isPixel(column, row)) mWords[pixelIndex(column, row)] = static_cast<PixelLatches>(latches & kAllLatches);
}

bool PixelConfig::latch(int latch, int column, int row) const {
  return latch >= 0 && latch < kLatchCount && ((latches(column, row) >> latch) & 1u) != 0;
}

void PixelConfig::setLatch(int latch, int column, int row, bool value) {
  if (latch < 0 || latch >= kLatchCount || !isPixel(column, row)) return;
  PixelLatches& word = mWords[pixelIndex(column, row)];
  const auto bit = static_cast<PixelLatches>(1u << latch);
  word = static_cast<PixelLatches>(value ? word | bit : word & ~bit);
}

unsigned PixelConfig::value(PixelQuantity quantity, int column, int row) const {
  return quantityValue(latches(column, row), quantity);
}

void PixelConfig::setValue(PixelQuantity quantity, int column, int row, unsigned value) {
  setLatches(column, row, withQuantityValue(latches(column, row), quantity, value));
}

void PixelConfig::fill(PixelQuantity quantity, unsigned value) {
  // Each pixel goes through setValue, so the value is cut to the quantity's width just as for a
  // single pixel.
  for (int column = 1; column <= kColumns; ++column) {
    for (int row = 1; row <= kRows; ++row) setValue(quantity, column, row, value);
  }
}

PixelConfig::Plane PixelConfig::wirePlane(int latch, int doubleColumn) const {
  Plane plane{};
  // An invalid latch or double column gives an all-zero plane instead of reading outside mWords.
  if (latch < 0 || latch >= kLatchCount || doubleColumn < 0 || doubleColumn >= kDoubleColumns) return plane;
  // Wire order (chip/PixelLayout.h): the right column from row 336 down,
  // then the left column from row 1 up; each half is 42 whole bytes.
  const PixelLatches* left = &mWords[static_cast<std::size_t>(pixelIndex(2 * doubleColumn + 1, 1))];
  // The code takes column 2*doubleColumn+1 as kRows consecutive words from row 1, and the next
  // kRows words as its right neighbour.
  const PixelLatches* right = left + kRows;
  constexpr int kHalf = kRows / 8;
  for (int byte = 0; byte < kHalf; ++byte) {
    unsigned fromRight = 0;
    unsigned fromLeft = 0;
    for (int k = 0; k < 8; ++k) {
      // Bits go in MSB first. Right-half byte b takes rows 336-8b down to 329-8b, so byte 0 holds
      // rows 336 to 329. Left-half byte b holds rows 8b+1 to 8b+8.
      fromRight = fromRight << 1 | ((right[kRows - 1 - (8 * byte + k)] >> latch) & 1u);
      fromLeft = fromLeft << 1 | ((left[8 * byte + k] >> latch) & 1u);
    }
    plane[static_cast<std::size_t>(byte)] = static_cast<std::uint8_t>(fromRight);
    plane[static_cast<std::size_t>(kHalf + byte)] = static_cast<std::uint8_t>(fromLeft);
  }
  return plane;
}

void PixelConfig::setWirePlane(int latch, int doubleColumn, const Plane& plane) {
  for (int i = 0; i < kShiftRegisterBits; ++i) {
    // Bit i is bit 7 - i%8 of byte i/8, the same MSB-first order wirePlane writes; setLatch drops
    // an invalid latch.
    const bool bit = (plane[static_cast<std::size_t>(i / 8)] >> (7 - i % 8)) & 1u;
    setLatch(latch, wireColumn(doubleColumn, i), wireRow(i), bit);
  }
}

}  // namespace fei4
