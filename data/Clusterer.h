#ifndef DATA_CLUSTERER_H
#define DATA_CLUSTERER_H

// Clusters of hit pixels: within one event (one trigger on one chip), hits
// whose pixels touch at a side or a corner (the 8 neighbours) belong to one
// cluster, however many crossings of the event they came in. A pixel hit in
// two crossings of one event counts twice in size and sums.
//
// A cluster's seed is its hit with the largest charge (the largest ToT when
// the event has no calibration), the lowest column and then row among equals,
// so that the result does not depend on the order of the hits. Its centre
// is weighted by charge, or by ToT without a calibration, in pixel
// coordinates (column 1..80, row 1..336).
//
// Memory: one label per pixel of the matrix, reset after each event by the
// hits that set it, and the lists of one event; nothing grows with the run.

#include <cstddef>
#include <cstdint>
#include <vector>

#include "data/EventBuilder.h"

namespace fei4 {

struct Cluster {
  std::uint64_t cluster;  // run-wide cluster number
  std::uint64_t event;    // run-wide event number
  std::uint64_t trigger;  // trigger number on its channel
  float charge;           // electrons summed; NaN without a calibration
  float centreColumn;
  float centreRow;
  std::uint32_t totSum;
  std::uint16_t size;          // hits
  std::uint16_t seedRow;
  std::uint16_t rows;          // rows spanned: last - first + 1
  std::uint8_t seedColumn;
  std::uint8_t columns;        // columns spanned
  std::uint8_t seedTot;
  std::uint8_t channel;
};

class Clusterer {
 public:
  Clusterer();

  // Clusters the events of `block`, appending to `clusters` in event order
  // and setting each hit's cluster number.
  void cluster(EventBlock& block, std::vector<Cluster>& clusters);
  std::uint64_t clustersMade() const { return mNextCluster; }

 private:
  void clusterEvent(const BuiltEvent& event, EventHit* hits, std::size_t count, std::vector<Cluster>& clusters);

  // Per pixel, the first hit of the event there (index + 1; 0: none).
  std::vector<std::uint32_t> mPixelHit;
  // Per hit of the event: the next hit on the same pixel (index + 1; 0: none).
  std::vector<std::uint32_t> mSamePixel;
  std::vector<std::uint8_t> mTaken;
  std::vector<std::uint32_t> mQueue;
  std::uint64_t mNextCluster = 0;
};

}  // namespace fei4

#endif
