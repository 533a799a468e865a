#include "session/LinkReadout.h"

#include "data/DataReader.h"

namespace fei4 {
namespace link {

ReadoutOutcome readTriggerData(CommunicationMgr& link, std::uint64_t expectedHeaders, std::chrono::milliseconds quiet,
                               std::chrono::milliseconds timeout, const HitSink& hits, const RecordSink& records) {
  CommandLinkSource source(link);
  ReaderOptions options;
  options.quietPeriod = quiet;
  options.replyTimeout = timeout;
  DataReader reader(source, options);
  const ReadSummary summary = reader.stream(expectedHeaders, [&](const DataBlock& block) {
    for (std::size_t i = 0; i < block.batch.hitCount; ++i) {
      const fei4::Hit& hit = block.batch.hits[i];
      hits(hit.column, hit.row, hit.tot);
    }
    if (records) {
      for (std::size_t i = 0; i < block.recordCount; ++i) {
        const std::uint8_t* r = block.records + 3 * i;
        records(static_cast<std::uint32_t>(r[0]) << 16 | static_cast<std::uint32_t>(r[1]) << 8 | r[2]);
      }
    }
    return true;
  });
  ReadoutOutcome outcome;
  outcome.complete = summary.complete();
  outcome.dataHeaders = summary.dataHeaders;
  if (!outcome.complete)
    outcome.message = std::string(readEndName(summary.end)) + " after " + std::to_string(summary.dataHeaders) +
                      " of " + std::to_string(expectedHeaders) + " data headers" +
                      (summary.message.empty() ? "" : ": " + summary.message);
  return outcome;
}

}  // namespace link
}  // namespace fei4
