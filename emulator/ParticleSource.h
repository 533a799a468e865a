#ifndef EMULATOR_PARTICLESOURCE_H
#define EMULATOR_PARTICLESOURCE_H

#include <cstdint>
#include <string>
#include <vector>

#include "emulator/Injection.h"

// A radioactive source (or a beam) over the chips, as emulator/README.md
// describes it: particles at random times (a Poisson process in bunch
// crossings), at random positions of a spot, each leaving a charge drawn
// from a Landau-like spectrum, shared among the pixels around it.
struct SourceSettings {
  double ratePerSecond = 0;  // per chip; 0: no source
  // Spot: centre (pixel units, column 1..80, row 1..336) and Gaussian
  // sigma in pixels of each direction; sigma 0 spreads the particles evenly
  // over the whole chip.
  double spotColumn = 40.5;
  double spotRow = 168.5;
  double spotSigmaColumns = 0;
  double spotSigmaRows = 0;
  // Charge spectrum: "mip" (Moyal around the most probable value) or
  // "line" (a photo-absorption line: Gaussian around it).
  std::string spectrum = "mip";
  double mostProbableCharge = 14000;  // electrons
  double width = 1000;                // electrons: Moyal scale or Gaussian sigma
  double diffusion_um = 8;            // sigma of the charge cloud at the pixels
  double deltaProbability = 0.05;     // mip only: a delta electron beside the track

  bool active() const { return ratePerSecond > 0; }
};

constexpr double kBunchCrossingsPerSecond = 40e6;
constexpr double kPitchColumn_um = 250;
constexpr double kPitchRow_um = 50;

// One particle through one chip, and where its charge went.
struct Particle {
  unsigned long index = 0;  // over the board, from 1
  int channel = 0;
  long long bunchCrossing = 0;
  double x_um = 0;  // from the outer edge of column 1
  double y_um = 0;  // from the outer edge of row 1
  double charge = 0;
  struct Share {
    int column, row;
    double charge;
  };
  std::vector<Share> shares;

  int column() const { return 1 + static_cast<int>(x_um / kPitchColumn_um); }
  int row() const { return 1 + static_cast<int>(y_um / kPitchRow_um); }
};

// The particles of one chip, drawn from its own seed.
class ParticleSource {
 public:
  ParticleSource(const SourceSettings& settings, std::uint64_t seed, int channel);

  // The particles with a bunch crossing before `end`, in time order; the
  // next call continues from there.
  std::vector<Particle> until(long long end);
  long long nextBunchCrossing() const { return mNext; }
  // Goes on from `bunchCrossing` without the particles before it (the gaps
  // have no memory, so the statistics stay those of the rate).
  void skipTo(long long bunchCrossing);

 private:
  double drawCharge();
  void deposit(Particle& particle, double x_um, double y_um, double charge) const;
  void scheduleNext();

  SourceSettings mSettings;
  int mChannel;
  Random mRandom;
  double mNextTime = 0;  // in bunch crossings, fractional
  long long mNext = 0;
};

#endif
