/*
 * Carries out what one chip does with commands, particles and its own HitOr requests, and prints
 * its state. Each action decodes the current registers through settings() at the moment it runs,
 * so register writes take effect on the next command, particle or trigger. The mode decides
 * whether calibration pulses, triggers and particle hits reach the readout, which holds the hits
 * until a trigger or self-trigger asks for them. Self-triggers are queued by receiveParticle and
 * drained in order by selfTriggersBefore.
 */
#include "emulator/EmulatedChip.h"

#include <cstdio>

namespace {

constexpr int kBitsPerValueRecord = 16;

// What a WrFrontEnd pushes out of the DCs while SR_Read is set: per DC an
// address record (shift-register type, the DC's number) when
// Conf_AddrEnable is set, then 42 value records of 16 bits each, in the
// order the bits leave (position 671 first, as the MSB of the first).
std::vector<std::uint32_t> shiftRegisterRecords(const std::vector<int>& doubleColumns,
                                                const std::vector<DoubleColumnBits>& shiftedOut,
                                                bool addressRecords) {
  std::vector<std::uint32_t> records;
  for (std::size_t i = 0; i < doubleColumns.size(); ++i) {
    if (addressRecords) records.push_back(record::address(true, static_cast<unsigned int>(doubleColumns[i])));
    unsigned int word = 0;
    for (int leaving = 0; leaving < DoubleColumnBits::kBits; ++leaving) {
      // Position kBits - 1 leaves first and is shifted furthest left, so after 16 steps it is the
      // first word's MSB; the first word holds positions kBits - 1 down to kBits - 16.
      word = (word << 1) | (shiftedOut[i].get(DoubleColumnBits::kBits - 1 - leaving) ? 1u : 0u);
      // A word is pushed and cleared after leaving = 15, 31, 47 and so on; bits after the last
      // full 16 would not be sent.
      if (leaving % kBitsPerValueRecord == kBitsPerValueRecord - 1) {
        records.push_back(record::value(word));
        word = 0;
      }
    }
  }
  return records;
}

}  // namespace

// Counters, the pixel latches and selfTriggerCovered are left as they are; only registers, mode,
// readout and queued self-triggers start over.
void EmulatedChip::globalReset(long long bunchCrossing) {
  registers.fill(0);
  mode = Mode::kConfiguration;
  configured = false;
  readout.reset(bunchCrossing);
  selfTriggers.clear();
}

int EmulatedChip::receiveParticle(const Particle& particle) {
  ++counters.particles;
  const FrontEndSettings s = settings();
  std::vector<Hit> hits;
  bool hitOr = false;
  int fired = 0;
  for (const Particle::Share& share : particle.shares) {
    const PixelAddress pixel{share.column, share.row};
    // Pixels of a disabled double column neither count as fired nor drive HitOr.
    if (s.doubleColumnDisabled(PixelMatrix::doubleColumnOf(pixel.column))) continue;
    const int tot = injection.hitTot(pixels, pixel, share.charge, s);
    if (tot <= 0) continue;
    ++fired;
    // HitBus latch 0 means the pixel drives HitOr.
    if (!pixels.latch(PixelMatrix::kHitBus, pixel)) hitOr = true;
    // Only Enable-latched pixels keep a hit for readout; fired also counts pixels that are above
    // threshold but not read out.
    if (pixels.latch(PixelMatrix::kEnable, pixel)) hits.push_back({pixel.column, pixel.row, tot});
  }
  // Outside run mode the particle is counted and its pixels are reported, but no hit is stored and
  // no self-trigger is asked for.
  if (mode != Mode::kRun) return fired;
  readout.addHits(particle.bunchCrossing, std::move(hits));
  // Example: a hit at BC 1000 with triggerCount 16 covers up to 1016, so HitOr hits at 1001 to
  // 1015 add nothing and one at 1016 asks again.
  if (hitOr && s.gateHitOr && particle.bunchCrossing >= selfTriggerCovered) {
    // Read out as an LV1 whose window starts at the hit's BC.
    selfTriggers.push_back(particle.bunchCrossing + TriggerReadout::kLongestLatency - s.triggerLatency);
    selfTriggerCovered = particle.bunchCrossing + s.triggerCount;
  }
  return fired;
}

std::vector<std::vector<std::uint32_t>> EmulatedChip::selfTriggersBefore(long long end) {
  std::vector<std::vector<std::uint32_t>> replies;
  // Stops at the first queued entry not before end; later entries wait for a later call.
  while (!selfTriggers.empty() && selfTriggers.front() < end) {
    const long long at = selfTriggers.front();
    selfTriggers.erase(selfTriggers.begin());
    ++counters.selfTriggers;
    const FrontEndSettings s = settings();
    // The settings are taken at readout time, not at the time of the hit that asked for it.
    replies.push_back(readout.trigger(at, s, injection.noiseHits(pixels, s, s.triggerCount)));
  }
  return replies;
}

std::vector<std::uint32_t> EmulatedChip::apply(const FeCommand& command, long long bunchCrossing) {
  using Kind = FeCommand::Kind;
  // Read once, before the command runs; kRunMode and kConfMode change mode only afterwards.
  const bool running = mode == Mode::kRun;
  switch (command.kind) {
    case Kind::kBunchCounterReset:
      ++counters.bunchCounterResets;
      readout.bunchCounterReset(bunchCrossing);
      break;
    case Kind::kEventCounterReset:
      ++counters.eventCounterResets;
      readout.eventCounterReset();
      break;
    case Kind::kCalibrationPulse: {
      ++counters.calibrationPulses;
      if (!running) {
        ++counters.ignoredInConfigurationMode;
        break;
      }
      const FrontEndSettings s = settings();
      // The injected hits are placed calPulseDelay BCs after the command's bunch crossing.
      readout.addHits(bunchCrossing + s.calPulseDelay, injection.inject(pixels, s));
      break;
    }
    case Kind::kTrigger: {
      ++counters.triggers;
      if (!running) {
        ++counters.ignoredInConfigurationMode;
        break;
      }
      const FrontEndSettings s = settings();
      return readout.trigger(bunchCrossing, s, injection.noiseHits(pixels, s, s.triggerCount));
    }
    case Kind::kWriteFrontEnd: {
      ++counters.frontEndWrites;
      const FrontEndSettings s = settings();
      // The column-pair mode and address pick the double columns, as for a global pulse.
      const std::vector<int> dcs = selectedDoubleColumns(s.colprMode, s.colprAddress);
      const std::vector<DoubleColumnBits> out = pixels.shiftIn(dcs, command.frontEnd);
      // Without SR_Read the bits pushed out are discarded and the chip sends nothing.
      if (s.shiftRegisterRead) return shiftRegisterRecords(dcs, out, s.addressRecords);
      break;
    }
    case Kind::kReadRegister:
      ++counters.registerReads;
      break;
    case Kind::kWriteRegister:
      // The field is used as the register index; refusing addresses outside the register file is
      // left to the caller.
      registers[static_cast<std::size_t>(command.field)] = static_cast<std::uint16_t>(command.data);
      configured = true;
      ++counters.registerWrites;
      break;
    case Kind::kGlobalReset:
      globalReset(bunchCrossing);
      ++counters.globalResets;
      break;
    case Kind::kGlobalPulse: {
      lastPulseWidth = command.field;
      ++counters.globalPulses;
      const FrontEndSettings s = settings();
      pixels.globalPulse(selectedDoubleColumns(s.colprMode, s.colprAddress), s.pulse);
      break;
    }
    case Kind::kRunMode:
      mode = Mode::kRun;
      ++counters.modeChanges;
      break;
    case Kind::kConfMode:
      mode = Mode::kConfiguration;
      ++counters.modeChanges;
      break;
  }
  return {};
}

const char* modeName(EmulatedChip::Mode mode) {
  return mode == EmulatedChip::Mode::kRun ? "run mode" : "configuration mode";
}

void EmulatedChip::printImage(std::ostream& out) const {
  out << "  chip " << chipId << " of module " << module << " (channel " << channel << "): " << modeName(mode)
      << "; register writes " << counters.registerWrites << ", register reads " << counters.registerReads
      << ", global resets " << counters.globalResets << ", global pulses " << counters.globalPulses
      << ", mode changes " << counters.modeChanges << ", bunch counter resets " << counters.bunchCounterResets
      << ", event counter resets " << counters.eventCounterResets << ", calibration pulses "
      << counters.calibrationPulses << '\n';
  out << "    triggers " << counters.triggers;
  if (counters.particles) out << ", self-triggers " << counters.selfTriggers << ", particles " << counters.particles;
  out << ", front-end writes " << counters.frontEndWrites
      << ", triggers and calibration pulses ignored in configuration mode "
      << counters.ignoredInConfigurationMode << '\n';
  constexpr int kPerRow = 6;
  // One cell is 11 characters for a two-digit register and a 16-bit value, which fits in 24.
  char cell[24];
  // Six cells per row, so the 36 registers print as six rows.
  for (int row = 0; row < kRegisterCount; row += kPerRow) {
    out << "   ";
    for (int reg = row; reg < row + kPerRow && reg < kRegisterCount; ++reg) {
      std::snprintf(cell, sizeof cell, " R%02d=0x%04x", reg, registers[static_cast<std::size_t>(reg)]);
      out << cell;
    }
    out << '\n';
  }
  out.flush();
}
