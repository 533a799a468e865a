#ifndef TESTS_SUPPORT_RECORDSTREAM_H
#define TESTS_SUPPORT_RECORDSTREAM_H

// A chip's record stream written out by hand for tests: data headers, hit
// records and service records, three bytes each, most significant first.

#include <cstdint>
#include <vector>

namespace fei4::testing {

class RecordStream {
 public:
  RecordStream& header(unsigned lv1id, unsigned bcid, bool flag = false) {
    return word(0xE90000u | (flag ? 1u << 15 : 0u) | (lv1id & 0x1Fu) << 10 | (bcid & 0x3FFu));
  }
  // The chip's Trig_Count headers of one trigger, BCIDs counting up from
  // `bcid`, with no hits.
  RecordStream& trigger(unsigned lv1id, unsigned bcid, int headers) {
    for (int i = 0; i < headers; ++i) header(lv1id, bcid + static_cast<unsigned>(i));
    return *this;
  }
  // ToT codes of (column, row) and (column, row + 1); 15 means no hit.
  RecordStream& hit(unsigned column, unsigned row, unsigned codeTop, unsigned codeBottom = 15) {
    return word(column << 17 | row << 8 | (codeTop & 0xFu) << 4 | (codeBottom & 0xFu));
  }
  RecordStream& service(unsigned code, unsigned count) { return word(0xEF0000u | code << 10 | count); }
  RecordStream& word(std::uint32_t record) {
    mBytes.push_back(static_cast<std::uint8_t>(record >> 16));
    mBytes.push_back(static_cast<std::uint8_t>(record >> 8));
    mBytes.push_back(static_cast<std::uint8_t>(record));
    return *this;
  }
  const std::vector<std::uint8_t>& bytes() const { return mBytes; }

 private:
  std::vector<std::uint8_t> mBytes;
};

}  // namespace fei4::testing

#endif
