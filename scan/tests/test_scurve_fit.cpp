/*
 * Checks fitScurve and fitScurves against S-curves built from the erf occupancy model, either as
 * binomial draws or as exact rounded values, and against curves that have no threshold. Each test
 * builds a settings axis, makes counts per setting and compares the fitted threshold and noise
 * with the values the curve was made from. A failed fit must report ok() false with NaN in both
 * fields. The batch test lays the pixels' curves end to end in one count vector.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

#include "scan/ScurveFit.h"

namespace {

using fei4::fitScurve;

// Integer settings from first to last inclusive, so axis(0, 100) has 101 points.
std::vector<double> axis(int first, int last) {
  std::vector<double> x;
  for (int v = first; v <= last; ++v) x.push_back(v);
  return x;
}

// Counts of `injections` Bernoulli trials per setting with the erf model.
std::vector<std::uint32_t> drawCurve(const std::vector<double>& x, double mu, double sigma, int injections,
                                     std::mt19937_64& random) {
  std::vector<std::uint32_t> counts;
  for (double v : x) {
    // Hit probability is one half at v = mu; with mu 50.3 and sigma 2.2 it is about 0.84 at 52.5,
    // one sigma above.
    const double p = 0.5 * std::erfc(-(v - mu) / (sigma * std::sqrt(2.0)));
    counts.push_back(static_cast<std::uint32_t>(std::binomial_distribution<int>(injections, p)(random)));
  }
  return counts;
}

TEST(ScurveFit, RecoversThresholdAndNoiseOfDrawnCurves) {
  struct Case {
    double mu, sigma;
    int injections;
  };
  const Case cases[] = {{50.3, 2.2, 100}, {20.0, 0.7, 100}, {80.5, 5.0, 200}, {60.0, 1.0, 1000}};
  const auto x = axis(0, 100);
  // A fixed seed keeps the drawn curves the same on every run.
  std::mt19937_64 random(7);
  for (const Case& c : cases) {
    // Averages over many pixels: the fit must be unbiased, not just close.
    double sumMu = 0, sumSigma = 0;
    const int pixels = 400;
    for (int i = 0; i < pixels; ++i) {
      const auto counts = drawCurve(x, c.mu, c.sigma, c.injections, random);
      const auto fit = fitScurve(x.data(), counts.data(), x.size(), c.injections);
      ASSERT_TRUE(fit.ok()) << c.mu << " " << c.sigma;
      sumMu += fit.threshold;
      sumSigma += fit.noise;
    }
    // The tolerance scales with the noise: sigma 2.2 allows 0.13.
    EXPECT_NEAR(sumMu / pixels, c.mu, 0.05 * c.sigma + 0.02) << c.mu;
    EXPECT_NEAR(sumSigma / pixels, c.sigma, 0.05 * c.sigma) << c.sigma;
  }
}

TEST(ScurveFit, ExactCurveConvergesToItsParameters) {
  const auto x = axis(10, 60);
  std::vector<std::uint32_t> counts;
  for (double v : x)
    counts.push_back(
        static_cast<std::uint32_t>(std::lround(1e6 * 0.5 * std::erfc(-(v - 33.7) / (3.1 * std::sqrt(2.0))))));
  // A million injections with rounded counts leave almost no noise, so the fit must land within
  // 1e-3.
  const auto fit = fitScurve(x.data(), counts.data(), x.size(), 1e6);
  EXPECT_NEAR(fit.threshold, 33.7, 1e-3);
  EXPECT_NEAR(fit.noise, 3.1, 1e-3);
}

TEST(ScurveFit, CurvesWithoutAThresholdHaveNoFit) {
  const auto x = axis(0, 49);
  struct Case {
    const char* what;
    std::vector<std::uint32_t> counts;
    double injections;
  };
  std::vector<std::uint32_t> rising(50, 0);
  for (int j = 25; j < 50; ++j) rising[j] = 100;
  std::vector<std::uint32_t> belowHalf(50, 0);
  for (int j = 25; j < 50; ++j) belowHalf[j] = 40;
  std::vector<std::uint32_t> wobble(50, 45);
  for (int j = 0; j < 50; j += 2) wobble[j] = 55;
  // Without this, the first count would be 55, above half of 100, so the curve would also start
  // above half.
  wobble[0] = 44;
  const Case cases[] = {
      {"empty", std::vector<std::uint32_t>(50, 0), 100},
      {"full everywhere", std::vector<std::uint32_t>(50, 100), 100},
      {"starts above half", std::vector<std::uint32_t>(50, 70), 100},
      {"never reaches half", belowHalf, 100},
      {"flat around half", wobble, 100},
      {"no injections", rising, 0},
  };
  for (const Case& c : cases) {
    const auto fit = fitScurve(x.data(), c.counts.data(), x.size(), c.injections);
    EXPECT_FALSE(fit.ok()) << c.what;
    EXPECT_TRUE(std::isnan(fit.threshold) && std::isnan(fit.noise)) << c.what;
  }
  // The step itself has a threshold, with a noise below the resolution.
  const auto step = fitScurve(x.data(), rising.data(), x.size(), 100);
  ASSERT_TRUE(step.ok());
  // The counts jump between settings 24 and 25.
  EXPECT_NEAR(step.threshold, 24.5, 0.5);
  EXPECT_LT(step.noise, 0.5);
}

TEST(ScurveFit, BatchFitsOnlySelectedPixels) {
  const std::vector<int> settings = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9};
  // Counts of 16 and 84 one setting either side of 50 put the threshold at 4 and the noise near 1.
  const std::vector<std::uint32_t> curve = {0, 0, 2, 16, 50, 84, 98, 100, 100, 100};
  std::vector<std::uint32_t> counts;
  for (int p = 0; p < 3; ++p) counts.insert(counts.end(), curve.begin(), curve.end());
  std::vector<float> threshold, noise;
  // The mask {1, 0, 1} fits pixels 0 and 2 only, and pixel 1 is left as NaN.
  const auto failures = fei4::fitScurves(settings, counts, 100, {1, 0, 1}, threshold, noise);
  EXPECT_EQ(failures, 0u);
  ASSERT_EQ(threshold.size(), 3u);
  EXPECT_NEAR(threshold[0], 4.0, 0.05);
  EXPECT_NEAR(noise[0], 1.0, 0.1);
  EXPECT_TRUE(std::isnan(threshold[1]));
  EXPECT_FLOAT_EQ(threshold[2], threshold[0]);
}

}  // namespace
