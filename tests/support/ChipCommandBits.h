#ifndef TESTS_SUPPORT_CHIPCOMMANDBITS_H
#define TESTS_SUPPORT_CHIPCOMMANDBITS_H

#include <cstdint>
#include <vector>

namespace testsupport {

// FE-I4B commands as the bits a chip reads, most significant first, for
// the payload of a command-link message; zero bits are idle.
class ChipCommandBits {
 public:
  explicit ChipCommandBits(int chipId = 0) : mChipId(chipId) {}

  ChipCommandBits& bits(std::uint64_t value, int width);
  ChipCommandBits& idle(int count) {
    mBits.insert(mBits.end(), static_cast<std::size_t>(count > 0 ? count : 0), false);
    return *this;
  }
  ChipCommandBits& lv1() { return bits(0x1D, 5); }   // 11101
  ChipCommandBits& bcr() { return bits(0x161, 9); }  // 10110 0001
  ChipCommandBits& ecr() { return bits(0x162, 9); }  // 10110 0010
  ChipCommandBits& cal() { return bits(0x164, 9); }  // 10110 0100
  // Header 10110 1000, code, chip ID, 6-bit field.
  ChipCommandBits& slow(int code, int field) {
    return bits(0x168, 9).bits(code, 4).bits(mChipId, 4).bits(field, 6);
  }
  ChipCommandBits& writeRegister(int address, unsigned int value) { return slow(2, address).bits(value, 16); }
  ChipCommandBits& readRegister(int address) { return slow(1, address); }
  ChipCommandBits& globalPulse() { return slow(9, 0); }
  ChipCommandBits& runMode() { return slow(10, 0x38); }
  ChipCommandBits& confMode() { return slow(10, 0x07); }
  // WrFrontEnd with 672 bits in the order they go on the wire.
  ChipCommandBits& writeFrontEnd(const std::vector<bool>& wireBits);

  std::size_t size() const { return mBits.size(); }
  // Padded with zero bits to whole bytes.
  std::vector<unsigned char> bytes() const;
  // A command-link message (type 0xa6, command ID 1) carrying the bytes.
  std::vector<unsigned char> message() const;

 private:
  int mChipId;
  std::vector<bool> mBits;
};

}  // namespace testsupport

#endif
