#include "session/LinkScanTarget.h"

#include <algorithm>
#include <string>

#include "daq/FEI4B.h"
#include "session/PixelFiles.h"
#include "session/PulserCharge.h"
#include "session/RegisterCache.h"
#include "session/Stopwatch.h"

namespace fei4 {
namespace {

// These are the Pixel_Strobes bits that loadMaskStep latches in analog mode. The model then
// records the step's pattern in the cap_large and cap_small latches.
constexpr unsigned kCapacitorStrobes = (1u << 6) | (1u << 7);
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

// Pairs each pixel quantity name with its map in ChipConfiguration, so reading, checking and
// writing a configuration all walk the same list.
struct NamedMap {
  const char* quantity;
  PixelMap<std::uint8_t> ChipConfiguration::*map;
};
constexpr NamedMap kConfigurationMaps[] = {
    {"enable", &ChipConfiguration::enable},         {"tdac", &ChipConfiguration::tdac},
    {"fdac", &ChipConfiguration::fdac},             {"cap_large", &ChipConfiguration::largeCapacitor},
    {"cap_small", &ChipConfiguration::smallCapacitor}, {"hitbus", &ChipConfiguration::hitBus}};

void readMap(const FEI4B& chip, const char* quantity, PixelMap<std::uint8_t>& out) {
  // Every pixel starts at 0, so a value the model does not give stays 0.
  out = PixelMap<std::uint8_t>(0);
  for (int row = 1; row <= kRows; ++row) {
    for (int column = 1; column <= kColumns; ++column) {
      unsigned value = 0;
      chip.getPixel(quantity, column, row, value);
      out.at(column, row) = static_cast<std::uint8_t>(value);
    }
  }
}

// Stops at the first value the model refuses, but the pixels set before it stay changed. That is
// why writeConfiguration tries the maps on a copy first.
bool writeMap(FEI4B& chip, const char* quantity, const PixelMap<std::uint8_t>& values) {
  for (int row = 1; row <= kRows; ++row) {
    for (int column = 1; column <= kColumns; ++column)
      if (chip.setPixel(quantity, column, row, values.at(column, row)) != 0) return false;
  }
  return true;
}

// The step's pattern for one double column, in wire order (chip/PixelLayout.h).
link::ShiftPattern patternOf(const MaskStep& step, int doubleColumn) {
  link::ShiftPattern pattern{};
  for (int wire = 0; wire < kShiftRegisterBits; ++wire) {
    if (!step.selects(wireColumn(doubleColumn, wire), wireRow(wire))) continue;
    // Wire bit n goes to byte n / 8 with the most significant bit first: wire 10 sets 0x20 in byte
    // 1.
    pattern[static_cast<std::size_t>(wire / 8)] |= static_cast<std::uint8_t>(0x80u >> (wire % 8));
  }
  return pattern;
}

}  // namespace

LinkScanTarget::LinkScanTarget(Board& board, const ChipRef& chip, FEI4B& model, std::chrono::milliseconds replyTimeout)
    : mBoard(board),
      mRef(chip),
      mChip(model),
      mReplyTimeout(replyTimeout),
      mElectronsPerStep(fei4::electronsPerPulserStep()) {}

link::Registers LinkScanTarget::image() const {
  link::Registers registers{};
  // The image holds only the low 16 bits of each register word in the model.
  for (std::size_t a = 0; a < registers.size(); ++a) registers[a] = mChip.mRegisters[a] & 0xFFFF;
  return registers;
}

void LinkScanTarget::setImage(const link::Registers& registers) {
  for (std::size_t a = 0; a < registers.size(); ++a) mChip.mRegisters[a] = registers[a];
}

unsigned LinkScanTarget::field(const char* name) const {
  unsigned value = 0;
  // An unknown field name reads as 0.
  link::getField(image(), name, value);
  return value;
}

Result LinkScanTarget::enterMode(Mode mode) {
  // A mode already entered is not sent again.
  if (mode == mMode) return Result::success();
  if (!mBoard.send(mRef, mode == Mode::Run ? ChipCommand::kRunMode : ChipCommand::kConfMode, 0)) {
    // After a refused mode command the chip's mode is unknown, so the next call sends a mode
    // command whatever was asked.
    mMode = Mode::Unknown;
    return Result::failed(std::string("the command link did not take the ") +
                           (mode == Mode::Run ? "run" : "configuration") + " mode command");
  }
  mMode = mode;
  return Result::success();
}

Result LinkScanTarget::send(const std::vector<link::Payload>& messages, const char* what) {
  // Each payload is sent in its own call, and mTiming counts only the messages the link took.
  for (link::Payload payload : messages) {
    if (!mBoard.sendCommands({payload}, what))
      return Result::failed(std::string("the command link did not take ") + what);
    ++mTiming.messages;
  }
  return Result::success();
}

Result LinkScanTarget::writeRegisters(const link::Registers& wanted, const char* what) {
  Stopwatch watch(mTiming.configuration);
  if (Result entered = enterMode(Mode::Configuration); !entered) return entered;
  // Only the words that differ from the image are sent. The image takes `wanted` only when every
  // message was taken.
  Result sent = send(link::registerWrites(mRef.chipId, image(), wanted, false), what);
  if (sent) setImage(wanted);
  return sent;
}

Result LinkScanTarget::readConfiguration(ChipConfiguration& out) {
  out = ChipConfiguration{};
  const link::Registers registers = image();
  out.globalRegisters.assign(registers.begin(), registers.end());
  for (const NamedMap& named : kConfigurationMaps) readMap(mChip, named.quantity, out.*named.map);
  return Result::success();
}

Result LinkScanTarget::writeConfiguration(const ChipConfiguration& configuration) {
  const SessionLog::Scope logScope(mLog);
  if (configuration.globalRegisters.size() != image().size())
    return Result::failed("a configuration needs all " + std::to_string(image().size()) + " global registers, not " +
                           std::to_string(configuration.globalRegisters.size()));
  for (const NamedMap& named : kConfigurationMaps) {
    const PixelMap<std::uint8_t>& map = configuration.*named.map;
    // An empty map leaves that quantity as the chip holds it.
    if (!map.empty() && map.values().size() != static_cast<std::size_t>(kPixels))
      return Result::failed(std::string("the configuration's ") + named.quantity + " map does not cover the matrix");
  }
  // Checked against a copy first: a bad value leaves the chip's image alone.
  FEI4B candidate = mChip;
  for (const NamedMap& named : kConfigurationMaps) {
    const PixelMap<std::uint8_t>& map = configuration.*named.map;
    if (!map.empty() && !writeMap(candidate, named.quantity, map))
      return Result::failed(std::string("the configuration's ") + named.quantity + " map holds a value out of range");
  }
  Stopwatch watch(mTiming.configuration);
  if (Result entered = enterMode(Mode::Configuration); !entered) return entered;
  link::Registers wanted{};
  for (std::size_t a = 0; a < wanted.size(); ++a) wanted[a] = configuration.globalRegisters[a];
  // Every register is written whatever the image says, so the chip matches the configuration even
  // if the image has drifted from it.
  if (Result sent = send(link::registerWrites(mRef.chipId, image(), wanted, true), "the register writes"); !sent)
    return sent;
  setImage(wanted);
  // The latches checked on the copy become the model's, and writePixels then sends the model's
  // latches over the link.
  std::copy(std::begin(candidate.mPixelLatches), std::end(candidate.mPixelLatches), std::begin(mChip.mPixelLatches));
  // Latch writes pass through the shift registers, so the loaded mask step is gone.
  mStepLoaded = false;
  if (!mBoard.writePixels(mRef, mChip))
    return Result::failed("the command link did not take the pixel latch writes");
  return verifyConfiguration();
}

Result LinkScanTarget::verifyConfiguration() {
  // With verification off, a configuration write ends once the link has taken it.
  if (!mVerify) return Result::success();
  const link::Registers wanted = image();
  for (std::size_t a = 0; a < wanted.size(); ++a) {
    // Each register is read back against the image, and the first mismatch fails the write.
    if (Result r = verifyRegister(mBoard, mRef, static_cast<int>(a), wanted[a]); !r) return Result::failed(r.message);
  }
  // The read-back leaves the shift registers holding the latches' values.
  mStepLoaded = false;
  if (Result r = verifyPixelLatches(mBoard, mRef, mChip); !r) return Result::failed(r.message);
  return Result::success();
}

Result LinkScanTarget::readPixels(PixelValue which, PixelMap<std::uint8_t>& out) {
  // The values come from the model's image, not from the chip.
  readMap(mChip, quantityName(which), out);
  return Result::success();
}

Result LinkScanTarget::writePixels(PixelValue which, const PixelMap<std::uint8_t>& values) {
  const SessionLog::Scope logScope(mLog);
  if (values.values().size() != static_cast<std::size_t>(kPixels))
    return Result::failed(std::string("a ") + quantityName(which) + " map must cover all " +
                           std::to_string(kPixels) + " pixels");
  const unsigned maximum = quantityMaximum(which);
  // Every value is range-checked before anything changes, so a bad map leaves both the model and
  // the chip untouched.
  for (std::uint8_t value : values.values()) {
    if (value > maximum)
      return Result::failed(std::string(quantityName(which)) + " value " + std::to_string(value) +
                             " is out of range 0.." + std::to_string(maximum));
  }
  Stopwatch watch(mTiming.configuration);
  if (Result entered = enterMode(Mode::Configuration); !entered) return entered;
  // The return value can go unchecked here because every value was range-checked above.
  writeMap(mChip, quantityName(which), values);
  mStepLoaded = false;  // the latch writes go through the shift registers
  if (!mBoard.writePixels(mRef, mChip))
    return Result::failed("the command link did not take the pixel latch writes");
  return Result::success();
}

Result LinkScanTarget::setInjectionMode(InjectionMode mode) {
  const SessionLog::Scope logScope(mLog);
  link::Registers wanted = image();
  link::setField(wanted, "DIGHITIN_SEL", mode == InjectionMode::Digital ? 1 : 0);
  if (Result written = writeRegisters(wanted, "the injection mode"); !written) return written;
  // A switch between analog and digital changes whether the step load strobes the capacitor
  // latches, so the step must be loaded again.
  if (mode != mInjection) mStepLoaded = false;
  mInjection = mode;
  return Result::success();
}

Result LinkScanTarget::setPulserDac(int dac) {
  const SessionLog::Scope logScope(mLog);
  if (dac < 0 || dac > 1023)
    return Result::failed("pulser DAC " + std::to_string(dac) + " is out of range 0..1023");
  link::Registers wanted = image();
  link::setField(wanted, "PlsrDAC", static_cast<unsigned>(dac));
  return writeRegisters(wanted, "the pulser setting");
}

Result LinkScanTarget::selectMaskStep(const MaskStep& step) {
  // A valid step has an index from 0 to count - 1, a count from 1 to 2 × kRows, and a valid
  // region.
  if (step.count < 1 || step.count > 2 * kRows || step.index < 0 || step.index >= step.count || !step.region.valid())
    return Result::failed("mask step " + std::to_string(step.index) + " of " + std::to_string(step.count) +
                           " is not a step of a valid region");
  mStep = step;
  // Selecting a step always reloads it, even when it equals the current one.
  mStepLoaded = false;
  return loadMaskStep();
}

Result LinkScanTarget::loadMaskStep() {
  // A step already loaded is not sent again until something marks the shift registers as
  // overwritten.
  if (mStepLoaded) return Result::success();
  if (!mStep) return Result::failed("no mask step selected before the injection");
  Stopwatch watch(mTiming.configuration);
  if (Result entered = enterMode(Mode::Configuration); !entered) return entered;
  std::vector<link::ShiftPattern> patterns;
  patterns.reserve(kColumns / 2);
  // There is one pattern per double column, kColumns / 2 in all, in address order.
  for (int dc = 0; dc < kColumns / 2; ++dc) patterns.push_back(patternOf(*mStep, dc));
  link::Registers registers = image();
  const bool analog = mInjection == InjectionMode::Analog;
  // Latch strobes are sent only in analog mode. In digital mode the step stays in the shift
  // registers.
  if (Result sent = send(link::shiftRegisterLoad(mRef.chipId, registers, patterns, analog ? kCapacitorStrobes : 0),
                         "the mask step");
      !sent)
    return sent;
  setImage(registers);
  // After an analog load the model's two capacitor latches match the step for every pixel.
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
  return Result::success();
}

Result LinkScanTarget::sendAndRead(const std::vector<link::Payload>& messages,
                                   const std::vector<int>& triggersPerMessage, Readout& out) {
  link::ReadoutRequest request;
  request.quiet = kQuietPeriod;
  request.timeout = mReplyTimeout;
  // The chip's current HitDiscCnfg decodes the ToT, so a later change to that field affects only
  // later reads.
  request.hitDiscConfig = static_cast<int>(field("HitDiscCnfg"));
  request.channel = mRef.channel;
  const link::HitSink hits = [&](const DataHit& hit) {
    // Each hit's column, row and ToT are narrowed to the scan interface's Hit field widths.
    out.hits.push_back(Hit{static_cast<std::uint8_t>(hit.column), static_cast<std::uint16_t>(hit.row),
                           static_cast<std::uint8_t>(hit.tot)});
  };
  link::RecordSink records;
  // Raw records are collected only when mKeepRecords is set.
  if (mKeepRecords) records = [&](std::uint32_t record) { out.records.push_back(record); };
  // The number of data headers expected for each trigger comes from Trig_Count through
  // link::headersPerTrigger.
  const link::TrainOutcome outcome = link::sendAndRead(mBoard, messages, triggersPerMessage,
                                                       link::headersPerTrigger(field("Trig_Count")), request, hits,
                                                       records, mTiming);
  if (!outcome.sent) return Result::failed("the command link did not take the trigger messages");
  if (!outcome.read.complete) return Result::failed("trigger data: " + outcome.failedRead);
  return Result::success();
}

Result LinkScanTarget::inject(int count, Readout& out) {
  const SessionLog::Scope logScope(mLog);
  if (count < 0) return Result::failed("a negative injection count");
  // A count of 0 sends nothing and leaves `out` unchanged.
  if (count == 0) return Result::success();
  // The step is loaded first because loading needs configuration mode, and run mode is entered
  // only afterwards.
  if (Result loaded = loadMaskStep(); !loaded) return loaded;
  const int gap = link::calToTriggerIdleBits(image());
  // The gap must be non-negative, and one CAL, its gap and its LV1 must fit in a single message:
  // with 2040 bits that is a gap of at most 2026.
  if (gap < 0 || link::kCalBits + gap + link::kLv1Bits > link::kLongestMessageBits)
    return Result::failed("Trig_Lat " + std::to_string(field("Trig_Lat")) + " with CalPulseDelay " +
                           std::to_string(field("CalPulseDelay")) +
                           " leaves no room for a CAL before its trigger");
  {
    Stopwatch watch(mTiming.configuration);
    if (Result entered = enterMode(Mode::Run); !entered) return entered;
  }
  std::vector<int> perMessage;
  std::vector<link::Payload> messages;
  {
    Stopwatch watch(mTiming.triggering);
    // Injections go with no idle bits after the LV1 and no per-message limit, so each message
    // holds as many as fit.
    messages = link::injections(count, gap, 0, 0, perMessage);
  }
  return sendAndRead(messages, perMessage, out);
}

Result LinkScanTarget::trigger(int count, Readout& out) {
  const SessionLog::Scope logScope(mLog);
  if (count < 0) return Result::failed("a negative trigger count");
  if (count == 0) return Result::success();
  {
    Stopwatch watch(mTiming.configuration);
    if (Result entered = enterMode(Mode::Run); !entered) return entered;
  }
  std::vector<int> perMessage;
  // Each LV1 is followed by 11 idle bits, giving one trigger every 16 crossings.
  const std::vector<link::Payload> messages = link::triggers(count, link::kTriggerSpacingBits, perMessage);
  return sendAndRead(messages, perMessage, out);
}

double LinkScanTarget::electronsPerPulserStep() const {
  // The value is fixed when the target is constructed.
  return mElectronsPerStep;
}

}  // namespace fei4
