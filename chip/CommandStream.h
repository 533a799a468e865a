#ifndef CHIP_COMMANDSTREAM_H
#define CHIP_COMMANDSTREAM_H

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "chip/Internal.h"
#include "chip/PixelLayout.h"

// A run of FE-I4B commands as the bits a chip's command decoder reads, most
// significant first, zero bits idle, and its cutting into the payloads of
// command-link messages.
//
// Commands follow each other without idle bits; each keeps its exact length
// (a GlobalPulse is 23 bits here, a WrFrontEnd 695). The stream remembers
// where each command ends, so that it can be cut into messages of at most
// 255 bytes without a command straddling two of them: a decoder that meets
// the end of a message in the middle of a command drops it.
namespace fei4 {

inline constexpr int kTriggerBits = 5;           // LV1: 11101
inline constexpr unsigned kTriggerPattern = 0x1D;
inline constexpr int kShortSlowCommandBits = 23;  // header, code, chip ID, field
inline constexpr int kWriteRegisterBits = 39;     // and 16 data bits
inline constexpr int kWriteFrontEndBits = kShortSlowCommandBits + kShiftRegisterBits;  // 695
inline constexpr int kWriteFrontEndCode = 4;
inline constexpr int kMaxMessagePayload = 255;

class FEI4_INTERNAL CommandStream {
 public:
  using Payload = std::vector<std::uint8_t>;
  using Plane = std::array<std::uint8_t, kShiftRegisterBytes>;

  CommandStream& trigger();
  // A 9-bit fast command (1 BCR, 2 ECR, 4 CAL).
  CommandStream& fastCommand(int code);
  // Chip IDs are cut to 4 bits, fields to 6: a command never spills into
  // its neighbour's bits or changes its length.
  CommandStream& writeRegister(int chip, int address, unsigned short value);
  CommandStream& globalPulse(int chip, int width);
  // WrFrontEnd: the 672 shift-register bits in wire order (PixelConfig::wirePlane).
  CommandStream& writeFrontEnd(int chip, const Plane& bits);
  // Idle bits after the last command; they stay in its message, so that a
  // spacing (a CAL, idle bits, an LV1) is never stretched by a message end.
  CommandStream& idle(int bits);
  // Another stream's commands after these.
  CommandStream& append(const CommandStream& other);

  std::size_t bitCount() const { return mBits.size(); }
  std::size_t commandCount() const { return mCommandEnds.size(); }
  bool empty() const { return mBits.empty(); }

  // The whole stream in bytes, the last padded with zero bits.
  Payload bytes() const;
  // The stream cut at command ends into as few payloads as fit 255 bytes
  // each, taken in order, each padded with zero bits to whole bytes. A
  // command whose idle bits make it longer than 255 bytes by itself gets a
  // payload of its own that long, which a sender refuses whole.
  std::vector<Payload> messages() const;

 private:
  void put(std::uint64_t value, int width);
  void putSlowHeader(int code, int chip, int field);
  CommandStream& endCommand();

  std::vector<std::uint8_t> mBits;        // one bit per element, in wire order
  std::vector<std::size_t> mCommandEnds;  // bit count after each command
};

}  // namespace fei4

#endif
