// Configuring one whole chip's pixels (13 latches of 26,880 pixels) through
// DaqControllerN against the board-emulator program, until the emulator has
// carried it out (a register read after it is answered): a configuration
// that differs in every double column (520 WrFrontEnd, 260 messages) and
// one whose every latch is the same in all double columns (13 WrFrontEnd
// with Colpr_Mode 3). The reference sends the very same message bytes from
// a bare socket. Also the read-back of a whole chip through the shift
// registers (520 WrFrontEnd with SR_Read, 22,360 records back).
#include <benchmark/benchmark.h>

#include <memory>
#include <random>
#include <string>
#include <vector>

#include "bench/support/ResultTable.h"
#include "chip/PixelSequence.h"
#include "chip/StartupSequence.h"
#include "daq/DaqControllerN.h"
#include "daq/FEI4B.h"
#include "tests/support/ControllerLinks.h"
#include "tests/support/EmulatorProcess.h"
#include "tests/support/LoopbackSockets.h"

namespace {

using fei4bench::Quantity;
using fei4bench::Row;
using Bytes = std::vector<unsigned char>;

constexpr int kChip = 0;
constexpr int kReplyTimeoutMs = 5000;
// RdRegister of register 27, chip 0, as one message: the answer marks the
// end of everything sent before it.
const Bytes kReadRegister27 = {0xA6, 0x01, 0x05, 0xB4, 0x08, 0x36, 0x00, 0x00};

std::unique_ptr<FEI4B> chipModel(bool random) {
  auto chip = std::make_unique<FEI4B>(kChip, true);
  for (const fei4::RegisterValue& reg : fei4::kStartupImage) chip->setRegister(reg.address, reg.value);
  if (!random) return chip;
  std::mt19937 rng(7);
  for (unsigned short& latches : chip->mPixelLatches) latches = static_cast<unsigned short>(rng() & 0x1FFF);
  return chip;
}

struct Emulator {
  Emulator() : process(FEI4_BOARD_EMULATOR_PATH, testsupport::withFreePorts({"-q"})) {}
  testsupport::EmulatorProcess process;
};

void BM_WritePixelConfig(benchmark::State& state) {
  Emulator emulator;
  DaqControllerN daq;
  if (!emulator.process.listening() ||
      testsupport::connectController(daq, emulator.process.tcpPort(), emulator.process.udpPort(), kReplyTimeoutMs) !=
          0) {
    state.SkipWithError("no emulator");
    return;
  }
  const std::unique_ptr<FEI4B> chip = chipModel(state.range(0) != 0);
  for (auto _ : state) {
    daq.writePixelConfig(kChip, *chip);
    daq.readRegister(kChip, 27);
  }
  state.counters["configs_per_s"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_WritePixelConfig)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond)->UseRealTime();

// The same messages, prepared once, from a bare socket.
void BM_BareWritePixelConfig(benchmark::State& state) {
  Emulator emulator;
  if (!emulator.process.listening()) {
    state.SkipWithError("no emulator");
    return;
  }
  const testsupport::OwnedFd link = testsupport::connectTo(emulator.process.tcpPort());
  testsupport::setTimeouts(link.get(), std::chrono::milliseconds(kReplyTimeoutMs));
  const std::unique_ptr<FEI4B> chip = chipModel(state.range(0) != 0);
  fei4::RegisterImage image{};
  for (int reg = 0; reg < fei4::kRegisterCount; ++reg) image[static_cast<std::size_t>(reg)] = chip->mRegisters[reg];
  Bytes stream;
  for (const auto& payload : fei4::PixelSequence(kChip, image).writeConfig(fei4::PixelConfig(chip->mPixelLatches)).messages()) {
    stream.insert(stream.end(), {0xA6, 0x01, static_cast<unsigned char>(payload.size())});
    stream.insert(stream.end(), payload.begin(), payload.end());
  }
  stream.insert(stream.end(), kReadRegister27.begin(), kReadRegister27.end());
  for (auto _ : state) {
    testsupport::sendAll(link.get(), stream);
    // Two records, each three header bytes and the filler its third announces.
    for (int record = 0; record < 2; ++record) {
      std::size_t wanted = 3;
      Bytes got;
      while (got.size() < wanted) {
        const Bytes some = testsupport::receiveSome(link.get(), wanted - got.size());
        if (some.empty()) {
          state.SkipWithError("no answer");
          return;
        }
        got.insert(got.end(), some.begin(), some.end());
        if (got.size() == 3) wanted = 3 + got[2];
      }
    }
  }
  state.counters["configs_per_s"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_BareWritePixelConfig)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ReadPixelConfig(benchmark::State& state) {
  Emulator emulator;
  DaqControllerN daq;
  if (!emulator.process.listening() ||
      testsupport::connectController(daq, emulator.process.tcpPort(), emulator.process.udpPort(), kReplyTimeoutMs) !=
          0) {
    state.SkipWithError("no emulator");
    return;
  }
  const std::unique_ptr<FEI4B> chip = chipModel(true);
  daq.writePixelConfig(kChip, *chip);
  auto readBack = std::make_unique<FEI4B>(*chip);
  for (auto _ : state) {
    if (daq.readPixelConfig(kChip, *readBack) != 0) {
      state.SkipWithError("read-back failed");
      return;
    }
  }
  state.counters["configs_per_s"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_ReadPixelConfig)->Unit(benchmark::kMillisecond)->UseRealTime();

std::vector<Row> pixelRows() {
  return {
      {"DaqControllerN::writePixelConfig, every latch differing between double columns, against the emulator",
       Quantity::of("BM_WritePixelConfig/1", "configs_per_s"),
       Quantity::of("BM_BareWritePixelConfig/1", "configs_per_s"), 1.0, "chips/s"},
      {"DaqControllerN::writePixelConfig, every latch the same in all double columns, against the emulator",
       Quantity::of("BM_WritePixelConfig/0", "configs_per_s"),
       Quantity::of("BM_BareWritePixelConfig/0", "configs_per_s"), 1.0, "chips/s"},
      {"DaqControllerN::readPixelConfig of a whole chip against the emulator",
       Quantity::of("BM_ReadPixelConfig", "configs_per_s"), {}, 1.0, "chips/s"},
  };
}

}  // namespace

int main(int argc, char** argv) { return fei4bench::runBenchmarks(argc, argv, pixelRows()); }
