#ifndef RUN_SYNTHETICRUN_H
#define RUN_SYNTHETICRUN_H

// A chip's answer to triggers with particles crossing it, made up on the
// host: for the demonstration program, the tests and the benchmark of the
// run chain, where no board or emulator is wanted. Each trigger gives the
// chip's headers per trigger (LV1ID counting, BCID rising by one) and, in
// one crossing near the middle, the hits of a Poisson number of particles:
// one pixel (60 %), two pixels along the column (30 %) or a 2 x 2 square
// (10 %), ToT codes 1..12; one pixel per hit record.

#include <cstdint>
#include <random>
#include <vector>

namespace fei4 {

class SyntheticChip {
 public:
  SyntheticChip(std::uint32_t seed, int headersPerTrigger = 16, double particlesPerTrigger = 1.0);
  // Appends the records of the next trigger (three bytes each).
  void trigger(std::vector<std::uint8_t>& records);

  std::uint64_t particles() const { return mParticles; }
  std::uint64_t pixels() const { return mPixels; }

 private:
  void record(std::vector<std::uint8_t>& records, std::uint32_t word);

  std::mt19937 mRandom;
  int mHeaders;
  std::poisson_distribution<int> mParticlesPerTrigger;
  std::uint32_t mTrigger = 0;
  std::uint32_t mBcid = 0;
  std::uint64_t mParticles = 0;
  std::uint64_t mPixels = 0;
};

}  // namespace fei4

#endif
