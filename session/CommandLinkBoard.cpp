/*
 * Implements the Board interface on a library controller over its TCP command link. Register,
 * status and command requests go through the controller, and each request's Result is built from
 * the controller's record of its last request. connect stores the board address, which the error
 * messages, the reply time-out in keepIncomingData and the endpoints all use afterwards, so
 * connect comes before the other calls. The data source reads from the same TCP link the
 * controller uses.
 */
#include "session/CommandLinkBoard.h"

#include "session/ChipCommands.h"
#include "session/ControllerSetup.h"
#include "session/RequestOutcomes.h"

namespace fei4 {

// mSource is bound to the controller's TCP link; this relies on mDaq being declared before
// mSource, so that mDaq is built first.
CommandLinkBoard::CommandLinkBoard() : mSource(mDaq.mTcpComm) {}

Result CommandLinkBoard::connect(const BoardAddress& address, std::string& /*warning*/) {
  // The address is stored before the connection is tried, so that even a failed connect leaves the
  // endpoint and time-out for later messages.
  mAddress = address;
  mDaq.setRetries(address.retries);
  if (connectController(mDaq, address) != 0)
    return Result::board("cannot connect to the board's command link at " + address.endpoint(address.tcpPort));
  return Result::success();
}

Result CommandLinkBoard::lastRequest(const std::string& what) const {
  // This turns the outcome of the controller's most recent request into a Result; it must be
  // called right after the request it describes.
  return requestResult(mDaq.lastRequest(), what, mAddress.linkEndpoint(), mAddress.timeoutMs);
}

Result CommandLinkBoard::readRegister(const ChipRef& chip, int address, unsigned& value) {
  const int read = mDaq.readRegister(chip.chipId, address);
  const Result outcome =
      lastRequest("reading register " + std::to_string(address) + " of chip " + chipName(chip));
  // value is changed only on success. The 16-bit mask keeps a register's width, and an unsigned
  // cast of a negative read cannot leak high bits.
  if (outcome) value = static_cast<unsigned>(read) & 0xFFFF;
  return outcome;
}

Result CommandLinkBoard::writeRegister(const ChipRef& chip, int address, unsigned value) {
  // The value is narrowed to 16 bits before it is sent.
  mDaq.writeRegister(chip.chipId, address, static_cast<unsigned short>(value));
  return lastRequest("writing register " + std::to_string(address) + " of chip " + chipName(chip));
}

Result CommandLinkBoard::readStatus(int reg, unsigned& value) {
  const int read = mDaq.readStatus(reg);
  const Result outcome = lastRequest("reading firmware register " + std::to_string(reg));
  // Firmware status registers are 8 bits wide, so only the low byte is kept.
  if (outcome) value = static_cast<unsigned>(read) & 0xFF;
  return outcome;
}

// The command link's firmware serves every channel and takes chip IDs from
// the commands themselves: nothing to tell it.
Result CommandLinkBoard::selectChannels(const std::vector<ChipRef>& /*chips*/) { return Result::success(); }
Result CommandLinkBoard::identifyChip(const ChipRef& /*chip*/) { return Result::success(); }

Result CommandLinkBoard::send(const ChipRef& chip, ChipCommand command, int width) {
  // The counter resets and CAL are fast commands: they reach every chip
  // behind the board.
  issueChipCommand(mDaq, chip.chipId, command, width);
  // The message names the chip even for the broadcast commands.
  return lastRequest(std::string(chipCommandText(command)) + " of chip " + chipName(chip));
}

// The command link carries every data use, so no use is refused.
Result CommandLinkBoard::dataPath(DataUse /*use*/, const std::string& /*what*/) const { return Result::success(); }

Result CommandLinkBoard::writePixels(const ChipRef& chip, const FEI4B& model) {
  // Pixel transfers are judged by the controller's return code alone, not by the last-request
  // outcome.
  if (mDaq.writePixelConfig(chip.chipId, model) != 0)
    return Result::board("writing the pixel latches of chip " + chipName(chip) + " to " + mAddress.linkEndpoint() +
                         " failed");
  return Result::success();
}

Result CommandLinkBoard::readPixels(const ChipRef& chip, FEI4B& model) {
  if (mDaq.readPixelConfig(chip.chipId, model) != 0)
    return Result::board("reading back the pixel latches of chip " + chipName(chip) + " from " +
                         mAddress.linkEndpoint() + " failed");
  return Result::success();
}

Result CommandLinkBoard::sendCommands(const std::vector<Message>& messages, const std::string& what) {
  for (const Message& message : messages) {
    // Each message is copied into a byte vector for the controller. A nonzero return and an
    // outcome other than done both count as a refusal, and the loop stops at the first one, after
    // the earlier messages have gone out.
    if (mDaq.sendCommandBits(std::vector<unsigned char>(message.begin(), message.end())) != 0 ||
        mDaq.lastRequest().outcome != RequestOutcome::kDone)
      return Result::board(what + ": the command link to " + mAddress.endpoint(mAddress.tcpPort) +
                           " refused the commands");
  }
  return Result::success();
}

void CommandLinkBoard::keepIncomingData(bool keep) {
  // With its reply time-out on, the link drops the input waiting before each
  // message it sends; the data of earlier triggers would be lost.
  mKeeping += keep ? 1 : -1;
  mDaq.mTcpComm.setReceiveTimeout(mKeeping > 0 ? 0 : mAddress.timeoutMs);
}

Result CommandLinkBoard::sendCommandId(unsigned commandId, const Message& payload, const std::string& what) {
  // The payload is copied into chars because the controller's sendCommand takes a char pointer and
  // an int length.
  std::vector<char> bytes(payload.begin(), payload.end());
  if (mDaq.sendCommand(static_cast<int>(commandId), static_cast<int>(bytes.size()), bytes.data()) != 0 ||
      mDaq.lastRequest().outcome != RequestOutcome::kDone)
    return Result::board(what + ": the command link to " + mAddress.endpoint(mAddress.tcpPort) +
                         " refused the command");
  return Result::success();
}

}  // namespace fei4
