#ifndef BENCH_SUPPORT_RECORDSTREAMS_H
#define BENCH_SUPPORT_RECORDSTREAMS_H

#include <cstddef>
#include <cstdint>
#include <vector>

namespace fei4bench {

// A shuffled stream of 24-bit records (three bytes each, most significant
// first): 85 % hit records (columns 1-80, rows 1-336, any ToT codes), 10 %
// data headers, 3 % service records and 2 % value records, their other bits
// random. Shuffled, so no branch on the record kind can be predicted.
std::vector<std::uint8_t> shuffledRecordMix(std::size_t records, std::uint32_t seed = 20131);

}  // namespace fei4bench

#endif
