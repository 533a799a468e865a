/*
 * Decodes one front-end chip command from a payload. The size picks the form: 2 bytes for fast, 5
 * for slow. A quick bit check rejects stray trailing bits, and parseFrontEndStream decodes the
 * bits. Only the first command found counts, and it must start at bit 0 and be of the form the
 * size promised. Each failure returns nullopt with the reason in whyInvalid; describe() turns a
 * decoded command into log text.
 */
#include "emulator/FeCommand.h"

#include <cstdio>

#include "emulator/EmulatorLog.h"
#include "emulator/FrontEndStream.h"

namespace {

// 2 bytes hold a 9-bit fast word plus 7 bits that must be zero; 5 bytes hold 40 bits, the last of
// which must be zero.
constexpr int kFastBytes = 2;
constexpr int kSlowBytes = 5;

std::optional<FeCommand> invalid(std::string& whyInvalid, std::string reason) {
  whyInvalid = std::move(reason);
  return std::nullopt;
}

// The one command of a fixed form: it starts at the first bit, and what
// follows it in the bytes is idle or nothing the chip would act on.
std::optional<FeCommand> onlyCommand(const unsigned char* bytes, int size, bool fast,
                                     std::string& whyInvalid) {
  const FrontEndStream stream = parseFrontEndStream(bytes, static_cast<std::size_t>(size));
  const char* form = fast ? "fast" : "slow";
  if (stream.commands.empty() || stream.commands.front().firstBit != 0) {
    // A problem the parser found at bit 0 says more than the generic prefix message.
    if (!stream.problem.empty() && stream.problemBit == 0) return invalid(whyInvalid, stream.problem);
    // Only the payload's first bit is quoted; the hex dump shows the rest.
    return invalid(whyInvalid,
                   std::string(form) + " command prefix " + (bytes[0] & 0x80 ? "1" : "0") +
                       "... instead of 10110: " + hexBytes(bytes, static_cast<std::size_t>(size)));
  }
  const StreamCommand& first = stream.commands.front();
  // The form came from the payload size, the kind from the bits; the two must agree.
  if (first.command.fast != fast)
    return invalid(whyInvalid, std::string("a ") + (fast ? "slow" : "fast") + " command in the " + form +
                                   " form: " + hexBytes(bytes, static_cast<std::size_t>(size)));
  // The parser decoded a command but flagged it as invalid.
  if (!first.invalid.empty()) return invalid(whyInvalid, first.invalid);
  return first.command;
}

}  // namespace

std::optional<FeCommand> decodeFastCommand(const unsigned char* bytes, std::string& whyInvalid) {
  // The mask keeps the seven bits after the word's ninth bit; any of them set fails before
  // parsing.
  if ((bytes[1] & 0x7Fu) != 0)
    return invalid(whyInvalid, "fast command with bits after its 9-bit word: " + hexBytes(bytes, kFastBytes));
  return onlyCommand(bytes, kFastBytes, true, whyInvalid);
}

std::optional<FeCommand> decodeSlowCommand(const unsigned char* bytes, std::string& whyInvalid) {
  // Bit 0 of the fifth byte is the 40th bit, counting from 1.
  if ((bytes[kSlowBytes - 1] & 1u) != 0)
    return invalid(whyInvalid, "slow command with its 40th bit set: " + hexBytes(bytes, kSlowBytes));
  return onlyCommand(bytes, kSlowBytes, false, whyInvalid);
}

std::optional<FeCommand> decodeFeCommand(const unsigned char* payload, int size, std::string& whyInvalid) {
  if (size == kFastBytes) return decodeFastCommand(payload, whyInvalid);
  if (size == kSlowBytes) return decodeSlowCommand(payload, whyInvalid);
  // Every other size is refused before any byte is read, including 0.
  return invalid(whyInvalid, "chip command of " + std::to_string(size) + " bytes (2 for fast, 5 for slow)");
}

// Chip, address, value or width appear only for kinds that carry them; the data is written as four
// hex digits.
std::string FeCommand::describe() const {
  const std::string chip = " chip " + std::to_string(chipId);
  switch (kind) {
    case Kind::kBunchCounterReset:
      return "bunch counter reset";
    case Kind::kEventCounterReset:
      return "event counter reset";
    case Kind::kCalibrationPulse:
      return "calibration pulse";
    case Kind::kTrigger:
      return "trigger (LV1)";
    case Kind::kReadRegister:
      return "read register" + chip + " address " + std::to_string(field);
    case Kind::kWriteRegister: {
      char value[16];
      std::snprintf(value, sizeof value, "0x%04x", data);
      return "write register" + chip + " address " + std::to_string(field) + " value " + value;
    }
    case Kind::kWriteFrontEnd:
      return "write front end" + chip;
    case Kind::kGlobalReset:
      return "global reset" + chip;
    case Kind::kGlobalPulse:
      return "global pulse" + chip + " width " + std::to_string(field);
    case Kind::kRunMode:
      return "run mode" + chip;
    case Kind::kConfMode:
      return "configuration mode" + chip;
  }
  // Reached only when kind holds a value outside the enum.
  return "?";
}
