#include "session/LinkScanTarget.h"

#include <algorithm>
#include <string>

#include "daq/DaqControllerN.h"
#include "daq/FEI4B.h"
#include "data/TotCode.h"
#include "session/LinkReadout.h"

namespace fei4 {
namespace {

using Clock = std::chrono::steady_clock;

// Adds the time from construction to destruction to a total.
class Stopwatch {
 public:
  explicit Stopwatch(double& total) : mTotal(total), mStart(Clock::now()) {}
  ~Stopwatch() { mTotal += std::chrono::duration<double>(Clock::now() - mStart).count(); }
  Stopwatch(const Stopwatch&) = delete;
  Stopwatch& operator=(const Stopwatch&) = delete;

 private:
  double& mTotal;
  Clock::time_point mStart;
};

// The injection capacitors and the pulser's step (chip facts): 3.8 fF and
// 1.9 fF, 1.5 mV per PlsrDAC step; the target injects through both.
constexpr double kLargeCapacitorF = 3.8e-15;
constexpr double kSmallCapacitorF = 1.9e-15;
constexpr double kPulserStepV = 1.5e-3;
constexpr double kElementaryCharge = 1.602176634e-19;

constexpr unsigned kCapacitorStrobes = (1u << 6) | (1u << 7);
constexpr int kLv1Bits = 5;
constexpr int kCalBits = 9;
// Idle bits after each random trigger: one every 16 crossings, so that no
// two read-out windows overlap.
constexpr int kTriggerSpacingBits = 16 - kLv1Bits;
// Messages sent ahead of the one whose data is being read.
constexpr std::size_t kMessagesInFlight = 4;
// Once the expected data headers are in, the last crossing's hits follow
// in the same reply: a short quiet period is enough.
constexpr std::chrono::milliseconds kQuietPeriod{3};

const char* quantityName(PixelValue which) {
  switch (which) {
    case PixelValue::Enable: return "enable";
    case PixelValue::Tdac: return "tdac";
    case PixelValue::Fdac: return "fdac";
  }
  return "enable";
}

unsigned quantityMaximum(PixelValue which) {
  switch (which) {
    case PixelValue::Enable: return 1;
    case PixelValue::Tdac: return 31;
    case PixelValue::Fdac: return 15;
  }
  return 0;
}

struct NamedMap {
  const char* quantity;
  PixelMap<std::uint8_t> ChipConfiguration::*map;
};
constexpr NamedMap kConfigurationMaps[] = {
    {"enable", &ChipConfiguration::enable},         {"tdac", &ChipConfiguration::tdac},
    {"fdac", &ChipConfiguration::fdac},             {"cap_large", &ChipConfiguration::largeCapacitor},
    {"cap_small", &ChipConfiguration::smallCapacitor}, {"hitbus", &ChipConfiguration::hitBus}};

void readMap(const FEI4B& chip, const char* quantity, PixelMap<std::uint8_t>& out) {
  out = PixelMap<std::uint8_t>(0);
  for (int row = 1; row <= kRows; ++row) {
    for (int column = 1; column <= kColumns; ++column) {
      unsigned value = 0;
      chip.getPixel(quantity, column, row, value);
      out.at(column, row) = static_cast<std::uint8_t>(value);
    }
  }
}

bool writeMap(FEI4B& chip, const char* quantity, const PixelMap<std::uint8_t>& values) {
  for (int row = 1; row <= kRows; ++row) {
    for (int column = 1; column <= kColumns; ++column)
      if (chip.setPixel(quantity, column, row, values.at(column, row)) != 0) return false;
  }
  return true;
}

// The step's pattern for one double column, in wire order: shift-register
// position p goes out as bit 671 - p.
link::ShiftPattern patternOf(const MaskStep& step, int doubleColumn) {
  link::ShiftPattern pattern{};
  constexpr int kPositions = 2 * kRows;
  for (int p = 0; p < kPositions; ++p) {
    const bool left = p < kRows;
    const int column = 2 * doubleColumn + (left ? 1 : 2);
    const int row = left ? kRows - p : p - (kRows - 1);
    if (!step.selects(column, row)) continue;
    const int wire = kPositions - 1 - p;
    pattern[static_cast<std::size_t>(wire / 8)] |= static_cast<std::uint8_t>(0x80u >> (wire % 8));
  }
  return pattern;
}

}  // namespace

LinkScanTarget::LinkScanTarget(DaqControllerN& daq, FEI4B& chip, std::chrono::milliseconds replyTimeout)
    : mDaq(daq), mChip(chip), mReplyTimeout(replyTimeout) {}

link::Registers LinkScanTarget::image() const {
  link::Registers registers{};
  for (std::size_t a = 0; a < registers.size(); ++a) registers[a] = mChip.mRegisters[a] & 0xFFFF;
  return registers;
}

void LinkScanTarget::setImage(const link::Registers& registers) {
  for (std::size_t a = 0; a < registers.size(); ++a) mChip.mRegisters[a] = registers[a];
}

unsigned LinkScanTarget::field(const char* name) const {
  unsigned value = 0;
  link::getField(image(), name, value);
  return value;
}

Status LinkScanTarget::enterMode(Mode mode) {
  if (mode == mMode) return Status::success();
  const int chipId = mChip.mChipID;
  const int sent = mode == Mode::Run ? mDaq.setRunMode(chipId) : mDaq.setConfMode(chipId);
  if (sent != 0 || mDaq.lastRequest().outcome != RequestOutcome::kDone) {
    mMode = Mode::Unknown;
    return Status::failure(std::string("the command link did not take the ") +
                           (mode == Mode::Run ? "run" : "configuration") + " mode command");
  }
  mMode = mode;
  return Status::success();
}

Status LinkScanTarget::send(const std::vector<link::Payload>& messages, const char* what) {
  for (link::Payload payload : messages) {
    if (mDaq.sendCommandBits(payload) != 0 || mDaq.lastRequest().outcome != RequestOutcome::kDone)
      return Status::failure(std::string("the command link did not take ") + what);
    ++mTiming.messages;
  }
  return Status::success();
}

Status LinkScanTarget::writeRegisters(const link::Registers& wanted, const char* what) {
  Stopwatch watch(mTiming.configuration);
  if (Status entered = enterMode(Mode::Configuration); !entered) return entered;
  Status sent = send(link::registerWrites(mChip.mChipID, image(), wanted, false), what);
  if (sent) setImage(wanted);
  return sent;
}

Status LinkScanTarget::readConfiguration(ChipConfiguration& out) {
  out = ChipConfiguration{};
  const link::Registers registers = image();
  out.globalRegisters.assign(registers.begin(), registers.end());
  for (const NamedMap& named : kConfigurationMaps) readMap(mChip, named.quantity, out.*named.map);
  return Status::success();
}

Status LinkScanTarget::writeConfiguration(const ChipConfiguration& configuration) {
  const SessionLog::Scope logScope(mLog);
  if (configuration.globalRegisters.size() != image().size())
    return Status::failure("a configuration needs all " + std::to_string(image().size()) + " global registers, not " +
                           std::to_string(configuration.globalRegisters.size()));
  for (const NamedMap& named : kConfigurationMaps) {
    const PixelMap<std::uint8_t>& map = configuration.*named.map;
    if (!map.empty() && map.values().size() != static_cast<std::size_t>(kPixels))
      return Status::failure(std::string("the configuration's ") + named.quantity + " map does not cover the matrix");
  }
  // Checked against a copy first: a bad value leaves the chip's image alone.
  FEI4B candidate = mChip;
  for (const NamedMap& named : kConfigurationMaps) {
    const PixelMap<std::uint8_t>& map = configuration.*named.map;
    if (!map.empty() && !writeMap(candidate, named.quantity, map))
      return Status::failure(std::string("the configuration's ") + named.quantity + " map holds a value out of range");
  }
  Stopwatch watch(mTiming.configuration);
  if (Status entered = enterMode(Mode::Configuration); !entered) return entered;
  link::Registers wanted{};
  for (std::size_t a = 0; a < wanted.size(); ++a) wanted[a] = configuration.globalRegisters[a];
  if (Status sent = send(link::registerWrites(mChip.mChipID, image(), wanted, true), "the register writes"); !sent)
    return sent;
  setImage(wanted);
  std::copy(std::begin(candidate.mPixelLatches), std::end(candidate.mPixelLatches), std::begin(mChip.mPixelLatches));
  mStepLoaded = false;
  if (mDaq.writePixelConfig(mChip.mChipID, mChip) != 0)
    return Status::failure("the command link did not take the pixel latch writes");
  return Status::success();
}

Status LinkScanTarget::readPixels(PixelValue which, PixelMap<std::uint8_t>& out) {
  readMap(mChip, quantityName(which), out);
  return Status::success();
}

Status LinkScanTarget::writePixels(PixelValue which, const PixelMap<std::uint8_t>& values) {
  const SessionLog::Scope logScope(mLog);
  if (values.values().size() != static_cast<std::size_t>(kPixels))
    return Status::failure(std::string("a ") + quantityName(which) + " map must cover all " +
                           std::to_string(kPixels) + " pixels");
  const unsigned maximum = quantityMaximum(which);
  for (std::uint8_t value : values.values()) {
    if (value > maximum)
      return Status::failure(std::string(quantityName(which)) + " value " + std::to_string(value) +
                             " is out of range 0.." + std::to_string(maximum));
  }
  Stopwatch watch(mTiming.configuration);
  if (Status entered = enterMode(Mode::Configuration); !entered) return entered;
  writeMap(mChip, quantityName(which), values);
  mStepLoaded = false;  // the latch writes go through the shift registers
  if (mDaq.writePixelConfig(mChip.mChipID, mChip) != 0)
    return Status::failure("the command link did not take the pixel latch writes");
  return Status::success();
}

Status LinkScanTarget::setInjectionMode(InjectionMode mode) {
  const SessionLog::Scope logScope(mLog);
  link::Registers wanted = image();
  link::setField(wanted, "DIGHITIN_SEL", mode == InjectionMode::Digital ? 1 : 0);
  if (Status written = writeRegisters(wanted, "the injection mode"); !written) return written;
  if (mode != mInjection) mStepLoaded = false;
  mInjection = mode;
  return Status::success();
}

Status LinkScanTarget::setPulserDac(int dac) {
  const SessionLog::Scope logScope(mLog);
  if (dac < 0 || dac > 1023)
    return Status::failure("pulser DAC " + std::to_string(dac) + " is out of range 0..1023");
  link::Registers wanted = image();
  link::setField(wanted, "PlsrDAC", static_cast<unsigned>(dac));
  return writeRegisters(wanted, "the pulser setting");
}

Status LinkScanTarget::selectMaskStep(const MaskStep& step) {
  if (step.count < 1 || step.count > 2 * kRows || step.index < 0 || step.index >= step.count || !step.region.valid())
    return Status::failure("mask step " + std::to_string(step.index) + " of " + std::to_string(step.count) +
                           " is not a step of a valid region");
  mStep = step;
  mStepLoaded = false;
  return loadMaskStep();
}

Status LinkScanTarget::loadMaskStep() {
  if (mStepLoaded) return Status::success();
  if (!mStep) return Status::failure("no mask step selected before the injection");
  Stopwatch watch(mTiming.configuration);
  if (Status entered = enterMode(Mode::Configuration); !entered) return entered;
  std::vector<link::ShiftPattern> patterns;
  patterns.reserve(kColumns / 2);
  for (int dc = 0; dc < kColumns / 2; ++dc) patterns.push_back(patternOf(*mStep, dc));
  link::Registers registers = image();
  const bool analog = mInjection == InjectionMode::Analog;
  if (Status sent = send(link::shiftRegisterLoad(mChip.mChipID, registers, patterns, analog ? kCapacitorStrobes : 0),
                         "the mask step");
      !sent)
    return sent;
  setImage(registers);
  if (analog) {
    // The capacitor latches now hold the step's pattern.
    for (int column = 1; column <= kColumns; ++column) {
      for (int row = 1; row <= kRows; ++row) {
        const unsigned on = mStep->selects(column, row) ? 1 : 0;
        mChip.setPixel("cap_large", column, row, on);
        mChip.setPixel("cap_small", column, row, on);
      }
    }
  }
  mStepLoaded = true;
  return Status::success();
}

int LinkScanTarget::totOfCode(int code, int hitDiscConfig) const {
  return fei4::totOfCode(code, hitDiscConfig);
}

Status LinkScanTarget::sendAndRead(const std::vector<link::Payload>& messages,
                                   const std::vector<int>& triggersPerMessage, Readout& out) {
  const unsigned triggerCount = field("Trig_Count");
  const std::uint64_t headersPerTrigger = triggerCount == 0 ? 16 : triggerCount;
  const int hitDiscConfig = static_cast<int>(field("HitDiscCnfg"));
  // With a reply time-out on, the link's write drops waiting input: off
  // while data of earlier messages is still to be read.
  const int savedTimeout = mDaq.mTcpComm.receiveTimeout();
  mDaq.mTcpComm.setReceiveTimeout(0);
  Status status = Status::success();
  std::size_t sent = 0;
  auto sendUpTo = [&](std::size_t limit) {
    Stopwatch watch(mTiming.triggering);
    for (; sent < std::min(limit, messages.size()); ++sent) {
      if (!(status = send({messages[sent]}, "the trigger messages"))) return false;
      mTiming.triggers += static_cast<std::uint64_t>(triggersPerMessage[sent]);
    }
    return true;
  };
  const link::HitSink hits = [&](int column, int row, int code) {
    out.hits.push_back(Hit{static_cast<std::uint8_t>(column), static_cast<std::uint16_t>(row),
                           static_cast<std::uint8_t>(totOfCode(code, hitDiscConfig))});
    ++mTiming.hits;
  };
  link::RecordSink records;
  if (mKeepRecords) records = [&](std::uint32_t record) { out.records.push_back(record); };
  for (std::size_t read = 0; read < messages.size() && status; ++read) {
    if (!sendUpTo(read + 1 + kMessagesInFlight)) break;
    Stopwatch watch(mTiming.readout);
    const std::uint64_t expected = headersPerTrigger * static_cast<std::uint64_t>(triggersPerMessage[read]);
    const link::ReadoutOutcome outcome =
        link::readTriggerData(mDaq.mTcpComm, expected, kQuietPeriod, mReplyTimeout, hits, records);
    if (!outcome.complete) status = Status::failure("trigger data: " + outcome.message);
  }
  mDaq.mTcpComm.setReceiveTimeout(savedTimeout);
  return status;
}

Status LinkScanTarget::inject(int count, Readout& out) {
  const SessionLog::Scope logScope(mLog);
  if (count < 0) return Status::failure("a negative injection count");
  if (count == 0) return Status::success();
  if (Status loaded = loadMaskStep(); !loaded) return loaded;
  const int gap = link::calToTriggerIdleBits(image());
  if (gap < 0 || kCalBits + gap + kLv1Bits > 8 * 255)
    return Status::failure("Trig_Lat " + std::to_string(field("Trig_Lat")) + " with CalPulseDelay " +
                           std::to_string(field("CalPulseDelay")) +
                           " leaves no room for a CAL before its trigger");
  {
    Stopwatch watch(mTiming.configuration);
    if (Status entered = enterMode(Mode::Run); !entered) return entered;
  }
  std::vector<int> perMessage;
  std::vector<link::Payload> messages;
  {
    Stopwatch watch(mTiming.triggering);
    messages = link::injections(count, gap, 0, perMessage);
  }
  return sendAndRead(messages, perMessage, out);
}

Status LinkScanTarget::trigger(int count, Readout& out) {
  const SessionLog::Scope logScope(mLog);
  if (count < 0) return Status::failure("a negative trigger count");
  if (count == 0) return Status::success();
  {
    Stopwatch watch(mTiming.configuration);
    if (Status entered = enterMode(Mode::Run); !entered) return entered;
  }
  std::vector<int> perMessage;
  const std::vector<link::Payload> messages = link::triggers(count, kTriggerSpacingBits, perMessage);
  return sendAndRead(messages, perMessage, out);
}

double LinkScanTarget::electronsPerPulserStep() const {
  return (kLargeCapacitorF + kSmallCapacitorF) * kPulserStepV / kElementaryCharge;
}

}  // namespace fei4
