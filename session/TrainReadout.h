#ifndef SESSION_TRAINREADOUT_H
#define SESSION_TRAINREADOUT_H

// Sends trains of CAL/LV1 commands (session/LinkCommands) through a board and
// reads their data back in one read through the one reader
// (session/LinkReadout); the messages go out as the data of earlier ones
// comes in, a few ahead, so neither side waits and the board never holds
// more than a few messages' data. Trigger, inject and the scans all run
// their data through here.
#include <cstdint>
#include <string>
#include <vector>

#include "session/Board.h"
#include "session/LinkCommands.h"
#include "session/LinkReadout.h"

namespace fei4 {
namespace link {

// Where a run of trains spends its time (wall clock, seconds) and what it
// moved; summed over runs.
struct TrainTiming {
  double triggering = 0;  // building and sending CAL/LV1 messages
  double readout = 0;     // waiting for and framing/decoding the data (the data reader)
  std::uint64_t messages = 0;
  std::uint64_t triggers = 0;
  std::uint64_t hits = 0;
};

struct TrainOutcome {
  Result sent;  // a message the board refused
  ReadoutOutcome read;
  std::uint64_t expectedHeaders = 0;  // of all messages
  // "timed out after 3 of 4 data headers: ..." when the read did not complete.
  std::string failedRead;

  bool ok() const { return sent.ok && read.complete; }
};

// The data headers each LV1 brings: Trig_Count, where 0 stands for 16.
std::uint64_t headersPerTrigger(unsigned trigCount);

// Sends the messages with incoming data kept and reads headersPerTrigger
// data headers per LV1 they hold (request gives the rest of the read). Stops
// at the first refused message or when the read ends incomplete.
TrainOutcome sendAndRead(Board& board, const std::vector<Payload>& messages,
                         const std::vector<int>& triggersPerMessage, std::uint64_t headersPerTrigger,
                         const ReadoutRequest& request, const HitSink& hits, const RecordSink& records,
                         TrainTiming& timing);

}  // namespace link
}  // namespace fei4

#endif
