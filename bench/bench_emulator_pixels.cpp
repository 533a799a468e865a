// The emulated chip's trigger path in process: what one CAL + LV1 costs for
// a whole injected matrix, for one double column, and for a trigger with
// no hits at all. The work should follow the hits, not the 26,880 pixels.
// And one trigger of a four-chip module's threshold scan (one mask step of
// eight, at the thresholds), with the bytes the board puts on the wire in
// either data format: the emulator's processor time for a whole scan is
// that times 50 settings x 100 injections x 8 mask steps.
#include <benchmark/benchmark.h>

#include <sstream>
#include <vector>

#include "comm/A6Message.h"
#include "emulator/EmulatedBoard.h"
#include "tests/support/ChipCommandBits.h"

namespace {

using Bits = testsupport::ChipCommandBits;

constexpr unsigned int kAllDoubleColumns = 0x0300;  // reg 22: Colpr_Mode 3
constexpr unsigned int kDoubleColumn20 = 0x0028;    // reg 22: Colpr_Mode 0, Colpr_Addr 20 (reversed)
constexpr unsigned int kDigitalInjection = 0x0400;  // reg 21: DIGHITIN_SEL
constexpr unsigned int kPulser300 = 0x00D2;         // reg 21: PlsrDAC 300, reversed

A6Message messageOf(const Bits& bits) {
  const std::vector<unsigned char> bytes = bits.bytes();
  A6Message message(0xA6);
  message.mCommandID = 1;
  message.setPayload(reinterpret_cast<const char*>(bytes.data()), static_cast<int>(bytes.size()));
  return message;
}

class Chip {
 public:
  Chip(unsigned int columnPair, unsigned int pulser, int triggerCount) : mBoard({{1, 0}}, mLog) {
    send(Bits()
             .writeRegister(22, kAllDoubleColumns)
             .writeFrontEnd(std::vector<bool>(672, true))
             .writeRegister(22, columnPair)
             .writeRegister(2, static_cast<unsigned int>(triggerCount) << 12)
             .writeRegister(25, 210u << 8)
             .writeRegister(26, 11u << 3)
             .writeRegister(21, pulser)
             .runMode());
  }
  std::size_t send(const Bits& bits) {
    std::size_t records = 0;
    for (const BoardReply& reply : mBoard.answerCommandMessage(messageOf(bits)))
      records += reply.records.size();
    return records;
  }

 private:
  std::ostringstream mSink;
  EmulatorLog mLog{mSink, mSink, EmulatorLog::kQuiet};
  EmulatedBoard mBoard;
};

void injectAndTrigger(benchmark::State& state, Chip& chip, bool withCal) {
  const Bits injection = withCal ? Bits().cal().idle(40).lv1() : Bits().lv1();
  std::size_t records = 0;
  for (auto _ : state) records += chip.send(injection);
  state.SetItemsProcessed(static_cast<std::int64_t>(records));
  state.counters["records_per_trigger"] =
      static_cast<double>(records) / static_cast<double>(state.iterations());
}

void BM_DigitalInjectionWholeMatrix(benchmark::State& state) {
  Chip chip(kAllDoubleColumns, kDigitalInjection, 1);
  injectAndTrigger(state, chip, true);
}
BENCHMARK(BM_DigitalInjectionWholeMatrix)->Unit(benchmark::kMicrosecond);

void BM_DigitalInjectionOneDoubleColumn(benchmark::State& state) {
  Chip chip(kDoubleColumn20, kDigitalInjection, 1);
  injectAndTrigger(state, chip, true);
}
BENCHMARK(BM_DigitalInjectionOneDoubleColumn)->Unit(benchmark::kMicrosecond);

void BM_AnalogInjectionWholeMatrix(benchmark::State& state) {
  Chip chip(kAllDoubleColumns, kPulser300, 1);
  injectAndTrigger(state, chip, true);
}
BENCHMARK(BM_AnalogInjectionWholeMatrix)->Unit(benchmark::kMicrosecond);

void BM_TriggerWithoutHits(benchmark::State& state) {
  Chip chip(kAllDoubleColumns, kDigitalInjection, 16);
  injectAndTrigger(state, chip, false);
}
BENCHMARK(BM_TriggerWithoutHits)->Unit(benchmark::kMicrosecond);

// Four chips configured at once with the broadcast chip ID, as a module's
// scan configures them: the start-up global DACs, analog injection at about
// the 3,000 e thresholds (PlsrDAC 56), every 8th row enabled.
class Module {
 public:
  explicit Module(bool dense) : mBoard({{1, 0}, {1, 1}, {1, 2}, {1, 3}}, mLog) {
    mBoard.mDenseData = dense;
    std::vector<bool> everyEighthRow(672);
    for (std::size_t i = 0; i < everyEighthRow.size(); ++i) everyEighthRow[i] = i % 8 == 0;
    constexpr int kBroadcast = 8;
    send(Bits(kBroadcast)
             .writeRegister(12, 0x7800)  // PrmpVbpf 30
             .writeRegister(20, 0x0041)  // Vthin_AltFine 130
             .writeRegister(22, kAllDoubleColumns)
             .writeFrontEnd(everyEighthRow)
             .writeRegister(13, 0x2000)  // strobe the Enable latch
             .writeRegister(27, 0x0004)  // Latch_En
             .globalPulse()
             .writeRegister(27, 0)
             .writeRegister(13, 0)
             .writeRegister(2, 1u << 12)
             .writeRegister(25, 210u << 8)
             .writeRegister(26, 11u << 3)
             .writeRegister(21, 0x0070)  // PlsrDAC 56, reversed
             .runMode());
  }
  // Records and wire bytes of one message's answer.
  std::pair<std::size_t, std::size_t> send(const Bits& bits) {
    std::size_t records = 0, bytes = 0;
    for (const BoardReply& reply : mBoard.answerCommandMessage(messageOf(bits))) {
      records += reply.records.size();
      bytes += replyBytes(reply).size();
    }
    return {records, bytes};
  }

 private:
  std::ostringstream mSink;
  EmulatorLog mLog{mSink, mSink, EmulatorLog::kQuiet};
  EmulatedBoard mBoard;
};

void BM_ModuleThresholdScanTrigger(benchmark::State& state) {
  Module module(state.range(0) != 0);
  const Bits injection = Bits().cal().idle(40).lv1();
  std::size_t records = 0, bytes = 0;
  for (auto _ : state) {
    const auto [r, b] = module.send(injection);
    records += r;
    bytes += b;
  }
  const auto iterations = static_cast<double>(state.iterations());
  state.SetItemsProcessed(static_cast<std::int64_t>(records));
  state.counters["records_per_trigger"] = static_cast<double>(records) / iterations;
  state.counters["wire_bytes_per_trigger"] = static_cast<double>(bytes) / iterations;
}
BENCHMARK(BM_ModuleThresholdScanTrigger)->ArgName("dense")->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
