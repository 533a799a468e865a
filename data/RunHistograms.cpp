/*
 * Adds each event block's hits, events and clusters to fixed channel-major per-channel histograms.
 * fill only adds, so counts build up over calls until clear zeros them. Channel numbers wrap
 * modulo kChannels, and values past a histogram's range land in its last bin through at().
 */
#include "data/RunHistograms.h"

#include <algorithm>
#include <cmath>

namespace fei4 {

namespace {

// Clamps the bin to the last one, so overflow is counted there. For example, with bins = 16 and
// bin 20, channel 2 gives 2 * 16 + 15 = 47.
std::size_t at(std::size_t channel, std::size_t bins, std::size_t bin) { return channel * bins + std::min(bin, bins - 1); }

}  // namespace

RunHistograms::RunHistograms()
    : mOccupancy(std::size_t{kChannels} * kRows * kColumns),
      mTot(kChannels * kTotBins),
      mRelativeBcid(kChannels * kRelativeBcidBins),
      mLv1id(kChannels * kLv1idBins),
      mClusterSize(kChannels * kClusterSizeBins),
      mClusterCharge(kChannels * kChargeBins),
      mClusterTotSum(kChannels * kTotSumBins) {}

void RunHistograms::clear() {
  // Occupancy holds 32-bit counts, so its pointer type differs from these and cannot join this
  // list.
  for (auto* h : {&mTot, &mRelativeBcid, &mLv1id, &mClusterSize, &mClusterCharge, &mClusterTotSum}) {
    std::fill(h->begin(), h->end(), 0);
  }
  std::fill(mOccupancy.begin(), mOccupancy.end(), 0u);
}

void RunHistograms::fill(const EventBlock& block, const std::vector<Cluster>& clusters) {
  for (const EventHit& hit : block.hits) {
    const std::size_t channel = hit.channel % kChannels;
    // Hits outside the 1-based matrix are left out of occupancy only; their ToT and relative BCID
    // are still counted.
    if (hit.column >= 1 && hit.column <= kColumns && hit.row >= 1 && hit.row <= kRows) {
      ++mOccupancy[(channel * kRows + hit.row - 1u) * kColumns + hit.column - 1u];
    }
    ++mTot[at(channel, kTotBins, hit.tot)];
    ++mRelativeBcid[at(channel, kRelativeBcidBins, hit.relativeBcid)];
  }
  for (const BuiltEvent& event : block.events) ++mLv1id[at(event.channel % kChannels, kLv1idBins, event.lv1id)];
  for (const Cluster& c : clusters) {
    const std::size_t channel = c.channel % kChannels;
    ++mClusterSize[at(channel, kClusterSizeBins, c.size)];
    ++mClusterTotSum[at(channel, kTotSumBins, c.totSum)];
    // Uncalibrated clusters (NaN) have no charge to histogram.
    if (!std::isnan(c.charge)) {
      const float bin = std::floor(c.charge / kChargeBinWidth);
      // Clamped while still a float, because converting a negative or too-large float to size_t is
      // undefined. For example, a charge of -300 gives bin -1, which becomes 0, and 120000 gives
      // bin 240, which becomes 200.
      const std::size_t index = bin <= 0 ? 0 : bin >= kChargeBins ? kChargeBins - 1 : static_cast<std::size_t>(bin);
      ++mClusterCharge[at(channel, kChargeBins, index)];
    }
  }
}

}  // namespace fei4
