/*
 * Makes up a chip's data on the host as three-byte records, one trigger per call. trigger() writes
 * one header per crossing, carrying the low bits of the trigger counter and a BCID that rises by
 * one per header. After the middle header it appends one hit record per pixel for a Poisson number
 * of particles. record() splits each 24-bit word into bytes, most significant first. One generator
 * feeds every draw, so a seed always gives the same record stream, and the counters run on across
 * calls.
 */
#include "run/SyntheticRun.h"

namespace fei4 {

namespace {

constexpr int kColumns = 80;
constexpr int kRows = 336;
constexpr std::uint32_t kNoHit = 15;

}  // namespace

SyntheticChip::SyntheticChip(std::uint32_t seed, int headersPerTrigger, double particlesPerTrigger)
    : mRandom(seed), mHeaders(headersPerTrigger), mParticlesPerTrigger(particlesPerTrigger) {}

void SyntheticChip::record(std::vector<std::uint8_t>& records, std::uint32_t word) {
  records.push_back(static_cast<std::uint8_t>(word >> 16));
  records.push_back(static_cast<std::uint8_t>(word >> 8));
  records.push_back(static_cast<std::uint8_t>(word));
}

void SyntheticChip::trigger(std::vector<std::uint8_t>& records) {
  // Columns start at 1..79 and rows at 1..335, so the second column or row of a larger shape stays
  // on the chip: c = 79 with width 2 reaches column 80. Shape 0..5 is one pixel, 6..8 two pixels
  // along the column, 9 a 2 x 2 square.
  std::uniform_int_distribution<int> column(1, kColumns - 1), row(1, kRows - 1), code(1, 12), shape(0, 9);
  const int particles = mParticlesPerTrigger(mRandom);
  // With 16 headers the hits follow header 8, the ninth crossing.
  const int hitCrossing = mHeaders / 2;
  for (int h = 0; h < mHeaders; ++h) {
    // Only the trigger's low five bits go into the header, so its count repeats every 32 triggers,
    // and the BCID wraps at 1024.
    record(records, 0xE90000u | (mTrigger & 0x1Fu) << 10 | ((mBcid + static_cast<std::uint32_t>(h)) & 0x3FFu));
    if (h != hitCrossing) continue;
    for (int p = 0; p < particles; ++p) {
      const int c = column(mRandom), r = row(mRandom), s = shape(mRandom);
      const int width = s == 9 ? 2 : 1, height = s >= 6 ? 2 : 1;
      for (int dc = 0; dc < width; ++dc) {
        for (int dr = 0; dr < height; ++dr) {
          // Column goes in bits 17 and up, row in bits 8..16, ToT code in bits 4..7, and the low
          // four bits hold the no-hit code for the second pixel slot.
          record(records, static_cast<std::uint32_t>(c + dc) << 17 | static_cast<std::uint32_t>(r + dr) << 8 |
                              static_cast<std::uint32_t>(code(mRandom)) << 4 | kNoHit);
          ++mPixels;
        }
      }
      ++mParticles;
    }
  }
  // With 16 headers and a BCID of 0, the next trigger's first header is at BCID 53.
  ++mTrigger;
  // The next trigger some crossings later, as a random trigger would come.
  mBcid = (mBcid + static_cast<std::uint32_t>(mHeaders) + 37u) & 0x3FFu;
}

}  // namespace fei4
