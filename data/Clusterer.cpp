/*
 * Groups the hits of each built event into clusters of pixels touching at a side or corner. For
 * each event, the hits are chained per pixel through mPixelHit (the head of each pixel's list) and
 * mSamePixel (the next hit on that pixel). A breadth-first walk over neighbour pixels then
 * collects one cluster, whose span, sums, seed and centre are computed before it is appended.
 * Last, the heads set by the event are cleared, so mPixelHit is all zero again for the next event.
 */
#include "data/Clusterer.h"

#include <cmath>
#include <limits>

namespace fei4 {

namespace {

constexpr int kColumns = TotCalibration::kColumns;
constexpr int kRows = TotCalibration::kRows;

// Row-major, 1-based: column 3, row 2 gives kColumns + 2.
std::size_t pixelIndex(int column, int row) {
  return static_cast<std::size_t>(row - 1) * kColumns + static_cast<std::size_t>(column - 1);
}

bool onChip(const EventHit& hit) { return hit.column >= 1 && hit.column <= kColumns && hit.row >= 1 && hit.row <= kRows; }

// The seed's order: larger weight first, then lower column, then lower row.
bool beatsSeed(float weight, const EventHit& hit, float seedWeight, const EventHit& seed) {
  if (weight != seedWeight) return weight > seedWeight;
  if (hit.column != seed.column) return hit.column < seed.column;
  return hit.row < seed.row;
}

}  // namespace

Clusterer::Clusterer() : mPixelHit(static_cast<std::size_t>(kColumns) * kRows, 0) {}

void Clusterer::cluster(EventBlock& block, std::vector<Cluster>& clusters) {
  for (const BuiltEvent& event : block.events) {
    // The event's position in block.hits, both firstHit values counting in the same sequence.
    const std::size_t first = static_cast<std::size_t>(event.firstHit - block.firstHit);
    clusterEvent(event, block.hits.data() + first, event.hits, clusters);
  }
}

void Clusterer::clusterEvent(const BuiltEvent& event, EventHit* hits, std::size_t count,
                             std::vector<Cluster>& clusters) {
  if (count == 0) return;
  mSamePixel.assign(count, 0);
  mTaken.assign(count, 0);
  for (std::size_t i = 0; i < count; ++i) {
    // The event builder keeps only pixels on the chip; a block made
    // elsewhere may not, and its strays are left out of every cluster.
    if (!onChip(hits[i])) {
      mTaken[i] = 1;
      continue;
    }
    std::uint32_t& head = mPixelHit[pixelIndex(hits[i].column, hits[i].row)];
    // Pushes the hit onto its pixel's list, stored as index + 1 so that 0 ends it: with hits 0 and
    // 2 on one pixel, head becomes 3, mSamePixel[2] is 1 and mSamePixel[0] is 0.
    mSamePixel[i] = head;
    head = static_cast<std::uint32_t>(i + 1);
  }
  bool calibrated = true;
  // One on-chip hit with a NaN charge switches the whole event to ToT weights.
  for (std::size_t i = 0; i < count; ++i) calibrated = calibrated && (mTaken[i] || !std::isnan(hits[i].charge));

  for (std::size_t start = 0; start < count; ++start) {
    if (mTaken[start]) continue;
    // Breadth first from one hit over the 8 neighbours of each pixel met.
    mQueue.clear();
    mQueue.push_back(static_cast<std::uint32_t>(start));
    mTaken[start] = 1;
    // mQueue grows during the walk, so it is indexed rather than iterated, since push_back may
    // reallocate.
    for (std::size_t at = 0; at < mQueue.size(); ++at) {
      const EventHit& hit = hits[mQueue[at]];
      // dc = dr = 0 takes in the other hits on the hit's own pixel.
      for (int dc = -1; dc <= 1; ++dc) {
        for (int dr = -1; dr <= 1; ++dr) {
          const int column = hit.column + dc, row = hit.row + dr;
          if (column < 1 || column > kColumns || row < 1 || row > kRows) continue;
          for (std::uint32_t next = mPixelHit[pixelIndex(column, row)]; next != 0; next = mSamePixel[next - 1]) {
            if (mTaken[next - 1]) continue;
            mTaken[next - 1] = 1;
            mQueue.push_back(next - 1);
          }
        }
      }
    }

    Cluster c{};
    // Numbers run on across events and blocks, starting at 0.
    c.cluster = mNextCluster++;
    c.event = event.event;
    c.trigger = event.trigger;
    c.channel = event.channel;
    // The size saturates at 0xFFFF.
    c.size = static_cast<std::uint16_t>(mQueue.size() < 0xFFFF ? mQueue.size() : 0xFFFF);
    // Each extreme starts at the opposite end, so the first hit sets all four.
    int firstColumn = kColumns, lastColumn = 1, firstRow = kRows, lastRow = 1;
    double weightSum = 0, columnSum = 0, rowSum = 0, chargeSum = 0;
    const EventHit* seed = nullptr;
    float seedWeight = 0;
    for (std::uint32_t index : mQueue) {
      EventHit& hit = hits[index];
      hit.cluster = c.cluster;
      const float weight = calibrated ? hit.charge : static_cast<float>(hit.tot);
      firstColumn = hit.column < firstColumn ? hit.column : firstColumn;
      lastColumn = hit.column > lastColumn ? hit.column : lastColumn;
      firstRow = hit.row < firstRow ? hit.row : firstRow;
      lastRow = hit.row > lastRow ? hit.row : lastRow;
      c.totSum += hit.tot;
      chargeSum += hit.charge;
      weightSum += weight;
      columnSum += weight * hit.column;
      rowSum += weight * hit.row;
      if (seed == nullptr || beatsSeed(weight, hit, seedWeight, *seed)) {
        seed = &hit;
        seedWeight = weight;
      }
    }
    c.charge = calibrated ? static_cast<float>(chargeSum) : std::numeric_limits<float>::quiet_NaN();
    // Columns 4 to 6 give a span of 3.
    c.columns = static_cast<std::uint8_t>(lastColumn - firstColumn + 1);
    c.rows = static_cast<std::uint16_t>(lastRow - firstRow + 1);
    c.seedColumn = seed->column;
    c.seedRow = seed->row;
    c.seedTot = seed->tot;
    // A weight sum of 0 (calibrated charges all 0) falls back to the plain mean.
    if (weightSum > 0) {
      c.centreColumn = static_cast<float>(columnSum / weightSum);
      c.centreRow = static_cast<float>(rowSum / weightSum);
    } else {
      double plainColumn = 0, plainRow = 0;
      for (std::uint32_t index : mQueue) {
        plainColumn += hits[index].column;
        plainRow += hits[index].row;
      }
      // mQueue holds at least start, so the division is never by zero.
      c.centreColumn = static_cast<float>(plainColumn / static_cast<double>(mQueue.size()));
      c.centreRow = static_cast<float>(plainRow / static_cast<double>(mQueue.size()));
    }
    clusters.push_back(c);
  }

  for (std::size_t i = 0; i < count; ++i) {
    // Only heads set by this event are cleared; off-chip hits never set one.
    if (onChip(hits[i])) mPixelHit[pixelIndex(hits[i].column, hits[i].row)] = 0;
  }
}

}  // namespace fei4
