#ifndef EMULATOR_EMULATEDBOARD_H
#define EMULATOR_EMULATEDBOARD_H

#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <ostream>
#include <vector>

#include "comm/A6Message.h"
#include "comm/CommandSet.h"
#include "emulator/BoardLayout.h"
#include "emulator/EmulatedChip.h"
#include "emulator/EmulatorLog.h"

// Firmware registers of the register link.
namespace firmware {
constexpr int kBunchCounterReset = 3;   // channel, 0x01
constexpr int kEventCounterReset = 5;   // channel, 0x01
constexpr int kReadBack = 9;            // channel, address, 0x01
constexpr int kWriteChipRegister = 12;  // channel, address, value high, value low, 0x01
constexpr int kGlobalReset = 19;        // channel, 0x01
constexpr int kGlobalPulse = 21;        // channel, width, 0x01
constexpr int kMode = 24;               // channel, 0x07 or 0x38, 0x01
constexpr int kReadiness = 32;          // read only: bit i = channel i ready
constexpr int kChipMask = 33;           // bit i = channel i enabled
constexpr int kChipIdFirst = 34;        // 34 + i: chip ID * 16 + i
constexpr int kChannels = 4;

constexpr std::uint8_t kPacketType = 0xFF;
constexpr std::uint8_t kWriteRequest = 0x80;
constexpr std::uint8_t kReadRequest = 0xC0;
constexpr std::uint8_t kWriteAcknowledge = 0x88;
constexpr std::uint8_t kReadReply = 0xC8;
}  // namespace firmware

constexpr std::uint8_t kCommandMessageType = 0xA6;
constexpr int kChipCommandID = 1;
constexpr int kStatusReadID = 16;

// What the board sends back for one register-link datagram.
struct RegisterLinkAnswer {
  std::optional<CommandSet> reply;     // to the datagram's sender
  std::optional<CommandSet> readBack;  // on the command link
};

struct BoardStatistics {
  unsigned long commandMessages = 0;
  unsigned long fastCommands = 0;
  unsigned long slowCommands = 0;
  unsigned long statusReads = 0;
  unsigned long commandLinkRejected = 0;
  unsigned long commandsWithoutChip = 0;
  unsigned long datagrams = 0;
  unsigned long writesAcknowledged = 0;
  unsigned long readsAnswered = 0;
  unsigned long registerLinkRejected = 0;
  std::map<int, unsigned long> firmwareWrites;  // by firmware register
};

// The readout board's behaviour without its sockets: firmware registers,
// the chips behind it, and the answers both links get. Every input is
// checked before it is applied; what fails a check is logged with the
// reason and changes nothing.
class EmulatedBoard {
 public:
  EmulatedBoard(const std::vector<ChipPlace>& layout, const EmulatorLog& log);

  // One whole message from the command link; returns the messages that
  // answer it (none for most commands).
  std::vector<A6Message> onCommandMessage(const A6Message& message);
  // One datagram of the register link, as received.
  RegisterLinkAnswer onRegisterDatagram(const unsigned char* data, std::size_t size);

  // Content of a firmware register as both links read it; none for a
  // register the firmware does not have. Command registers read 0 (done).
  std::optional<unsigned int> readFirmwareRegister(int reg) const;
  unsigned int readiness() const;

  void printSummary(std::ostream& out) const;

  std::vector<EmulatedChip> mChips;  // by channel
  unsigned int mChipMask = 0;
  std::array<int, firmware::kChannels> mChannelIds{};  // chip ID the firmware uses per channel
  BoardStatistics mStats;

 private:
  std::vector<A6Message> rejectCommand(const std::string& why);
  std::vector<A6Message> onChipCommand(const A6Message& message);
  std::vector<A6Message> onStatusRead(const A6Message& message);
  std::vector<A6Message> applyFeCommand(const FeCommand& command);

  RegisterLinkAnswer rejectDatagram(const std::string& why);
  RegisterLinkAnswer applyWrite(const CommandSet& request);
  RegisterLinkAnswer answerRead(const CommandSet& request);
  // The chip that a firmware command for `channel` reaches, or null (with
  // the reason logged) when no chip takes it.
  EmulatedChip* chipOnChannel(int channel);
  std::optional<CommandSet> readBackOf(int channel, int address);

  const EmulatorLog& mLog;
};

// The two records that answer a register read: an address record, then a
// value record, each as the header of a message whose third byte announces
// that many payload bytes (zeros).
std::vector<A6Message> registerReadAnswer(int address, unsigned int value);

#endif
