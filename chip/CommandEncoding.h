#ifndef CHIP_COMMANDENCODING_H
#define CHIP_COMMANDENCODING_H

#include <bitset>

// The FE-I4B serial commands as bit words and their packing into the bytes
// a board forwards to the chips unchanged. libVantor's public face of this
// (daq/FEI4Command.h) is implemented on top of it.
namespace fei4 {

// Fast command: 9 bits, bit 8 first on the wire; the prefix 10110, then a
// 4-bit command field.
inline constexpr unsigned int kFastCommandBits = 9;
inline constexpr unsigned int kFastCommandPrefix = 0x160;
inline constexpr int kFastCommandByteCount = 2;

// Slow command: 39 bits, bit 38 first on the wire. The prefix 10110 and the
// slow marker 1000 (bits 38-30), a 4-bit command code, a 4-bit chip ID, a
// 6-bit field and 16 data bits.
inline constexpr unsigned int kSlowCommandBits = 39;
inline constexpr unsigned long long kSlowCommandPrefix = 0x5A00000000ULL;
inline constexpr int kSlowCommandByteCount = 5;

using FastCommandWord = std::bitset<kFastCommandBits>;
using SlowCommandWord = std::bitset<kSlowCommandBits>;

// The prefix OR'ed with the low 9 bits of code (not range-checked).
FastCommandWord encodeFastCommand(int code);
// The prefix OR'ed with code << 26, chip << 22, field << 16 and data; each
// argument is taken as its 32-bit pattern and each term cut to 39 bits, with
// no masking to the field's own width.
SlowCommandWord encodeSlowCommand(int code, int chip, int field, unsigned short data);
// Exactly kSlowCommandByteCount bytes: the word shifted left by one, most
// significant byte first.
void packSlowCommand(char* out, const SlowCommandWord& word);
// Exactly kFastCommandByteCount bytes: bits 8-1, then 0x80 or 0x00 for bit 0.
void packFastCommand(char* out, const FastCommandWord& word);

}  // namespace fei4

#endif
