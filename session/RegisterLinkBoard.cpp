/*
 * Implements the board interface over DaqControllerH. Register writes, status reads, channel
 * masks, chip IDs and chip commands go out through the controller, and each call turns the
 * controller's record of its last request into a Result through requestResult. Register reads also
 * need the read-back link to be open and are refused early without it. The calibration pulse and
 * every pixel, trigger and raw-command operation return a usage failure without sending anything.
 */
#include "session/RegisterLinkBoard.h"

#include "session/ChipCommands.h"
#include "session/ControllerSetup.h"
#include "session/RequestOutcomes.h"

namespace fei4 {

// The address is kept for the endpoints and time-out named in later messages. A missing read-back
// link is only a warning, since writes still work without it.
Result RegisterLinkBoard::connect(const BoardAddress& address, std::string& warning) {
  mAddress = address;
  mDaq.setRetries(address.retries);
  if (connectController(mDaq, address) != 0)
    return Result::board("cannot open the register link to " + address.endpoint(address.udpPort));
  if (!readBackLink())
    warning = "warning: no command link to " + address.endpoint(address.tcpPort) +
              ": register writes work, register reads (which come back on it) do not";
  return Result::success();
}

// Reports whatever request the controller made last, so it must follow the controller call it
// describes with no other request in between.
Result RegisterLinkBoard::lastRequest(const std::string& what, const std::string& where) const {
  return requestResult(mDaq.lastRequest(), what, where, mAddress.timeoutMs);
}

Result RegisterLinkBoard::readRegister(const ChipRef& chip, int address, unsigned& value) {
  const std::string what = "reading register " + std::to_string(address) + " of chip " + chipName(chip);
  const std::string readBack = mAddress.endpoint(mAddress.tcpPort);
  if (!readBackLink())
    return Result::board(what + ": the value comes back on the command link, and " + readBack + " is not connected");
  // The request goes out on UDP, the value comes back on TCP.
  const int read = mDaq.readRegisterValue(chip.channel, address);
  const Result outcome = lastRequest(what, mAddress.linkEndpoint() + ", read-back on " + readBack);
  // The value is set only on success and keeps the low 16 bits.
  if (outcome) value = static_cast<unsigned>(read) & 0xFFFF;
  return outcome;
}

Result RegisterLinkBoard::writeRegister(const ChipRef& chip, int address, unsigned value) {
  // The value is narrowed to unsigned short before it is sent.
  mDaq.writeRegister(chip.channel, address, static_cast<unsigned short>(value));
  return lastRequest("writing register " + std::to_string(address) + " of chip " + chipName(chip),
                     mAddress.linkEndpoint());
}

Result RegisterLinkBoard::readStatus(int reg, unsigned& value) {
  const int read = mDaq.readStatus(reg);
  const Result outcome = lastRequest("reading firmware register " + std::to_string(reg), mAddress.linkEndpoint());
  // Firmware status values keep the low 8 bits.
  if (outcome) value = static_cast<unsigned>(read) & 0xFF;
  return outcome;
}

Result RegisterLinkBoard::selectChannels(const std::vector<ChipRef>& chips) {
  unsigned mask = 0;
  // One bit per channel: channels 0 and 3 give mask 9.
  for (const ChipRef& chip : chips) mask |= 1u << chip.channel;
  mDaq.sendChipMask(static_cast<int>(mask));
  return lastRequest("writing the chip mask", mAddress.linkEndpoint());
}

Result RegisterLinkBoard::identifyChip(const ChipRef& chip) {
  mDaq.sendChipID(chip.channel, chip.chipId);
  return lastRequest("setting the ID of chip " + chipName(chip), mAddress.linkEndpoint());
}

// The calibration pulse is refused before anything is sent; other commands go through
// issueChipCommand and report through lastRequest.
Result RegisterLinkBoard::send(const ChipRef& chip, ChipCommand command, int width) {
  if (command == ChipCommand::kCalibrationPulse)
    return Result::usage(
        "cal needs the command link (--link command): the register link's firmware has no "
        "calibration pulse; nothing was sent");
  // The counter resets name the channel they reset.
  mDaq.mResetChip = chip.channel;
  issueChipCommand(mDaq, chip.channel, command, width);
  return lastRequest(std::string(chipCommandText(command)) + " of chip " + chipName(chip), mAddress.linkEndpoint());
}

Result RegisterLinkBoard::dataPath(DataUse use, const std::string& what) const {
  // Always a usage failure: scans get their own text, and every other use names what was asked.
  if (use == DataUse::kScans)
    return Result::usage("scans need the command link (--link command): the register link carries no trigger "
                         "data and no calibration pulse");
  return Result::usage(what +
                       " needs the command link (--link command): the register link carries no pixel "
                       "latches and no trigger data; nothing was sent");
}

Result RegisterLinkBoard::writePixels(const ChipRef& chip, const FEI4B& /*model*/) {
  // Fails with dataPath's usage message; the model is neither read nor changed.
  return dataPath(DataUse::kPixelsAndTriggers, "writing the pixel latches of chip " + chipName(chip));
}

Result RegisterLinkBoard::readPixels(const ChipRef& chip, FEI4B& /*model*/) {
  return dataPath(DataUse::kPixelsAndTriggers, "reading the pixel latches of chip " + chipName(chip));
}

Result RegisterLinkBoard::sendCommands(const std::vector<Message>& /*messages*/, const std::string& what) {
  return dataPath(DataUse::kPixelsAndTriggers, what);
}

Result RegisterLinkBoard::sendCommandId(unsigned /*commandId*/, const Message& /*payload*/, const std::string& what) {
  return dataPath(DataUse::kPixelsAndTriggers, what);
}

}  // namespace fei4
