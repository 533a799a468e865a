// The clusterer against hand-made events: which hits end up together (a
// table of pixel patterns), what a cluster reports, and that events and
// chips never share a cluster.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "data/Clusterer.h"

namespace {

using fei4::BuiltEvent;
using fei4::Cluster;
using fei4::Clusterer;
using fei4::EventBlock;
using fei4::EventHit;

struct Pixel {
  int column;
  int row;
  int tot;
  float charge = std::numeric_limits<float>::quiet_NaN();
};

// Appends one event on `channel` with these hits to the block.
void addEvent(EventBlock& block, std::uint64_t number, int channel, const std::vector<Pixel>& pixels) {
  BuiltEvent event{};
  event.event = number;
  event.trigger = number;
  event.channel = static_cast<std::uint8_t>(channel);
  event.firstHit = block.firstHit + block.hits.size();
  event.hits = static_cast<std::uint32_t>(pixels.size());
  block.events.push_back(event);
  for (const Pixel& p : pixels) {
    EventHit hit{};
    hit.event = number;
    hit.cluster = fei4::kNoCluster;
    hit.column = static_cast<std::uint8_t>(p.column);
    hit.row = static_cast<std::uint16_t>(p.row);
    hit.tot = static_cast<std::uint8_t>(p.tot);
    hit.charge = p.charge;
    hit.channel = static_cast<std::uint8_t>(channel);
    block.hits.push_back(hit);
  }
}

// The hits' grouping as sets of hit indices, independent of cluster numbers.
std::set<std::set<int>> groupsOf(const EventBlock& block) {
  std::map<std::uint64_t, std::set<int>> byCluster;
  for (std::size_t i = 0; i < block.hits.size(); ++i) byCluster[block.hits[i].cluster].insert(static_cast<int>(i));
  std::set<std::set<int>> groups;
  for (const auto& entry : byCluster) groups.insert(entry.second);
  return groups;
}

struct GroupingCase {
  std::string name;
  std::vector<Pixel> pixels;
  std::set<std::set<int>> groups;  // hit indices that form each cluster
};

class ClusterGrouping : public ::testing::TestWithParam<GroupingCase> {};

TEST_P(ClusterGrouping, HitsTouchingAtASideOrCornerFormOneCluster) {
  const GroupingCase& c = GetParam();
  EventBlock block;
  addEvent(block, 0, 0, c.pixels);
  std::vector<Cluster> clusters;
  Clusterer clusterer;
  clusterer.cluster(block, clusters);
  EXPECT_EQ(groupsOf(block), c.groups);
  ASSERT_EQ(clusters.size(), c.groups.size());
  // Each cluster's size is the number of hits that name it.
  for (const Cluster& cluster : clusters) {
    const auto named = std::count_if(block.hits.begin(), block.hits.end(),
                                     [&](const EventHit& h) { return h.cluster == cluster.cluster; });
    EXPECT_EQ(cluster.size, named);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Patterns, ClusterGrouping,
    ::testing::Values(
        GroupingCase{"Single", {{10, 100, 5}}, {{0}}},
        GroupingCase{"PairAlongColumn", {{10, 100, 5}, {10, 101, 5}}, {{0, 1}}},
        GroupingCase{"PairAlongRow", {{10, 100, 5}, {11, 100, 5}}, {{0, 1}}},
        GroupingCase{"Diagonal", {{10, 100, 5}, {11, 101, 5}}, {{0, 1}}},
        GroupingCase{"AntiDiagonal", {{11, 100, 5}, {10, 101, 5}}, {{0, 1}}},
        GroupingCase{"GapOfOneColumn", {{10, 100, 5}, {12, 100, 5}}, {{0}, {1}}},
        GroupingCase{"GapOfOneRow", {{10, 100, 5}, {10, 102, 5}}, {{0}, {1}}},
        GroupingCase{"KnightsMove", {{10, 100, 5}, {11, 102, 5}}, {{0}, {1}}},
        GroupingCase{"LShape", {{5, 5, 3}, {5, 6, 3}, {5, 7, 3}, {6, 7, 3}}, {{0, 1, 2, 3}}},
        // The two arms meet only through the last hit listed.
        GroupingCase{"JoinedByLastHit", {{1, 10, 2}, {3, 10, 2}, {2, 11, 2}}, {{0, 1, 2}}},
        GroupingCase{"TwoClustersInterleaved", {{1, 1, 4}, {40, 200, 4}, {2, 2, 4}, {41, 200, 4}}, {{0, 2}, {1, 3}}},
        // Columns 2 and 3 lie in different double columns.
        GroupingCase{"AcrossDoubleColumns", {{2, 50, 4}, {3, 50, 4}}, {{0, 1}}},
        GroupingCase{"FourCorners", {{1, 1, 4}, {80, 336, 4}, {1, 336, 4}, {80, 1, 4}}, {{0}, {1}, {2}, {3}}},
        GroupingCase{"EdgeColumnPair", {{80, 335, 4}, {80, 336, 4}}, {{0, 1}}},
        GroupingCase{"FirstRowAcrossEdge", {{1, 1, 4}, {2, 1, 4}, {1, 2, 4}}, {{0, 1, 2}}},
        // One pixel in two crossings of the event.
        GroupingCase{"SamePixelTwice", {{7, 7, 4}, {7, 7, 6}}, {{0, 1}}}),
    [](const ::testing::TestParamInfo<GroupingCase>& info) { return info.param.name; });

TEST(Clusterer, ReportsSpanSumsSeedAndChargeWeightedCentre) {
  EventBlock block;
  addEvent(block, 0, 3,
           {{10, 100, 4, 1000.0f}, {10, 101, 9, 3000.0f}, {11, 102, 6, 2000.0f}});
  std::vector<Cluster> clusters;
  Clusterer().cluster(block, clusters);
  ASSERT_EQ(clusters.size(), 1u);
  const Cluster& c = clusters[0];
  EXPECT_EQ(c.size, 3);
  EXPECT_EQ(c.columns, 2);
  EXPECT_EQ(c.rows, 3);
  EXPECT_EQ(c.totSum, 19u);
  EXPECT_FLOAT_EQ(c.charge, 6000.0f);
  EXPECT_EQ(c.seedColumn, 10);
  EXPECT_EQ(c.seedRow, 101);
  EXPECT_EQ(c.seedTot, 9);
  EXPECT_EQ(c.channel, 3);
  EXPECT_FLOAT_EQ(c.centreColumn, (10 * 1000.0f + 10 * 3000.0f + 11 * 2000.0f) / 6000.0f);
  EXPECT_FLOAT_EQ(c.centreRow, (100 * 1000.0f + 101 * 3000.0f + 102 * 2000.0f) / 6000.0f);
}

TEST(Clusterer, WithoutCalibrationWeighsByTotAndBreaksSeedTiesByPosition) {
  EventBlock block;
  // Equal largest ToT at (6, 20) and (5, 21): the lower column is the seed,
  // whichever hit comes first.
  addEvent(block, 0, 0, {{6, 20, 8}, {5, 21, 8}, {5, 20, 2}});
  std::vector<Cluster> clusters;
  Clusterer().cluster(block, clusters);
  ASSERT_EQ(clusters.size(), 1u);
  EXPECT_TRUE(std::isnan(clusters[0].charge));
  EXPECT_EQ(clusters[0].seedColumn, 5);
  EXPECT_EQ(clusters[0].seedRow, 21);
  EXPECT_FLOAT_EQ(clusters[0].centreColumn, (6 * 8 + 5 * 8 + 5 * 2) / 18.0f);
  EXPECT_FLOAT_EQ(clusters[0].centreRow, (20 * 8 + 21 * 8 + 20 * 2) / 18.0f);
}

TEST(Clusterer, EventsAndChipsNeverShareAClusterAndNumbersRunOn) {
  Clusterer clusterer;
  std::vector<Cluster> clusters;
  EventBlock first;
  // Neighbouring pixels, but in two events, then on two chips.
  addEvent(first, 0, 0, {{30, 30, 5}});
  addEvent(first, 1, 0, {{30, 31, 5}});
  addEvent(first, 2, 1, {{30, 32, 5}});
  clusterer.cluster(first, clusters);
  ASSERT_EQ(clusters.size(), 3u);
  EXPECT_EQ(clusters[1].event, 1u);
  EXPECT_EQ(clusters[2].channel, 1);
  // A later block continues the numbering; the pixels the earlier events
  // used are free again.
  EventBlock second;
  second.firstHit = first.hits.size();
  addEvent(second, 3, 0, {{30, 30, 5}, {30, 31, 5}});
  clusterer.cluster(second, clusters);
  ASSERT_EQ(clusters.size(), 4u);
  EXPECT_EQ(clusters[3].cluster, 3u);
  EXPECT_EQ(clusters[3].size, 2);
  EXPECT_EQ(second.hits[0].cluster, 3u);
}

TEST(Clusterer, PixelsOffTheChipStayOutOfEveryCluster) {
  EventBlock block;
  addEvent(block, 0, 0, {{0, 5, 4}, {81, 5, 4}, {1, 337, 4}, {1, 336, 4}});
  std::vector<Cluster> clusters;
  Clusterer().cluster(block, clusters);
  ASSERT_EQ(clusters.size(), 1u);
  EXPECT_EQ(clusters[0].size, 1);
  EXPECT_EQ(block.hits[0].cluster, fei4::kNoCluster);
  EXPECT_EQ(block.hits[3].cluster, clusters[0].cluster);
}

}  // namespace
