#ifndef EMULATOR_FECOMMAND_H
#define EMULATOR_FECOMMAND_H

#include <optional>
#include <string>

#include "emulator/DoubleColumnBits.h"

// An FE-I4B command as a chip sees it after the board forwarded the bit
// pattern from a command-link message.
struct FeCommand {
  enum class Kind {
    kBunchCounterReset,
    kEventCounterReset,
    kCalibrationPulse,
    kReadRegister,
    kWriteRegister,
    kGlobalReset,
    kGlobalPulse,
    kRunMode,
    kConfMode,
    kTrigger,        // LV1
    kWriteFrontEnd,  // 672 bits for the double-column shift registers
  };

  Kind kind = Kind::kBunchCounterReset;
  bool fast = true;
  int chipId = 0;         // slow commands only
  int field = 0;          // register address or pulse width
  unsigned int data = 0;  // register value of a write
  // WrFrontEnd: the bits by shift-register position; the first bit on the
  // wire lands at position 671.
  DoubleColumnBits frontEnd;

  // "write register chip 0 address 29 value 0x0007" and the like.
  std::string describe() const;
};

// The fixed forms the host's command controller sends, one command per
// message: a fast command in 2 bytes, the 9-bit word followed by 7 zero bits.
std::optional<FeCommand> decodeFastCommand(const unsigned char* bytes, std::string& whyInvalid);
// A slow command: 5 bytes, the 39-bit word followed by one zero bit.
std::optional<FeCommand> decodeSlowCommand(const unsigned char* bytes, std::string& whyInvalid);
// Picks the form by the payload length (2 fast, 5 slow; anything else is
// invalid). On failure whyInvalid says what was wrong with the pattern.
std::optional<FeCommand> decodeFeCommand(const unsigned char* payload, int size, std::string& whyInvalid);

#endif
