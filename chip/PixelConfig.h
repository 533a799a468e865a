#ifndef CHIP_PIXELCONFIG_H
#define CHIP_PIXELCONFIG_H

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

#include "chip/Internal.h"
#include "chip/PixelLayout.h"

// One chip's pixel configuration: the 13 latches of each of its 26,880
// pixels, as the chip should hold them.
namespace fei4 {

// What a person sets per pixel; each is one latch or, for the DACs, several.
enum class PixelQuantity { kEnable, kTdac, kFdac, kLargeCap, kSmallCap, kHitBus };
inline constexpr PixelQuantity kPixelQuantities[] = {PixelQuantity::kEnable,   PixelQuantity::kTdac,
                                                     PixelQuantity::kFdac,     PixelQuantity::kLargeCap,
                                                     PixelQuantity::kSmallCap, PixelQuantity::kHitBus};

// "enable", "tdac", "fdac", "cap_large", "cap_small", "hitbus".
std::string_view pixelQuantityName(PixelQuantity quantity);
// Exact, lower-case name; none for anything else.
std::optional<PixelQuantity> findPixelQuantity(std::string_view name);
int pixelQuantityBits(PixelQuantity quantity);
unsigned pixelQuantityMaximum(PixelQuantity quantity);
// The latch that holds value bit `bit` (0 = least significant).
int pixelQuantityLatch(PixelQuantity quantity, int bit);
// A quantity's value in one pixel's latch word, and the word with another
// value (bits above the quantity's width dropped).
unsigned quantityValue(PixelLatches latches, PixelQuantity quantity);
PixelLatches withQuantityValue(PixelLatches latches, PixelQuantity quantity, unsigned value);

// A plain value: copyable, comparable, 52.5 KiB. Pixels are addressed by
// 1-based column (1..80) and row (1..336); a read outside the matrix gives
// 0 and a write there changes nothing.
class FEI4_INTERNAL PixelConfig {
 public:
  using Plane = std::array<std::uint8_t, kShiftRegisterBytes>;

  // Every pixel at kDefaultPixelLatches.
  PixelConfig();
  // From kPixelCount latch words in pixelIndex order (the detector model
  // keeps them so); bits above the 13 latches are dropped.
  explicit PixelConfig(const PixelLatches* words);
  void copyTo(PixelLatches* words) const;

  PixelLatches latches(int column, int row) const;
  void setLatches(int column, int row, PixelLatches latches);
  bool latch(int latch, int column, int row) const;
  void setLatch(int latch, int column, int row, bool value);

  unsigned value(PixelQuantity quantity, int column, int row) const;
  // Value bits above the quantity's width are dropped.
  void setValue(PixelQuantity quantity, int column, int row, unsigned value);
  // Every pixel to the same value.
  void fill(PixelQuantity quantity, unsigned value);

  // One latch of one DC as the 672 bits a WrFrontEnd sends for it, in
  // wire order, eight to a byte, most significant bit first.
  Plane wirePlane(int latch, int doubleColumn) const;
  void setWirePlane(int latch, int doubleColumn, const Plane& plane);

  bool operator==(const PixelConfig& other) const { return mWords == other.mWords; }
  bool operator!=(const PixelConfig& other) const { return !(*this == other); }

 private:
  std::array<PixelLatches, kPixelCount> mWords;
};

}  // namespace fei4

#endif
