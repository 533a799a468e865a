#include "emulator/FeCommand.h"

#include <cstdint>
#include <cstdio>

#include "emulator/EmulatorLog.h"

namespace {

constexpr unsigned int kPrefix = 0x16;  // 10110, first on the wire for both forms
constexpr unsigned int kSlowMarker = 0x8;
constexpr int kConfModePattern = 7;
constexpr int kRunModePattern = 56;

std::string bits(std::uint64_t value, int width) {
  std::string text;
  for (int bit = width - 1; bit >= 0; --bit) text += ((value >> bit) & 1u) ? '1' : '0';
  return text;
}

std::optional<FeCommand> invalid(std::string& whyInvalid, std::string reason) {
  whyInvalid = std::move(reason);
  return std::nullopt;
}

std::optional<FeCommand::Kind> slowKind(unsigned int code, int field) {
  switch (code) {
    case 1:
      return FeCommand::Kind::kReadRegister;
    case 2:
      return FeCommand::Kind::kWriteRegister;
    case 8:
      return FeCommand::Kind::kGlobalReset;
    case 9:
      return FeCommand::Kind::kGlobalPulse;
    case 10:
      if (field == kConfModePattern) return FeCommand::Kind::kConfMode;
      if (field == kRunModePattern) return FeCommand::Kind::kRunMode;
      return std::nullopt;
    default:
      return std::nullopt;
  }
}

}  // namespace

std::optional<FeCommand> decodeFastCommand(const unsigned char* bytes, std::string& whyInvalid) {
  const unsigned int word = (static_cast<unsigned int>(bytes[0]) << 1) | (bytes[1] >> 7);
  if ((bytes[1] & 0x7Fu) != 0)
    return invalid(whyInvalid, "fast command with bits after its 9-bit word: " + hexBytes(bytes, 2));
  if ((word >> 4) != kPrefix)
    return invalid(whyInvalid, "fast command prefix " + bits(word >> 4, 5) + " instead of 10110");
  FeCommand command;
  command.fast = true;
  switch (word & 0xFu) {
    case 1:
      command.kind = FeCommand::Kind::kBunchCounterReset;
      break;
    case 2:
      command.kind = FeCommand::Kind::kEventCounterReset;
      break;
    case 4:
      command.kind = FeCommand::Kind::kCalibrationPulse;
      break;
    default:
      return invalid(whyInvalid, "unknown fast command field " + bits(word & 0xFu, 4));
  }
  return command;
}

std::optional<FeCommand> decodeSlowCommand(const unsigned char* bytes, std::string& whyInvalid) {
  std::uint64_t packed = 0;
  for (int i = 0; i < 5; ++i) packed = (packed << 8) | bytes[i];
  if ((packed & 1u) != 0)
    return invalid(whyInvalid, "slow command with its 40th bit set: " + hexBytes(bytes, 5));
  const std::uint64_t word = packed >> 1;
  const unsigned int prefix = static_cast<unsigned int>(word >> 34) & 0x1Fu;
  const unsigned int marker = static_cast<unsigned int>(word >> 30) & 0xFu;
  if (prefix != kPrefix)
    return invalid(whyInvalid, "slow command prefix " + bits(prefix, 5) + " instead of 10110");
  if (marker != kSlowMarker)
    return invalid(whyInvalid, "slow command marker " + bits(marker, 4) + " instead of 1000");
  const unsigned int code = static_cast<unsigned int>(word >> 26) & 0xFu;
  FeCommand command;
  command.fast = false;
  command.chipId = static_cast<int>((word >> 22) & 0xFu);
  command.field = static_cast<int>((word >> 16) & 0x3Fu);
  command.data = static_cast<unsigned int>(word & 0xFFFFu);
  const std::optional<FeCommand::Kind> kind = slowKind(code, command.field);
  if (!kind) {
    if (code == 10) return invalid(whyInvalid, "mode command with pattern " + bits(command.field, 6));
    return invalid(whyInvalid, "unknown slow command code " + bits(code, 4));
  }
  command.kind = *kind;
  return command;
}

std::optional<FeCommand> decodeFeCommand(const unsigned char* payload, int size, std::string& whyInvalid) {
  if (size == 2) return decodeFastCommand(payload, whyInvalid);
  if (size == 5) return decodeSlowCommand(payload, whyInvalid);
  return invalid(whyInvalid, "chip command of " + std::to_string(size) + " bytes (2 for fast, 5 for slow)");
}

std::string FeCommand::describe() const {
  const std::string chip = " chip " + std::to_string(chipId);
  switch (kind) {
    case Kind::kBunchCounterReset:
      return "bunch counter reset";
    case Kind::kEventCounterReset:
      return "event counter reset";
    case Kind::kCalibrationPulse:
      return "calibration pulse";
    case Kind::kReadRegister:
      return "read register" + chip + " address " + std::to_string(field);
    case Kind::kWriteRegister: {
      char value[16];
      std::snprintf(value, sizeof value, "0x%04x", data);
      return "write register" + chip + " address " + std::to_string(field) + " value " + value;
    }
    case Kind::kGlobalReset:
      return "global reset" + chip;
    case Kind::kGlobalPulse:
      return "global pulse" + chip + " width " + std::to_string(field);
    case Kind::kRunMode:
      return "run mode" + chip;
    case Kind::kConfMode:
      return "configuration mode" + chip;
  }
  return "?";
}
