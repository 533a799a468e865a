#ifndef TESTS_SUPPORT_FAKEREGISTERBOARD_H
#define TESTS_SUPPORT_FAKEREGISTERBOARD_H

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace testsupport {

using Bytes = std::vector<unsigned char>;

// The board's side of the firmware register link, for the controllers'
// tests: a UDP endpoint on loopback that records every datagram it gets and
// answers it at once, and a TCP endpoint that accepts one connection and
// sends the read-back packet after each register-read request (a write to
// firmware register 9) on the connection made last.
//
// Answers by default: a write (rw 0x80) is echoed with rw 0x88, its payload
// unchanged (so acknowledgements are as long as the requests); a read (rw
// 0xC0) of register r gets type 0xFF, rw 0xC8, command ID and address r, and
// one payload byte: the next of the values set for r (the last one
// repeats; 0 when none were set). setResponder replaces all of that.
//
// It runs on a thread of its own. Every wait of that thread is bounded
// (poll time-outs, SO_RCVTIMEO), and the destructor stops and joins it.
class FakeRegisterBoard {
 public:
  // Computes the answer to one request; an empty answer sends nothing.
  using Responder = std::function<Bytes(const Bytes& request)>;

  static constexpr int kAnyPort = 0;
  static constexpr int kNoTcp = -1;

  // Binds both endpoints on host; a port of 0 takes a free one, a TCP port
  // of kNoTcp leaves the TCP side out.
  explicit FakeRegisterBoard(int udpPort = kAnyPort, int tcpPort = kAnyPort,
                             const std::string& host = "127.0.0.1");
  FakeRegisterBoard(const FakeRegisterBoard&) = delete;
  FakeRegisterBoard& operator=(const FakeRegisterBoard&) = delete;
  ~FakeRegisterBoard();

  // False, with the reason in error(), when an endpoint could not be set up.
  bool ok() const { return mError.empty(); }
  const std::string& error() const { return mError; }
  int udpPort() const { return mUdpPort; }
  int tcpPort() const { return mTcpPort; }

  void setRegisterValues(int reg, std::vector<int> values);
  void setResponder(Responder responder);
  // What goes on the TCP link after each register-read request.
  void setReadBack(Bytes packet);

  std::vector<Bytes> datagrams() const;
  std::size_t datagramCount() const;
  // Waits, at most for timeout, until count datagrams have arrived in all;
  // for requests that expect no reply. False when they did not.
  bool waitForDatagrams(std::size_t count, std::chrono::milliseconds timeout) const;
  // Runs call and returns the datagrams that arrived while it ran.
  std::vector<Bytes> sentDuring(const std::function<void()>& call) const;

  // The default answer to a request, for responders that alter it.
  Bytes defaultAnswer(const Bytes& request);

 private:
  void run();
  void answer(const Bytes& request, const void* peer, unsigned int peerLength);
  void acceptPending(int waitMs);
  void sendReadBack();
  void setUp(int udpPort, int tcpPort, const std::string& host);

  std::string mError;
  int mUdp = -1;
  int mListen = -1;
  int mTcp = -1;
  int mUdpPort = 0;
  int mTcpPort = kNoTcp;

  mutable std::mutex mMutex;
  mutable std::condition_variable mArrived;
  std::vector<Bytes> mDatagrams;
  std::map<int, std::vector<int>> mValues;
  std::map<int, std::size_t> mReadsOf;
  Responder mResponder;
  Bytes mReadBack;

  std::atomic<bool> mStop{false};
  std::thread mThread;
};

// The bytes of a register request as the controllers must send it: type
// 0xFF, rw, command ID and 32-bit address both reg, then the payload.
Bytes registerRequest(int rw, int reg, const Bytes& payload);

// The request that writes value to global register reg of chip through
// firmware register 12.
Bytes chipRegisterWrite(int chip, int reg, int value);

// The 31 writes that load a chip's start-up register values, in the order a
// controller must send them: registers 1 to 12, 14 to 20 and 23 to 34.
std::vector<Bytes> startUpWrites(int chip);

// Output of a controller with the communication layer's own read and write
// trace lines and all empty lines taken out, so that a test can compare the
// controller's lines and packet dumps exactly.
std::string withoutTransportTrace(const std::string& output);

// How long a test lets a controller wait for one reply (set with
// CommunicationMgr::setReceiveTimeout), so that a reply that never comes
// fails the test instead of hanging it.
constexpr int kReplyWaitMs = 5000;

// Hexadecimal text of bytes ("FF 80 0C"), for readable failure messages.
std::string hex(const Bytes& bytes);

}  // namespace testsupport

#endif
