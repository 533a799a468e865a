/*
 * Loopback helpers for benchmarks: client sockets, and peers that answer from their own threads.
 * Each peer's socket carries 50 ms time-outs, so its blocking receive returns regularly and the
 * loop sees the stop flag. The destructor sets that flag before joining. The TCP peer runs one
 * acceptor thread and one server thread per connection. The connections' descriptors stay in a
 * list until the peer is destroyed.
 */
#include "bench/support/LoopbackPeers.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <string>

namespace fei4bench {
namespace {

// This receive time-out is also about the longest a destructor waits for a thread to notice the
// stop flag.
constexpr std::chrono::milliseconds kStopCheck{50};

OwnedFd checked(OwnedFd fd, const char* what) {
  if (fd.get() < 0) throw std::runtime_error(std::string("cannot make ") + what);
  return fd;
}

// Relaxed order is enough, because the flag carries no other data between threads.
bool stopRequested(const std::atomic<bool>& stop) { return stop.load(std::memory_order_relaxed); }

}  // namespace

void setNoDelay(int fd) {
  const int on = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
}

OwnedFd connectTcp(int port) {
  OwnedFd s = testsupport::connectTo(port);
  if (s.get() < 0) throw std::runtime_error("cannot connect to 127.0.0.1:" + std::to_string(port));
  setNoDelay(s.get());
  return s;
}

OwnedFd udpSocket() { return OwnedFd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)); }

// Repeats recv over short reads. A return of 0 (the peer closed) or an error ends the loop with
// false.
bool receiveAll(int fd, void* data, std::size_t length) {
  auto* bytes = static_cast<std::uint8_t*>(data);
  while (length > 0) {
    const ssize_t got = ::recv(fd, bytes, length, 0);
    if (got <= 0) return false;
    bytes += got;
    length -= static_cast<std::size_t>(got);
  }
  return true;
}

// mSocket is declared before mPort, so the port is read from a socket that already exists. The
// thread starts last, once every member it uses is set.
UdpAnsweringPeer::UdpAnsweringPeer(Answer answer)
    : mAnswer(std::move(answer)),
      mSocket(checked(testsupport::loopbackUdpSocket(), "a UDP peer")),
      mPort(testsupport::localPort(mSocket.get())) {
  testsupport::setTimeouts(mSocket.get(), kStopCheck);
  mThread = std::thread([this] { serve(); });
}

UdpAnsweringPeer::~UdpAnsweringPeer() {
  mStop = true;
  mThread.join();
}

void UdpAnsweringPeer::serve() {
  std::uint8_t request[2048];
  while (!stopRequested(mStop)) {
    sockaddr_in sender{};
    socklen_t senderLength = sizeof sender;
    const ssize_t got = ::recvfrom(mSocket.get(), request, sizeof request, 0,
                                   reinterpret_cast<sockaddr*>(&sender), &senderLength);
    if (got < 0) continue;  // time-out: look at the stop flag again
    const Bytes reply = mAnswer(request, static_cast<std::size_t>(got));
    // An empty answer sends nothing back.
    if (reply.empty()) continue;
    ::sendto(mSocket.get(), reply.data(), reply.size(), 0, reinterpret_cast<const sockaddr*>(&sender),
             senderLength);
  }
}

TcpAnsweringPeer::TcpAnsweringPeer(std::size_t requestSize, std::vector<Bytes> answer)
    : mRequestSize(requestSize),
      mAnswer(std::move(answer)),
      mListener(checked(testsupport::loopbackTcpSocket(true), "a TCP peer")),
      mPort(testsupport::localPort(mListener.get())) {
  testsupport::setTimeouts(mListener.get(), kStopCheck);
  mAcceptor = std::thread([this] { acceptLoop(); });
}

// The acceptor is joined first, so mServers stops growing before the servers are joined. The
// descriptors close afterwards, when mConnections is destroyed.
TcpAnsweringPeer::~TcpAnsweringPeer() {
  mStop = true;
  mAcceptor.join();
  for (std::thread& server : mServers) server.join();
}

void TcpAnsweringPeer::acceptLoop() {
  while (!stopRequested(mStop)) {
    const int fd = ::accept4(mListener.get(), nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;  // time-out: look at the stop flag again
    setNoDelay(fd);
    testsupport::setTimeouts(fd, kStopCheck);
    // std::list keeps the owned descriptors and threads in place as more are added.
    std::lock_guard<std::mutex> lock(mConnectionsLock);
    mConnections.emplace_back(fd);
    mServers.emplace_back([this, fd] { serve(fd); });
  }
}

void TcpAnsweringPeer::serve(int fd) {
  std::uint8_t chunk[65536];
  std::size_t pending = 0;
  while (!stopRequested(mStop)) {
    // Reading no more than the rest of the request leaves the next request's bytes for the next
    // round. With a request size of 8, reads of 5 and 3 bytes make one answer.
    const std::size_t want = mRequestSize == 0 ? sizeof chunk : mRequestSize - pending;
    const ssize_t got = ::recv(fd, chunk, want, 0);
    if (got == 0) return;  // the client closed
    if (got < 0) continue;
    // A request size of 0 only drains what arrives.
    if (mRequestSize == 0) continue;
    pending += static_cast<std::size_t>(got);
    if (pending < mRequestSize) continue;
    pending = 0;
    for (const Bytes& segment : mAnswer) testsupport::sendAll(fd, segment);
  }
}

}  // namespace fei4bench
