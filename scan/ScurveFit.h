#ifndef SCAN_SCURVEFIT_H
#define SCAN_SCURVEFIT_H

#include <cstddef>
#include <cstdint>
#include <limits>
#include <vector>

namespace fei4 {

// Threshold and noise of one pixel, in the units of the scanned axis
// (pulser DAC steps). Both are NaN when the curve cannot be fitted.
struct ScurveFit {
  double threshold = std::numeric_limits<double>::quiet_NaN();
  double noise = std::numeric_limits<double>::quiet_NaN();
  int iterations = 0;
  bool ok() const { return threshold == threshold; }
};

// Fits occupancy(x) = injections / 2 * (1 + erf((x - threshold) / (sqrt(2) * noise)))
// to the counts of one pixel at the ascending settings x[0..n). The start
// comes from the curve itself (threshold where it crosses 50 %, noise from
// its 16 % and 84 % crossings), then a few damped Gauss-Newton steps on
// the squared residuals. A curve that never rises through 50 % inside the
// sweep (flat, empty, starting above half, never reaching it) or rises by
// less than half the injections has no fit.
ScurveFit fitScurve(const double* x, const std::uint32_t* counts, std::size_t n, double injections);

// Fits every pixel whose flag in `select` is set; counts are laid out
// [pixel][setting] with settings.size() entries per pixel. Writes threshold
// and noise (in the settings' unit, NaN where no fit) for every pixel;
// returns how many selected pixels have no fit.
std::size_t fitScurves(const std::vector<int>& settings, const std::vector<std::uint32_t>& counts,
                       double injections, const std::vector<std::uint8_t>& select,
                       std::vector<float>& threshold, std::vector<float>& noise);

}  // namespace fei4

#endif
