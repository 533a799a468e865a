// The C++ batch decoder's rows for the bytes of a file, written as they lie
// in memory (24 bytes per record) to another file: the reference the Python
// module's decode_records() is compared with.
//
// Usage: fei4_decode_rows RECORDS_FILE ROWS_FILE
#include <fstream>
#include <iostream>
#include <iterator>
#include <vector>

#include "data/RecordBatch.h"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::cerr << "usage: fei4_decode_rows RECORDS_FILE ROWS_FILE\n";
    return 2;
  }
  std::ifstream in(argv[1], std::ios::binary);
  const std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(in)),
                                        std::istreambuf_iterator<char>());
  if (!in.eof() && in.fail()) {
    std::cerr << "fei4_decode_rows: cannot read " << argv[1] << "\n";
    return 1;
  }
  std::vector<fei4::DecodedRecord> rows(bytes.size() / fei4::kRecordBytes);
  fei4::decodeRows(bytes.data(), bytes.size(), rows.data());
  std::ofstream out(argv[2], std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(rows.data()),
            static_cast<std::streamsize>(rows.size() * sizeof(fei4::DecodedRecord)));
  out.close();
  if (!out) {
    std::cerr << "fei4_decode_rows: cannot write " << argv[2] << "\n";
    return 1;
  }
  return 0;
}
