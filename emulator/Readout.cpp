/*
 * Builds the chip's output words and models its trigger timing. The record functions pack the
 * 24-bit words, and hitRecords turns one bunch crossing's hits into data records. TriggerReadout
 * keeps pending hits in a deque ordered by rising BC. Each LV1 reads a window of consecutive BCs,
 * giving a header and then the hit records for each BC, and removes what it read. Both addHits and
 * trigger first drop entries that no later LV1 could reach.
 */
#include "emulator/Readout.h"

#include <algorithm>

namespace {
constexpr unsigned int kLv1IdMask = 0x1F;
constexpr unsigned int kBcIdModulo = 1024;
}  // namespace

namespace record {

std::uint32_t dataHeader(unsigned int lv1Id, unsigned int bcId) {
  // Only the low 5 bits of LV1ID are kept, so 33 gives 1. BCID keeps its low 10 bits.
  return (kDataHeader << 16) | ((lv1Id & kLv1IdMask) << 10) | (bcId % kBcIdModulo);
}

std::uint32_t data(int column, int row, int totCode, int totCodeNextRow) {
  // Layout: column from bit 17, row from bit 8, then two 4-bit ToT codes.
  return (static_cast<std::uint32_t>(column) << 17) | (static_cast<std::uint32_t>(row) << 8) |
         (static_cast<std::uint32_t>(totCode) << 4) | static_cast<std::uint32_t>(totCodeNextRow);
}

std::uint32_t address(bool shiftRegister, unsigned int address) {
  return (kAddress << 16) | (shiftRegister ? 0x8000u : 0u) | (address & 0x7FFFu);
}

std::uint32_t value(unsigned int value) { return (kValue << 16) | (value & 0xFFFFu); }

}  // namespace record

std::vector<std::uint32_t> hitRecords(std::vector<Hit> hits, int hitDiscConfig) {
  const auto before = [](const Hit& a, const Hit& b) {
    return a.column != b.column ? a.column < b.column : a.row < b.row;
  };
  // An injection's hits come in order already; only a BC that several
  // injections or random hits share needs the sort.
  if (!std::is_sorted(hits.begin(), hits.end(), before)) std::sort(hits.begin(), hits.end(), before);
  // One hit per pixel and BC: the first one stays.
  hits.erase(std::unique(hits.begin(), hits.end(),
                         [](const Hit& a, const Hit& b) { return a.column == b.column && a.row == b.row; }),
             hits.end());
  std::vector<std::uint32_t> records;
  for (std::size_t i = 0; i < hits.size(); ++i) {
    const Hit& hit = hits[i];
    // Code 15 fills the second ToT field when row + 1 of the same column has no hit.
    int next = 15;
    if (i + 1 < hits.size() && hits[i + 1].column == hit.column && hits[i + 1].row == hit.row + 1)
      next = totCode(hits[++i].tot, hitDiscConfig);
    records.push_back(record::data(hit.column, hit.row, totCode(hit.tot, hitDiscConfig), next));
  }
  return records;
}

void TriggerReadout::addHits(long long bunchCrossing, std::vector<Hit> hits) {
  if (hits.empty()) return;
  // No LV1 from now on reaches back further than the longest latency.
  forgetOlderThan(bunchCrossing - kLongestLatency - kLongestCalDelay);
  // Commands arrive in time order, so a new BC is never before the last
  // one, except with a larger calibration pulse delay: keep the order.
  auto at = std::find_if(mPending.begin(), mPending.end(),
                         [&](const Pending& p) { return p.bunchCrossing >= bunchCrossing; });
  // Hits for a BC already pending join that entry. Otherwise insertion at the first later BC keeps
  // the deque sorted.
  if (at != mPending.end() && at->bunchCrossing == bunchCrossing) {
    at->hits.insert(at->hits.end(), hits.begin(), hits.end());
    return;
  }
  mPending.insert(at, Pending{bunchCrossing, std::move(hits)});
}

void TriggerReadout::forgetOlderThan(long long bunchCrossing) {
  while (!mPending.empty() && mPending.front().bunchCrossing < bunchCrossing) mPending.pop_front();
}

std::vector<std::uint32_t> TriggerReadout::trigger(long long bunchCrossing, const FrontEndSettings& settings,
                                                   const std::vector<std::pair<int, Hit>>& extra) {
  // Example: an LV1 at BC 1000 with Trig_Lat 210 starts at 1000 - 45 = 955.
  const long long first = bunchCrossing - (kLongestLatency - settings.triggerLatency);
  // The LV1ID is the count before the increment. mTriggers keeps counting across ECRs;
  // mLevel1Count does not.
  const unsigned int lv1Id = static_cast<unsigned int>(mLevel1Count++);
  ++mTriggers;
  forgetOlderThan(first);
  std::vector<std::uint32_t> records;
  for (int offset = 0; offset < settings.triggerCount; ++offset) {
    const long long bc = first + offset;
    std::vector<Hit> hits;
    // After pruning and with sorted order, only the front can equal bc. Popping it ensures each BC
    // is read out at most once.
    if (!mPending.empty() && mPending.front().bunchCrossing == bc) {
      hits = std::move(mPending.front().hits);
      mPending.pop_front();
    }
    // Extra hits whose offset falls outside 0 to Trig_Count - 1 are never used.
    for (const auto& [hitOffset, hit] : extra)
      if (hitOffset == offset) hits.push_back(hit);
    // A BC without hits still gets its header.
    records.push_back(record::dataHeader(lv1Id, bcId(bc)));
    const std::vector<std::uint32_t> hitsOfBc = hitRecords(std::move(hits), settings.hitDiscConfig);
    records.insert(records.end(), hitsOfBc.begin(), hitsOfBc.end());
  }
  return records;
}

unsigned int TriggerReadout::bcId(long long bunchCrossing) const {
  const long long sinceReset = bunchCrossing - mBunchCounterZero;
  // The second modulo keeps BCs before the reset point in range: -1 gives 1023.
  return static_cast<unsigned int>(((sinceReset % kBcIdModulo) + kBcIdModulo) % kBcIdModulo);
}

void TriggerReadout::eventCounterReset() {
  mLevel1Count = 0;
  // The bunch counter zero is kept here; reset moves it as well.
  mPending.clear();
}

void TriggerReadout::reset(long long bunchCrossing) {
  eventCounterReset();
  mBunchCounterZero = bunchCrossing;
}
