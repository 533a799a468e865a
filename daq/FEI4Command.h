#ifndef DAQ_FEI4COMMAND_H
#define DAQ_FEI4COMMAND_H

#include <bitset>

// Bit patterns of the FE-I4B serial commands and their packing into bytes for
// the board, which forwards them to the chips unchanged. Pure computation.

// Fast command: 9 bits, bit 8 first on the wire. The prefix 10110 followed by
// a 4-bit command field.
constexpr unsigned int kFastCommandBits = 9;
constexpr unsigned int kFastCommandHeader = 0x160;
constexpr int kFastCommandBytes = 2;

// Slow command: 39 bits, bit 38 first on the wire. Prefix 10110 and the slow
// marker 1000 form the header (101101000 in bits 38-30), then a 4-bit command
// code, a 4-bit chip ID, a 6-bit field and 16 data bits.
constexpr unsigned int kSlowCommandBits = 39;
constexpr unsigned long long kSlowCommandHeader = 0x5A00000000ULL;
constexpr int kSlowCommandBytes = 5;

using FastCommand = std::bitset<kFastCommandBits>;
using SlowCommand = std::bitset<kSlowCommandBits>;

// Fast command codes.
constexpr int kBunchCounterReset = 1;
constexpr int kEventCounterReset = 2;
constexpr int kCalibrationPulse = 4;

// Slow command codes and the field patterns of the mode command.
constexpr int kReadRegister = 1;
constexpr int kWriteRegister = 2;
constexpr int kGlobalReset = 8;
constexpr int kGlobalPulse = 9;
constexpr int kSetMode = 10;
constexpr int kConfModeField = 7;  // 000111
constexpr int kRunModeField = 56;  // 111000

// kFastCommandHeader | (code & 0x1FF). The code is not range-checked: a code
// above 15 merges into the prefix bits.
FastCommand fastCommandWord(int code);

// The header OR'ed with code << 26, chip << 22, field << 16 and data, each
// argument taken as its 32-bit unsigned pattern and each term cut to 39 bits.
// No argument is masked to its own width: callers keep chip in 0-15 and
// field in 0-63, otherwise the bits spill into the neighbouring fields.
SlowCommand slowCommandWord(int code, int chip, int field, unsigned short data);

// Writes exactly 5 bytes: the command shifted left by one, most significant
// byte first, so the last bit of out[4] is always 0.
void bitset2chararray(char* out, const SlowCommand& command);

// Writes exactly 2 bytes: bits 8-1 of the word, then 0x80 or 0x00 for bit 0.
void fastCommandBytes(char* out, const FastCommand& command);

#endif
