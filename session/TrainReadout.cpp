/*
 * Sends a train of command messages through a board and reads their trigger data in the same pass,
 * keeping sending a fixed number of messages ahead of the data that has arrived. sendAndRead first
 * builds running totals of the data headers each message should bring, sends a first batch, then
 * gives readTriggerData a callback that sends more as headers come in. Time spent sending inside
 * the read is moved out of the readout share and into the triggering share.
 */
#include "session/TrainReadout.h"

#include <algorithm>
#include <chrono>

#include "session/Stopwatch.h"

namespace fei4 {
namespace link {

namespace {

// Messages sent ahead of the one whose data is being read.
constexpr std::size_t kMessagesInFlight = 4;
constexpr std::uint64_t kHeadersWhenTrigCountIsZero = 16;

}  // namespace

std::uint64_t headersPerTrigger(unsigned trigCount) {
  // For example, a Trig_Count of 0 gives 16 headers per LV1, and 5 gives 5.
  return trigCount == 0 ? kHeadersWhenTrigCountIsZero : trigCount;
}

TrainOutcome sendAndRead(Board& board, const std::vector<Payload>& messages,
                         const std::vector<int>& triggersPerMessage, std::uint64_t headersPerTrigger,
                         const ReadoutRequest& request, const HitSink& hits, const RecordSink& records,
                         TrainTiming& timing) {
  TrainOutcome outcome;
  // headersBefore[k]: the data headers of the messages before message k.
  std::vector<std::uint64_t> headersBefore(messages.size() + 1, 0);
  // For example, 2 headers per trigger and triggers {3, 1} give headersBefore {0, 6, 8}, so 8
  // headers are expected in all.
  for (std::size_t k = 0; k < messages.size(); ++k)
    headersBefore[k + 1] = headersBefore[k] + headersPerTrigger * static_cast<std::uint64_t>(triggersPerMessage[k]);
  outcome.expectedHeaders = headersBefore.back();
  ByteSource* source = board.dataSource();
  // With no data source, no message is sent and outcome.sent takes the board's dataPath result for
  // this use.
  if (source == nullptr) {
    outcome.sent = board.dataPath(DataUse::kPixelsAndTriggers, "trigger data");
    return outcome;
  }
  IncomingDataKept kept(board);
  std::size_t sent = 0;
  double sendingWhileReading = 0;
  // Sends until the messages after the last one whose data is all in number
  // the messages in flight.
  auto sendFor = [&](std::uint64_t dataHeaders) {
    // complete counts the leading messages whose data has all arrived; a message with no triggers
    // counts as complete at once. With headersBefore {0, 6, 8, ...} and 6 headers seen, complete
    // is 1 and limit is min(size, 6).
    std::size_t complete = 0;
    while (complete < messages.size() && headersBefore[complete + 1] <= dataHeaders) ++complete;
    const std::size_t limit = std::min(messages.size(), complete + 1 + kMessagesInFlight);
    Stopwatch watch(sendingWhileReading);
    for (; sent < limit; ++sent) {
      outcome.sent = board.sendCommands({messages[sent]}, "the trigger messages");
      // On a refusal the lambda returns false with the refusal in outcome.sent, and sent is not
      // advanced past the refused message.
      if (!outcome.sent) return false;
      ++timing.messages;
      timing.triggers += static_cast<std::uint64_t>(triggersPerMessage[sent]);
    }
    return true;
  };
  // Sending before the read counts wholly as triggering; the total is reset so that later only
  // sending from inside the read is taken out of the read's time.
  if (!sendFor(0)) return outcome;
  timing.triggering += sendingWhileReading;
  sendingWhileReading = 0;
  const HitSink counted = [&](const DataHit& hit) {
    ++timing.hits;
    hits(hit);
  };
  ReadoutRequest all = request;
  // The read is told the total for all messages, not just those sent so far.
  all.expectedHeaders = outcome.expectedHeaders;
  double reading = 0;
  {
    Stopwatch watch(reading);
    outcome.read = readTriggerData(*source, all, counted, records, sendFor);
  }
  timing.triggering += sendingWhileReading;
  // reading includes the callback's sending; for example, 1.0 s of reading with 0.3 s of sending
  // adds 0.7 s to readout and 0.3 s to triggering.
  timing.readout += reading - sendingWhileReading;
  // After a refusal, failedRead stays empty even if the read ended incomplete.
  if (!outcome.sent) return outcome;
  if (!outcome.read.complete)
    outcome.failedRead = outcome.read.endText(outcome.expectedHeaders) +
                         (outcome.read.message.empty() ? "" : ": " + outcome.read.message);
  return outcome;
}

}  // namespace link
}  // namespace fei4
