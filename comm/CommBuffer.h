#ifndef COMM_COMMBUFFER_H
#define COMM_COMMBUFFER_H

#include <cstdint>
#include <memory>
#include <string>

// Socket-facing end of a CommunicationMgr for a connected stream socket.
// Writes go straight to the socket; received bytes are collected in a ring so
// that a reader can ask for exactly n bytes while the socket delivers
// whatever it has. The buffer never opens or closes the socket.
class CommBuffer {
 public:
  CommBuffer();
  CommBuffer(const CommBuffer&) = delete;
  CommBuffer& operator=(const CommBuffer&) = delete;
  virtual ~CommBuffer();

  virtual std::string socketType() const;
  virtual void setIPAddressPort(const std::string& address, int port);
  virtual void updateDestinationFromSenderAddress();
  // One socket receive / send; the socket call's result (-1 on error, 0 for a
  // closed stream).
  virtual int recv_data(void* buffer, unsigned int length);
  virtual int send_data(const void* buffer, unsigned int length);

  int allocate_data(unsigned int size);
  int free_data();

  bool empty() const;
  int sizeForRead() const;
  int sizeForReadContinuous() const;
  int sizeForWrite() const;
  int sizeForWriteContinuous() const;

  // Hands out exactly length bytes (receiving as needed) or, when they do
  // not arrive, 0 and consumes nothing.
  unsigned int read(void* destination, unsigned int length);
  int write(const void* data, unsigned int length);
  void print() const;

  std::string mIPAddress;
  std::int32_t mPort;
  std::int32_t mSocket;
  std::uint32_t mBufferSize;
  std::unique_ptr<unsigned char[]> mData;
  std::int32_t mWritePointer;
  std::int32_t mReadPointer;
};

#endif
