#ifndef EMULATOR_EMULATEDCHIP_H
#define EMULATOR_EMULATEDCHIP_H

#include <array>
#include <cstdint>
#include <ostream>
#include <vector>

#include "emulator/FeCommand.h"
#include "emulator/Injection.h"
#include "emulator/ParticleSource.h"
#include "emulator/PixelMatrix.h"
#include "emulator/Readout.h"

// One FE-I4B chip behind the emulated board: its global registers, its
// mode and what it has been told to do.
struct EmulatedChip {
  static constexpr int kRegisterCount = 36;
  enum class Mode { kConfiguration, kRun };

  struct Counters {
    unsigned long bunchCounterResets = 0;
    unsigned long eventCounterResets = 0;
    unsigned long calibrationPulses = 0;
    unsigned long globalResets = 0;
    unsigned long globalPulses = 0;
    unsigned long registerWrites = 0;
    unsigned long registerReads = 0;
    unsigned long modeChanges = 0;
    unsigned long triggers = 0;
    unsigned long ignoredInConfigurationMode = 0;  // triggers and calibration pulses
    unsigned long frontEndWrites = 0;
    unsigned long particles = 0;
    unsigned long selfTriggers = 0;
  };

  int module = 0;
  int chipId = 0;   // the number of the layout file, also the 4-bit FE-I4B chip ID
  int channel = 0;  // position on the board, counted over all modules
  std::array<std::uint16_t, kRegisterCount> registers{};
  Mode mode = Mode::kConfiguration;
  // A register was written since start-up or the last global reset.
  bool configured = false;
  int lastPulseWidth = 0;
  Counters counters;
  PixelMatrix pixels;
  InjectionModel injection{AnalogSettings{}, 0};
  TriggerReadout readout;
  // Self-triggers the HitOr bus has asked for, by the BC at which the chip
  // reads out as for an LV1 then; hits before `selfTriggerCovered` are in
  // a window already asked for and trigger nothing more.
  std::vector<long long> selfTriggers;
  long long selfTriggerCovered = 0;

  static bool validAddress(int address) { return address >= 0 && address < kRegisterCount; }
  // A slow command reaches the chip with its own ID or, with bit 3 of the
  // ID (the broadcast bit) set, every chip.
  static constexpr int kBroadcastBit = 8;
  bool takesChipId(int id) const { return id == chipId || (id & kBroadcastBit) != 0; }

  // Applies a command addressed to this chip (or, for a fast command, to
  // all) at a bunch crossing of the command line, and returns the records
  // the chip sends for it: the data of an LV1, the shift-register content
  // a WrFrontEnd pushes out while SR_Read is set. Register reads only count
  // here; their answer is the board's business. Addresses outside the
  // register file are the caller's to refuse.
  std::vector<std::uint32_t> apply(const FeCommand& command, long long bunchCrossing = 0);
  void globalReset(long long bunchCrossing = 0);

  // A particle's charge through the pixels it reached: in run mode the hits
  // of pixels read out wait for a trigger, and with GateHitOr set a hit of
  // a pixel driving HitOr (HitBus latch 0) asks for a self-trigger after
  // the latency. Returns how many pixels went above threshold.
  int receiveParticle(const Particle& particle);
  // The records of the self-triggers due before `end`, each one reply.
  std::vector<std::vector<std::uint32_t>> selfTriggersBefore(long long end);

  FrontEndSettings settings() const { return frontEndSettings(registers); }

  // Header line and register rows, as the emulator's summary shows them.
  void printImage(std::ostream& out) const;
};

const char* modeName(EmulatedChip::Mode mode);

#endif
