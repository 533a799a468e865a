#ifndef TESTS_SUPPORT_FAKECOMMANDBOARD_H
#define TESTS_SUPPORT_FAKECOMMANDBOARD_H

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace testsupport {

using Bytes = std::vector<std::uint8_t>;

// The board's side of the TCP command link, on a real socket. It accepts any
// number of connections, records every byte that arrives (in arrival order)
// and answers the two requests that expect a reply:
//   - a firmware status read (a message with command ID 16),
//   - a chip register read (command ID 1 carrying a slow command whose
//     command code is 1).
// Replies are sent verbatim; with no reply set, nothing is sent.
//
// Every wait is bounded: the serving thread polls in short slices and stops
// when the board is destroyed; the waiting calls take a time-out.
class FakeCommandBoard {
 public:
  // Listens on address:port; port 0 takes a free port (see port()).
  explicit FakeCommandBoard(int port = 0, const std::string& address = "127.0.0.1");
  FakeCommandBoard(const FakeCommandBoard&) = delete;
  FakeCommandBoard& operator=(const FakeCommandBoard&) = delete;
  ~FakeCommandBoard();

  bool listening() const { return mListener >= 0; }
  const std::string& whyNotListening() const { return mWhyNot; }
  int port() const { return mPort; }

  void answerStatusReadsWith(const Bytes& reply);
  void answerRegisterReadsWith(const Bytes& reply);

  // Waits until a connection was accepted and every accepted connection was
  // closed by its peer, or the time-out passed; returns every byte received.
  Bytes bytesOnceClosed(std::chrono::milliseconds timeout = std::chrono::seconds(5));
  // Waits until at least `count` bytes arrived or the time-out passed.
  Bytes bytesOnceReceived(std::size_t count, std::chrono::milliseconds timeout = std::chrono::seconds(5));
  int connectionsAccepted();

  // One A6Message-framed record as a board sends it: the three header bytes,
  // then as many payload bytes as the third one announces. The payload
  // repeats a value record (EC 12 34) so that a reader who leaves it unread
  // decodes the wrong value.
  static Bytes framedRecord(std::uint8_t b0, std::uint8_t b1, std::uint8_t b2);
  // A register read reply: an address record for `address`, then a value
  // record for `value`, each framed as above.
  static Bytes registerReply(std::uint16_t address, std::uint16_t value);

 private:
  struct Connection {
    int fd;
    Bytes pending;  // bytes of a message not yet complete
  };

  void serve();
  void acceptOne();
  // Returns false once the peer closed the connection or it failed.
  bool receiveFrom(Connection& connection);
  void answerCompleteMessages(Connection& connection);

  int mListener = -1;
  int mPort = 0;
  std::string mWhyNot;

  std::mutex mMutex;
  std::condition_variable mChanged;
  bool mStop = false;
  Bytes mReceived;
  Bytes mStatusReply;
  Bytes mRegisterReply;
  int mAccepted = 0;
  int mOpen = 0;

  std::vector<Connection> mConnections;  // serving thread only
  std::thread mThread;
};

}  // namespace testsupport

#endif
