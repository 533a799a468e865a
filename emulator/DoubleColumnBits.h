#ifndef EMULATOR_DOUBLECOLUMNBITS_H
#define EMULATOR_DOUBLECOLUMNBITS_H

#include <array>
#include <cstdint>

// 672 bits of one double column: the content of its shift register or of
// one latch plane. Index = shift-register position 0..671 (position 0 is
// row 336 of the left column, 335 row 1 of it, 336 row 1 of the right
// column, 671 row 336 of it).
struct DoubleColumnBits {
  static constexpr int kBits = 672;
  static constexpr int kWords = (kBits + 63) / 64;

  std::array<std::uint64_t, kWords> words{};

  bool get(int position) const { return (words[index(position)] >> (position % 64)) & 1u; }
  void set(int position, bool value) {
    const std::uint64_t bit = std::uint64_t{1} << (position % 64);
    std::uint64_t& word = words[index(position)];
    word = value ? (word | bit) : (word & ~bit);
  }
  bool operator==(const DoubleColumnBits& other) const { return words == other.words; }
  bool operator!=(const DoubleColumnBits& other) const { return words != other.words; }

  // Calls visit(position) for every set bit, lowest first: the cost follows
  // the set bits, not the 672 positions.
  template <typename Visit>
  void forEachSet(Visit visit) const {
    for (int w = 0; w < kWords; ++w) {
      std::uint64_t word = words[static_cast<std::size_t>(w)];
      while (word != 0) {
        visit(w * 64 + __builtin_ctzll(word));
        word &= word - 1;
      }
    }
  }

 private:
  static std::size_t index(int position) { return static_cast<std::size_t>(position / 64); }
};

#endif
