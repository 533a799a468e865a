#ifndef COMM_PACKETIMAGE_H
#define COMM_PACKETIMAGE_H

#include <cstdint>
#include <ostream>

// Helpers shared by the two packet kinds, whose images differ only in their
// header length.
namespace packet_image {

// Copies length bytes to payload + offset and sets size to offset + length,
// unless that would pass 255 bytes or length is negative: then -1 and
// nothing changes.
int putPayload(std::uint8_t* payload, std::uint8_t& size, int offset, const char* data, int length);

// Writes the byte rows of a dump: "[%04d] 0x%02x%02x%02x%02x" for k = 0, 1,
// ... with offset 4k into the image, the first row always and each further
// row while its offset does not pass packetSize.
void dumpRows(std::ostream& out, const unsigned char* image, int imageSize, int packetSize);

}  // namespace packet_image

#endif
