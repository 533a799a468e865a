// Decoder check: decodes one fixed record of each kind the decoder knows and
// prints its fields.
#include <iostream>

#include "daq/Decoder.h"

namespace {

// One record of each defined kind: data header, hit, address, value, service.
const unsigned char kRecords[][3] = {
    {0xE9, 0x0F, 0x03}, {0xF1, 0x01, 0x4F}, {0xEA, 0xC0, 0x81}, {0xEC, 0x00, 0x01}, {0xEF, 0x47, 0xFF},
};

}  // namespace

void decode_test() {
  std::cout << ">>> decode_test" << std::endl;
  Decoder decoder;
  const std::size_t count = sizeof(kRecords) / sizeof(kRecords[0]);
  for (std::size_t i = 0; i < count; ++i) {
    char buffer[3];
    for (int b = 0; b < 3; ++b) buffer[b] = static_cast<char>(kRecords[i][b]);
    decoder.decode(buffer);
    decoder.info(std::cout);
    if (i + 1 < count) decoder.clear();
  }
}

int main() {
  decode_test();
  return 0;
}
