#ifndef SESSION_LINKREADOUT_H
#define SESSION_LINKREADOUT_H

// The one reader of trigger data: records from a board's data source, through
// the data reader, handed on hit by hit with the ToT derived once
// (data/TotCode.h) and the event's header fields. Blocks are taken from the
// source only as fast as the consumer takes their hits, so a run of any
// length is never held in memory. Kept apart from the scan interface's
// headers (both have a Hit of their own): this header names no data-layer
// type.
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

namespace fei4 {

class ByteSource;

// One pixel hit of the data path.
struct DataHit {
  int column = 0;   // 1..80
  int row = 0;      // 1..336
  int tot = 0;      // ToT in 25 ns units (data/TotCode.h), not the record's code
  int lv1id = 0;    // of the data header that opened the hit's event
  int bcid = 0;
  int channel = 0;  // the board channel (chip) the record came from
};

namespace link {

using HitSink = std::function<void(const DataHit& hit)>;
// The raw 24-bit records, when wanted.
using RecordSink = std::function<void(std::uint32_t record)>;
// Called after each block with the data headers taken so far in this read;
// false stops the read (it then ends "stopped by the consumer").
using BlockHook = std::function<bool(std::uint64_t dataHeaders)>;

struct ReadoutRequest {
  std::uint64_t expectedHeaders = 0;
  std::chrono::milliseconds quiet{20};     // silence after the last data header that ends the read
  std::chrono::milliseconds timeout{1000}; // longest wait for the next byte
  int hitDiscConfig = 0;                   // the chip's HitDiscCnfg, for the ToT
  int channel = 0;
};

struct ReadoutOutcome {
  bool complete = true;
  bool timedOut = false;
  const char* endName = "complete";  // "timed out", "link closed", ... (the data reader's words)
  std::uint64_t dataHeaders = 0;
  std::uint64_t records = 0;
  std::uint64_t serviceRecords = 0;
  // Why the read ended when it is not complete, and problems noticed (hits
  // before any data header are counted here, never handed on).
  std::string message;

  // "timed out after 3 of 4 data headers"
  std::string endText(std::uint64_t expectedHeaders) const;
};

// Reads until the expected data headers came (and the link was quiet for
// `quiet`, unless the next data header already came), or nothing came for
// `timeout`.
ReadoutOutcome readTriggerData(ByteSource& source, const ReadoutRequest& request, const HitSink& hits,
                               const RecordSink& records, const BlockHook& afterBlock = {});

}  // namespace link
}  // namespace fei4

#endif
