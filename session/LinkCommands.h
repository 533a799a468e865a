#ifndef SESSION_LINKCOMMANDS_H
#define SESSION_LINKCOMMANDS_H

// The command bits a scan over the command link sends, built by the chip
// layer. Kept apart from the scan interface's headers (both name pixel
// matrix constants of their own), so this header passes plain values only.
#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace fei4 {
namespace link {

using Payload = std::vector<std::uint8_t>;
// One double column's 672 shift-register bits in wire order, eight to a
// byte, most significant first (the first bit ends deepest).
using ShiftPattern = std::array<std::uint8_t, 84>;
using Registers = std::array<unsigned, 36>;

// Messages that put `patterns` (one per double column, 40) into the shift
// registers and, when `strobes` is not 0, copy them into the latches whose
// Pixel_Strobes bits it names. Double columns that share a pattern with all
// others are loaded at once (Colpr_Mode 3). Ends with every double column
// selected (Colpr_Mode 3), no strobe and Latch_En off, so that a CAL reaches
// the whole chip; `registers` becomes what the chip then holds.
std::vector<Payload> shiftRegisterLoad(int chipId, Registers& registers, const std::vector<ShiftPattern>& patterns,
                                       unsigned strobes);

// WrRegister messages for every register 1..35 whose word differs between
// `held` and `wanted` (all of them when `all`).
std::vector<Payload> registerWrites(int chipId, const Registers& held, const Registers& wanted, bool all);

// A field by name; false when there is no such field (or the value does not fit).
bool setField(Registers& registers, const char* name, unsigned value);
bool getField(const Registers& registers, const char* name, unsigned& value);

// The command bits of the data path, defined once.
constexpr int kCalCode = 4;       // the fast command CAL
constexpr int kCalBits = 9;       // a fast command's length
constexpr int kLv1Bits = 5;       // an LV1 (the chip layer's kTriggerBits)
constexpr int kLatencyBase = 255;  // an LV1 at crossing t reads from t - (255 - Trig_Lat)
constexpr int kLongestMessageBits = 8 * 255;  // a command-link message's payload
// One LV1 every 16 crossings: no two read-out windows overlap.
constexpr int kTriggerSpacingBits = 16 - kLv1Bits;

// Idle bits between a CAL and its LV1 that put the CAL's hits into the first
// crossing the LV1 reads out: the hits come CalPulseDelay crossings after the
// CAL's last bit, and an LV1 whose last bit is at crossing t reads from
// t - (255 - Trig_Lat) on. Negative when Trig_Lat leaves no room.
int calToTriggerIdleBits(const Registers& registers);

// count times CAL, gapBits idle, LV1, afterBits idle, as few messages of at
// most 255 bytes (and at most perMessage injections, 0: no limit) as hold
// them; triggersPerMessage gets each message's LV1s. A message end pads to a
// whole byte, and padding bits are crossings too: one injection per message
// starts each on a message's first bit.
std::vector<Payload> injections(int count, int gapBits, int afterBits, int perMessage,
                                std::vector<int>& triggersPerMessage);
// count LV1s each followed by spacingBits idle.
std::vector<Payload> triggers(int count, int spacingBits, std::vector<int>& triggersPerMessage);

// One WrFrontEnd of the pattern into the shift registers of the double
// columns Colpr_Mode and Colpr_Addr select.
std::vector<Payload> shiftRegisterWrite(int chipId, const ShiftPattern& pattern);

}  // namespace link
}  // namespace fei4

#endif
