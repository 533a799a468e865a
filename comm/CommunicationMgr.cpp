#include "comm/CommunicationMgr.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <string>

#include "comm/CommBufferUDP.h"
#include "comm/FileDescriptor.h"
#include "comm/GlobalConfig.h"
#include "comm/LogSink.h"
#include "comm/ShortPause.h"

namespace {

constexpr int kListenBacklog = 50;
constexpr unsigned int kPayloadChunk = 1000;
constexpr std::chrono::microseconds kCommandPacketSpacing{2};

using AddressList = std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)>;

int socketTypeFor(const std::string& type) { return type == "UDP" ? SOCK_DGRAM : SOCK_STREAM; }

// Resolves host:port, or prints why not and returns an empty list.
AddressList resolve(const std::string& host, int port, const addrinfo& hints) {
  addrinfo* list = nullptr;
  if (::getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &list) != 0) {
    logLine(VerbosityLevel::kAlways, "Error in getaddrinfo(...)", LogStream::kError);
    return AddressList(nullptr, &::freeaddrinfo);
  }
  return AddressList(list, &::freeaddrinfo);
}

// Points a UDP client's datagrams at the IPv4 address its peer name stands
// for, looked up as the stream side does. Dotted-decimal text is taken as
// it is and an empty name keeps the wildcard; false, with a message naming
// the peer, when the name does not resolve.
bool aimDatagramsAtPeer(CommBuffer* buffer, const std::string& host) {
  auto* datagrams = dynamic_cast<CommBufferUDP*>(buffer);
  in_addr numeric;
  if (datagrams == nullptr || host.empty() || ::inet_pton(AF_INET, host.c_str(), &numeric) == 1) return true;
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_DGRAM;
  addrinfo* list = nullptr;
  if (::getaddrinfo(host.c_str(), nullptr, &hints, &list) != 0 || list == nullptr) {
    logLine(VerbosityLevel::kAlways, "Error in getaddrinfo(...): cannot resolve the UDP peer address " + host,
            LogStream::kError);
    return false;
  }
  const AddressList owned(list, &::freeaddrinfo);
  datagrams->mDestinationAddress.sin_addr = reinterpret_cast<const sockaddr_in*>(list->ai_addr)->sin_addr;
  return true;
}

// Walks the resolved addresses in order and returns the first socket that
// attach() accepted, or -1 when none did.
template <typename Attach>
int firstAttachedSocket(const addrinfo* list, Attach attach) {
  for (const addrinfo* entry = list; entry != nullptr; entry = entry->ai_next) {
    // A candidate that attach() refuses is closed when its owner goes.
    FileDescriptor candidate(::socket(entry->ai_family, entry->ai_socktype, entry->ai_protocol));
    if (candidate.valid() && attach(candidate.get(), *entry)) return candidate.release();
  }
  return -1;
}

// A connect that waits at most timeoutMs (0: as long as the system lets
// it, which for a listener whose queue is full is minutes). The socket is
// blocking again afterwards, as every other call on it expects.
bool connectWithin(int fd, const sockaddr* address, socklen_t length, int timeoutMs) {
  if (timeoutMs <= 0) return ::connect(fd, address, length) == 0;
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) return ::connect(fd, address, length) == 0;
  bool connected = ::connect(fd, address, length) == 0;
  if (!connected && errno == EINPROGRESS) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) break;
      pollfd watched{fd, POLLOUT, 0};
      const int ready = ::poll(&watched, 1, static_cast<int>(left.count()));
      if (ready < 0 && errno == EINTR) continue;
      if (ready > 0) {
        int error = 0;
        socklen_t size = sizeof error;
        connected = ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &size) == 0 && error == 0;
      }
      break;
    }
  }
  ::fcntl(fd, F_SETFL, flags);
  return connected;
}

// Command packets are small and each one is waited for by the board, so
// they must not sit in the kernel waiting to be coalesced.
void sendAtOnce(int fd) {
  const int on = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
}

void applyHeader(CommandSet& packet, const unsigned char* header) {
  packet.mType = header[0];
  packet.mRW = header[1];
  packet.mCommandID = header[2];
  packet.mPayloadSize = header[3];
  packet.setAddress((static_cast<unsigned int>(header[4]) << 24) |
                    (static_cast<unsigned int>(header[5]) << 16) |
                    (static_cast<unsigned int>(header[6]) << 8) | static_cast<unsigned int>(header[7]));
}

void applyHeader(A6Message& packet, const unsigned char* header) {
  packet.mType = header[0];
  packet.mCommandID = header[1];
  packet.mPayloadSize = header[2];
}

const char* headerErrorText(const CommandSet&) { return "Error while reading CommandSet header returned "; }
const char* headerErrorText(const A6Message&) { return "Error while reading A6Message header returned "; }
const char* packetName(const CommandSet&) { return "CommandSet"; }
const char* packetName(const A6Message&) { return "A6Message"; }

// Says why a read gave up early; a read that merely ran out of receives
// stays silent, as it always has.
void reportReceiveFailure(const CommBuffer& buffer, const std::string& what) {
  using Failure = CommBuffer::ReceiveFailure;
  const Failure failure = buffer.lastReceiveFailure();
  if (failure == Failure::kNone || !logAccepts(VerbosityLevel::kErrors)) return;
  std::string line = "Error while reading " + what + ": ";
  if (failure == Failure::kTimedOut) {
    line += "timed out, nothing arrived within " + std::to_string(buffer.receiveTimeout()) + " ms";
  } else if (failure == Failure::kRefused) {
    line += "the peer " + buffer.mIPAddress + ":" + std::to_string(buffer.mPort) +
            " is unreachable (the system reports its port closed)";
  } else {
    line += "the peer closed the connection";
  }
  logLine(VerbosityLevel::kErrors, line, LogStream::kError);
}

template <typename Packet>
int sendPacket(CommBuffer& buffer, const Packet& packet) {
  const int size = packet.packetSize();
  const int sent = buffer.write(packet.data(), static_cast<unsigned int>(size));
  if (sent != size && logAccepts(VerbosityLevel::kWarnings)) {
    logLine(VerbosityLevel::kWarnings, "Warning: write(...) " + std::to_string(sent) +
                                           " bytes written while trying to write " + std::to_string(size) + " bytes");
  }
  if (logAccepts(VerbosityLevel::kTrace)) {
    logLine(VerbosityLevel::kTrace, "CommunicationMgr.write finished, wrote " +
                                        std::to_string(static_cast<std::uint32_t>(sent)) + " bytes");
  }
  return sent;
}

// Reads the fixed header, then exactly the payload length it announces.
template <typename Packet>
int receivePacket(CommBuffer& buffer, int socket, Packet& packet) {
  if (logAccepts(VerbosityLevel::kTrace)) {
    logText(VerbosityLevel::kTrace, "\nstart reading Message...\n\nreading from socket: " + std::to_string(socket) +
                                        "\nRead message type\n");
  }
  unsigned char header[Packet::kHeaderSize];
  const unsigned int headerSize = sizeof header;
  const unsigned int gotHeader = buffer.read(header, headerSize);
  if (gotHeader == 0) {
    reportReceiveFailure(buffer, std::string(packetName(packet)) + " header");
    return -1;
  }
  if (gotHeader != headerSize) {
    if (logAccepts(VerbosityLevel::kErrors))
      logLine(VerbosityLevel::kErrors, headerErrorText(packet) + std::to_string(gotHeader), LogStream::kError);
    return -1;
  }
  applyHeader(packet, header);
  const unsigned int payloadSize = packet.mPayloadSize;
  if (logAccepts(VerbosityLevel::kTrace))
    logLine(VerbosityLevel::kTrace, "Read message payload (" + std::to_string(payloadSize) + ")");
  char chunk[kPayloadChunk];
  packet.setPayload(chunk, 0);
  for (unsigned int taken = 0; taken < payloadSize;) {
    const unsigned int wanted = std::min(payloadSize - taken, kPayloadChunk);
    const unsigned int got = buffer.read(chunk, wanted);
    if (got != wanted) {
      reportReceiveFailure(buffer, "message payload of " + std::to_string(wanted) + " bytes");
      if (got != 0 && logAccepts(VerbosityLevel::kErrors)) {
        logLine(VerbosityLevel::kErrors,
                "Error while reading message payload returned " + std::to_string(got) + ", request was " +
                    std::to_string(wanted) + " bytes.",
                LogStream::kError);
      }
      return -1;
    }
    packet.appendPayload(chunk, static_cast<int>(got));
    taken += got;
  }
  return 0;
}

}  // namespace

CommunicationMgr::CommunicationMgr() : mPort(0), mSocket(0), mSocketType("TCP") {}

CommunicationMgr::CommunicationMgr(const std::string& type, unsigned int bufferSize) : CommunicationMgr() {
  mSocketType = type;
  createBuffer(bufferSize, type);
}

CommunicationMgr::~CommunicationMgr() {
  close();
  // std::map::clear() leaves the order of destruction open; accepted
  // connections go in ascending order of descriptor.
  for (auto& connection : mConnections) connection.second.reset();
  mConnections.clear();
  mReplacedConnections.clear();
  mBuffer.reset();
}

void CommunicationMgr::createBuffer(unsigned int size, const std::string& type) {
  mSocketType = type;
  logLine(VerbosityLevel::kAlways, "Create communication buffer (" + mSocketType + ") size=" + std::to_string(size));
  mBuffer.reset();
  if (type == "UDP") {
    mBuffer = std::make_unique<CommBufferUDP>();
  } else {
    mBuffer = std::make_unique<CommBuffer>();
  }
  mBuffer->allocate_data(size);
  mBuffer->mSocket = mSocket;
  mBuffer->setReceiveTimeout(mReceiveTimeoutMs);
}

void CommunicationMgr::setReceiveTimeout(int milliseconds) {
  mReceiveTimeoutMs = milliseconds > 0 ? milliseconds : 0;
  if (mBuffer) mBuffer->setReceiveTimeout(mReceiveTimeoutMs);
}

void CommunicationMgr::setIPAddressPort(std::string address, int port) {
  mIPAddress = address;
  mPort = port;
  if (mBuffer) mBuffer->setIPAddressPort(address, port);
}

void CommunicationMgr::setSocket(int socket) {
  if (mSocket > 0) close();
  mClient = false;
  mSocket = socket > 0 ? socket : 0;
  if (mBuffer) mBuffer->mSocket = mSocket;
}

void CommunicationMgr::forgetSocket() {
  mSocket = 0;
  if (mBuffer) mBuffer->mSocket = 0;
}

int CommunicationMgr::createUDPSocket() {
  close();
  // Without a peer to send to, no socket: every request is then refused.
  if (!aimDatagramsAtPeer(mBuffer.get(), mIPAddress)) return -1;
  const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  if (fd < 0) {
    logLine(VerbosityLevel::kAlways, "Error while creating UDP socket", LogStream::kError);
    return -1;
  }
  setSocket(fd);
  mClient = true;
  // The system's report that the board's port is closed reaches the
  // receive, which then fails instead of waiting for a reply that cannot
  // come; and only the board's own datagrams count as replies.
  const int on = 1;
  ::setsockopt(fd, IPPROTO_IP, IP_RECVERR, &on, sizeof on);
  if (auto* datagrams = dynamic_cast<CommBufferUDP*>(mBuffer.get())) datagrams->mOnlyFromDestination = true;
  return 0;
}

int CommunicationMgr::connect() {
  // A second connect replaces the first socket rather than leaking it.
  close();
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = socketTypeFor(mSocketType);
  hints.ai_flags = AI_NUMERICSERV;
  const AddressList list = resolve(mIPAddress, mPort, hints);
  if (!list) return -1;
  const int timeoutMs = mReceiveTimeoutMs;
  const int fd = firstAttachedSocket(list.get(), [timeoutMs](int candidate, const addrinfo& entry) {
    return connectWithin(candidate, entry.ai_addr, entry.ai_addrlen, timeoutMs);
  });
  if (fd < 0) {
    logLine(VerbosityLevel::kAlways, "Could not connect socket to any address", LogStream::kError);
    return -2;
  }
  if (hints.ai_socktype == SOCK_STREAM) sendAtOnce(fd);
  setSocket(fd);
  mClient = true;
  return 0;
}

int CommunicationMgr::bind() {
  close();
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = socketTypeFor(mSocketType);
  hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
  const AddressList list = resolve(mIPAddress, mPort, hints);
  if (!list) return -1;
  const int fd = firstAttachedSocket(list.get(), [](int candidate, const addrinfo& entry) {
    if (entry.ai_socktype == SOCK_STREAM) {
      // A server restarted at once must not be refused its port because of
      // the previous run's connections in TIME_WAIT; a second listener is
      // still refused.
      const int on = 1;
      ::setsockopt(candidate, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    }
    return ::bind(candidate, entry.ai_addr, entry.ai_addrlen) == 0;
  });
  if (fd < 0) return -3;
  setSocket(fd);
  return 0;
}

int CommunicationMgr::listen() {
  if (mSocket <= 0 || ::listen(mSocket, kListenBacklog) != 0) {
    logLine(VerbosityLevel::kAlways, "Error while socket listen", LogStream::kError);
    return -4;
  }
  return 0;
}

CommunicationMgr* CommunicationMgr::accept() {
  int fd = -1;
  if (mSocket > 0) {
    sockaddr_storage peer;  // 128 bytes; the peer is not used further
    socklen_t peerLength = sizeof peer;
    fd = ::accept(mSocket, reinterpret_cast<sockaddr*>(&peer), &peerLength);
  }
  logLine(VerbosityLevel::kAlways, "Accepted connection from and created a socket " + std::to_string(fd));
  if (fd <= 0) return nullptr;
  sendAtOnce(fd);
  auto connection = std::make_unique<CommunicationMgr>(mSocketType, kAcceptedBufferSize);
  connection->setSocket(fd);
  connection->setReceiveTimeout(mReceiveTimeoutMs);
  std::unique_ptr<CommunicationMgr>& slot = mConnections[fd];
  if (slot) {
    // The number was free for the system to reuse, so it is no longer the
    // older manager's to close.
    slot->forgetSocket();
    mReplacedConnections.push_back(std::move(slot));
  }
  slot = std::move(connection);
  return slot.get();
}

int CommunicationMgr::close() {
  if (mSocket > 0) ::close(mSocket);
  forgetSocket();
  return 0;
}

bool CommunicationMgr::readyForTransfer(const char* operation) const {
  const char* missing = !mBuffer ? "no communication buffer" : (mSocket <= 0 ? "no socket" : nullptr);
  if (missing == nullptr) return true;
  if (logAccepts(VerbosityLevel::kErrors)) {
    logLine(VerbosityLevel::kErrors, std::string("Error in CommunicationMgr::") + operation + ": " + missing,
            LogStream::kError);
  }
  return false;
}

void CommunicationMgr::discardStaleInput() {
  if (mClient && mReceiveTimeoutMs > 0 && mBuffer && mSocket > 0) mBuffer->discardStaleInput();
}

int CommunicationMgr::write(CommandSet& packet) {
  if (!readyForTransfer("write")) return -1;
  discardStaleInput();
  // The board needs the gap between command packets, not a pause before
  // each: in a request/reply exchange the reply has already taken longer.
  pauseUntil(mLastCommandPacket + kCommandPacketSpacing);
  const int sent = sendPacket(*mBuffer, packet);
  mLastCommandPacket = std::chrono::steady_clock::now();
  return sent;
}

int CommunicationMgr::write(A6Message& packet) {
  if (!readyForTransfer("write")) return -1;
  discardStaleInput();
  return sendPacket(*mBuffer, packet);
}

int CommunicationMgr::read(CommandSet& packet) {
  packet.clear();
  if (!readyForTransfer("read")) return -1;
  return receivePacket(*mBuffer, mSocket, packet);
}

int CommunicationMgr::read(A6Message& packet) {
  packet.clear();
  if (!readyForTransfer("read")) return -1;
  return receivePacket(*mBuffer, mSocket, packet);
}
