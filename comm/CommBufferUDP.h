#ifndef COMM_COMMBUFFERUDP_H
#define COMM_COMMBUFFERUDP_H

#include <netinet/in.h>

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

 protected:
  // Takes one datagram whole: it goes into the ring with the wrap, or, when
  // it does not fit the free room, is dropped whole with an error line.
  int receiveIntoRing() override;

 private:
  std::unique_ptr<unsigned char[]> mScratch;
};

#endif
