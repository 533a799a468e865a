/*
 * Builds command-link message payloads with CommandStream: register writes, shift-register loads
 * with optional latch strobes, CAL-then-LV1 injection trains and plain LV1 trains. Register
 * changes are made on a working copy of the register words and sent by flush(), which sends only
 * the words that differ from the last ones sent. repeated() splits a train of identical units into
 * messages that each fit one payload and reports how many units each message holds.
 */
#include "session/LinkCommands.h"

#include <algorithm>

#include "chip/CommandStream.h"
#include "chip/RegisterMap.h"

namespace fei4 {
namespace link {
namespace {

// These checks tie the constants in this file to the chip layer's own constants.
static_assert(kLv1Bits == kTriggerBits, "an LV1 is the chip layer's trigger");
static_assert(kLongestMessageBits == 8 * kMaxMessagePayload, "a message is the chip layer's");

constexpr int kColumnPairAll = 3;
constexpr int kColumnPairOne = 0;
constexpr int kLatchPulseWidth = 0;

// Bits a GlobalPulse acts on besides the latch strobes: cleared so that the
// latching pulse does nothing else.
constexpr const char* kPulseBits[] = {"SR_Clr", "SR_Clock", "SR_Read", "HITLD_IN", "S0", "S1"};

void set(Registers& registers, const char* name, unsigned value) { setField(registers, name, value); }

// Sends what changed since `sent`, then remembers it.
void flush(CommandStream& stream, int chipId, Registers& sent, const Registers& working) {
  // Address 0 is never written. Only the low 16 bits of a word are sent, and `sent` is then
  // updated so each change goes out once.
  for (int address = 1; address < kRegisterCount; ++address) {
    const auto a = static_cast<std::size_t>(address);
    if (sent[a] == working[a]) continue;
    stream.writeRegister(chipId, address, static_cast<unsigned short>(working[a] & 0xFFFF));
    sent[a] = working[a];
  }
}

CommandStream::Plane planeOf(const ShiftPattern& pattern) {
  CommandStream::Plane plane{};
  for (std::size_t i = 0; i < plane.size(); ++i) plane[i] = pattern[i];
  return plane;
}

// An empty list counts as all the same.
bool allSame(const std::vector<ShiftPattern>& patterns) {
  for (const ShiftPattern& p : patterns)
    if (p != patterns.front()) return false;
  return true;
}

bool isZero(const ShiftPattern& pattern) {
  for (std::uint8_t byte : pattern)
    if (byte != 0) return false;
  return true;
}

std::vector<Payload> cut(const std::vector<CommandStream>& perMessage) {
  std::vector<Payload> out;
  out.reserve(perMessage.size());
  for (const CommandStream& s : perMessage) out.push_back(s.bytes());
  return out;
}

// Repeats a unit of `unitBits` bits count times, as many to a message as fit.
template <typename AddUnit>
std::vector<Payload> repeated(int count, int unitBits, int limit, std::vector<int>& perMessage, AddUnit add) {
  // Units per message are the payload bits divided by the unit length, never less than 1. With the
  // 2040 bits that kLongestMessageBits allows, a trigger unit of 16 bits gives 127 per message, so
  // count 300 yields messages of 127, 127 and 46, and count 0 yields no messages.
  int perPayload = std::max(1, kMaxMessagePayload * 8 / std::max(1, unitBits));
  if (limit > 0) perPayload = std::min(perPayload, limit);
  std::vector<CommandStream> streams;
  perMessage.clear();
  for (int done = 0; done < count;) {
    const int now = std::min(perPayload, count - done);
    CommandStream stream;
    for (int i = 0; i < now; ++i) add(stream);
    streams.push_back(std::move(stream));
    perMessage.push_back(now);
    done += now;
  }
  return cut(streams);
}

}  // namespace

bool setField(Registers& registers, const char* name, unsigned value) {
  const RegisterField* field = findRegisterField(name);
  // An unknown name, or a value the field cannot hold, returns false and leaves `registers`
  // unchanged.
  if (!field || !fieldFits(*field, value)) return false;
  setFieldValue(*field, registers.data(), value);
  return true;
}

bool getField(const Registers& registers, const char* name, unsigned& value) {
  const RegisterField* field = findRegisterField(name);
  if (!field) return false;
  value = fieldValue(*field, registers.data());
  return true;
}

std::vector<Payload> shiftRegisterLoad(int chipId, Registers& registers, const std::vector<ShiftPattern>& patterns,
                                       unsigned strobes) {
  // `sent` starts as what the chip holds and `working` as what it should hold, so the first flush
  // sends only the pulse and strobe changes.
  Registers sent = registers;
  Registers working = registers;
  for (const char* bit : kPulseBits) set(working, bit, 0);
  set(working, "Pixel_Strobes", strobes);
  set(working, "Latch_En", strobes != 0 ? 1 : 0);
  CommandStream stream;
  // Each load selects the double columns, sends the register changes that selection needs, writes
  // the pattern, and, when strobes are set, pulses to copy it into the latches.
  auto load = [&](int mode, int address, const ShiftPattern& pattern) {
    set(working, "Colpr_Mode", static_cast<unsigned>(mode));
    set(working, "Colpr_Addr", static_cast<unsigned>(address));
    flush(stream, chipId, sent, working);
    stream.writeFrontEnd(chipId, planeOf(pattern));
    if (strobes != 0) stream.globalPulse(chipId, kLatchPulseWidth);
  };
  if (patterns.empty() || allSame(patterns)) {
    load(kColumnPairAll, 0, patterns.empty() ? ShiftPattern{} : patterns.front());
  } else {
    // The patterns differ, so every double column first gets zeros at once. After that only the
    // non-zero columns are loaded one by one, because the zero columns already hold their pattern.
    load(kColumnPairAll, 0, ShiftPattern{});
    for (std::size_t dc = 0; dc < patterns.size(); ++dc)
      if (!isZero(patterns[dc])) load(kColumnPairOne, static_cast<int>(dc), patterns[dc]);
  }
  set(working, "Pixel_Strobes", 0);
  set(working, "Latch_En", 0);
  set(working, "Colpr_Mode", kColumnPairAll);
  set(working, "Colpr_Addr", 0);
  // The reset values are flushed as well, so the chip ends with every double column selected and
  // latching off; `registers` then matches the chip.
  flush(stream, chipId, sent, working);
  registers = working;
  return stream.messages();
}

std::vector<Payload> registerWrites(int chipId, const Registers& held, const Registers& wanted, bool all) {
  CommandStream stream;
  for (int address = 1; address < kRegisterCount; ++address) {
    const auto a = static_cast<std::size_t>(address);
    // With `all` set, every register is written even when it already holds the wanted word.
    if (all || held[a] != wanted[a])
      stream.writeRegister(chipId, address, static_cast<unsigned short>(wanted[a] & 0xFFFF));
  }
  return stream.messages();
}

int calToTriggerIdleBits(const Registers& registers) {
  unsigned latency = 0, delay = 0;
  getField(registers, "Trig_Lat", latency);
  getField(registers, "CalPulseDelay", delay);
  // Example: Trig_Lat 210 and CalPulseDelay 0 give (255 - 210) + 0 - 5 = 40 idle bits. Trig_Lat
  // 252 gives -2, which has no room. A field that cannot be read counts as 0.
  return (kLatencyBase - static_cast<int>(latency)) + static_cast<int>(delay) - kLv1Bits;
}

std::vector<Payload> injections(int count, int gapBits, int afterBits, int perMessage,
                                std::vector<int>& triggersPerMessage) {
  // With gap 40 and no after-bits a unit is 9 + 40 + 5 = 54 bits, so at most 2040 / 54 = 37
  // injections fit in a message.
  const int unit = kCalBits + gapBits + kLv1Bits + afterBits;
  return repeated(count, unit, perMessage, triggersPerMessage, [&](CommandStream& s) {
    s.fastCommand(kCalCode).idle(gapBits).trigger();
    if (afterBits > 0) s.idle(afterBits);
  });
}

std::vector<Payload> triggers(int count, int spacingBits, std::vector<int>& triggersPerMessage) {
  // A limit of 0 puts no cap on the triggers per message beyond what fits in the payload.
  return repeated(count, kLv1Bits + spacingBits, 0, triggersPerMessage, [&](CommandStream& s) {
    s.trigger();
    if (spacingBits > 0) s.idle(spacingBits);
  });
}

std::vector<Payload> shiftRegisterWrite(int chipId, const ShiftPattern& pattern) {
  return CommandStream().writeFrontEnd(chipId, planeOf(pattern)).messages();
}

}  // namespace link
}  // namespace fei4
