#ifndef SESSION_REGISTERLINKBOARD_H
#define SESSION_REGISTERLINKBOARD_H

#include "daq/DaqControllerH.h"
#include "session/Board.h"

namespace fei4 {

// A board over the UDP register link (libVantor's DaqControllerH): requests
// go out as datagrams and name the board channel; a register's value comes
// back on the command link. The firmware has no calibration pulse and
// carries neither pixel latches nor trigger data.
class RegisterLinkBoard final : public Board {
 public:
  Result connect(const BoardAddress& address, std::string& warning) override;
  Result readRegister(const ChipRef& chip, int address, unsigned& value) override;
  Result writeRegister(const ChipRef& chip, int address, unsigned value) override;
  Result readStatus(int reg, unsigned& value) override;
  Result selectChannels(const std::vector<ChipRef>& chips) override;
  Result identifyChip(const ChipRef& chip) override;
  Result send(const ChipRef& chip, ChipCommand command, int width) override;
  Result dataPath(DataUse use, const std::string& what) const override;
  Result writePixels(const ChipRef& chip, const FEI4B& model) override;
  Result readPixels(const ChipRef& chip, FEI4B& model) override;
  Result sendCommands(const std::vector<Message>& messages, const std::string& what) override;
  Result sendCommandId(unsigned commandId, const Message& payload, const std::string& what) override;
  ByteSource* dataSource() override { return nullptr; }
  void keepIncomingData(bool /*keep*/) override {}

 private:
  Result lastRequest(const std::string& what, const std::string& where) const;
  bool readBackLink() const { return mDaq.mTcpComm.mSocket > 0; }

  DaqControllerH mDaq;
  BoardAddress mAddress;
};

}  // namespace fei4

#endif
