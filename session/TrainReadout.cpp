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
  return trigCount == 0 ? kHeadersWhenTrigCountIsZero : trigCount;
}

TrainOutcome sendAndRead(Board& board, const std::vector<Payload>& messages,
                         const std::vector<int>& triggersPerMessage, std::uint64_t headersPerTrigger,
                         const ReadoutRequest& request, const HitSink& hits, const RecordSink& records,
                         TrainTiming& timing) {
  TrainOutcome outcome;
  for (int triggers : triggersPerMessage) outcome.expectedHeaders += headersPerTrigger * static_cast<std::uint64_t>(triggers);
  ByteSource* source = board.dataSource();
  if (source == nullptr) {
    outcome.sent = board.dataPath(DataUse::kPixelsAndTriggers, "trigger data");
    return outcome;
  }
  IncomingDataKept kept(board);
  std::size_t sent = 0;
  auto sendUpTo = [&](std::size_t limit) {
    Stopwatch watch(timing.triggering);
    for (; sent < std::min(limit, messages.size()); ++sent) {
      outcome.sent = board.sendCommands({messages[sent]}, "the trigger messages");
      if (!outcome.sent) return false;
      ++timing.messages;
      timing.triggers += static_cast<std::uint64_t>(triggersPerMessage[sent]);
    }
    return true;
  };
  const HitSink counted = [&](const DataHit& hit) {
    ++timing.hits;
    hits(hit);
  };
  for (std::size_t read = 0; read < messages.size(); ++read) {
    if (!sendUpTo(read + 1 + kMessagesInFlight)) break;
    Stopwatch watch(timing.readout);
    ReadoutRequest one = request;
    one.expectedHeaders = headersPerTrigger * static_cast<std::uint64_t>(triggersPerMessage[read]);
    const ReadoutOutcome got = readTriggerData(*source, one, counted, records);
    outcome.read.dataHeaders += got.dataHeaders;
    outcome.read.records += got.records;
    outcome.read.serviceRecords += got.serviceRecords;
    if (!got.complete) {
      outcome.read.complete = false;
      outcome.read.timedOut = got.timedOut;
      outcome.read.endName = got.endName;
      outcome.read.message = got.message;
      outcome.failedRead = got.endText(one.expectedHeaders) + (got.message.empty() ? "" : ": " + got.message);
      break;
    }
  }
  return outcome;
}

}  // namespace link
}  // namespace fei4
