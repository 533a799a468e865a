#ifndef BENCH_SUPPORT_LOOPBACKPEERS_H
#define BENCH_SUPPORT_LOOPBACKPEERS_H

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <mutex>
#include <thread>
#include <vector>

#include "tests/support/LoopbackSockets.h"

namespace fei4bench {

using Bytes = std::vector<std::uint8_t>;

using testsupport::OwnedFd;

// Sets TCP_NODELAY: every send leaves at once, as on the command link.
void setNoDelay(int fd);

// A TCP connection to 127.0.0.1:port with TCP_NODELAY set; throws
// std::runtime_error when it cannot be made.
OwnedFd connectTcp(int port);
// An unbound IPv4 datagram socket, like the register controller's.
OwnedFd udpSocket();

// Receives exactly `length` bytes on a stream; false when the stream ends or
// fails first.
bool receiveAll(int fd, void* data, std::size_t length);

// A datagram peer on 127.0.0.1 (port chosen by the system) that answers each
// datagram at once, from its own thread, with answer(request).
class UdpAnsweringPeer {
 public:
  using Answer = std::function<Bytes(const std::uint8_t* request, std::size_t length)>;
  explicit UdpAnsweringPeer(Answer answer);
  UdpAnsweringPeer(const UdpAnsweringPeer&) = delete;
  UdpAnsweringPeer& operator=(const UdpAnsweringPeer&) = delete;
  ~UdpAnsweringPeer();

  int port() const { return mPort; }

 private:
  void serve();

  Answer mAnswer;
  OwnedFd mSocket;
  int mPort = 0;
  std::atomic<bool> mStop{false};
  std::thread mThread;
};

// A stream peer listening on 127.0.0.1 (port chosen by the system). On every
// connection it accepts it reads requests of `requestSize` bytes and answers
// each at once with `answer`, one send per segment (so two segments arrive
// as the two separate messages a board would send). A request size of 0
// makes it only drain what arrives.
class TcpAnsweringPeer {
 public:
  TcpAnsweringPeer(std::size_t requestSize, std::vector<Bytes> answer);
  TcpAnsweringPeer(const TcpAnsweringPeer&) = delete;
  TcpAnsweringPeer& operator=(const TcpAnsweringPeer&) = delete;
  ~TcpAnsweringPeer();

  int port() const { return mPort; }

 private:
  void acceptLoop();
  void serve(int fd);

  std::size_t mRequestSize;
  std::vector<Bytes> mAnswer;
  OwnedFd mListener;
  int mPort = 0;
  std::atomic<bool> mStop{false};
  std::mutex mConnectionsLock;
  std::list<OwnedFd> mConnections;
  std::list<std::thread> mServers;
  std::thread mAcceptor;
};

}  // namespace fei4bench

#endif
