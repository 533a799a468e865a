// Whatever a peer sends on a stream link, reading it as a mix of A6Message
// and CommandSet packets must hand out exactly the bytes that were sent, in
// order, and end with -1 once the stream is closed: never a hang, a crash
// or memory outside the packet or the ring.
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "comm/A6Message.h"
#include "comm/CommandSet.h"
#include "comm/CommunicationMgr.h"
#include "comm/GlobalConfig.h"
#include "fuzz/FuzzSupport.h"

using fuzzsupport::require;

namespace {

// Small rings make the reads wrap and meet requests longer than the ring.
constexpr unsigned int kRingSizes[] = {10000, 300, 64, 9};
// Stays well within a socket pair's buffer, so the whole stream is written
// before the reading starts.
constexpr std::size_t kMaxStream = 16384;

template <typename Packet>
bool readMatches(CommunicationMgr& mgr, const std::uint8_t* stream, std::size_t length, std::size_t& offset) {
  Packet packet;
  if (mgr.read(packet) != 0) return false;
  const auto size = static_cast<std::size_t>(packet.packetSize());
  require(offset + size <= length, "a packet is never longer than what was sent");
  require(std::memcmp(&packet.mType, stream + offset, size) == 0, "a packet holds the bytes sent, in order");
  offset += size;
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzzsupport::shortenSleeps();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  const std::uint8_t kinds = data[0];  // bit i set: the i-th read (mod 8) takes a CommandSet
  GlobalConfig::get()->mVerbosity = (data[1] & 0x80) ? VerbosityLevel::kTrace : VerbosityLevel::kErrors;
  const unsigned int ringSize = kRingSizes[data[1] % 4];
  const std::uint8_t* stream = data + 2;
  const std::size_t length = std::min(size - 2, kMaxStream);

  fuzzsupport::StreamPair link;
  if (length > 0)
    require(::send(link.writer.get(), stream, length, 0) == static_cast<ssize_t>(length), "send");
  link.writer.reset();  // the peer is gone once its bytes are in

  CommunicationMgr mgr("TCP", ringSize);
  mgr.setSocket(link.reader.release());
  // With a time-out the read ends as soon as the stream has closed, instead
  // of after its thousand receives.
  mgr.setReceiveTimeout(1000);
  std::size_t offset = 0;
  for (unsigned int i = 0;; ++i) {
    const bool asCommandSet = (kinds >> (i % 8)) & 1;
    const bool ok = asCommandSet ? readMatches<CommandSet>(mgr, stream, length, offset)
                                 : readMatches<A6Message>(mgr, stream, length, offset);
    if (!ok) break;
  }
  return 0;
}
