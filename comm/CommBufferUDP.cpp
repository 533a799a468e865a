/*
 * Implements the datagram buffer. Sends go to mDestinationAddress, and plain receives record their
 * sender in mSenderAddress. The ring path reads each datagram whole into a scratch area, allocated
 * on first use, then copies it into the ring. With mOnlyFromDestination set, datagrams from other
 * senders are dropped and counted: reportDrop prints the first few and throttles the rest, and
 * reportUncountedDrops flushes the count. discardStaleInput calls that flush before it empties the
 * ring and drains the socket. Refused-port errors are taken off the socket's error queue wherever
 * a receive meets them.
 */
#include "comm/CommBufferUDP.h"

#include <arpa/inet.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "comm/GlobalConfig.h"
#include "comm/LogSink.h"

namespace {

// The memset zeroes sin_zero and any padding, so no stray bytes reach the system; networkPort must
// already be in network order.
sockaddr_in ipv4Address(in_addr address, in_port_t networkPort) {
  sockaddr_in result;
  std::memset(&result, 0, sizeof result);
  result.sin_family = AF_INET;
  result.sin_port = networkPort;
  result.sin_addr = address;
  return result;
}

// Drops from other senders printed one line each before they are only
// counted.
constexpr unsigned long kDropsShownOneByOne = 3;

std::string hostAndPort(const sockaddr_in& address) {
  char host[INET_ADDRSTRLEN] = "";
  ::inet_ntop(AF_INET, &address.sin_addr, host, sizeof host);
  return std::string(host) + ":" + std::to_string(ntohs(address.sin_port));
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
  // The destination starts equal to the configured address, so sends reach that peer until
  // updateDestinationFromSenderAddress repoints them.
  mLocalAddress = ipv4Address(numeric, htons(static_cast<std::uint16_t>(port)));
  mDestinationAddress = mLocalAddress;
}

void CommBufferUDP::updateDestinationFromSenderAddress() {
  char host[INET_ADDRSTRLEN] = "";
  ::inet_ntop(AF_INET, &mSenderAddress.sin_addr, host, sizeof host);
  logLine(VerbosityLevel::kAlways, std::string("Update destination address to host=") + host +
                                       ", port=" + std::to_string(ntohs(mSenderAddress.sin_port)));
  // mSenderAddress holds the last sender that recv_data saw, or the last one receiveIntoRing
  // accepted; a datagram dropped for its sender never lands there.
  mDestinationAddress = ipv4Address(mSenderAddress.sin_addr, mSenderAddress.sin_port);
}

int CommBufferUDP::recv_data(void* buffer, unsigned int length) {
  // The length is reset on each call because recvfrom overwrites it with the size it actually
  // filled.
  socklen_t senderLength = sizeof mSenderAddress;
  return static_cast<int>(
      ::recvfrom(mSocket, buffer, length, 0, reinterpret_cast<sockaddr*>(&mSenderAddress), &senderLength));
}

int CommBufferUDP::send_data(const void* buffer, unsigned int length) {
  // MSG_NOSIGNAL keeps a failing send from raising SIGPIPE; the failure shows as -1 instead.
  return static_cast<int>(::sendto(mSocket, buffer, length, MSG_NOSIGNAL,
                                   reinterpret_cast<const sockaddr*>(&mDestinationAddress),
                                   sizeof mDestinationAddress));
}

unsigned char* CommBufferUDP::scratch() {
  if (!mScratch) mScratch = std::make_unique<unsigned char[]>(kMaxDatagramSize);
  return mScratch.get();
}

bool CommBufferUDP::fromDestination(const sockaddr_in& sender) const {
  if (sender.sin_port != mDestinationAddress.sin_port) return false;
  return mDestinationAddress.sin_addr.s_addr == htonl(INADDR_ANY) ||
         sender.sin_addr.s_addr == mDestinationAddress.sin_addr.s_addr;
}

void CommBufferUDP::clearErrorQueue() const {
  // errno is restored so the caller still sees the ECONNREFUSED that led here, not the error that
  // ended the drain.
  const int savedErrno = errno;
  unsigned char data[64];
  unsigned char control[512];
  for (;;) {
    iovec part{data, sizeof data};
    msghdr message{};
    message.msg_iov = &part;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    // With MSG_DONTWAIT, an empty queue makes recvmsg fail at once, which ends the loop.
    if (::recvmsg(mSocket, &message, MSG_ERRQUEUE | MSG_DONTWAIT) < 0) break;
  }
  errno = savedErrno;
}

// When error lines are not accepted, only mDrops grows. Example: drops one to three print a line
// each and stamp the time t. A fourth drop at t+0.4 s is only counted; a fifth at t+1.2 s prints
// "dropped 2 more".
void CommBufferUDP::reportDrop(long length, const sockaddr_in& sender) {
  ++mDrops;
  if (!logAccepts(VerbosityLevel::kErrors)) return;
  if (mDrops <= kDropsShownOneByOne) {
    logLine(VerbosityLevel::kErrors,
            "Error: dropped a datagram of " + std::to_string(length) + " bytes from " + hostAndPort(sender) +
                ", replies are taken only from " + hostAndPort(mDestinationAddress) +
                (mDrops == kDropsShownOneByOne ? " (further drops are counted, not shown)" : ""),
            LogStream::kError);
    mLastDropReport = std::chrono::steady_clock::now();
    return;
  }
  ++mUnreportedDrops;
  if (std::chrono::steady_clock::now() - mLastDropReport >= std::chrono::seconds(1)) reportUncountedDrops();
}

void CommBufferUDP::reportUncountedDrops() {
  if (mUnreportedDrops == 0) return;
  if (logAccepts(VerbosityLevel::kErrors)) {
    logLine(VerbosityLevel::kErrors,
            "Error: dropped " + std::to_string(mUnreportedDrops) + " more datagrams from senders other than " +
                hostAndPort(mDestinationAddress),
            LogStream::kError);
  }
  // The count and the time are reset even when the line was not printed.
  mUnreportedDrops = 0;
  mLastDropReport = std::chrono::steady_clock::now();
}

void CommBufferUDP::discardStaleInput() {
  // Drops from the previous exchange are reported before the lines about discarded datagrams.
  reportUncountedDrops();
  discardRing();
  if (!hasSocket()) return;
  for (;;) {
    sockaddr_in sender{};
    socklen_t senderLength = sizeof sender;
    const long length = ::recvfrom(mSocket, scratch(), kMaxDatagramSize, MSG_TRUNC | MSG_DONTWAIT,
                                   reinterpret_cast<sockaddr*>(&sender), &senderLength);
    // One receive reports the pending refusal, yet datagrams may still be queued behind it, so
    // draining goes on.
    if (length < 0 && errno == ECONNREFUSED) {
      clearErrorQueue();
      continue;
    }
    // Any other failure, including EAGAIN on an empty socket, ends the drain; discarded datagrams
    // are not filtered by sender.
    if (length < 0) break;
    if (logAccepts(VerbosityLevel::kErrors)) {
      logLine(VerbosityLevel::kErrors,
              "Error: discarded a datagram of " + std::to_string(length) + " bytes from " + hostAndPort(sender) +
                  " that arrived before this request",
              LogStream::kError);
    }
  }
}

int CommBufferUDP::receiveIntoRing() {
  sockaddr_in sender{};
  socklen_t senderLength = sizeof sender;
  // MSG_TRUNC makes the call report the datagram's true length even when it
  // was longer than the scratch room.
  const long length = ::recvfrom(mSocket, scratch(), kMaxDatagramSize, MSG_TRUNC,
                                 reinterpret_cast<sockaddr*>(&sender), &senderLength);
  // This receive blocks, with no MSG_DONTWAIT. After clearErrorQueue, errno still reads
  // ECONNREFUSED for the caller.
  if (length < 0 && errno == ECONNREFUSED) clearErrorQueue();
  if (length < 0) return -1;
  if (mOnlyFromDestination && !fromDestination(sender)) {
    reportDrop(length, sender);
    return 0;
  }
  mSenderAddress = sender;
  // An empty datagram still updates the sender but adds nothing.
  if (length == 0) return 0;
  const unsigned long size = static_cast<unsigned long>(length);
  // A datagram is never split: a 100-byte one arriving when freeRoom() is 40 is dropped whole, and
  // the call returns 0.
  if (size > kMaxDatagramSize || size > freeRoom()) {
    if (logAccepts(VerbosityLevel::kErrors)) {
      logLine(VerbosityLevel::kErrors,
              "Error: dropped a datagram of " + std::to_string(size) + " bytes, the receive buffer has room for " +
                  std::to_string(freeRoom()) + " bytes",
              LogStream::kError);
    }
    return 0;
  }
  putIntoRing(mScratch.get(), static_cast<unsigned int>(size));
  return static_cast<int>(size);
}
