#ifndef SESSION_COMMANDLINKBOARD_H
#define SESSION_COMMANDLINKBOARD_H

#include "daq/DaqControllerN.h"
#include "data/DataReader.h"
#include "session/Board.h"

namespace fei4 {

// A board over the TCP command link (libVantor's DaqControllerN): every
// request, the pixel latches and the trigger data go over the one link.
// FE-I4B commands carry the chip ID.
class CommandLinkBoard final : public Board {
 public:
  CommandLinkBoard();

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
  ByteSource* dataSource() override { return &mSource; }
  void keepIncomingData(bool keep) override;

 private:
  Result lastRequest(const std::string& what) const;

  DaqControllerN mDaq;
  CommandLinkSource mSource;
  BoardAddress mAddress;
  int mKeeping = 0;  // nested keepIncomingData(true) calls
};

}  // namespace fei4

#endif
