#ifndef DATA_RUNHISTOGRAMS_H
#define DATA_RUNHISTOGRAMS_H

// The histograms of a run, per channel (chip): pixel occupancy, ToT,
// relative BCID, LV1ID, cluster size, cluster charge and cluster ToT sum.
// Fixed size whatever the run's length; filled block by block from the
// event builder's and the clusterer's output.

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "data/Clusterer.h"
#include "data/EventBuilder.h"

namespace fei4 {

class RunHistograms {
 public:
  static constexpr int kColumns = TotCalibration::kColumns;
  static constexpr int kRows = TotCalibration::kRows;
  static constexpr std::size_t kTotBins = kLargestTot + 1;  // ToT 0..16
  static constexpr std::size_t kRelativeBcidBins = 16;
  static constexpr std::size_t kLv1idBins = 32;
  // Cluster size 0..63; the last bin takes 64 and more.
  static constexpr std::size_t kClusterSizeBins = 65;
  // Cluster charge in bins of kChargeBinWidth electrons from 0; the last
  // bin takes everything above, negative charges go to the first.
  static constexpr std::size_t kChargeBins = 201;
  static constexpr float kChargeBinWidth = 500.0f;
  // Cluster ToT sum 0..255; the last bin takes more.
  static constexpr std::size_t kTotSumBins = 257;

  RunHistograms();
  void fill(const EventBlock& block, const std::vector<Cluster>& clusters);
  void clear();

  // Hits of pixel (column 1..80, row 1..336) on one channel.
  std::uint32_t occupancy(int channel, int column, int row) const {
    return mOccupancy[(static_cast<std::size_t>(channel) * kRows + static_cast<std::size_t>(row - 1)) * kColumns +
                      static_cast<std::size_t>(column - 1)];
  }
  // Channel-major arrays, each channel's part laid out as the file stores
  // it: occupancy [channel][row - 1][column - 1], the others [channel][bin].
  const std::vector<std::uint32_t>& occupancy() const { return mOccupancy; }
  const std::vector<std::uint64_t>& tot() const { return mTot; }
  const std::vector<std::uint64_t>& relativeBcid() const { return mRelativeBcid; }
  const std::vector<std::uint64_t>& lv1id() const { return mLv1id; }
  const std::vector<std::uint64_t>& clusterSize() const { return mClusterSize; }
  const std::vector<std::uint64_t>& clusterCharge() const { return mClusterCharge; }
  const std::vector<std::uint64_t>& clusterTotSum() const { return mClusterTotSum; }

 private:
  std::vector<std::uint32_t> mOccupancy;
  std::vector<std::uint64_t> mTot;
  std::vector<std::uint64_t> mRelativeBcid;
  std::vector<std::uint64_t> mLv1id;
  std::vector<std::uint64_t> mClusterSize;
  std::vector<std::uint64_t> mClusterCharge;
  std::vector<std::uint64_t> mClusterTotSum;
};

}  // namespace fei4

#endif
