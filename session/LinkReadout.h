#ifndef SESSION_LINKREADOUT_H
#define SESSION_LINKREADOUT_H

// Trigger data from the command link, through the data reader, handed on as
// plain pixel hits. Kept apart from the scan interface's headers (both have
// a Hit of their own).
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

class CommunicationMgr;

namespace fei4 {
namespace link {

// A pixel hit: wire coordinates and the record's ToT code (0..14).
using HitSink = std::function<void(int column, int row, int totCode)>;
// The raw 24-bit records, when wanted.
using RecordSink = std::function<void(std::uint32_t record)>;

struct ReadoutOutcome {
  bool complete = false;
  std::uint64_t dataHeaders = 0;
  std::string message;  // why not complete
};

// Reads until `expectedHeaders` data headers came (and the link was quiet
// for `quiet`, unless the next data header already came), or nothing came
// for `timeout`.
ReadoutOutcome readTriggerData(CommunicationMgr& link, std::uint64_t expectedHeaders, std::chrono::milliseconds quiet,
                               std::chrono::milliseconds timeout, const HitSink& hits, const RecordSink& records);

}  // namespace link
}  // namespace fei4

#endif
