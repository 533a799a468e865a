/*
 * Implements the fake command board with one listening socket and one serving thread. The thread
 * polls the listener and every connection in 20 ms slices, accepts new connections, reads what
 * arrives and answers each complete message. Received bytes, the replies, the counters and the
 * stop flag are shared under mMutex, and each change is signalled on mChanged for the waiting
 * calls. mConnections is touched only by the thread. The destructor sets the stop flag, joins the
 * thread and only then closes the sockets.
 */
#include "tests/support/FakeCommandBoard.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "tests/support/LoopbackSockets.h"

namespace testsupport {
namespace {

// A message header is type, command ID, then the payload size.
constexpr int kHeaderSize = 3;
constexpr std::uint8_t kStatusReadID = 16;
constexpr std::uint8_t kChipCommandID = 1;
constexpr std::uint8_t kSlowCommandSize = 5;
constexpr unsigned int kReadRegisterCode = 1;
constexpr int kPollSliceMs = 20;

std::string failure(const char* what) { return std::string(what) + ": " + std::strerror(errno); }

// The command code of a packed slow command (bits 29-26 of the 39-bit word,
// which sits in the top 39 bits of the five bytes).
unsigned int slowCommandCode(const std::uint8_t* payload) {
  std::uint64_t packed = 0;
  for (int i = 0; i < kSlowCommandSize; ++i) packed = packed << 8 | payload[i];
  // The five bytes hold a 39-bit word in their top 39 bits. Shifting right by 1 drops the pad bit,
  // and shifting by 26 more brings bits 29-26 to the bottom.
  return static_cast<unsigned int>((packed >> 1 >> 26) & 0xF);
}

}  // namespace

FakeCommandBoard::FakeCommandBoard(int port, const std::string& address) {
  sockaddr_in local{};
  local.sin_family = AF_INET;
  // Port 0 binds any free port, and getsockname then reads back the port actually bound.
  local.sin_port = htons(static_cast<std::uint16_t>(port));
  if (inet_pton(AF_INET, address.c_str(), &local.sin_addr) != 1) {
    mWhyNot = "not an IPv4 address: " + address;
    return;
  }
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    mWhyNot = failure("socket");
    return;
  }
  const int on = 1;
  // SO_REUSEADDR lets the port be bound again while old connections still linger.
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  socklen_t length = sizeof local;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 || ::listen(fd, 8) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length) != 0) {
    // On failure mListener stays -1, so listening() is false and no thread starts.
    mWhyNot = failure(("listening on " + address + ":" + std::to_string(port)).c_str());
    ::close(fd);
    return;
  }
  mListener = fd;
  mPort = ntohs(local.sin_port);
  // The thread starts only after mListener and mPort are set.
  mThread = std::thread([this] { serve(); });
}

FakeCommandBoard::~FakeCommandBoard() {
  {
    std::lock_guard<std::mutex> lock(mMutex);
    // The thread sees the flag within one poll slice. Sockets are closed after the join because
    // only the thread uses mConnections.
    mStop = true;
  }
  if (mThread.joinable()) mThread.join();
  for (Connection& c : mConnections) ::close(c.fd);
  if (mListener >= 0) ::close(mListener);
}

void FakeCommandBoard::answerStatusReadsWith(const Bytes& reply) {
  std::lock_guard<std::mutex> lock(mMutex);
  mStatusReply = reply;
}

void FakeCommandBoard::answerRegisterReadsWith(const Bytes& reply) {
  std::lock_guard<std::mutex> lock(mMutex);
  mRegisterReply = reply;
}

Bytes FakeCommandBoard::bytesOnceClosed(std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> lock(mMutex);
  // Requiring at least one accepted connection keeps the wait from ending before any client has
  // connected.
  mChanged.wait_for(lock, timeout, [this] { return mAccepted > 0 && mOpen == 0; });
  return mReceived;
}

Bytes FakeCommandBoard::bytesOnceReceived(std::size_t count, std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> lock(mMutex);
  // On time-out this returns whatever arrived, possibly fewer than count bytes.
  mChanged.wait_for(lock, timeout, [this, count] { return mReceived.size() >= count; });
  return mReceived;
}

int FakeCommandBoard::connectionsAccepted() {
  std::lock_guard<std::mutex> lock(mMutex);
  return mAccepted;
}

Bytes FakeCommandBoard::framedRecord(std::uint8_t b0, std::uint8_t b1, std::uint8_t b2) {
  Bytes record = {b0, b1, b2};
  static const std::uint8_t kDecoy[] = {0xEC, 0x12, 0x34};
  // For example, b2 = 4 gives the header followed by EC 12 34 EC.
  for (int i = 0; i < b2; ++i) record.push_back(kDecoy[i % 3]);
  return record;
}

Bytes FakeCommandBoard::registerReply(std::uint16_t address, std::uint16_t value) {
  // The address record is 0xEA, with the high address byte masked to 7 bits.
  Bytes reply = framedRecord(0xEA, static_cast<std::uint8_t>(address >> 8 & 0x7F),
                             static_cast<std::uint8_t>(address & 0xFF));
  const Bytes valueRecord =
      framedRecord(0xEC, static_cast<std::uint8_t>(value >> 8), static_cast<std::uint8_t>(value & 0xFF));
  reply.insert(reply.end(), valueRecord.begin(), valueRecord.end());
  return reply;
}

void FakeCommandBoard::serve() {
  for (;;) {
    {
      std::lock_guard<std::mutex> lock(mMutex);
      if (mStop) return;
    }
    std::vector<pollfd> fds = {{mListener, POLLIN, 0}};
    for (const Connection& c : mConnections) fds.push_back({c.fd, POLLIN, 0});
    // A time-out or poll error just loops, which rechecks the stop flag.
    if (::poll(fds.data(), fds.size(), kPollSliceMs) <= 0) continue;
    if (fds[0].revents & POLLIN) acceptOne();
    // Walk backwards so that closing a connection does not shift the rest.
    for (std::size_t i = fds.size() - 1; i >= 1; --i) {
      if (fds[i].revents == 0) continue;
      Connection& c = mConnections[i - 1];
      // Any event, including a hang-up or an error, goes to receiveFrom, which decides whether the
      // connection stays open.
      if (receiveFrom(c)) continue;
      ::close(c.fd);
      mConnections.erase(mConnections.begin() + static_cast<std::ptrdiff_t>(i - 1));
      // The lock is taken only to update the open count and wake the waiters.
      std::lock_guard<std::mutex> lock(mMutex);
      --mOpen;
      mChanged.notify_all();
    }
  }
}

void FakeCommandBoard::acceptOne() {
  // A failed accept is ignored and retried on the next poll.
  const int fd = ::accept4(mListener, nullptr, nullptr, SOCK_CLOEXEC);
  if (fd < 0) return;
  setTimeouts(fd);
  mConnections.push_back({fd, {}});
  std::lock_guard<std::mutex> lock(mMutex);
  ++mAccepted;
  ++mOpen;
  mChanged.notify_all();
}

bool FakeCommandBoard::receiveFrom(Connection& connection) {
  std::uint8_t chunk[4096];
  const ssize_t n = ::recv(connection.fd, chunk, sizeof chunk, MSG_DONTWAIT);
  // Non-blocking, so a wake-up with nothing to read does not stall the loop; n == 0 means the peer
  // closed.
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return true;
  if (n <= 0) return false;
  connection.pending.insert(connection.pending.end(), chunk, chunk + n);
  {
    std::lock_guard<std::mutex> lock(mMutex);
    // Bytes from every connection go into one record, in arrival order.
    mReceived.insert(mReceived.end(), chunk, chunk + n);
    mChanged.notify_all();
  }
  answerCompleteMessages(connection);
  return true;
}

void FakeCommandBoard::answerCompleteMessages(Connection& connection) {
  Bytes& p = connection.pending;
  // Each pass handles one whole message: three header bytes plus p[2] payload bytes. For example,
  // A6 10 00 is a complete status read with no payload.
  while (p.size() >= kHeaderSize && p.size() >= kHeaderSize + std::size_t{p[2]}) {
    const std::uint8_t id = p[1];
    const std::uint8_t size = p[2];
    Bytes reply;
    {
      std::lock_guard<std::mutex> lock(mMutex);
      // The reply is copied under the lock and sent after the lock is released.
      if (id == kStatusReadID) reply = mStatusReply;
      // A register read is recognised only in a payload of exactly five bytes.
      if (id == kChipCommandID && size == kSlowCommandSize &&
          slowCommandCode(&p[kHeaderSize]) == kReadRegisterCode)
        reply = mRegisterReply;
    }
    sendAll(connection.fd, reply);
    // Any bytes left over start the next message.
    p.erase(p.begin(), p.begin() + kHeaderSize + size);
  }
}

}  // namespace testsupport
