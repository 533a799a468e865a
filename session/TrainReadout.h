#ifndef SESSION_TRAINREADOUT_H
#define SESSION_TRAINREADOUT_H

// Sends trains of CAL/LV1 commands (session/LinkCommands) through a board and
// reads the data of each message back through the one reader
// (session/LinkReadout), a few messages ahead of the data being read:
// trigger, inject and the scans all run their data through here.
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
  // The reads summed: data headers, records and service records of every
  // message read; end and message of the read that did not complete.
  ReadoutOutcome read;
  std::uint64_t expectedHeaders = 0;  // of all messages
  // "timed out after 3 of 4 data headers: ..." of the one message whose read
  // did not complete.
  std::string failedRead;

  bool ok() const { return sent.ok && read.complete; }
};

// The data headers each LV1 brings: Trig_Count, where 0 stands for 16.
std::uint64_t headersPerTrigger(unsigned trigCount);

// Sends the messages with incoming data kept and reads, per message,
// headersPerTrigger data headers per LV1 it holds (request gives the rest of
// the read). Stops at the first refused message or incomplete read.
TrainOutcome sendAndRead(Board& board, const std::vector<Payload>& messages,
                         const std::vector<int>& triggersPerMessage, std::uint64_t headersPerTrigger,
                         const ReadoutRequest& request, const HitSink& hits, const RecordSink& records,
                         TrainTiming& timing);

}  // namespace link
}  // namespace fei4

#endif
