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

constexpr int kStopCheckMs = 50;

sockaddr_in loopback(int port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return address;
}

Socket boundLoopbackSocket(int type) {
  Socket s(::socket(AF_INET, type | SOCK_CLOEXEC, 0));
  if (s.fd() < 0) throw std::runtime_error(std::string("socket: ") + std::strerror(errno));
  const sockaddr_in address = loopback(0);
  if (::bind(s.fd(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    throw std::runtime_error(std::string("bind: ") + std::strerror(errno));
  }
  return s;
}

bool stopRequested(const std::atomic<bool>& stop) { return stop.load(std::memory_order_relaxed); }

}  // namespace

Socket& Socket::operator=(Socket&& other) noexcept {
  if (this != &other) {
    if (mFd >= 0) ::close(mFd);
    mFd = other.release();
  }
  return *this;
}

Socket::~Socket() {
  if (mFd >= 0) ::close(mFd);
}

int Socket::release() {
  const int fd = mFd;
  mFd = -1;
  return fd;
}

int localPort(int fd) {
  sockaddr_in address{};
  socklen_t length = sizeof address;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) return -1;
  return ntohs(address.sin_port);
}

void setNoDelay(int fd) {
  const int on = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
}

void setReceiveTimeout(int fd, int milliseconds) {
  timeval timeout{};
  timeout.tv_sec = milliseconds / 1000;
  timeout.tv_usec = (milliseconds % 1000) * 1000;
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
}

Socket connectTcp(int port) {
  Socket s(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  const sockaddr_in address = loopback(port);
  if (s.fd() < 0 || ::connect(s.fd(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    throw std::runtime_error("cannot connect to 127.0.0.1:" + std::to_string(port));
  }
  setNoDelay(s.fd());
  return s;
}

Socket udpSocket() { return Socket(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)); }

bool sendAll(int fd, const void* data, std::size_t length) {
  const auto* bytes = static_cast<const std::uint8_t*>(data);
  while (length > 0) {
    const ssize_t sent = ::send(fd, bytes, length, MSG_NOSIGNAL);
    if (sent <= 0) return false;
    bytes += sent;
    length -= static_cast<std::size_t>(sent);
  }
  return true;
}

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

UdpAnsweringPeer::UdpAnsweringPeer(Answer answer)
    : mAnswer(std::move(answer)), mSocket(boundLoopbackSocket(SOCK_DGRAM)), mPort(localPort(mSocket.fd())) {
  setReceiveTimeout(mSocket.fd(), kStopCheckMs);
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
    const ssize_t got = ::recvfrom(mSocket.fd(), request, sizeof request, 0,
                                   reinterpret_cast<sockaddr*>(&sender), &senderLength);
    if (got < 0) continue;  // time-out: look at the stop flag again
    const Bytes reply = mAnswer(request, static_cast<std::size_t>(got));
    if (reply.empty()) continue;
    ::sendto(mSocket.fd(), reply.data(), reply.size(), 0, reinterpret_cast<const sockaddr*>(&sender),
             senderLength);
  }
}

TcpAnsweringPeer::TcpAnsweringPeer(std::size_t requestSize, std::vector<Bytes> answer)
    : mRequestSize(requestSize),
      mAnswer(std::move(answer)),
      mListener(boundLoopbackSocket(SOCK_STREAM)),
      mPort(localPort(mListener.fd())) {
  if (::listen(mListener.fd(), 16) != 0) throw std::runtime_error("listen failed");
  setReceiveTimeout(mListener.fd(), kStopCheckMs);
  mAcceptor = std::thread([this] { acceptLoop(); });
}

TcpAnsweringPeer::~TcpAnsweringPeer() {
  mStop = true;
  mAcceptor.join();
  for (std::thread& server : mServers) server.join();
}

void TcpAnsweringPeer::acceptLoop() {
  while (!stopRequested(mStop)) {
    const int fd = ::accept4(mListener.fd(), nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;  // time-out: look at the stop flag again
    setNoDelay(fd);
    setReceiveTimeout(fd, kStopCheckMs);
    std::lock_guard<std::mutex> lock(mConnectionsLock);
    mConnections.emplace_back(fd);
    mServers.emplace_back([this, fd] { serve(fd); });
  }
}

void TcpAnsweringPeer::serve(int fd) {
  std::uint8_t chunk[65536];
  std::size_t pending = 0;
  while (!stopRequested(mStop)) {
    const std::size_t want = mRequestSize == 0 ? sizeof chunk : mRequestSize - pending;
    const ssize_t got = ::recv(fd, chunk, want, 0);
    if (got == 0) return;  // the client closed
    if (got < 0) continue;
    if (mRequestSize == 0) continue;
    pending += static_cast<std::size_t>(got);
    if (pending < mRequestSize) continue;
    pending = 0;
    for (const Bytes& segment : mAnswer) sendAll(fd, segment.data(), segment.size());
  }
}

}  // namespace fei4bench
