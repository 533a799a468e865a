#ifndef EMULATOR_FRONTENDSTREAM_H
#define EMULATOR_FRONTENDSTREAM_H

#include <cstddef>
#include <string>
#include <vector>

#include "emulator/FeCommand.h"

// One command found in a chip's serial bit stream.
struct StreamCommand {
  FeCommand command;
  long firstBit = 0;  // bit offsets in the stream, 0 = MSB of the first byte
  long lastBit = 0;
  // Set when the command is framed correctly but cannot be carried out
  // (a mode command with a pattern that is neither conf nor run).
  std::string invalid;
};

// What a chip reads from a stream of bits: commands in order, and, when the
// stream breaks off into something that is no command, why. The chip cannot
// tell where a command begins after such a break, so the bits from there to
// the end of the stream are dropped.
struct FrontEndStream {
  std::vector<StreamCommand> commands;
  std::string problem;   // empty when every bit was idle or a command
  long problemBit = -1;  // where the unreadable bits begin
  long bitCount = 0;
};

// Reads the bits as the chip's command decoder does, most significant bit
// of the first byte first: 0 bits are idle; 11101 is LV1; 10110 followed by
// 0001 BCR, 0010 ECR, 0100 CAL, 1000 a slow command (4-bit code, 4-bit chip
// ID, 6-bit field, then the code's own data: WrRegister 16 bits,
// WrFrontEnd 672 bits; GlobalReset ends after the chip ID).
FrontEndStream parseFrontEndStream(const unsigned char* bytes, std::size_t size);

#endif
