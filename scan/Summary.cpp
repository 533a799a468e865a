#include "scan/Summary.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <string>

namespace fei4 {

namespace {

// Mean and spread (sample standard deviation) of the finite values of the
// measured pixels.
struct Spread {
  std::size_t n = 0;
  double mean = std::nan("");
  double sigma = std::nan("");
};

template <typename T>
Spread spreadOf(const PixelMap<T>& map, const PixelMap<std::uint8_t>& measured) {
  Spread s;
  if (map.empty()) return s;
  double sum = 0, sumSq = 0;
  for (std::size_t p = 0; p < map.values().size(); ++p) {
    const double v = static_cast<double>(map.values()[p]);
    if (!measured.values()[p] || !std::isfinite(v)) continue;
    ++s.n;
    sum += v;
    sumSq += v * v;
  }
  if (s.n == 0) return s;
  s.mean = sum / s.n;
  s.sigma = s.n > 1 ? std::sqrt(std::max(0.0, (sumSq - s.n * s.mean * s.mean) / (s.n - 1))) : 0.0;
  return s;
}

template <typename... Numbers>
std::string format(const char* pattern, Numbers... numbers) {
  char text[160];
  std::snprintf(text, sizeof text, pattern, numbers...);
  return text;
}

std::string line(const char* label, const std::string& rest) {
  char text[40];
  std::snprintf(text, sizeof text, "  %-14s", label);
  return text + rest + "\n";
}

std::size_t count(const PixelMap<std::uint8_t>& map) {
  std::size_t n = 0;
  for (std::uint8_t v : map.values()) n += v != 0;
  return n;
}

std::string occupancyLines(const ScanResult& r) {
  const std::uint32_t expected = static_cast<std::uint32_t>(r.settings.injections);
  std::size_t exact = 0, fewer = 0, more = 0;
  for (std::size_t p = 0; p < r.occupancy.values().size(); ++p) {
    if (!r.scanned.values()[p]) continue;
    const std::uint32_t hits = r.occupancy.values()[p];
    (hits == expected ? exact : hits < expected ? fewer : more) += 1;
  }
  return line("occupancy", std::to_string(exact) + " pixels with " + std::to_string(expected) + " hits, " +
                               std::to_string(fewer) + " with fewer, " + std::to_string(more) +
                               " with more") +
         line("failing", std::to_string(fewer + more) + " pixels");
}

std::string thresholdLines(const ScanResult& r) {
  const Spread t = spreadOf(r.threshold, r.scanned);
  const Spread n = spreadOf(r.noise, r.scanned);
  const Spread tDac = spreadOf(r.thresholdDac, r.scanned);
  const std::size_t measured = count(r.scanned);
  return line("threshold", format("%8.1f e   spread %7.1f e", t.mean, t.sigma) +
                               format("   (%.2f / %.2f pulser steps)", tDac.mean, tDac.sigma)) +
         line("noise", format("%8.1f e   spread %7.1f e", n.mean, n.sigma)) +
         line("failing", std::to_string(measured - t.n) + " pixels without a fit");
}

std::string totLines(const ScanResult& r) {
  const Spread tot = spreadOf(r.totMean, r.scanned);
  return line("ToT", format("%8.2f     spread %7.2f (25 ns units, pixel means)", tot.mean, tot.sigma) +
                         format(" at %.0f e", r.settings.totCharge)) +
         line("failing", std::to_string(count(r.scanned) - tot.n) + " pixels without hits");
}

std::string trimLines(const char* name, const PixelMap<std::uint8_t>& before,
                      const PixelMap<std::uint8_t>& after, const PixelMap<std::uint8_t>& measured) {
  const Spread b = spreadOf(before, measured);
  const Spread a = spreadOf(after, measured);
  return line(name, format("%8.2f     spread %7.2f after", a.mean, a.sigma) +
                        format("   (before %.2f / %.2f)", b.mean, b.sigma));
}

std::string tuningLines(const ScanResult& r) {
  std::string text;
  if (r.settings.kind == ScanKind::TuneThreshold) {
    text += line("target", format("%8.0f e (pulser %.0f)", r.settings.targetThreshold,
                                  std::round(r.settings.targetThreshold / r.electronsPerPulserStep)));
    text += trimLines("TDAC", r.tdacBefore, r.tdacAfter, r.scanned);
    const Spread occ = spreadOf(r.occupancy, r.scanned);
    text += line("at target",
                 format("%8.1f %%   spread %6.1f %% of injections seen",
                        100 * occ.mean / r.settings.injections, 100 * occ.sigma / r.settings.injections));
  } else {
    text += line("target", format("ToT %.1f at %.0f e", r.settings.targetTot, r.settings.totCharge));
    text += trimLines("FDAC", r.fdacBefore, r.fdacAfter, r.scanned);
    const Spread tot = spreadOf(r.totMean, r.scanned);
    text += line("ToT", format("%8.2f     spread %7.2f", tot.mean, tot.sigma));
  }
  return text + line("failing", std::to_string(count(r.failed)) + " pixels off target");
}

std::string noiseLines(const ScanResult& r) {
  const bool masked = r.outcome == ScanOutcome::Complete && r.settings.applyResult;
  std::string text = line("triggers", std::to_string(r.triggersSent) +
                                          format(", limit %.3g hits per trigger", r.settings.occupancyLimit));
  text += line("noisy",
               std::to_string(r.noisyPixels.size()) + " pixels" + (masked ? ", masked" : ", not masked"));
  const std::size_t shown = std::min<std::size_t>(r.noisyPixels.size(), 8);
  std::string list;
  for (std::size_t i = 0; i < shown; ++i) {
    const NoisyPixel& p = r.noisyPixels[i];
    list += (i ? ", " : "") + std::to_string(p.column) + "/" + std::to_string(p.row) + " (" +
            std::to_string(p.hits) + ")";
  }
  if (shown < r.noisyPixels.size()) list += ", ...";
  if (shown) text += line("column/row", list);
  return text;
}

}  // namespace

std::string summaryText(const ScanResult& r) {
  const ScanSettings& s = r.settings;
  std::string text = std::string(scanName(s.kind)) + " scan " + outcomeName(r.outcome);
  if (!r.message.empty()) text += ": " + r.message;
  text += "\n";
  text +=
      line("pixels",
           std::to_string(count(r.scanned)) + " measured in columns " + std::to_string(s.region.firstColumn) +
               "-" + std::to_string(s.region.lastColumn) + ", rows " + std::to_string(s.region.firstRow) +
               "-" + std::to_string(s.region.lastRow) + ", " + std::to_string(s.maskSteps) + " mask steps");
  if (!r.scanned.empty()) {
    switch (s.kind) {
      case ScanKind::Digital:
      case ScanKind::Analog:
        text += occupancyLines(r);
        break;
      case ScanKind::Threshold:
        text += thresholdLines(r);
        break;
      case ScanKind::Tot:
        text += totLines(r);
        break;
      case ScanKind::TuneThreshold:
      case ScanKind::TuneTot:
        text += tuningLines(r);
        break;
      case ScanKind::Noise:
        text += noiseLines(r);
        break;
    }
  }
  text += line("time", format("%.1f s", r.seconds) + ", " + std::to_string(r.stepsDone) + " of " +
                           std::to_string(r.stepsTotal) + " steps");
  return text;
}

}  // namespace fei4
