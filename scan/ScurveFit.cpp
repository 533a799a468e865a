#include "scan/ScurveFit.h"

#include <algorithm>
#include <cmath>

namespace fei4 {

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInvSqrt2 = 0.70710678118654752440;
constexpr double kInvSqrt2Pi = 0.39894228040143267794;
// Beyond this many sigmas the model is flat 0 or 1 to double precision
// for the purpose of the fit; skipping erfc there is most of the speed.
constexpr double kTailZ = 7.0;
constexpr int kMaxEvaluations = 30;

// The occupancy as a fraction, per setting.
struct Curve {
  const double* x;
  std::vector<double> fraction;
};

// x where the fraction first rises through `level`, by linear
// interpolation; NaN when it is already at or above it at the first setting
// or never reaches it.
double firstCrossing(const Curve& c, double level) {
  const std::size_t n = c.fraction.size();
  if (c.fraction[0] >= level) return kNaN;
  for (std::size_t j = 1; j < n; ++j) {
    if (c.fraction[j] >= level) {
      const double below = c.fraction[j - 1];
      const double t = (level - below) / (c.fraction[j] - below);
      return c.x[j - 1] + t * (c.x[j] - c.x[j - 1]);
    }
  }
  return kNaN;
}

// Sum of squared residuals with the normal equations of the two
// parameters (mu, sigma) at one point of the parameter space.
struct Evaluation {
  double ssr = 0;
  double jtj[3] = {0, 0, 0};  // mm, ms, ss
  double jtr[2] = {0, 0};
};

Evaluation evaluate(const Curve& c, double mu, double sigma) {
  Evaluation e;
  const double invSigma = 1.0 / sigma;
  const std::size_t n = c.fraction.size();
  for (std::size_t j = 0; j < n; ++j) {
    const double z = (c.x[j] - mu) * invSigma;
    double model;
    if (z < -kTailZ) {
      model = 0;
    } else if (z > kTailZ) {
      model = 1;
    } else {
      model = 0.5 * std::erfc(-z * kInvSqrt2);
      const double density = kInvSqrt2Pi * std::exp(-0.5 * z * z) * invSigma;
      const double dMu = -density;
      const double dSigma = -density * z;
      const double r = c.fraction[j] - model;
      e.jtj[0] += dMu * dMu;
      e.jtj[1] += dMu * dSigma;
      e.jtj[2] += dSigma * dSigma;
      e.jtr[0] += dMu * r;
      e.jtr[1] += dSigma * r;
    }
    const double r = c.fraction[j] - model;
    e.ssr += r * r;
  }
  return e;
}

}  // namespace

ScurveFit fitScurve(const double* x, const std::uint32_t* counts, std::size_t n, double injections) {
  ScurveFit fit;
  if (n < 3 || !(injections > 0)) return fit;
  Curve curve{x, std::vector<double>(n)};
  for (std::size_t j = 0; j < n; ++j) curve.fraction[j] = counts[j] / injections;

  // A curve that does not rise by at least half the injections is noise
  // around a level, not a threshold.
  const auto [lowest, highest] = std::minmax_element(curve.fraction.begin(), curve.fraction.end());
  if (*highest - *lowest < 0.5) return fit;
  double mu = firstCrossing(curve, 0.5);
  if (!std::isfinite(mu)) return fit;
  const double span = x[n - 1] - x[0];
  const double minSigma = 0.02 * span / static_cast<double>(n - 1);
  const double low = firstCrossing(curve, 0.1587);
  const double high = firstCrossing(curve, 0.8413);
  double sigma = kNaN;
  if (std::isfinite(low) && std::isfinite(high)) {
    sigma = 0.5 * (high - low);
  } else if (std::isfinite(high)) {
    sigma = high - mu;
  } else if (std::isfinite(low)) {
    sigma = mu - low;
  }
  if (!(sigma > minSigma)) sigma = std::max(minSigma, span / static_cast<double>(n - 1));

  // Levenberg-Marquardt on (mu, sigma), sigma kept above minSigma.
  double lambda = 1e-3;
  Evaluation current = evaluate(curve, mu, sigma);
  int evaluations = 1;
  while (evaluations < kMaxEvaluations) {
    const double a = current.jtj[0] * (1 + lambda);
    const double b = current.jtj[1];
    const double d = current.jtj[2] * (1 + lambda);
    const double det = a * d - b * b;
    if (!(det > 0)) break;
    const double stepMu = (d * current.jtr[0] - b * current.jtr[1]) / det;
    const double stepSigma = (a * current.jtr[1] - b * current.jtr[0]) / det;
    const double trialMu = mu + stepMu;
    const double trialSigma = std::max(minSigma, sigma + stepSigma);
    const Evaluation trial = evaluate(curve, trialMu, trialSigma);
    ++evaluations;
    if (trial.ssr <= current.ssr) {
      const bool settled = std::fabs(trialMu - mu) < 1e-5 * (1 + std::fabs(mu)) &&
                           std::fabs(trialSigma - sigma) < 1e-5 * (1 + sigma);
      mu = trialMu;
      sigma = trialSigma;
      current = trial;
      lambda = std::max(lambda * 0.1, 1e-7);
      if (settled) break;
    } else {
      lambda *= 10;
      if (lambda > 1e6) break;
    }
  }
  fit.iterations = evaluations;
  if (!std::isfinite(mu) || !std::isfinite(sigma) || mu < x[0] || mu > x[n - 1] || sigma > span) {
    return fit;
  }
  fit.threshold = mu;
  fit.noise = sigma;
  return fit;
}

std::size_t fitScurves(const std::vector<int>& settings, const std::vector<std::uint32_t>& counts,
                       double injections, const std::vector<std::uint8_t>& select,
                       std::vector<float>& threshold, std::vector<float>& noise) {
  const std::size_t n = settings.size();
  const std::size_t pixels = select.size();
  const float nan = std::numeric_limits<float>::quiet_NaN();
  threshold.assign(pixels, nan);
  noise.assign(pixels, nan);
  if (n == 0 || counts.size() < pixels * n) return std::count(select.begin(), select.end(), 1);
  const std::vector<double> x(settings.begin(), settings.end());
  std::size_t failures = 0;
  for (std::size_t p = 0; p < pixels; ++p) {
    if (!select[p]) continue;
    const ScurveFit fit = fitScurve(x.data(), counts.data() + p * n, n, injections);
    if (!fit.ok()) {
      ++failures;
      continue;
    }
    threshold[p] = static_cast<float>(fit.threshold);
    noise[p] = static_cast<float>(fit.noise);
  }
  return failures;
}

}  // namespace fei4
