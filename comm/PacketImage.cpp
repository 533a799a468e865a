/*
 * Copies payloads into a packet image within a 255-byte bound, and prints an image as numbered
 * rows of four bytes; both packet kinds share these helpers.
 */
#include "comm/PacketImage.h"

#include <cstdio>
#include <cstring>

namespace packet_image {

int putPayload(std::uint8_t* payload, std::uint8_t& size, int offset, const char* data, int length) {
  constexpr int kMaxPayload = 255;
  // The sum is compared as length > 255 - offset, so a large length cannot overflow offset +
  // length; offset 250 with length 6 fails.
  if (length < 0 || offset < 0 || length > kMaxPayload - offset) return -1;
  if (length > 0) std::memcpy(payload + offset, data, static_cast<std::size_t>(length));
  size = static_cast<std::uint8_t>(offset + length);
  return 0;
}

void dumpRows(std::ostream& out, const unsigned char* image, int imageSize, int packetSize) {
  char row[32];
  // i is always 4k. With packetSize 5, rows k = 0 and 1 print (offsets 0 and 4), and k = 2 stops
  // at offset 8.
  for (int k = 0, i = 0; k == 0 || i <= packetSize; ++k, i = 4 * k) {
    unsigned char b[4] = {0, 0, 0, 0};
    for (int j = 0; j < 4 && i + j < imageSize; ++j) b[j] = image[i + j];
    std::snprintf(row, sizeof row, "[%04d] 0x%02x%02x%02x%02x", k, b[0], b[1], b[2], b[3]);
    out << row << std::endl;
  }
}

}  // namespace packet_image
