#ifndef EMULATOR_READOUT_H
#define EMULATOR_READOUT_H

#include <cstdint>
#include <deque>
#include <vector>

#include "emulator/FrontEndSettings.h"
#include "emulator/Injection.h"

// 24-bit FE-I4B output records.
namespace record {
constexpr std::uint32_t kDataHeader = 0xE9;
constexpr std::uint32_t kAddress = 0xEA;
constexpr std::uint32_t kValue = 0xEC;

// Data header: bit 15 flag (0), bits 14:10 LV1ID, bits 9:0 BCID.
std::uint32_t dataHeader(unsigned int lv1Id, unsigned int bcId);
// Hit record: column, row, ToT code of the row and of row + 1.
std::uint32_t data(int column, int row, int totCode, int totCodeNextRow);
// Address record: bit 15 the type (1 shift register, 0 global register).
std::uint32_t address(bool shiftRegister, unsigned int address);
std::uint32_t value(unsigned int value);
}  // namespace record

// The hit records of one bunch crossing's hits: sorted by column and row;
// a hit and one in the next row of its column share a record.
std::vector<std::uint32_t> hitRecords(std::vector<Hit> hits, int hitDiscConfig);

// The chip's trigger side: hits waiting in the latency buffer by bunch
// crossing (BC), the LV1 and BC counters, and what one LV1 reads out.
//
// Time is counted in BCs: one bit on the command line is one BC. A
// calibration pulse's hits belong to the BC of the CAL command's last bit
// plus the calibration pulse delay; an LV1 whose last bit comes at BC t
// reads out Trig_Count BCs from t - (255 - Trig_Lat) on. (A CAL, 40 idle
// bits and an LV1 with the customary Trig_Lat 210 put the hits in the
// first BC read out.) Each BC is read out at most once.
class TriggerReadout {
 public:
  static constexpr long long kLongestLatency = 255;
  static constexpr long long kLongestCalDelay = 31;

  void addHits(long long bunchCrossing, std::vector<Hit> hits);
  // The records of one LV1: per BC a data header, then that BC's hits.
  // `extra` adds hits (random ones) by offset into the window.
  std::vector<std::uint32_t> trigger(long long bunchCrossing, const FrontEndSettings& settings,
                                     const std::vector<std::pair<int, Hit>>& extra);
  void bunchCounterReset(long long bunchCrossing) { mBunchCounterZero = bunchCrossing; }
  // ECR: LV1 counter 0, the latency buffer empty.
  void eventCounterReset();
  // Global reset: both counters start again at this BC.
  void reset(long long bunchCrossing);

  unsigned long triggers() const { return mTriggers; }
  // The BCID a data header gives the BC.
  unsigned int bcId(long long bunchCrossing) const;

 private:
  struct Pending {
    long long bunchCrossing;
    std::vector<Hit> hits;
  };
  void forgetOlderThan(long long bunchCrossing);

  std::deque<Pending> mPending;  // by rising BC
  long long mBunchCounterZero = 0;
  unsigned long mLevel1Count = 0;
  unsigned long mTriggers = 0;
};

#endif
