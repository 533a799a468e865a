// Whatever a host sends on either link, the emulated board checks it before
// applying it and answers only with well-formed packets: never a crash,
// memory out of bounds or a chip register outside the chip. Command-link
// messages carry bit streams of chip commands: any bits, cut anywhere.
#include <algorithm>
#include <cstdint>
#include <optional>
#include <sstream>
#include <vector>

#include "emulator/BoardLayout.h"
#include "emulator/CommandStream.h"
#include "emulator/EmulatedBoard.h"
#include "emulator/EmulatorLog.h"
#include "fuzz/FuzzSupport.h"

using fuzzsupport::require;

namespace {

// One module with one chip (what the programs assume), or a full board of
// four chips, two of them sharing a chip ID.
std::vector<ChipPlace> layoutFor(std::uint8_t choice) {
  if ((choice & 1) == 0) return defaultBoardLayout().chips;
  return {{1, 0}, {1, 5}, {2, 5}, {2, 15}};
}

void checkRegisterLinkAnswer(const RegisterLinkAnswer& answer) {
  if (answer.reply) {
    require(answer.reply->type() == firmware::kPacketType, "a reply is a command packet");
    require(answer.reply->rw() == firmware::kWriteAcknowledge || answer.reply->rw() == firmware::kReadReply,
            "a reply acknowledges a write or carries a read");
  }
  if (answer.readBack) require(answer.readBack->rw() == firmware::kReadReply, "a read-back carries data");
}

void checkCommandLinkAnswer(const std::vector<BoardReply>& replies) {
  std::size_t bytes = 0;
  for (const BoardReply& reply : replies) {
    for (std::uint32_t record : reply.records) require(record <= 0xFFFFFFu, "a record has 24 bits");
    if (reply.kind == BoardReply::Kind::kRegisterRead)
      require(reply.records.size() == 2, "address and value record");
    if (reply.kind == BoardReply::Kind::kStatus) require(reply.records.size() == 1, "one status header");
    if (reply.kind == BoardReply::Kind::kTriggerData)
      require(!reply.records.empty() && (reply.records.front() >> 16) == 0xE9,
              "trigger data opens with a header");
    bytes += recordWireSize(reply.records);
  }
  require(bytes <= EmulatedBoard::kMaxAnswerBytesPerMessage, "one message's answer stays within its limit");
}

// The input is a list of pieces: a byte whose low bit picks the link, a
// length byte, then that many bytes (fewer at the end). A register-link
// piece is one datagram as received; command-link pieces are what one
// connection's receives bring, cut into messages as the server cuts them.
void feed(EmulatedBoard& board, const std::uint8_t* data, std::size_t size) {
  CommandStream stream;
  std::size_t at = 0;
  while (at + 2 <= size) {
    const bool commandLink = data[at] & 1;
    const std::size_t length = std::min<std::size_t>(data[at + 1], size - at - 2);
    const std::uint8_t* request = data + at + 2;
    at += 2 + length;
    if (!commandLink) {
      checkRegisterLinkAnswer(board.onRegisterDatagram(request, length));
      continue;
    }
    stream.append(reinterpret_cast<const char*>(request), length);
    while (const std::optional<A6Message> message = stream.next()) {
      checkCommandLinkAnswer(board.answerCommandMessage(*message));
    }
    require(stream.pending() < static_cast<std::size_t>(A6Message::kHeaderSize + A6Message::kMaxPayloadSize),
            "no more than an unfinished message is held");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  std::ostringstream out;
  std::ostringstream err;
  const EmulatorLog log(out, err, (data[0] & 2) ? EmulatorLog::kBytes : EmulatorLog::kQuiet);
  EmulatedBoard board(layoutFor(data[0]), log);
  feed(board, data + 1, size - 1);
  require(board.mChipMask <= 15, "the chip mask covers four channels");
  require((board.readiness() & ~0xFu) == 0, "readiness covers four channels");
  board.printSummary(out);
  return 0;
}
