// Any bytes, decoded by the batch decoder's portable path and by each
// vector target this CPU runs, whole and cut in two at a point the input
// chooses, must give the same hits, events and counts; and the rows must
// count the same record kinds. Inputs are copied to exactly sized blocks,
// so that a read past the end is caught.
#include <hwy/targets.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "data/RecordBatch.h"
#include "fuzz/FuzzSupport.h"

using fuzzsupport::require;

namespace {

struct Result {
  std::vector<std::uint64_t> hits;    // event number << 32 | column << 24 | row << 8 | tot
  std::vector<std::uint64_t> events;  // number << 32 | flag << 24 | lv1id << 16 | bcid
  fei4::RecordCounts counts;

  bool operator==(const Result& other) const {
    return hits == other.hits && events == other.events && counts == other.counts;
  }
};

void decodePiece(fei4::HitDecoder& decoder, const std::uint8_t* data, std::size_t size, Result& result) {
  auto block = std::make_unique<std::uint8_t[]>(size);
  if (size > 0) std::memcpy(block.get(), data, size);
  fei4::HitBuffers buffers;
  fei4::HitBatch& batch = buffers.prepare(size);
  decoder.decode(block.get(), size, batch);
  require(batch.hitCount <= batch.hitCapacity && batch.eventCount <= batch.eventCapacity, "within the buffers");
  for (std::size_t i = 0; i < batch.hitCount; ++i) {
    const fei4::Hit& h = batch.hits[i];
    require(h.event < batch.eventCount, "a hit's event is in the batch");
    require(h.tot != 15, "no hit without a hit code");
    result.hits.push_back((batch.firstEvent + h.event) << 32 | std::uint64_t{h.column} << 24 |
                          std::uint64_t{h.row} << 8 | h.tot);
  }
  for (std::size_t k = result.events.empty() ? 0 : 1; k < batch.eventCount; ++k) {
    const fei4::EventHeader& e = batch.events[k];
    result.events.push_back((batch.firstEvent + k) << 32 | std::uint64_t{e.flag} << 24 |
                            std::uint64_t{e.lv1id} << 16 | e.bcid);
  }
  for (std::size_t i = 0; i < result.counts.records.size(); ++i) result.counts.records[i] += batch.counts.records[i];
  for (std::size_t i = 0; i < result.counts.serviceCodes.size(); ++i) {
    result.counts.serviceCodes[i] += batch.counts.serviceCodes[i];
  }
  result.counts.hits += batch.counts.hits;
}

Result decode(fei4::DecodePath path, const std::uint8_t* data, std::size_t size, std::size_t cut) {
  fei4::HitDecoder decoder(path);
  Result result;
  decodePiece(decoder, data, cut, result);
  decodePiece(decoder, data + cut, size - cut, result);
  return result;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  const std::size_t cut = (std::size_t{data[0]} << 8 | data[1]) % (size - 1);
  data += 2;
  size -= 2;
  const Result expected = decode(fei4::DecodePath::Scalar, data, size, 0);
  require(expected == decode(fei4::DecodePath::Scalar, data, size, cut), "portable path, cut in two");
  for (const std::int64_t target : hwy::SupportedAndGeneratedTargets()) {
    hwy::SetSupportedTargetsForTest(target);
    require(expected == decode(fei4::DecodePath::Vector, data, size, 0), "vector path, whole");
    require(expected == decode(fei4::DecodePath::Vector, data, size, cut), "vector path, cut in two");
  }
  hwy::SetSupportedTargetsForTest(0);

  std::vector<fei4::DecodedRecord> rows(size / 3);
  require(fei4::decodeRows(data, size, rows.data()) == rows.size(), "one row per whole record");
  fei4::RecordCounts kinds;
  for (const fei4::DecodedRecord& r : rows) ++kinds.records[r.kind];
  require(kinds.records == expected.counts.records, "rows count the kinds the data path counts");
  return 0;
}
