#ifndef COMM_COMMBUFFER_H
#define COMM_COMMBUFFER_H

#include <chrono>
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
  // not arrive, 0 and consumes nothing. Without a ring or a socket (mSocket
  // 0 or below) it receives nothing.
  unsigned int read(void* destination, unsigned int length);
  // One send of the caller's bytes; -1 without a socket.
  int write(const void* data, unsigned int length);
  void print() const;

  // Unread bytes the ring can hold at most: one byte less than its size, so
  // that a full ring never looks empty (equal pointers).
  unsigned int capacity() const;

  // Why the last read gave up before its receives were used up.
  enum class ReceiveFailure { kNone, kTimedOut, kRefused, kClosed };

  // Opt-in reply time-out (0, the default, waits as the receive loop always
  // has: at most 1001 receives). With it, a read waits at most this long for
  // the bytes it lacks, however many receives that takes (datagrams dropped
  // from other senders do not end it), and gives up at once when the peer
  // has closed the stream. A connect is bounded by it as well.
  void setReceiveTimeout(int milliseconds) { mReceiveTimeoutMs = milliseconds > 0 ? milliseconds : 0; }
  int receiveTimeout() const { return mReceiveTimeoutMs; }
  ReceiveFailure lastReceiveFailure() const { return mReceiveFailure; }
  // Throws away what arrived before a request was sent: the unread bytes of
  // the ring and everything the socket already holds, each noted at level
  // 200. A reply that comes too late must never pass for the answer to a
  // later request.
  virtual void discardStaleInput();
  // Puts bytes back in front of the unread ones, so that the next read hands
  // them out first: for a reader that took more from the socket than it
  // used. The ring grows when it cannot hold them with what it holds.
  void putBack(const void* bytes, unsigned int length);

  std::string mIPAddress;
  std::int32_t mPort;
  std::int32_t mSocket;
  std::uint32_t mBufferSize;
  std::unique_ptr<unsigned char[]> mData;
  std::int32_t mWritePointer;
  std::int32_t mReadPointer;

 protected:
  bool hasSocket() const { return mSocket > 0; }
  // Room a receive may fill without making the ring look empty.
  unsigned int freeRoom() const;
  // One receive that adds what arrived to the ring: the count added, 0 when
  // nothing was added, -1 when the receive failed (errno tells why).
  virtual int receiveIntoRing();
  // Appends bytes at mWritePointer, wrapping at the ring's end; the caller
  // has checked freeRoom().
  void putIntoRing(const unsigned char* bytes, unsigned int length);
  // Empties the ring, noting at level 200 how many unread bytes went.
  void discardRing();

 private:
  void takeFromRing(unsigned char* destination, unsigned int length);
  // Waits for the socket to have something, until the deadline; false when
  // the time ran out.
  bool waitForInput(std::chrono::steady_clock::time_point deadline) const;

  int mReceiveTimeoutMs = 0;
  ReceiveFailure mReceiveFailure = ReceiveFailure::kNone;
};

#endif
