#ifndef SCAN_SCANRESULT_H
#define SCAN_SCANRESULT_H

#include <cstdint>
#include <string>
#include <vector>

#include "scan/PixelMap.h"
#include "scan/ScanSettings.h"
#include "scan/ScanTarget.h"

namespace fei4 {

// A hit as a scan keeps it: which mask step and pulser setting it came from
// (pulserDac is 0 for random triggers), then the hit itself.
struct StoredHit {
  std::uint16_t maskStep = 0;
  std::uint16_t pulserDac = 0;
  std::uint8_t column = 0;
  std::uint16_t row = 0;
  std::uint8_t tot = 0;
};

struct NoisyPixel {
  int column = 0;
  int row = 0;
  std::uint32_t hits = 0;
};

// One round of the tuning chain as measured at its end: the threshold
// (S-curve fit around the target) and the ToT at the ToT charge, means and
// spreads over the pixels, and the global DACs it left.
struct TuningRound {
  double thresholdMean = 0;
  double thresholdSigma = 0;
  double totMean = 0;
  double totSigma = 0;
  std::uint32_t gdac = 0;
  std::uint32_t feedback = 0;
};

// How a scan ended.
// DidNotConverge: a tuning ran to its end but could not reach its target;
// the result holds how far it got and the chip keeps its configuration.
enum class ScanOutcome { Complete, Cancelled, Failed, DidNotConverge };
const char* outcomeName(ScanOutcome outcome);

// Histogram of ToT per pixel: 16 bins for ToT 1..16.
constexpr int kTotBins = 16;

// Everything a scan measured. Maps a scan does not produce stay empty;
// pixels it did not measure hold 0 (counts) or NaN (fitted values).
struct ScanResult {
  ScanSettings settings;
  ScanOutcome outcome = ScanOutcome::Complete;
  std::string message;    // why it failed or stopped
  // "restored" once the chip's configuration was written back (and read
  // back, unless the target was told not to), else why it was not.
  std::string chipRestore;
  std::string startTime;  // UTC, ISO 8601
  std::string endTime;
  double seconds = 0;
  double electronsPerPulserStep = 0;
  int stepsDone = 0;  // units of work (injection bursts, trigger bursts)
  int stepsTotal = 0;
  std::uint64_t strayHits = 0;     // hits from pixels the step did not inject (not histogrammed)
  std::uint64_t triggersSent = 0;  // noise scan: random triggers sent

  ChipConfiguration configuration;  // the chip's configuration when the scan began
  std::string configurationSource;  // where that configuration came from (empty: not said)

  // Hits as read out, up to settings.maxStoredHits; totalHits counts all.
  std::vector<StoredHit> hits;
  std::vector<std::uint32_t> rawRecords;
  std::uint64_t totalHits = 0;
  std::uint64_t totalRecords = 0;

  // Pixels of the region that took part (enabled for the scan).
  PixelMap<std::uint8_t> scanned;

  // digital, analog, noise, tunings: hits per pixel (for the threshold
  // tuning, at the target charge with the final TDAC; noise: over all triggers).
  PixelMap<std::uint32_t> occupancy;

  // threshold: the sweep, the counts per pixel and setting ([row][column][setting]),
  // and the fit in pulser steps and electrons.
  std::vector<int> pulserDacs;
  std::vector<std::uint32_t> scurves;
  PixelMap<float> thresholdDac;
  PixelMap<float> noiseDac;
  PixelMap<float> threshold;
  PixelMap<float> noise;

  // tot, tune-tot: ToT per pixel at the fixed charge; counts ([row][column][ToT - 1]).
  PixelMap<float> totMean;
  PixelMap<float> totSigma;
  std::vector<std::uint32_t> totHistogram;

  // tunings: the trim before and after.
  PixelMap<std::uint8_t> tdacBefore;
  PixelMap<std::uint8_t> tdacAfter;
  PixelMap<std::uint8_t> fdacBefore;
  PixelMap<std::uint8_t> fdacAfter;
  // tunings: pixels whose best setting still misses the target by more than
  // the tolerance (0 or 1 per pixel).
  PixelMap<std::uint8_t> failed;

  // global tunings and the chain: the global register image they arrived at.
  std::vector<std::uint16_t> globalRegistersAfter;
  // the chain: its rounds, as measured at the end of each.
  std::vector<TuningRound> rounds;

  // noise: pixels above the limit (masked when settings.applyResult), and
  // the enable mask the scan left.
  std::vector<NoisyPixel> noisyPixels;
  PixelMap<std::uint8_t> enableAfter;
};

}  // namespace fei4

#endif
