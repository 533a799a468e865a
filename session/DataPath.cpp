/*
 * Runs trigger and charge-injection sequences on one chip and reads back their data. Each sequence
 * first makes sure the register cache knows every register, sets the chip's modes, builds trains
 * of link payloads and hands them to run, which sends them through link::sendAndRead and copies
 * the counts into the caller's TriggerReadout. The check functions are separate, so callers test
 * counts and PlsrDAC values before anything is sent.
 */
#include "session/DataPath.h"

#include "session/TrainReadout.h"

namespace fei4 {

namespace {

// This is the upper bound of checkTriggerCount's range.
constexpr int kMaxTriggers = 100000;
// The readout window of one LV1 is at most 16 crossings: injections this far
// apart after their LV1 never read a crossing twice.
constexpr int kReadoutWindowBits = 16;
// Every double column takes part in an injection.
constexpr unsigned kAllDoubleColumns = 3;

// lookupField's result is dereferenced without a check, so name must be a known field; every call
// here passes a fixed name.
unsigned fieldOf(const RegisterImage& registers, const char* name) { return readField(*lookupField(name), registers); }

// Run mode comes first, then the event counter reset; the reset is skipped when the mode change
// fails.
Result startRun(Board& board, const ChipRef& chip) {
  if (Result r = board.send(chip, ChipCommand::kRunMode, 0); !r) return r;
  return board.send(chip, ChipCommand::kEventCounterReset, 0);
}

// Sends the trains and reads their data into the readout.
Result run(Board& board, RegisterCache& cache, const ChipRef& chip, const std::vector<link::Payload>& messages,
           const std::vector<int>& perMessage, const BoardAddress& address, const std::string& refused,
           TriggerReadout& readout) {
  // The image comes from the cache, so knowAll must already have run; both callers do this first.
  const RegisterImage registers = cache.image(chip);
  link::ReadoutRequest request;
  request.timeout = std::chrono::milliseconds(address.timeoutMs);
  request.hitDiscConfig = static_cast<int>(fieldOf(registers, "HitDiscCnfg"));
  request.channel = chip.channel;
  link::TrainTiming timing;
  // The caller's onHit survives the reset, while every count and any stored hit from an earlier
  // run is cleared.
  std::function<void(const DataHit&)> onHit = std::move(readout.onHit);
  readout = TriggerReadout();
  readout.onHit = std::move(onHit);
  // Every hit is counted. With a callback the hit goes only to it and readout.hits stays empty;
  // without one it is stored.
  const auto take = [&readout](const DataHit& hit) {
    ++readout.hitCount;
    if (readout.onHit)
      readout.onHit(hit);
    else
      readout.hits.push_back(hit);
  };
  // The number of data headers expected per trigger comes from the chip's Trig_Count field.
  const link::TrainOutcome outcome = link::sendAndRead(
      board, messages, perMessage, link::headersPerTrigger(fieldOf(registers, "Trig_Count")), request, take, {}, timing);
  // Nothing was sent, so the caller's own refusal text is returned and no counts are copied.
  if (!outcome.sent) return Result::board(refused);
  const link::ReadoutOutcome& read = outcome.read;
  readout.expectedHeaders = outcome.expectedHeaders;
  readout.dataHeaders = read.dataHeaders;
  readout.records = read.records;
  readout.serviceRecords = read.serviceRecords;
  readout.complete = read.complete;
  if (readout.complete) {
    readout.end = "complete";
    return Result::success();
  }
  // An incomplete readout still fills every count, so the caller can report how far it got.
  readout.end = read.endText(outcome.expectedHeaders) + " from " + address.commandEndpoint();
  // A time-out's own message repeats the counts given already.
  const bool more = !read.message.empty() && !read.timedOut;
  return Result::board("reading the trigger data of chip " + chipName(chip) + ": " + readout.end +
                       (more ? ": " + read.message : ""));
}

}  // namespace

Result checkTriggerCount(const char* what, int count) {
  // The range is inclusive: 1 and 100000 pass, while 0 gives, for example, "trigger count 0 is not
  // in 1-100000" when what is "trigger".
  if (count >= 1 && count <= kMaxTriggers) return Result::success();
  return Result::usage(std::string(what) + " count " + std::to_string(count) + " is not in 1-" +
                       std::to_string(kMaxTriggers));
}

Result checkPulserDac(int pulserDac) {
  // The largest value is derived from the PlsrDAC field's definition, not fixed here.
  const unsigned largest = largestValue(*lookupField("PlsrDAC"));
  if (pulserDac >= 0 && static_cast<unsigned>(pulserDac) <= largest) return Result::success();
  return Result::usage("pulser DAC " + std::to_string(pulserDac) + " is not a PlsrDAC value 0-" +
                       std::to_string(largest));
}

Result trigger(Board& board, RegisterCache& cache, const ChipRef& chip, int count, const BoardAddress& address,
               TriggerReadout& readout) {
  // knowAll comes before startRun, so that run's cache image covers every register, including
  // Trig_Count and HitDiscCnfg.
  if (Result r = cache.knowAll(board, chip); !r) return r;
  if (Result r = startRun(board, chip); !r) return r;
  std::vector<int> perMessage;
  const std::vector<link::Payload> messages = link::triggers(count, link::kTriggerSpacingBits, perMessage);
  return run(board, cache, chip, messages, perMessage, address,
             "triggers to " + address.linkEndpoint() + " were refused", readout);
}

Result inject(Board& board, RegisterCache& cache, const ChipRef& chip, Injection kind, int pulserDac, int count,
              const BoardAddress& address, TriggerReadout& readout) {
  if (Result r = cache.knowAll(board, chip); !r) return r;
  const RegisterImage registers = cache.image(chip);
  // A negative idle count means Trig_Lat puts the LV1 too close to the CAL; this is refused before
  // anything is sent.
  const int idle = link::calToTriggerIdleBits(registers);
  if (idle < 0)
    return Result::usage("Trig_Lat " + std::to_string(fieldOf(registers, "Trig_Lat")) + " of chip " +
                         chipName(chip) + " leaves no room between CAL and LV1 (at most " +
                         std::to_string(link::kLatencyBase - link::kLv1Bits) + ")");
  // The chip is put in configuration mode for the register and shift-register writes, and startRun
  // below puts it back into run mode.
  if (Result r = board.send(chip, ChipCommand::kConfMode, 0); !r) return r;
  // The shift registers select the pixels of a digital injection: all of
  // them, so that the Enable latch decides.
  if (Result r = cache.writeField(board, chip, *lookupField("Colpr_Mode"), kAllDoubleColumns); !r) return r;
  // DIGHITIN_SEL is set to 1 for a digital injection and 0 for an analog one.
  if (Result r = cache.writeField(board, chip, *lookupField("DIGHITIN_SEL"), kind == Injection::kDigital ? 1 : 0); !r) return r;
  if (kind == Injection::kAnalog) {
    // pulserDac is not range-checked here; checkPulserDac is the check for it.
    if (Result r = cache.writeField(board, chip, *lookupField("PlsrDAC"), static_cast<unsigned>(pulserDac)); !r) return r;
  } else {
    // A pattern of all 0xFF bytes selects every pixel. sendCommands' own message is replaced by
    // one that names the chip.
    link::ShiftPattern ones;
    ones.fill(0xFF);
    if (!board.sendCommands(link::shiftRegisterWrite(chip.chipId, ones), "loading the shift registers"))
      return Result::board("loading the shift registers of chip " + chipName(chip) + " failed");
  }
  if (Result r = startRun(board, chip); !r) return r;
  // One injection per message: every injection's CAL on a message's first bit.
  std::vector<int> perMessage;
  // Each message carries one injection followed by a 16-crossing readout window, so count
  // injections give count messages.
  const std::vector<link::Payload> messages = link::injections(count, idle, kReadoutWindowBits, 1, perMessage);
  return run(board, cache, chip, messages, perMessage, address,
             "injecting chip " + chipName(chip) + ": the command link to " + address.endpoint(address.tcpPort) +
                 " refused the commands",
             readout);
}

}  // namespace fei4
