// Datagrams of any length and content arriving at a UDP manager must be read
// as CommandSet packets that hold exactly the bytes of the datagrams, in
// order (each datagram received whole), and answering the sender must work
// after every packet: never a crash, a hang or memory outside the ring.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

#include "comm/CommandSet.h"
#include "comm/CommunicationMgr.h"
#include "comm/GlobalConfig.h"
#include "fuzz/FuzzSupport.h"

using fuzzsupport::require;

namespace {

constexpr std::size_t kMaxDatagrams = 48;
// Longer than any packet and than the packet image, yet always within the
// free room of the 10000-byte ring, so no datagram is dropped.
constexpr std::size_t kMaxDatagram = 2000;

// The input is a list of datagrams, each a 2-byte big-endian length (taken
// modulo kMaxDatagram + 1) followed by that many bytes, or fewer at the end.
std::vector<std::vector<std::uint8_t>> splitDatagrams(const std::uint8_t* data, std::size_t size) {
  std::vector<std::vector<std::uint8_t>> datagrams;
  std::size_t at = 0;
  while (at + 2 <= size && datagrams.size() < kMaxDatagrams) {
    const std::size_t want = ((std::size_t{data[at]} << 8) | data[at + 1]) % (kMaxDatagram + 1);
    at += 2;
    const std::size_t take = std::min(want, size - at);
    datagrams.emplace_back(data + at, data + at + take);
    at += take;
  }
  return datagrams;
}

sockaddr_in localAddressOf(int fd) {
  sockaddr_in address{};
  socklen_t length = sizeof(address);
  require(getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0, "getsockname");
  return address;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzzsupport::shortenSleeps();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  GlobalConfig::get()->mVerbosity = (data[0] & 1) ? VerbosityLevel::kTrace : VerbosityLevel::kErrors;
  const auto datagrams = splitDatagrams(data + 1, size - 1);

  CommunicationMgr server("UDP", 10000);
  server.setIPAddressPort("127.0.0.1", 0);
  require(server.bind() == 0, "bind to a free loopback port");
  // Once the datagrams are read, a read must end instead of waiting.
  server.setReceiveTimeout(1);
  const sockaddr_in serverAddress = localAddressOf(server.mSocket);

  fuzzsupport::Descriptor peer(socket(AF_INET, SOCK_DGRAM, 0));
  require(peer.get() >= 0, "peer socket");
  std::vector<std::uint8_t> stream;
  for (const auto& datagram : datagrams) {
    const ssize_t sent = sendto(peer.get(), datagram.data(), datagram.size(), 0,
                                reinterpret_cast<const sockaddr*>(&serverAddress), sizeof(serverAddress));
    require(sent == static_cast<ssize_t>(datagram.size()), "sendto on loopback");
    stream.insert(stream.end(), datagram.begin(), datagram.end());
  }

  std::size_t offset = 0;
  CommandSet packet;
  while (server.read(packet) == 0) {
    const auto length = static_cast<std::size_t>(packet.packetSize());
    require(offset + length <= stream.size(), "a packet is never longer than what was sent");
    require(std::memcmp(packet.data(), stream.data() + offset, length) == 0,
            "a packet holds the datagrams' bytes, in order");
    offset += length;
    server.mBuffer->updateDestinationFromSenderAddress();
    require(server.write(packet) == packet.packetSize(), "the answer to the sender goes out whole");
  }
  return 0;
}
