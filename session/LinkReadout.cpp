/*
 * Reads a board's trigger data through the data reader, one block at a time. Each block's hits are
 * passed on with their ToT decoded from the code using the chip's HitDiscCnfg and with the lv1id
 * and bcid of their event's header. When a record sink is given, each block's raw records are
 * rebuilt into 24-bit words. The after-block hook can stop the read. The reader's summary becomes
 * a ReadoutOutcome, and the message also counts any hits that came before the first data header.
 */
#include "session/LinkReadout.h"

#include "data/DataReader.h"
#include "data/TotCode.h"

namespace fei4 {
namespace link {

std::string ReadoutOutcome::endText(std::uint64_t expectedHeaders) const {
  return std::string(endName) + " after " + std::to_string(dataHeaders) + " of " +
         std::to_string(expectedHeaders) + " data headers";
}

ReadoutOutcome readTriggerData(ByteSource& source, const ReadoutRequest& request, const HitSink& hits,
                               const RecordSink& records, const BlockHook& afterBlock) {
  ReaderOptions options;
  options.quietPeriod = request.quiet;
  options.replyTimeout = request.timeout;
  DataReader reader(source, options);
  std::uint64_t hitsBeforeFirstHeader = 0;
  const ReadSummary summary = reader.stream(request.expectedHeaders, [&](const DataBlock& block) {
    const HitBatch& batch = block.batch;
    for (std::size_t i = 0; i < batch.hitCount; ++i) {
      const Hit& hit = batch.hits[i];
      // A hit whose stream-wide event number is 0 came before any data header. It has no header to
      // take fields from, so it is only counted.
      if (batch.firstEvent + hit.event == 0) {
        ++hitsBeforeFirstHeader;
        continue;
      }
      const EventHeader& event = batch.events[hit.event];
      hits(DataHit{hit.column, hit.row, totOfCode(hit.tot, request.hitDiscConfig), event.lv1id, event.bcid,
                   request.channel});
    }
    if (records) {
      for (std::size_t i = 0; i < block.recordCount; ++i) {
        const std::uint8_t* r = block.records + kRecordBytes * i;
        // Each record is three bytes, with the first byte the most significant: bytes 0x12, 0x34,
        // 0x56 give 0x123456.
        records(static_cast<std::uint32_t>(r[0]) << 16 | static_cast<std::uint32_t>(r[1]) << 8 | r[2]);
      }
    }
    // The block's last event is the stream's data header number firstEvent + eventCount - 1.
    return !afterBlock || afterBlock(batch.firstEvent + (batch.eventCount > 0 ? batch.eventCount - 1 : 0));
  });
  ReadoutOutcome outcome;
  outcome.complete = summary.complete();
  outcome.timedOut = summary.end == ReadEnd::TimedOut;
  outcome.endName = readEndName(summary.end);
  outcome.dataHeaders = summary.dataHeaders;
  // The outcome's record count is the sum of the counts over every record kind.
  for (std::uint64_t count : summary.counts.records) outcome.records += count;
  outcome.serviceRecords = summary.counts.of(RecordKind::Service);
  outcome.message = summary.message;
  if (hitsBeforeFirstHeader > 0)
    outcome.message += (outcome.message.empty() ? "" : "; ") + std::to_string(hitsBeforeFirstHeader) +
                       " hits came before any data header";
  return outcome;
}

}  // namespace link
}  // namespace fei4
