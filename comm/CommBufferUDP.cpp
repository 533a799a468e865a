#include "comm/CommBufferUDP.h"

#include <arpa/inet.h>
#include <sys/socket.h>

#include <cstdio>
#include <cstring>
#include <iostream>

#include "comm/GlobalConfig.h"

namespace {

sockaddr_in ipv4Address(in_addr address, in_port_t networkPort) {
  sockaddr_in result;
  std::memset(&result, 0, sizeof result);
  result.sin_family = AF_INET;
  result.sin_port = networkPort;
  result.sin_addr = address;
  return result;
}

}  // namespace

CommBufferUDP::CommBufferUDP() {
  std::memset(&mLocalAddress, 0, sizeof mLocalAddress);
  std::memset(&mSenderAddress, 0, sizeof mSenderAddress);
  std::memset(&mDestinationAddress, 0, sizeof mDestinationAddress);
}

CommBufferUDP::~CommBufferUDP() = default;

std::string CommBufferUDP::socketType() const { return "UDP"; }

void CommBufferUDP::setIPAddressPort(const std::string& address, int port) {
  CommBuffer::setIPAddressPort(address, port);
  in_addr numeric;
  // Only dotted-decimal text is taken; a host name leaves the address zero.
  if (::inet_pton(AF_INET, address.c_str(), &numeric) != 1) numeric.s_addr = 0;
  mLocalAddress = ipv4Address(numeric, htons(static_cast<std::uint16_t>(port)));
  mDestinationAddress = mLocalAddress;
}

void CommBufferUDP::updateDestinationFromSenderAddress() {
  char host[INET_ADDRSTRLEN] = "";
  ::inet_ntop(AF_INET, &mSenderAddress.sin_addr, host, sizeof host);
  std::printf("Update destination address to host=%s, port=%d\n", host, ntohs(mSenderAddress.sin_port));
  std::fflush(stdout);
  mDestinationAddress = ipv4Address(mSenderAddress.sin_addr, mSenderAddress.sin_port);
}

int CommBufferUDP::recv_data(void* buffer, unsigned int length) {
  socklen_t senderLength = sizeof mSenderAddress;
  return static_cast<int>(
      ::recvfrom(mSocket, buffer, length, 0, reinterpret_cast<sockaddr*>(&mSenderAddress), &senderLength));
}

int CommBufferUDP::send_data(const void* buffer, unsigned int length) {
  return static_cast<int>(::sendto(mSocket, buffer, length, MSG_NOSIGNAL,
                                   reinterpret_cast<const sockaddr*>(&mDestinationAddress),
                                   sizeof mDestinationAddress));
}

int CommBufferUDP::receiveIntoRing() {
  if (!mScratch) mScratch = std::make_unique<unsigned char[]>(kMaxDatagramSize);
  socklen_t senderLength = sizeof mSenderAddress;
  // MSG_TRUNC makes the call report the datagram's true length even when it
  // was longer than the scratch room.
  const long length = ::recvfrom(mSocket, mScratch.get(), kMaxDatagramSize, MSG_TRUNC,
                                 reinterpret_cast<sockaddr*>(&mSenderAddress), &senderLength);
  if (length <= 0) return static_cast<int>(length);
  const unsigned long size = static_cast<unsigned long>(length);
  if (size > kMaxDatagramSize || size > freeRoom()) {
    if (verbosityAtLeast(200)) {
      std::cerr << "Error: dropped a datagram of " << size << " bytes, the receive buffer has room for "
                << freeRoom() << " bytes" << std::endl;
    }
    return 0;
  }
  putIntoRing(mScratch.get(), static_cast<unsigned int>(size));
  return static_cast<int>(size);
}
