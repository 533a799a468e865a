// Any byte stream through the data reader, from memory in pieces of a size
// the input chooses: the records it decodes must be exactly the whole
// messages of the stream, of today's format and dense (checked against a
// plain walk over the framing),
// nothing lost or taken twice when a read stops at a data header and the
// next one goes on, and a record cut by the end of the stream reported and
// never decoded.
#include <cstdint>
#include <cstring>
#include <vector>

#include "data/DataReader.h"
#include "fuzz/FuzzSupport.h"

using fuzzsupport::require;

namespace {

struct Reference {
  std::vector<std::uint8_t> records;
  std::size_t wholeBytes = 0;  // bytes of the whole messages
  std::uint64_t headers = 0;
  // Per data header: whether it lies inside a dense message after its
  // first record (a read stopping there leaves the rest as a message of its
  // own, three header bytes more on the link).
  std::vector<bool> insideDense;
};

// The framing by its definition: three header bytes, then the third byte's
// count of bytes; those are filler, or for a dense message (0xDA, channel
// 0-7, whole records) its records. A 0xDA message of another channel or
// length gives no record.
Reference walk(const std::uint8_t* data, std::size_t size) {
  Reference r;
  std::size_t at = 0;
  while (size - at >= 3 && size - at >= 3u + data[at + 2]) {
    const std::uint8_t* message = data + at;
    if (message[0] != 0xDA) {
      r.records.insert(r.records.end(), message, message + 3);
      if (message[0] == 0xE9) {
        ++r.headers;
        r.insideDense.push_back(false);
      }
    } else if (message[1] < 8 && message[2] > 0 && message[2] % 3 == 0) {
      for (std::size_t j = 0; j < message[2] / 3u; ++j) {
        const std::uint8_t* record = message + 3 + 3 * j;
        r.records.insert(r.records.end(), record, record + 3);
        if (record[0] == 0xE9) {
          ++r.headers;
          r.insideDense.push_back(j > 0);
        }
      }
    }
    at += 3u + message[2];
  }
  r.wholeBytes = at;
  return r;
}

fei4::RecordCounts countsOf(const std::vector<std::uint8_t>& records) {
  std::vector<fei4::DecodedRecord> rows(records.size() / 3);
  fei4::decodeRows(records.data(), records.size(), rows.data());
  fei4::RecordCounts counts;
  for (const fei4::DecodedRecord& row : rows) {
    ++counts.records[row.kind];
    if (row.kind == static_cast<std::uint8_t>(fei4::RecordKind::Service)) ++counts.serviceCodes[row.service_code];
    if (row.kind == static_cast<std::uint8_t>(fei4::RecordKind::Hit)) {
      counts.hits += (row.tot_top != 15) + (row.tot_bottom != 15);
    }
  }
  return counts;
}

void add(fei4::RecordCounts& total, const fei4::RecordCounts& more) {
  for (std::size_t i = 0; i < total.records.size(); ++i) total.records[i] += more.records[i];
  for (std::size_t i = 0; i < total.serviceCodes.size(); ++i) total.serviceCodes[i] += more.serviceCodes[i];
  total.hits += more.hits;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 3) return 0;
  const std::size_t piece = 1 + data[0] % 64;
  const std::uint64_t firstHeaders = data[1] % 8;
  const bool closeAtEnd = (data[2] & 1) != 0;
  data += 3;
  size -= 3;
  const Reference reference = walk(data, size);

  fei4::MemorySource source(std::vector<std::uint8_t>(data, data + size), {piece, piece / 2 + 1}, closeAtEnd);
  fei4::ReaderOptions options;
  options.receiveBytes = 3 * piece;
  fei4::DataReader reader(source, options);
  std::vector<std::uint8_t> records;
  auto keep = [&records](const fei4::DataBlock& block) {
    require(block.batch.hitCount <= 2 * block.recordCount, "at most two hits a record");
    records.insert(records.end(), block.records, block.records + 3 * block.recordCount);
    return true;
  };

  // A first read of a few data headers, then one that takes the rest.
  const fei4::ReadSummary first = reader.stream(firstHeaders, keep);
  require(first.dataHeaders <= firstHeaders, "no more data headers than asked for");
  const std::size_t restHeader =
      firstHeaders < reference.headers && reference.insideDense[firstHeaders] ? 3 : 0;
  require(source.remaining() + first.bytes == size + restHeader || first.end == fei4::ReadEnd::Closed,
          "a read that ends open leaves the rest in the source");
  const fei4::ReadSummary rest = reader.stream(UINT64_MAX, keep);

  require(records == reference.records, "the records are the whole messages, in order");
  require(first.bytes + rest.bytes == reference.wholeBytes + restHeader, "every byte of a whole message taken once");
  require(first.dataHeaders + rest.dataHeaders == reference.headers, "data headers counted once");
  fei4::RecordCounts counts = first.counts;
  add(counts, rest.counts);
  require(counts == countsOf(reference.records), "counts of the decoded records");
  const std::size_t cut = size - reference.wholeBytes;
  if (closeAtEnd) {
    require(rest.end == fei4::ReadEnd::Closed, "the closed stream ends the read");
    require(first.cutRecordBytes + rest.cutRecordBytes == cut, "the cut record is reported");
  } else {
    require(source.remaining() == cut, "a cut record stays in the source");
  }
  return 0;
}
