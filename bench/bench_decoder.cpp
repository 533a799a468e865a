// Decoding FE-I4B data records: the per-record Decoder::decode call at the
// default verbosity, beside a plain integer loop that only splits the same
// fields, and beside the rate of one chip link (160 Mb/s, 8b10b: about 5.3
// million 24-bit records per second).
#include <benchmark/benchmark.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "bench/support/RecordStreams.h"
#include "bench/support/ResultTable.h"
#include "daq/Decoder.h"

namespace {

using fei4bench::Quantity;
using fei4bench::Row;
using fei4bench::Target;

constexpr double kOneLinkRecordsPerSecond = 160e6 * 8 / 10 / 24;

// A recorded stream as a chip sends it: per trigger a data header and a
// handful of hits, now and then a service record, and rarely the address and
// value records of a register read-back. No undefined record: at the default
// verbosity each would print an error line.
std::vector<std::uint8_t> realisticRecords(std::size_t count) {
  std::mt19937 random(20131);
  std::uniform_int_distribution<unsigned> hitsPerTrigger(1, 12), column(1, 80), row(1, 336), totTop(0, 13),
      totBottom(0, 15), percent(0, 99), byte(0, 255);
  std::vector<std::uint8_t> bytes;
  bytes.reserve(count * 3 + 64);
  auto add = [&](std::uint32_t word) {
    bytes.push_back(static_cast<std::uint8_t>(word >> 16));
    bytes.push_back(static_cast<std::uint8_t>(word >> 8));
    bytes.push_back(static_cast<std::uint8_t>(word));
  };
  while (bytes.size() < count * 3) {
    add(0xE90000u | (byte(random) & 0x0Fu) << 8 | byte(random));  // data header
    for (unsigned hit = hitsPerTrigger(random); hit > 0; --hit) {
      add(column(random) << 17 | row(random) << 8 | totTop(random) << 4 | totBottom(random));
    }
    const unsigned roll = percent(random);
    if (roll < 5) add(0xEF0000u | byte(random) << 8 | byte(random));  // service record
    if (roll == 99) {
      add(0xEA0000u | byte(random) << 8 | byte(random));  // address record
      add(0xEC0000u | byte(random) << 8 | byte(random));  // value record
    }
  }
  bytes.resize(count * 3);
  return bytes;
}

const std::vector<std::uint8_t>& records() {
  static const std::vector<std::uint8_t> stream = realisticRecords(1 << 16);
  return stream;
}

// The fields of one record, as the decoder keeps them.
struct Fields {
  std::uint16_t header, type, triggerID, bcID, column, row, totTop, totBottom, regType, address, value,
      serviceCode, serviceData;
};

// The yardstick: nothing but shifts and masks per record; the fields are
// stored to memory after each record, as a per-record call must do.
void BM_PlainFieldSplit(benchmark::State& state) {
  const std::vector<std::uint8_t>& stream = records();
  Fields f{};
  for (auto _ : state) {
    for (std::size_t i = 0; i < stream.size(); i += 3) {
      const std::uint32_t word = stream[i] << 16 | stream[i + 1] << 8 | stream[i + 2];
      f.header = static_cast<std::uint16_t>(word >> 19);
      if (f.header == 29) {
        f.type = (word >> 16) & 0x7;
        if (f.type == 1) {
          f.triggerID = (word >> 8) & 0xF;
          f.bcID = word & 0xFF;
        } else if (f.type == 2) {
          f.regType = (word >> 15) & 0x1;
          f.address = word & 0x7FFF;
        } else if (f.type == 4) {
          f.value = word & 0xFFFF;
        } else if (f.type == 7) {
          f.serviceCode = (word >> 10) & 0x3F;
          f.serviceData = word & 0x3FF;
        }
      } else {
        f.column = static_cast<std::uint16_t>(word >> 17);
        f.row = (word >> 8) & 0x1FF;
        f.totTop = (word >> 4) & 0xF;
        f.totBottom = word & 0xF;
      }
      benchmark::DoNotOptimize(f);
    }
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * (stream.size() / 3));
}
BENCHMARK(BM_PlainFieldSplit);

// One decode call per record of the stream, on one decoder object, as a
// client of the library calls it, at the default verbosity.
void decodeEachRecord(benchmark::State& state, const std::vector<std::uint8_t>& stream) {
  const char* bytes = reinterpret_cast<const char*>(stream.data());
  Decoder decoder;
  for (auto _ : state) {
    for (std::size_t i = 0; i < stream.size(); i += 3) decoder.decode(bytes + i);
    benchmark::DoNotOptimize(decoder);
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * (stream.size() / 3));
}

// The decoder as the read-out uses it, on the recorded-like stream.
void BM_DecoderDecode(benchmark::State& state) { decodeEachRecord(state, records()); }
BENCHMARK(BM_DecoderDecode);

// The shuffled mix (85 % hits, 10 % data headers, 3 % service, 2 % value
// records): the record kind is unpredictable record by record.
void BM_DecoderShuffledMix(benchmark::State& state) {
  static const std::vector<std::uint8_t> stream = fei4bench::shuffledRecordMix(1 << 16);
  decodeEachRecord(state, stream);
}
BENCHMARK(BM_DecoderShuffledMix);

// Every defined record kind in turn, hits and non-hits alike: the branchy
// worst case next to the hit-dominated stream above.
void BM_DecoderEveryKind(benchmark::State& state) {
  const unsigned char kinds[][3] = {
      {0xE9, 0x0F, 0x03}, {0xF1, 0x01, 0x4F}, {0xEA, 0xC0, 0x81}, {0xEC, 0x00, 0x01},
      {0xEF, 0x47, 0xFF}, {0x21, 0x35, 0x12}, {0x7C, 0x80, 0xA1}, {0xE7, 0xFF, 0xFF},
  };
  constexpr int kRecords = 4096;
  constexpr int kKinds = sizeof kinds / sizeof kinds[0];
  std::vector<char> bytes;
  for (int i = 0; i < kRecords; ++i) {
    for (unsigned char b : kinds[(i * 5) % kKinds]) bytes.push_back(static_cast<char>(b));
  }
  Decoder decoder;
  for (auto _ : state) {
    for (int i = 0; i < kRecords; ++i) decoder.decode(bytes.data() + 3 * i);
    benchmark::DoNotOptimize(decoder);
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * kRecords);
}
BENCHMARK(BM_DecoderEveryKind);

std::vector<Row> decoderRows() {
  const Quantity decode = Quantity::of("BM_DecoderDecode", "items_per_second");
  const Quantity oneLink = Quantity::fixed(kOneLinkRecordsPerSecond, "one link");
  return {
      {"Decoder::decode, recorded-like mix, default verbosity", decode, oneLink, 1e6, "M records/s",
       Target::RatioAtLeast, 40.0},
      {"Decoder::decode, shuffled mix (85 % hits, 10 % headers, 3 % service, 2 % value)",
       Quantity::of("BM_DecoderShuffledMix", "items_per_second"), oneLink, 1e6, "M records/s", Target::RatioAtLeast,
       40.0},
      {"Decoder::decode against the plain integer field split", decode,
       Quantity::of("BM_PlainFieldSplit", "items_per_second"), 1e6, "M records/s"},
      {"Decoder::decode, every record kind in turn", Quantity::of("BM_DecoderEveryKind", "items_per_second"),
       oneLink, 1e6, "M records/s"},
      {"Plain integer field split (yardstick)", Quantity::of("BM_PlainFieldSplit", "items_per_second"),
       Quantity::fixed(kOneLinkRecordsPerSecond, "one link"), 1e6, "M records/s"},
  };
}

}  // namespace

int main(int argc, char** argv) { return fei4bench::runBenchmarks(argc, argv, decoderRows()); }
