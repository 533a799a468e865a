#include "emulator/ParticleSource.h"

#include <algorithm>
#include <cmath>

namespace {

constexpr double kChipWidth_um = 80 * kPitchColumn_um;
constexpr double kChipHeight_um = 336 * kPitchRow_um;
// A delta electron carries this share of the track's charge to a point
// this far from it (uniform within the ranges).
constexpr double kDeltaShareLow = 0.2, kDeltaShareHigh = 0.4;
constexpr double kDeltaReachLow_um = 40, kDeltaReachHigh_um = 120;

// Share of a Gaussian charge cloud (centre c, sigma s) between a and b.
double between(double a, double b, double c, double s) {
  if (s <= 0) return c >= a && c < b ? 1.0 : 0.0;
  const double k = 1.0 / (s * std::sqrt(2.0));
  return 0.5 * (std::erf((b - c) * k) - std::erf((a - c) * k));
}

}  // namespace

ParticleSource::ParticleSource(const SourceSettings& settings, std::uint64_t seed, int channel)
    : mSettings(settings), mChannel(channel), mRandom(seed) {
  scheduleNext();
}

void ParticleSource::scheduleNext() {
  if (!mSettings.active()) {
    mNext = -1;
    return;
  }
  // Exponential gaps: a Poisson process at the rate, in bunch crossings.
  const double meanGap = kBunchCrossingsPerSecond / mSettings.ratePerSecond;
  mNextTime += -std::log(1.0 - mRandom.uniform()) * meanGap;
  mNext = static_cast<long long>(mNextTime);
}

double ParticleSource::drawCharge() {
  double charge = 0;
  if (mSettings.spectrum == "line") {
    charge = mSettings.mostProbableCharge + mSettings.width * mRandom.gaussian();
  } else {
    // Moyal: -ln(Z^2) for a standard normal Z has its mode at 0 and a long
    // tail upwards, the closed-form stand-in for a Landau.
    const double z = mRandom.gaussian();
    const double lambda = -std::log(std::max(z * z, 1e-300));
    charge = mSettings.mostProbableCharge + mSettings.width * lambda;
  }
  return std::max(0.0, charge);
}

void ParticleSource::deposit(Particle& particle, double x_um, double y_um, double charge) const {
  // The cloud reaches the pixel of the point and its neighbours: each gets
  // the part of the Gaussian over its area.
  const int column = 1 + static_cast<int>(x_um / kPitchColumn_um);
  const int row = 1 + static_cast<int>(y_um / kPitchRow_um);
  const double s = mSettings.diffusion_um;
  for (int c = std::max(1, column - 1); c <= std::min(80, column + 1); ++c) {
    const double fx = between((c - 1) * kPitchColumn_um, c * kPitchColumn_um, x_um, s);
    if (fx <= 0) continue;
    for (int r = std::max(1, row - 1); r <= std::min(336, row + 1); ++r) {
      const double share = fx * between((r - 1) * kPitchRow_um, r * kPitchRow_um, y_um, s) * charge;
      if (share < 1.0) continue;
      auto same = std::find_if(particle.shares.begin(), particle.shares.end(),
                               [&](const Particle::Share& x) { return x.column == c && x.row == r; });
      if (same != particle.shares.end())
        same->charge += share;
      else
        particle.shares.push_back({c, r, share});
    }
  }
}

void ParticleSource::skipTo(long long bunchCrossing) {
  if (mNext < 0 || mNext >= bunchCrossing) return;
  mNextTime = static_cast<double>(bunchCrossing);
  scheduleNext();
}

std::vector<Particle> ParticleSource::until(long long end) {
  std::vector<Particle> particles;
  while (mNext >= 0 && mNext < end) {
    Particle p;
    p.channel = mChannel;
    p.bunchCrossing = mNext;
    const bool evenly = mSettings.spotSigmaColumns <= 0 && mSettings.spotSigmaRows <= 0;
    // Positions are drawn again until they land on the chip.
    do {
      if (evenly) {
        p.x_um = mRandom.uniform() * kChipWidth_um;
        p.y_um = mRandom.uniform() * kChipHeight_um;
      } else {
        p.x_um = (mSettings.spotColumn - 0.5 + mSettings.spotSigmaColumns * mRandom.gaussian()) * kPitchColumn_um;
        p.y_um = (mSettings.spotRow - 0.5 + mSettings.spotSigmaRows * mRandom.gaussian()) * kPitchRow_um;
      }
    } while (p.x_um < 0 || p.x_um >= kChipWidth_um || p.y_um < 0 || p.y_um >= kChipHeight_um);
    p.charge = drawCharge();
    double track = p.charge;
    if (mSettings.spectrum != "line" && mRandom.uniform() < mSettings.deltaProbability) {
      const double share = kDeltaShareLow + (kDeltaShareHigh - kDeltaShareLow) * mRandom.uniform();
      const double reach = kDeltaReachLow_um + (kDeltaReachHigh_um - kDeltaReachLow_um) * mRandom.uniform();
      const double angle = 2 * M_PI * mRandom.uniform();
      const double dx = std::clamp(p.x_um + reach * std::cos(angle), 0.0, kChipWidth_um - 1e-6);
      const double dy = std::clamp(p.y_um + reach * std::sin(angle), 0.0, kChipHeight_um - 1e-6);
      deposit(p, dx, dy, share * p.charge);
      track -= share * p.charge;
    }
    deposit(p, p.x_um, p.y_um, track);
    particles.push_back(std::move(p));
    scheduleNext();
  }
  return particles;
}
