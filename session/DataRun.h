#ifndef SESSION_DATARUN_H
#define SESSION_DATARUN_H

// A data-taking run: the chips' trigger data, while a trigger source fires,
// built into events and clusters and written to a run file as it comes
// (run/RunFile.h), with a run number and a line in the run log
// (session/RunLog.h).
//
// One thread, one reader. The loop below owns the command link's input: it
// sends the host's LV1 messages only with incoming data kept (a write never
// drops the input waiting), and between them takes whatever the link
// holds, frames it, builds events, clusters and appends to the file before
// it reads again. A host slower than the board therefore never piles data
// up in memory: the board's replies wait in the socket (TCP's own flow
// control holds the board back), and nothing is ever discarded on the host,
// so records dropped stays 0 unless a record cannot be placed (counted).
//
// Trigger spacing on this link. The board has no trigger input and no
// trigger generator of its own: every LV1 is command bits from the host.
// The host keeps a schedule of trigger times (random: exponential gaps of
// the given mean rate; periodic: fixed gaps) on its steady clock and wakes
// at least every millisecond; the triggers that have fallen due go out in
// one message, spaced among themselves by idle bits (one bit a bunch
// crossing, 25 ns) as the schedule says, at least 16 crossings apart so
// that no two read-out windows overlap. Gaps longer than a message
// (2040 bits, 51 us) come from the host's clock. The achieved rate is the
// triggers sent over the run's time.
#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "session/Board.h"
#include "session/RegisterCache.h"
#include "chip/Result.h"

namespace fei4 {

enum class TriggerSource { kSelf, kRandom, kPeriodic };

const char* triggerSourceName(TriggerSource source);
// "self", "random", "periodic"; false for another word.
bool triggerSourceOfName(const std::string& name, TriggerSource& source);

struct DataRunRequest {
  std::vector<ChipRef> chips;
  TriggerSource trigger = TriggerSource::kSelf;
  double rateHz = 0;          // random and periodic: mean or fixed LV1 rate
  double durationS = 0;       // 0: no limit
  std::uint64_t events = 0;   // 0: no limit
  std::uint64_t triggers = 0; // 0: no limit; with self-trigger, the chips' events
  std::string outputFolder = ".";  // the run file; and the run log and numbers
  double progressIntervalS = 0.5;
  std::uint64_t seed = 1;     // of the random trigger times
};

// What a run did so far (the live line) and, at the end, in all.
struct DataRunProgress {
  int runNumber = 0;
  double elapsedS = 0;
  std::uint64_t triggersSent = 0;
  std::uint64_t records = 0;
  std::uint64_t events = 0;
  std::uint64_t hits = 0;
  std::uint64_t clusters = 0;
  std::uint64_t recordsDropped = 0;  // records that could not be placed on a chip
  double triggerRateHz = 0;  // host LV1s, or the chips' events with self-trigger
  double eventRateHz = 0;
  double hitRateHz = 0;
};

struct DataRunSummary {
  DataRunProgress totals;
  std::string file;
  std::string outcome;  // "completed", "stopped", "failed: ..."
  std::string startTime, stopTime;  // ISO 8601, UTC
  std::string runLogLine;
};

using ProgressSink = std::function<void(const DataRunProgress&)>;

// Usage failures of the request, before anything is sent.
Result checkDataRun(const DataRunRequest& request);

// Takes the run. stop (a signal's flag) ends it like a limit does, with the
// outcome "stopped". The summary is filled whenever a run number was given
// out; the run log gets its line then too, whatever the outcome.
Result takeData(Board& board, RegisterCache& cache, const DataRunRequest& request, const std::atomic<bool>* stop,
                const ProgressSink& progress, DataRunSummary& summary);

}  // namespace fei4

#endif
