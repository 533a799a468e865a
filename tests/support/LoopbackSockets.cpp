#include "tests/support/LoopbackSockets.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstring>

#include "comm/GlobalConfig.h"

namespace testsupport {

// Splits the time-out into seconds and microseconds, e.g. 3000 ms gives 3 s and 0 µs; setsockopt
// results go unchecked.
void setTimeouts(int fd, std::chrono::milliseconds timeout) {
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(timeout.count() / 1000);
  tv.tv_usec = static_cast<suseconds_t>((timeout.count() % 1000) * 1000);
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

std::pair<OwnedFd, OwnedFd> streamPair() {
  int fds[2] = {-1, -1};
  // On failure both members of the returned pair are default OwnedFd values; SOCK_CLOEXEC keeps
  // the ends out of programs the test execs.
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) return {};
  setTimeouts(fds[0]);
  setTimeouts(fds[1]);
  return {OwnedFd(fds[0]), OwnedFd(fds[1])};
}

sockaddr_in loopbackAddress(int port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return address;
}

namespace {

OwnedFd boundLoopbackSocket(int type, int port) {
  OwnedFd fd(::socket(AF_INET, type | SOCK_CLOEXEC, 0));
  if (fd.get() < 0) return fd;
  // Only stream sockets get SO_REUSEADDR.
  if (type == SOCK_STREAM) {
    // Connections of earlier runs in TIME_WAIT do not make a port busy.
    const int on = 1;
    ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  }
  const sockaddr_in address = loopbackAddress(port);
  // Returning a fresh OwnedFd drops fd, so a busy port yields an invalid descriptor.
  if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) return OwnedFd();
  setTimeouts(fd.get());
  return fd;
}

}  // namespace

// Port 0 makes the system pick; localPort tells which.
OwnedFd loopbackUdpSocket() { return boundLoopbackSocket(SOCK_DGRAM, 0); }

OwnedFd loopbackTcpSocket(bool listening, int port) {
  OwnedFd fd = boundLoopbackSocket(SOCK_STREAM, port);
  // A socket that cannot listen is dropped too, so a valid result is always ready to accept when
  // listening was asked.
  if (listening && fd.get() >= 0 && ::listen(fd.get(), 8) != 0) return OwnedFd();
  return fd;
}

OwnedFd connectTo(int port) {
  OwnedFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (fd.get() < 0) return fd;
  // Time-outs go on before connect, so every later call on the client is bounded.
  setTimeouts(fd.get());
  const sockaddr_in address = loopbackAddress(port);
  if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) return OwnedFd();
  return fd;
}

int localPort(int fd) {
  sockaddr_in address{};
  socklen_t length = sizeof address;
  // -1 when the descriptor has no bound address to report.
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) return -1;
  return ntohs(address.sin_port);
}

std::vector<unsigned char> receiveSome(int fd, std::size_t maxSize) {
  std::vector<unsigned char> bytes(maxSize);
  const ssize_t n = ::recv(fd, bytes.data(), bytes.size(), 0);
  // A time-out or error (n < 0) and a closed peer (n == 0) both give an empty vector, so callers
  // cannot tell them apart.
  bytes.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
  return bytes;
}

bool sendAll(int fd, const std::vector<unsigned char>& bytes) {
  std::size_t sent = 0;
  while (sent < bytes.size()) {
    // Loops because a stream send may take only part; MSG_NOSIGNAL turns a closed peer into a
    // false result instead of SIGPIPE.
    const ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) return false;
    sent += static_cast<std::size_t>(n);
  }
  return true;
}

bool sendDatagramTo(int fd, int port, const std::vector<unsigned char>& bytes) {
  const sockaddr_in address = loopbackAddress(port);
  const ssize_t n = ::sendto(fd, bytes.data(), bytes.size(), 0, reinterpret_cast<const sockaddr*>(&address),
                             sizeof address);
  // True only when the whole datagram went out.
  return n == static_cast<ssize_t>(bytes.size());
}

// F_GETFD returns -1 only when fd is not an open descriptor.
bool isOpen(int fd) { return ::fcntl(fd, F_GETFD) != -1; }

}  // namespace testsupport
