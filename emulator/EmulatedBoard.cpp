/*
 * Emulates a readout board with FE-I4B chips on its channels. Command-link messages are split into
 * chip commands that are applied to EmulatedChip objects, answered with status reads, or used to
 * switch dense data. Register-link datagrams read and write firmware registers. A bunch-crossing
 * clock, moved forward by command bits and optionally by a free-running steady clock, drives the
 * particle sources and self-triggers through advanceTo. Replies collect as BoardReply record lists
 * and are turned into bytes either as one message per record or in dense messages. The chip mask,
 * channel IDs, the dense flag, the per-message answer budget and the statistics are shared across
 * both links.
 */
#include "emulator/EmulatedBoard.h"

#include <algorithm>

#include "emulator/FrontEndStream.h"

namespace {

// The largest datagram accepted: one header plus the largest payload.
constexpr std::size_t kMaxPacket = CommandSet::kHeaderSize + CommandSet::kMaxPayloadSize;
constexpr unsigned char kStartFlag = 0x01;
constexpr unsigned char kConfModeByte = 0x07;
constexpr unsigned char kRunModeByte = 0x38;

// Payload bytes of a write to each firmware register the board knows; 0
// for a register that cannot be written.
int writePayloadSize(int reg) {
  using namespace firmware;
  switch (reg) {
    case kBunchCounterReset:
    case kEventCounterReset:
    case kGlobalReset:
      return 2;
    case kReadBack:
    case kGlobalPulse:
    case kMode:
      return 3;
    case kWriteChipRegister:
      return 5;
    case kChipMask:
    case kDenseData:
      return 1;
    default:
      return reg >= kChipIdFirst && reg < kChipIdFirst + kChannels ? 1 : 0;
  }
}

// Only the multi-byte writes carry a channel as their first payload byte.
bool takesChannel(int reg) { return writePayloadSize(reg) > 1; }

CommandSet replyTo(int reg, std::uint8_t code) {
  CommandSet reply(firmware::kPacketType);
  reply.mRW = code;
  reply.mCommandID = static_cast<std::uint8_t>(reg);
  // The address field repeats the register number, which onRegisterDatagram also requires of every
  // request.
  reply.setAddress(static_cast<unsigned int>(reg));
  return reply;
}

constexpr std::uint64_t kChipSeedMix = 0x9E3779B97F4A7C15ULL;

// A record packs the message type in bits 23-16, the command ID in bits 15-8 and the payload
// length in bits 7-0. The payload is that many zero bytes, taken from a 256-byte zero array that
// covers every 8-bit length.
A6Message recordMessage(std::uint32_t record) {
  A6Message message(static_cast<int>((record >> 16) & 0xFF));
  message.mCommandID = static_cast<std::uint8_t>(record >> 8);
  static const char kFiller[256] = {};
  message.setPayload(kFiller, static_cast<int>(record & 0xFF));
  return message;
}

std::uint32_t statusRecord(int reg, unsigned int value) {
  // The payload length byte is 0 and only the low 8 bits of the value are carried, so a status
  // answer is a header with no payload.
  return (static_cast<std::uint32_t>(reg & 0xFF) << 16) | ((value & 0xFF) << 8);
}

std::vector<std::uint32_t> registerReadRecords(int address, unsigned int value) {
  // Address record: bit 15 register type (0, global register), bits 14-0 address.
  return {record::address(false, static_cast<unsigned int>(address)), record::value(value)};
}

std::string reg(int number) { return "firmware register " + std::to_string(number); }

}  // namespace

std::vector<A6Message> registerReadAnswer(int address, unsigned int value) {
  return recordMessages(registerReadRecords(address, value));
}

const char* replyName(BoardReply::Kind kind) {
  switch (kind) {
    case BoardReply::Kind::kRegisterRead:
      return "register read answer";
    case BoardReply::Kind::kStatus:
      return "status answer";
    case BoardReply::Kind::kTriggerData:
      return "trigger data";
    case BoardReply::Kind::kShiftRegisterRead:
      return "shift-register read-back";
  }
  return "?";
}

std::vector<A6Message> recordMessages(const std::vector<std::uint32_t>& records) {
  std::vector<A6Message> messages;
  messages.reserve(records.size());
  for (std::uint32_t r : records) messages.push_back(recordMessage(r));
  return messages;
}

std::size_t recordWireSize(const std::vector<std::uint32_t>& records) {
  std::size_t size = 0;
  for (std::uint32_t r : records) size += A6Message::kHeaderSize + (r & 0xFF);
  return size;
}

std::size_t replyWireSize(const BoardReply& reply) {
  if (!reply.dense) return recordWireSize(reply.records);
  // Each dense message holds up to kMaxRecords records of 3 bytes. For example, 200 records need 3
  // messages (85, 85 and 30 records), so the size is 3 headers plus 600 bytes.
  const std::size_t messages = (reply.records.size() + dense::kMaxRecords - 1) / dense::kMaxRecords;
  return messages * A6Message::kHeaderSize + 3 * reply.records.size();
}

std::string replyBytes(const BoardReply& reply) {
  if (!reply.dense) return recordBytes(reply.records);
  std::string bytes;
  bytes.reserve(replyWireSize(reply));
  const std::vector<std::uint32_t>& records = reply.records;
  // A message holds at most 85 records, and each reply ends its last one:
  // records of different channels, or of different replies, never share.
  for (std::size_t first = 0; first < records.size(); first += dense::kMaxRecords) {
    const std::size_t count = std::min(dense::kMaxRecords, records.size() - first);
    // Each dense message carries its own type, channel and payload length (3 bytes per record, at
    // most 255 for 85 records).
    bytes += static_cast<char>(dense::kMessageType);
    bytes += static_cast<char>(reply.channel);
    bytes += static_cast<char>(3 * count);
    for (std::size_t i = first; i < first + count; ++i) {
      bytes += static_cast<char>((records[i] >> 16) & 0xFF);
      bytes += static_cast<char>((records[i] >> 8) & 0xFF);
      bytes += static_cast<char>(records[i] & 0xFF);
    }
  }
  return bytes;
}

std::string recordBytes(const std::vector<std::uint32_t>& records) {
  std::string bytes;
  bytes.reserve(recordWireSize(records));
  for (std::uint32_t r : records) {
    bytes += static_cast<char>((r >> 16) & 0xFF);
    bytes += static_cast<char>((r >> 8) & 0xFF);
    bytes += static_cast<char>(r & 0xFF);
    // Each record is followed by as many zero bytes as its low byte states, matching
    // recordMessage.
    bytes.append(r & 0xFF, '\0');
  }
  return bytes;
}

EmulatedBoard::EmulatedBoard(const std::vector<ChipPlace>& layout, const EmulatorLog& log,
                             const AnalogSettings& analog, const SourceSettings& source)
    : mLog(log) {
  for (const ChipPlace& place : layout) {
    EmulatedChip chip;
    chip.module = place.module;
    chip.chipId = place.chipId;
    // A chip's channel is its position in the layout, so the file order decides the channel.
    chip.channel = static_cast<int>(mChips.size());
    // Each chip draws its own pixels: the seed and the channel decide them.
    const auto calibration = analog.calibrations.find(chip.channel);
    // Chips not named in a calibration get the default ChipCalibration. The seed mixes the global
    // seed with the channel, so equal settings still give different pixels on each chip.
    chip.injection =
        InjectionModel(analog, analog.seed * kChipSeedMix + static_cast<std::uint64_t>(chip.channel),
                       calibration == analog.calibrations.end() ? ChipCalibration{} : calibration->second);
    if (source.active())
      mSources.emplace_back(source, (analog.seed * kChipSeedMix + static_cast<std::uint64_t>(chip.channel)) ^ 0x50C0ULL,
                            chip.channel);
    mChips.push_back(chip);
  }
  if (source.active()) {
    constexpr double kMaxLagSeconds = 0.25;
    constexpr double kMaxLagParticles = 1e5;
    // The allowed lag is the shorter of 0.25 s and the time of 100,000 particles. At 1e6 particles
    // per second that is 0.1 s; at 1e5 per second, 0.25 s. It is then turned into bunch crossings
    // and kept at least 1.
    mMaxSourceLag = static_cast<long long>(
        kBunchCrossingsPerSecond * std::min(kMaxLagSeconds, kMaxLagParticles / source.ratePerSecond));
    mMaxSourceLag = std::max(mMaxSourceLag, 1LL);
  }
  for (int channel = 0; channel < firmware::kChannels; ++channel) {
    const bool populated = channel < static_cast<int>(mChips.size());
    // Channels without a chip read ID 0, and only populated channels are set in the chip mask.
    mChannelIds[static_cast<std::size_t>(channel)] =
        populated ? mChips[static_cast<std::size_t>(channel)].chipId : 0;
    if (populated) mChipMask |= 1u << channel;
  }
}

// ---- the board's time -----------------------------------------------------

void EmulatedBoard::startFreeRunningClock() {
  // Records the crossing the clock starts from, so that now() counts elapsed time from that point.
  mClockRunning = true;
  mClockStart = std::chrono::steady_clock::now();
  mClockStartBunchCrossing = mBunchCrossing;
}

long long EmulatedBoard::now() const {
  // Without the free-running clock, time moves only with the bits of command messages.
  if (!mClockRunning) return mBunchCrossing;
  const auto elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - mClockStart).count();
  // Never earlier than mBunchCrossing, so time does not go back below what commands have already
  // used up.
  return std::max(mBunchCrossing,
                  mClockStartBunchCrossing + static_cast<long long>(elapsed * kBunchCrossingsPerSecond));
}

std::vector<BoardReply> EmulatedBoard::catchUp() {
  std::vector<BoardReply> replies;
  const long long time = now();
  // The per-message answer budget is reset for each call, so one catch-up may fill a whole budget.
  mAnswerBytes = 0;
  advanceTo(time, replies);
  mBunchCrossing = time;
  return replies;
}

void EmulatedBoard::advanceTo(long long end, std::vector<BoardReply>& replies) {
  // A machine too slow for the rate would fall further behind the clock
  // with every call, and a stop request would wait for ever: the sources
  // skip what lies further back than 250 ms (a loaded machine may hold
  // the process off for tens of milliseconds without falling behind for
  // good) or than 100,000 particles a chip, and the summary says how much.
  if (!mSources.empty() && end - mSourceTime > mMaxSourceLag) {
    // Only the last mMaxSourceLag crossings before end are simulated. For example, with a lag of
    // 1000, mSourceTime 0 and end 5000, the sources skip to 4000 and 4000 crossings are counted as
    // skipped.
    const long long from = end - mMaxSourceLag;
    // The problem is logged only on the first skip; later skips only add to the count.
    if (mStats.sourceBunchCrossingsSkipped == 0)
      mLog.problem("particle source: the emulator cannot keep up with the rate; particles are left out "
                   "(see the summary)");
    mStats.sourceBunchCrossingsSkipped += from - std::max(mSourceTime, 0LL);
    for (ParticleSource& source : mSources) source.skipTo(from);
  }
  // mSourceTime marks the furthest time already handled, so the lag is measured from there.
  mSourceTime = std::max(mSourceTime, end);
  // The earliest of the particles and the self-triggers due goes first, so
  // that a self-trigger reads out exactly the particles before it and no
  // hit is forgotten while an earlier trigger waits.
  for (;;) {
    // Only events strictly before end are taken; an event due at end stays for a later call.
    long long earliest = end;
    std::size_t chip = mChips.size();
    bool trigger = false;
    for (std::size_t i = 0; i < mChips.size(); ++i) {
      const std::vector<long long>& due = mChips[i].selfTriggers;
      // A self-trigger wins a tie with the same chip's particle, because the particle needs a
      // strictly earlier crossing. Between chips, the lower index wins a tie.
      if (!due.empty() && due.front() < earliest) earliest = due.front(), chip = i, trigger = true;
      const long long next = i < mSources.size() ? mSources[i].nextBunchCrossing() : -1;
      if (next >= 0 && next < earliest) earliest = next, chip = i, trigger = false;
    }
    if (chip == mChips.size()) return;
    EmulatedChip& target = mChips[chip];
    if (trigger) {
      // Takes every self-trigger due at or before earliest, each giving one trigger-data reply in
      // the current dense mode.
      for (std::vector<std::uint32_t>& records : target.selfTriggersBefore(earliest + 1)) {
        ++mStats.selfTriggerReplies;
        addReply({BoardReply::Kind::kTriggerData, std::move(records), target.channel, mDenseData}, replies);
      }
      continue;
    }
    // Delivers this chip's particles up to and including earliest. Particle indices count up from
    // 1 across all chips.
    for (Particle& particle : mSources[chip].until(earliest + 1)) {
      particle.index = ++mParticleCount;
      ++mStats.particles;
      const int fired = target.receiveParticle(particle);
      if (onParticle) onParticle(particle, fired);
    }
  }
}

// ---- command link ---------------------------------------------------------

std::vector<BoardReply> EmulatedBoard::rejectCommand(const std::string& why, const std::string& consequence) {
  // Counts and logs the rejection and returns no replies, so the sender gets no answer.
  ++mStats.commandLinkRejected;
  mLog.problem("command link: " + why + "; " + consequence);
  return {};
}

std::vector<A6Message> EmulatedBoard::onCommandMessage(const A6Message& message) {
  std::vector<A6Message> messages;
  for (const BoardReply& reply : answerCommandMessage(message)) {
    if (!reply.dense) {
      // Non-dense replies become one message for each record.
      const std::vector<A6Message> some = recordMessages(reply.records);
      messages.insert(messages.end(), some.begin(), some.end());
      continue;
    }
    // The same bytes as on the wire: type 0xDA, the channel where a
    // message has its command ID, the records as payload.
    const std::string bytes = replyBytes(reply);
    // Each dense message in the bytes starts with type, channel and length, so the length byte at
    // offset 2 gives the step to the next one.
    for (std::size_t at = 0; at < bytes.size();) {
      A6Message dense(dense::kMessageType);
      dense.mCommandID = static_cast<std::uint8_t>(bytes[at + 1]);
      const int size = static_cast<unsigned char>(bytes[at + 2]);
      dense.setPayload(bytes.data() + at + 3, size);
      messages.push_back(dense);
      at += 3 + static_cast<std::size_t>(size);
    }
  }
  return messages;
}

std::vector<BoardReply> EmulatedBoard::answerCommandMessage(const A6Message& message) {
  ++mStats.commandMessages;
  mLog.bytes("command link in", message.data(), static_cast<std::size_t>(message.packetSize()));
  // Only command-link messages of type 0xa6 are answered; any other type is counted as rejected.
  if (message.type() != kCommandMessageType)
    return rejectCommand("message type " + hexByte(message.type()) + " instead of 0xa6");
  if (message.commandID() == kChipCommandID) return onChipCommand(message);
  if (message.commandID() == kStatusReadID) return onStatusRead(message);
  if (message.commandID() == kDenseDataSwitchID) return onDenseDataSwitch(message);
  return rejectCommand("unknown command ID " + std::to_string(message.commandID()));
}

std::vector<BoardReply> EmulatedBoard::onChipCommand(const A6Message& message) {
  const FrontEndStream stream =
      parseFrontEndStream(message.payload(), static_cast<std::size_t>(message.payloadSize()));
  // With the free-running clock a message starts now, or where the last
  // one ended if that is later; its bits keep their spacing.
  const long long start = now();
  // Set before the commands run, so the next message starts no earlier than the end of this one's
  // bits, even without the free-running clock.
  mBunchCrossing = start + stream.bitCount;
  mAnswerBytes = 0;
  std::vector<BoardReply> replies;
  for (const StreamCommand& found : stream.commands) {
    const FeCommand& command = found.command;
    // Invalid commands are counted and skipped; the commands after them still run.
    if (!found.invalid.empty()) {
      rejectCommand(found.invalid, "command ignored");
      continue;
    }
    const bool addressed =
        command.kind == FeCommand::Kind::kReadRegister || command.kind == FeCommand::Kind::kWriteRegister;
    // Register reads and writes outside 0-35 are refused here, before any chip sees them.
    if (addressed && !EmulatedChip::validAddress(command.field)) {
      rejectCommand(command.describe() + ": an FE-I4B chip has global registers 0-35 only",
                    "command ignored");
      continue;
    }
    ++(command.fast ? mStats.fastCommands : mStats.slowCommands);
    mLog.command("command link: " + command.describe());
    // What the particles did before the command's last bit comes first.
    advanceTo(start + found.lastBit, replies);
    applyFeCommand(command, start + found.lastBit, replies);
  }
  // Particles keep coming while idle bits pass.
  advanceTo(mBunchCrossing, replies);
  // When parsing stopped early, the commands before the problem bit have already run; only the
  // rest is lost.
  if (!stream.problem.empty()) {
    const bool first = stream.commands.empty();
    rejectCommand(stream.problem + " (bit " + std::to_string(stream.problemBit) + " of " +
                      std::to_string(stream.bitCount) + ")",
                  first ? "message ignored" : "the rest of the message is dropped");
  }
  return replies;
}

void EmulatedBoard::addReply(BoardReply reply, std::vector<BoardReply>& replies) {
  const std::size_t bytes = replyWireSize(reply);
  // A reply that would push this message's answer over the limit is dropped whole; later, smaller
  // replies may still fit. The first drop is always logged, and each later one only when command
  // logging is on.
  if (mAnswerBytes + bytes > kMaxAnswerBytesPerMessage) {
    if (mStats.repliesOverMessageLimit++ == 0 || mLog.enabled(EmulatorLog::kCommands))
      mLog.problem(std::string("command link: ") + replyName(reply.kind) + " dropped: one message's answer " +
                   "stays below " + std::to_string(kMaxAnswerBytesPerMessage >> 20) + " MiB");
    return;
  }
  mAnswerBytes += bytes;
  // Only replies that were kept count in the trigger statistics.
  if (reply.kind == BoardReply::Kind::kTriggerData) {
    ++mStats.triggerReplies;
    mStats.dataRecords += reply.records.size();
    if (reply.dense) mStats.denseMessages += (reply.records.size() + dense::kMaxRecords - 1) / dense::kMaxRecords;
  }
  replies.push_back(std::move(reply));
}

void EmulatedBoard::applyFeCommand(const FeCommand& command, long long bunchCrossing,
                                   std::vector<BoardReply>& replies) {
  bool reached = false;
  bool readAnswered = false;
  for (EmulatedChip& chip : mChips) {
    // Fast commands reach every chip; slow commands reach only chips that take their chip ID.
    if (!command.fast && !chip.takesChipId(command.chipId)) continue;
    reached = true;
    // The command is applied first, so the register-read answer below shows the value after apply.
    std::vector<std::uint32_t> records = chip.apply(command, bunchCrossing);
    // Several chips may share an ID on different modules; one answer is all
    // a reader of the link can take, so the first chip gives it.
    if (command.kind == FeCommand::Kind::kReadRegister && !readAnswered) {
      readAnswered = true;
      addReply({BoardReply::Kind::kRegisterRead,
                registerReadRecords(command.field, chip.registers[static_cast<std::size_t>(command.field)])},
               replies);
    }
    if (records.empty()) continue;
    // Records from commands other than triggers are sent as shift-register read-backs, and never
    // as dense messages.
    const bool triggerData = command.kind == FeCommand::Kind::kTrigger;
    // Only trigger data go dense; read-backs keep the one-record messages
    // that every reader of this board knows.
    addReply({triggerData ? BoardReply::Kind::kTriggerData : BoardReply::Kind::kShiftRegisterRead,
              std::move(records), chip.channel, triggerData && mDenseData},
             replies);
  }
  // Counted and logged when no chip took a slow command; a fast command always reaches every chip
  // when any exist.
  if (!reached) {
    ++mStats.commandsWithoutChip;
    mLog.problem("command link: no chip with ID " + std::to_string(command.chipId) +
                 " behind the board: " + command.describe() + " reaches nobody");
  }
}

std::vector<BoardReply> EmulatedBoard::onStatusRead(const A6Message& message) {
  if (message.payloadSize() != 1)
    return rejectCommand("status read with " + std::to_string(message.payloadSize()) +
                         " payload bytes instead of 1");
  // The single payload byte names the firmware register; the value goes back in the command-ID
  // byte of a header-only answer.
  const int reg = message.payload()[0];
  const std::optional<unsigned int> value = readFirmwareRegister(reg);
  if (!value) return rejectCommand("status read of unknown " + ::reg(reg));
  ++mStats.statusReads;
  mLog.command("command link: status read of " + ::reg(reg) + " = " + std::to_string(*value));
  // Header byte 0 the register, byte 1 its value, byte 2 (payload length) 0.
  return {BoardReply{BoardReply::Kind::kStatus, {statusRecord(reg, *value)}}};
}

std::vector<BoardReply> EmulatedBoard::onDenseDataSwitch(const A6Message& message) {
  if (message.payloadSize() != 1 || message.payload()[0] > 1)
    return rejectCommand("dense-data switch needs one payload byte, 0 or 1");
  mDenseData = message.payload()[0] == 1;
  // Counted as a write of the dense-data register, like a register-link write, so the summary
  // shows both.
  ++mStats.firmwareWrites[firmware::kDenseData];
  mLog.command(std::string("command link: dense data ") + (mDenseData ? "on" : "off"));
  // Like a chip command, the switch is not answered on the command link; a
  // status read of the register shows it.
  return {};
}

// ---- register link --------------------------------------------------------

RegisterLinkAnswer EmulatedBoard::rejectDatagram(const std::string& why) {
  ++mStats.registerLinkRejected;
  mLog.problem("register link: " + why + "; datagram dropped");
  // An empty answer holds no reply, so the datagram goes unanswered.
  return {};
}

RegisterLinkAnswer EmulatedBoard::onRegisterDatagram(const unsigned char* data, std::size_t size) {
  ++mStats.datagrams;
  mLog.bytes("register link in", data, size);
  // Checks run in this order: header size, largest packet, the length byte (data[3]) against the
  // real payload, type, address against command ID, then the read/write code. For example, a
  // 10-byte datagram must announce 2 payload bytes.
  if (size < static_cast<std::size_t>(CommandSet::kHeaderSize))
    return rejectDatagram("short datagram of " + std::to_string(size) + " bytes (the header takes 8)");
  if (size > kMaxPacket)
    return rejectDatagram("datagram of " + std::to_string(size) + " bytes, longer than any packet (263)");
  const std::size_t announced = data[3];
  if (announced != size - CommandSet::kHeaderSize)
    return rejectDatagram("length byte announces " + std::to_string(announced) +
                          " payload bytes, the datagram holds " +
                          std::to_string(size - CommandSet::kHeaderSize));
  CommandSet request;
  // Copies the raw bytes over the packet, starting at its first field.
  std::copy(data, data + size, &request.mType);
  if (request.type() != firmware::kPacketType)
    return rejectDatagram("packet type " + hexByte(request.type()) + " instead of 0xff");
  if (request.address() != static_cast<unsigned int>(request.commandID()))
    return rejectDatagram("command ID " + std::to_string(request.commandID()) + " and address " +
                          std::to_string(request.address()) + " name different registers");
  if (request.rw() == firmware::kWriteRequest) return applyWrite(request);
  if (request.rw() == firmware::kReadRequest) return answerRead(request);
  return rejectDatagram("read/write code " + hexByte(request.rw()) +
                        " is neither a write (0x80) nor a read (0xc0)");
}

RegisterLinkAnswer EmulatedBoard::answerRead(const CommandSet& request) {
  const int number = request.commandID();
  // A read carries one payload byte, whose value is not used.
  if (request.payloadSize() != 1)
    return rejectDatagram("read of " + reg(number) + " with " + std::to_string(request.payloadSize()) +
                          " payload bytes instead of 1");
  const std::optional<unsigned int> value = readFirmwareRegister(number);
  if (!value) return rejectDatagram("read of unknown " + reg(number));
  ++mStats.readsAnswered;
  mLog.command("register link: read " + reg(number) + " = " + std::to_string(*value));
  CommandSet reply = replyTo(number, firmware::kReadReply);
  // The reply payload holds only the low byte of the register value.
  const char byte = static_cast<char>(*value);
  reply.setPayload(&byte, 1);
  RegisterLinkAnswer answer;
  answer.reply = reply;
  return answer;
}

RegisterLinkAnswer EmulatedBoard::applyWrite(const CommandSet& request) {
  using namespace firmware;
  const int number = request.commandID();
  const unsigned char* p = request.payload();
  const int size = request.payloadSize();
  const int expected = writePayloadSize(number);
  if (expected == 0) return rejectDatagram("write to unknown or read-only " + reg(number));
  if (size != expected)
    return rejectDatagram("write to " + reg(number) + " with " + std::to_string(size) +
                          " payload bytes instead of " + std::to_string(expected));
  // Multi-byte writes must end with the start flag and name channel 0-3 in their first byte.
  if (takesChannel(number)) {
    if (p[size - 1] != kStartFlag)
      return rejectDatagram("write to " + reg(number) + " ends with " + hexByte(p[size - 1]) +
                            " instead of the start flag 0x01");
    if (p[0] >= kChannels)
      return rejectDatagram("write to " + reg(number) + " for channel " + std::to_string(p[0]) +
                            " (the board has channels 0-3)");
  }
  if ((number == kReadBack || number == kWriteChipRegister) && !EmulatedChip::validAddress(p[1]))
    return rejectDatagram("write to " + reg(number) + " for chip register " + std::to_string(p[1]) +
                          " (an FE-I4B chip has 0-35)");
  if (number == kMode && p[1] != kConfModeByte && p[1] != kRunModeByte)
    return rejectDatagram("mode pattern " + hexByte(p[1]) + " is neither 0x07 nor 0x38");
  if (number == kChipMask && p[0] > 0x0F) return rejectDatagram("chip mask " + hexByte(p[0]) + " above 0x0f");
  if (number == kDenseData && p[0] > 1)
    return rejectDatagram("dense-data switch " + hexByte(p[0]) + " is neither 0 nor 1");
  // A chip ID byte holds the ID in its high nibble and the channel in its low nibble. For
  // kChipIdFirst + 2, the byte 0x52 passes and sets ID 5; reading it back gives 5 * 16 + 2 = 0x52.
  if (number >= kChipIdFirst && number < kChipIdFirst + kChannels && (p[0] & 0x0F) != number - kChipIdFirst)
    return rejectDatagram("chip ID byte " + hexByte(p[0]) + " for channel " +
                          std::to_string(number - kChipIdFirst) + " does not end in that channel");

  RegisterLinkAnswer answer;
  // Statistics are updated only after every check has passed.
  ++mStats.firmwareWrites[number];
  ++mStats.writesAcknowledged;
  mLog.command("register link: write " + reg(number) + ": " + hexBytes(p, static_cast<std::size_t>(size)));
  FeCommand command;
  command.fast = false;
  switch (number) {
    case kChipMask:
      mChipMask = p[0];
      break;
    case kDenseData:
      mDenseData = p[0] == 1;
      break;
    case kReadBack:
      answer.readBack = readBackOf(p[0], p[1]);
      break;
    case kBunchCounterReset:
      command.kind = FeCommand::Kind::kBunchCounterReset;
      break;
    case kEventCounterReset:
      command.kind = FeCommand::Kind::kEventCounterReset;
      break;
    case kGlobalReset:
      command.kind = FeCommand::Kind::kGlobalReset;
      break;
    case kGlobalPulse:
      command.kind = FeCommand::Kind::kGlobalPulse;
      command.field = p[1];
      break;
    case kMode:
      command.kind = p[1] == kRunModeByte ? FeCommand::Kind::kRunMode : FeCommand::Kind::kConfMode;
      break;
    case kWriteChipRegister:
      command.kind = FeCommand::Kind::kWriteRegister;
      command.field = p[1];
      // The register value is sent high byte first. For example, the payload {1, 5, 0x12, 0x34,
      // 0x01} writes 0x1234 to register 5 of the chip on channel 1.
      command.data = (static_cast<unsigned int>(p[2]) << 8) | p[3];
      break;
    default:
      // Only chip ID registers reach the default branch, since writePayloadSize refused every
      // other unknown number.
      mChannelIds[static_cast<std::size_t>(number - kChipIdFirst)] = p[0] >> 4;
      break;
  }
  // Only the writes that name a channel become chip commands. The chip mask, the dense switch and
  // the ID registers change only board state, and a read-back is answered through readBackOf.
  if (takesChannel(number) && number != kReadBack) {
    if (EmulatedChip* chip = chipOnChannel(p[0])) chip->apply(command, now());
  }
  answer.reply = replyTo(number, kWriteAcknowledge);
  return answer;
}

EmulatedChip* EmulatedBoard::chipOnChannel(int channel) {
  // A channel with no chip gets a logged problem and no command.
  if (channel >= static_cast<int>(mChips.size())) {
    mLog.problem("register link: no chip on channel " + std::to_string(channel) +
                 ": the command reaches nobody");
    return nullptr;
  }
  EmulatedChip& chip = mChips[static_cast<std::size_t>(channel)];
  const int addressed = mChannelIds[static_cast<std::size_t>(channel)];
  // The ID the firmware stores for the channel must match the chip's own ID, or the chip does not
  // take the command.
  if (chip.chipId != addressed) {
    mLog.problem("register link: the firmware addresses chip ID " + std::to_string(addressed) +
                 " on channel " + std::to_string(channel) + ", whose chip has ID " +
                 std::to_string(chip.chipId) + ": the chip ignores the command");
    return nullptr;
  }
  return &chip;
}

std::optional<CommandSet> EmulatedBoard::readBackOf(int channel, int address) {
  EmulatedChip* chip = chipOnChannel(channel);
  if (chip == nullptr) return std::nullopt;
  FeCommand read;
  read.fast = false;
  read.kind = FeCommand::Kind::kReadRegister;
  read.field = address;
  // Runs the read on the chip, then takes the value from its register image.
  chip->apply(read);
  const unsigned int value = chip->registers[static_cast<std::size_t>(address)];
  // Read-back on the command link: the register's address in the address
  // field, then channel, address, value high and low byte as payload.
  CommandSet readBack = replyTo(firmware::kReadBack, firmware::kReadReply);
  readBack.setAddress(static_cast<unsigned int>(address));
  // The payload is the channel, the address, and the value high byte first: 0x1234 gives 0x12 then
  // 0x34.
  const char payload[4] = {static_cast<char>(channel), static_cast<char>(address),
                           static_cast<char>(value >> 8), static_cast<char>(value & 0xFF)};
  readBack.setPayload(payload, 4);
  return readBack;
}

// ---- firmware registers ---------------------------------------------------

unsigned int EmulatedBoard::readiness() const {
  unsigned int bits = 0;
  // A channel is ready when its chip is configured and its bit is set in the chip mask. For
  // example, configured chips on channels 0 and 1 with mask 0x01 give readiness 0x01.
  for (const EmulatedChip& chip : mChips)
    if (chip.channel < firmware::kChannels && chip.configured && (mChipMask >> chip.channel & 1u))
      bits |= 1u << chip.channel;
  return bits;
}

std::optional<unsigned int> EmulatedBoard::readFirmwareRegister(int number) const {
  using namespace firmware;
  if (number == kReadiness) return readiness();
  if (number == kChipMask) return mChipMask;
  if (number == kDenseData) return mDenseData ? 1u : 0u;
  if (number >= kChipIdFirst && number < kChipIdFirst + kChannels) {
    const int channel = number - kChipIdFirst;
    // The ID is in the high nibble and the channel in the low nibble, the same layout that
    // applyWrite checks.
    return static_cast<unsigned int>(mChannelIds[static_cast<std::size_t>(channel)] * 16 + channel);
  }
  // Registers that can be written but keep no state here read 0; unknown numbers give no value.
  if (writePayloadSize(number) > 0) return 0u;
  return std::nullopt;
}

void EmulatedBoard::printSummary(std::ostream& out) const {
  const BoardStatistics& s = mStats;
  out << "command link (TCP): " << s.commandMessages << " messages: " << s.fastCommands << " fast commands, "
      << s.slowCommands << " slow commands, " << s.statusReads << " status reads, " << s.commandLinkRejected
      << " rejected; " << s.commandsWithoutChip << " addressed to no chip\n";
  out << "register link (UDP): " << s.datagrams << " datagrams: " << s.writesAcknowledged
      << " writes acknowledged, " << s.readsAnswered << " reads answered, " << s.registerLinkRejected
      << " rejected\n";
  out << "trigger data: " << s.triggerReplies << " replies, " << s.dataRecords << " records";
  if (s.denseMessages) out << " (" << s.denseMessages << " dense messages)";
  if (s.particles) out << "; source: " << s.particles << " particles, " << s.selfTriggerReplies << " self-triggers";
  if (s.sourceBunchCrossingsSkipped)
    out << ", " << static_cast<double>(s.sourceBunchCrossingsSkipped) / kBunchCrossingsPerSecond
        << " s of source time left out (the emulator could not keep up)";
  if (s.repliesOverMessageLimit)
    out << "; " << s.repliesOverMessageLimit << " replies over the per-message limit dropped";
  out << '\n';
  if (!s.firmwareWrites.empty()) {
    out << "  writes by firmware register:";
    for (const auto& [number, count] : s.firmwareWrites) out << ' ' << number << " x" << count;
    out << '\n';
  }
  out << "firmware: chip mask " << hexByte(mChipMask) << ", readiness " << hexByte(readiness())
      << (mDenseData ? ", dense data on" : "") << '\n';
  out << "register image of " << mChips.size() << (mChips.size() == 1 ? " chip:\n" : " chips:\n");
  // Each chip's register image is printed in channel order.
  for (const EmulatedChip& chip : mChips) chip.printImage(out);
  out.flush();
}
