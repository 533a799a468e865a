#ifndef EMULATOR_EMULATEDBOARD_H
#define EMULATOR_EMULATEDBOARD_H

#include <array>
#include <chrono>
#include <cstddef>
#include <functional>
#include <cstdint>
#include <map>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "comm/A6Message.h"
#include "comm/CommandSet.h"
#include "emulator/BoardLayout.h"
#include "emulator/EmulatedChip.h"
#include "emulator/EmulatorLog.h"
#include "emulator/Injection.h"
#include "emulator/ParticleSource.h"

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
constexpr int kDenseData = 40;          // 0 or 1: trigger data in dense messages

constexpr std::uint8_t kPacketType = 0xFF;
constexpr std::uint8_t kWriteRequest = 0x80;
constexpr std::uint8_t kReadRequest = 0xC0;
constexpr std::uint8_t kWriteAcknowledge = 0x88;
constexpr std::uint8_t kReadReply = 0xC8;
}  // namespace firmware

constexpr std::uint8_t kCommandMessageType = 0xA6;
constexpr int kChipCommandID = 1;
constexpr int kStatusReadID = 16;
// The dense-data switch on the command link: one payload byte, 0 or 1.
constexpr int kDenseDataSwitchID = 0x20;

// A dense data message: 0xDA, the channel, 3 x k, then k records (k from 1
// to 85) of one channel, in the order the chip sent them. 0xDA starts no
// FE-I4B record, so a reader tells the two kinds of message apart by their
// first byte.
namespace dense {
constexpr std::uint8_t kMessageType = 0xDA;
constexpr std::size_t kMaxRecords = 85;
}  // namespace dense

// One answer on the command link: chip records (or a status answer), each
// sent as the three header bytes of a message whose third byte also says
// how many filler bytes follow. The fault knobs count and treat each reply
// as one.
struct BoardReply {
  enum class Kind {
    kRegisterRead,       // address and value record of a RdRegister
    kStatus,             // firmware register, value, 0
    kTriggerData,        // one chip's records for one LV1
    kShiftRegisterRead,  // one chip's records for one WrFrontEnd with SR_Read set
  };
  Kind kind = Kind::kStatus;
  std::vector<std::uint32_t> records;  // 24 bits each
  int channel = 0;     // of the chip that sent the records
  bool dense = false;  // sent as dense messages instead of one per record
};

const char* replyName(BoardReply::Kind kind);
// The messages of records, and their bytes on the wire.
std::vector<A6Message> recordMessages(const std::vector<std::uint32_t>& records);
std::string recordBytes(const std::vector<std::uint32_t>& records);
std::size_t recordWireSize(const std::vector<std::uint32_t>& records);
// A reply's bytes on the wire and their size, in the form it is sent in.
std::string replyBytes(const BoardReply& reply);
std::size_t replyWireSize(const BoardReply& reply);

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
  unsigned long triggerReplies = 0;
  unsigned long dataRecords = 0;
  unsigned long denseMessages = 0;
  unsigned long particles = 0;
  unsigned long selfTriggerReplies = 0;
  long long sourceBunchCrossingsSkipped = 0;  // the emulator fell behind its clock
  unsigned long repliesOverMessageLimit = 0;
  std::map<int, unsigned long> firmwareWrites;  // by firmware register
};

// The readout board's behaviour without its sockets: firmware registers,
// the chips behind it, and the answers both links get. Every input is
// checked before it is applied; what fails a check is logged with the
// reason and changes nothing.
class EmulatedBoard {
 public:
  // Output of one command-link message that the board sends at most; what
  // a message's triggers would add beyond it is dropped and reported.
  static constexpr std::size_t kMaxAnswerBytesPerMessage = 32u << 20;

  EmulatedBoard(const std::vector<ChipPlace>& layout, const EmulatorLog& log,
                const AnalogSettings& analog = {}, const SourceSettings& source = {});

  // The board's bunch-crossing clock: by default it moves with the command
  // bits alone (each bit one BC, messages back to back). Started, it runs
  // at 40 MHz of wall time from now on; a message then starts at the later
  // of the clock and the end of the one before, and its bits keep their
  // spacing.
  void startFreeRunningClock();
  bool clockRunning() const { return mClockRunning; }
  // The board's time: the clock, or the end of the last message.
  long long now() const;
  // Lets particles and self-triggers happen up to now(): the trigger data
  // they produce, one reply per self-trigger, for the newest host.
  std::vector<BoardReply> catchUp();
  // Told of every particle and how many pixels it fired (the truth file).
  std::function<void(const Particle&, int fired)> onParticle;

  // One whole message from the command link; returns the replies to it
  // (none for most commands), in order.
  std::vector<BoardReply> answerCommandMessage(const A6Message& message);
  // The same as message images (1 KiB each: for small answers, as tests
  // look at them; the server sends answerCommandMessage's records).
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
  // Trigger data go out as dense messages (off at power-up).
  bool mDenseData = false;
  BoardStatistics mStats;
  // Bunch crossings of the command line so far: every bit of a chip
  // command message is one, messages follow each other without a gap.
  long long mBunchCrossing = 0;

 private:
  std::vector<BoardReply> rejectCommand(const std::string& why,
                                        const std::string& consequence = "message ignored");
  std::vector<BoardReply> onChipCommand(const A6Message& message);
  std::vector<BoardReply> onStatusRead(const A6Message& message);
  std::vector<BoardReply> onDenseDataSwitch(const A6Message& message);
  void applyFeCommand(const FeCommand& command, long long bunchCrossing, std::vector<BoardReply>& replies);
  void addReply(BoardReply reply, std::vector<BoardReply>& replies);
  // Particles and self-triggers in time order up to `end` (exclusive).
  void advanceTo(long long end, std::vector<BoardReply>& replies);

  RegisterLinkAnswer rejectDatagram(const std::string& why);
  RegisterLinkAnswer applyWrite(const CommandSet& request);
  RegisterLinkAnswer answerRead(const CommandSet& request);
  // The chip that a firmware command for `channel` reaches, or null (with
  // the reason logged) when no chip takes it.
  EmulatedChip* chipOnChannel(int channel);
  std::optional<CommandSet> readBackOf(int channel, int address);

  const EmulatorLog& mLog;
  std::size_t mAnswerBytes = 0;  // of the message being handled
  std::vector<ParticleSource> mSources;  // by channel, when a source is on
  long long mSourceTime = 0;             // the sources have run up to here
  long long mMaxSourceLag = 0;           // BCs the sources may run behind the clock
  unsigned long mParticleCount = 0;
  bool mClockRunning = false;
  std::chrono::steady_clock::time_point mClockStart;
  long long mClockStartBunchCrossing = 0;
};

// The two records that answer a register read: an address record, then a
// value record, each as the header of a message whose third byte announces
// that many payload bytes (zeros).
std::vector<A6Message> registerReadAnswer(int address, unsigned int value);

#endif
