#include "emulator/EmulatedChip.h"

#include <cstdio>

void EmulatedChip::globalReset() {
  registers.fill(0);
  mode = Mode::kConfiguration;
  configured = false;
}

void EmulatedChip::apply(const FeCommand& command) {
  using Kind = FeCommand::Kind;
  switch (command.kind) {
    case Kind::kBunchCounterReset:
      ++counters.bunchCounterResets;
      break;
    case Kind::kEventCounterReset:
      ++counters.eventCounterResets;
      break;
    case Kind::kCalibrationPulse:
      ++counters.calibrationPulses;
      break;
    case Kind::kReadRegister:
      ++counters.registerReads;
      break;
    case Kind::kWriteRegister:
      registers[static_cast<std::size_t>(command.field)] = static_cast<std::uint16_t>(command.data);
      configured = true;
      ++counters.registerWrites;
      break;
    case Kind::kGlobalReset:
      globalReset();
      ++counters.globalResets;
      break;
    case Kind::kGlobalPulse:
      lastPulseWidth = command.field;
      ++counters.globalPulses;
      break;
    case Kind::kRunMode:
      mode = Mode::kRun;
      ++counters.modeChanges;
      break;
    case Kind::kConfMode:
      mode = Mode::kConfiguration;
      ++counters.modeChanges;
      break;
  }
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
  constexpr int kPerRow = 6;
  char cell[24];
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
