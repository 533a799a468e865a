#ifndef COMM_COMMBUFFERUDP_H
#define COMM_COMMBUFFERUDP_H

#include <netinet/in.h>

#include <chrono>

#include "comm/CommBuffer.h"

// Datagram form of the communication buffer: every send goes to
// mDestinationAddress, every receive records its sender in mSenderAddress.
class CommBufferUDP : public CommBuffer {
 public:
  CommBufferUDP();
  ~CommBufferUDP() override;

  std::string socketType() const override;
  void setIPAddressPort(const std::string& address, int port) override;
  void updateDestinationFromSenderAddress() override;
  int recv_data(void* buffer, unsigned int length) override;
  int send_data(const void* buffer, unsigned int length) override;

  sockaddr_in mLocalAddress;
  sockaddr_in mSenderAddress;
  sockaddr_in mDestinationAddress;

  // Largest datagram an IPv4 socket can deliver, with room to spare.
  static constexpr unsigned int kMaxDatagramSize = 65536;

  // A client talks to one peer: with this set, a datagram from any other
  // address or port is dropped and the wait goes on. The first few drops
  // get a level-200 line each; after them, one line at most a second (and
  // one before the next request) counts the drops since, so a flood cannot
  // fill the terminal.
  // The port must match; so must the address, unless the destination is the
  // wildcard 0.0.0.0 (which the system sends to this host).
  bool mOnlyFromDestination = false;

  // Drops the unread bytes and every datagram already waiting, each with a
  // level-200 line, and clears errors the system reported for earlier
  // datagrams.
  void discardStaleInput() override;

 protected:
  // Takes one datagram whole: it goes into the ring with the wrap, or, when
  // it does not fit the free room, is dropped whole with an error line.
  int receiveIntoRing() override;

 private:
  bool fromDestination(const sockaddr_in& sender) const;
  // Takes the reports of unreachable ports off the socket's error queue, so
  // that they do not pile up there.
  void clearErrorQueue() const;
  unsigned char* scratch();
  void reportDrop(long length, const sockaddr_in& sender);
  // Prints the count of drops not yet reported, if any.
  void reportUncountedDrops();

  std::unique_ptr<unsigned char[]> mScratch;
  unsigned long mDrops = 0;            // from other senders, in this buffer's life
  unsigned long mUnreportedDrops = 0;  // of those, not yet in a line
  std::chrono::steady_clock::time_point mLastDropReport{};
};

#endif
