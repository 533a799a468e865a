/*
 * Builds the record mix that the header describes from a seeded generator, so the same seed always
 * gives the same bytes.
 */
#include "bench/support/RecordStreams.h"

#include <algorithm>
#include <random>

namespace fei4bench {

std::vector<std::uint8_t> shuffledRecordMix(std::size_t records, std::uint32_t seed) {
  std::mt19937 random(seed);
  std::uniform_int_distribution<std::uint32_t> column(1, 80), row(1, 336), tot(0, 15), low16(0, 0xFFFF);
  std::vector<std::uint32_t> words;
  words.reserve(records);
  // The counts use integer division. 1000 records give 100 headers, 30 service records and 20
  // value records, and 850 hits fill the rest. Below 10 records, every record is a hit.
  const std::size_t headers = records / 10, services = records * 3 / 100, values = records / 50;
  for (std::size_t i = 0; i < headers; ++i) words.push_back(0xE90000u | low16(random));
  for (std::size_t i = 0; i < services; ++i) words.push_back(0xEF0000u | low16(random));
  for (std::size_t i = 0; i < values; ++i) words.push_back(0xEC0000u | low16(random));
  while (words.size() < records) {
    // The column goes in bits 23-17, the row in bits 16-8, and two 4-bit ToT codes below them. The
    // maxima 80 and 336 fit in their 7 and 9 bits.
    words.push_back(column(random) << 17 | row(random) << 8 | tot(random) << 4 | tot(random));
  }
  std::shuffle(words.begin(), words.end(), random);
  std::vector<std::uint8_t> bytes;
  bytes.reserve(3 * records);
  // Each word's low 24 bits are written most significant byte first.
  for (const std::uint32_t word : words) {
    bytes.push_back(static_cast<std::uint8_t>(word >> 16));
    bytes.push_back(static_cast<std::uint8_t>(word >> 8));
    bytes.push_back(static_cast<std::uint8_t>(word));
  }
  return bytes;
}

}  // namespace fei4bench
