/*
 * Runs a fake board on a thread of its own. run polls the UDP socket and hands each datagram to
 * answer, which records it under mMutex and wakes waitForDatagrams. For a firmware register 9
 * write, answer then pushes the read-back over TCP, and it replies with the responder's bytes or
 * defaultAnswer's. Test-side setters and queries share the recorded datagrams, per-register values
 * and read counts with that thread through mMutex, while the descriptors are used without a lock,
 * so setUp fills them in before the thread starts. The free functions build the request bytes a
 * test expects and strip transport trace lines from captured output.
 */
#include "tests/support/FakeRegisterBoard.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

namespace testsupport {
namespace {

// Upper bound of each UDP poll in run, so the loop looks at mStop at least this often.
constexpr int kPollMs = 20;
// How long sendReadBack waits for a first TCP connection, and also the receive time-out put on
// each socket boundSocket makes.
constexpr int kAcceptWaitMs = 2000;
constexpr int kReadChipRegister = 9;

// Marks the descriptor closed with -1, so a second call, as in the destructor after setUp closed
// mListen, does nothing.
void closeFd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

// Splits ms into seconds and microseconds, e.g. 2000 gives 2 s and 0 µs, 1500 gives 1 s and 500000
// µs; the setsockopt result is not checked.
void setReceiveTimeout(int fd, int ms) {
  timeval tv{};
  tv.tv_sec = ms / 1000;
  tv.tv_usec = (ms % 1000) * 1000;
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
}

// A socket of the given type bound to host:port, or -1 with the reason.
int boundSocket(int type, const std::string& host, int port, int* boundPort, std::string* error) {
  const int fd = socket(AF_INET, type, 0);
  if (fd < 0) {
    *error = "socket: " + std::string(std::strerror(errno));
    return -1;
  }
  const int yes = 1;
  // Lets the port be bound again while an earlier socket on it lingers; the result is not checked.
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  // A port of 0 asks the system for a free one, which getsockname reports below.
  address.sin_port = htons(static_cast<uint16_t>(port));
  if (inet_pton(AF_INET, host.c_str(), &address.sin_addr) != 1 ||
      bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    *error = "bind " + host + ":" + std::to_string(port) + ": " + std::strerror(errno);
    ::close(fd);
    return -1;
  }
  socklen_t length = sizeof address;
  // Reads back the port really bound, which differs from port only when port was 0.
  getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  *boundPort = ntohs(address.sin_port);
  setReceiveTimeout(fd, kAcceptWaitMs);
  return fd;
}

bool isRequest(const Bytes& request, int rw) {
  // A request needs the full 8-byte header, type 0xFF in byte 0 and the wanted rw in byte 1;
  // shorter datagrams match neither write nor read.
  return request.size() >= 8 && request[0] == 0xFF && request[1] == rw;
}

}  // namespace

// Byte 3 is the payload length cast to a byte, so it holds lengths up to 255; bytes 4 to 6 stay
// zero and byte 7 repeats reg. Example: rw 0x80, reg 12, payload {1, 2} gives FF 80 0C 02 00 00 00
// 0C 01 02.
Bytes registerRequest(int rw, int reg, const Bytes& payload) {
  Bytes bytes(8 + payload.size(), 0);
  bytes[0] = 0xFF;
  bytes[1] = static_cast<unsigned char>(rw);
  bytes[2] = static_cast<unsigned char>(reg);
  bytes[3] = static_cast<unsigned char>(payload.size());
  bytes[7] = static_cast<unsigned char>(reg);
  for (std::size_t i = 0; i < payload.size(); ++i) bytes[8 + i] = payload[i];
  return bytes;
}

// Payload is chip, reg, the high then low byte of value, and a trailing 0x01; chip 0, reg 2, value
// 0x2800 gives FF 80 0C 05 00 00 00 0C 00 02 28 00 01.
Bytes chipRegisterWrite(int chip, int reg, int value) {
  return registerRequest(
      0x80, 12,
      {static_cast<unsigned char>(chip), static_cast<unsigned char>(reg),
       static_cast<unsigned char>(value >> 8), static_cast<unsigned char>(value & 0xFF), 0x01});
}

std::vector<Bytes> startUpWrites(int chip) {
  // Register and value pairs in the order the writes come out; registers 13, 21 and 22 are not
  // among them.
  static const int kValues[][2] = {
      {1, 0x0000},  {2, 0x2800},  {3, 0xFFFF},  {4, 0xFFFF},  {5, 0xD4FF},  {6, 0x7CD4},  {7, 0xFF58},
      {8, 0xF258},  {9, 0x00AA},  {10, 0x4C4C}, {11, 0x56D4}, {12, 0x7800}, {14, 0xD5B7}, {15, 0x1A96},
      {16, 0x0038}, {17, 0x002D}, {18, 0x00FF}, {19, 0x0600}, {20, 0x0041}, {23, 0x0000}, {24, 0x0000},
      {25, 0x0500}, {26, 0x0048}, {27, 0x8000}, {28, 0x8206}, {29, 0x2007}, {30, 0x0000}, {31, 0xF400},
      {32, 0x0000}, {33, 0x0000}, {34, 0x000D}};
  std::vector<Bytes> writes;
  for (const auto& value : kValues) writes.push_back(chipRegisterWrite(chip, value[0], value[1]));
  return writes;
}

std::string hex(const Bytes& bytes) {
  std::string text;
  // Room for two hex digits and the terminator.
  char byte[4];
  for (unsigned char b : bytes) {
    std::snprintf(byte, sizeof byte, "%02X", b);
    if (!text.empty()) text += ' ';
    text += byte;
  }
  return text;
}

// Keeps each line that is neither empty nor starts with one of the prefixes, each ending in a
// newline even when the input's last line had none.
std::string withoutTransportTrace(const std::string& output) {
  static const char* const kTransportLines[] = {
      "start reading Message...", "reading from socket: ", "Read message type", "Read message payload (",
      "CommunicationMgr.write finished, wrote "};
  std::string kept;
  std::size_t start = 0;
  while (start < output.size()) {
    std::size_t end = output.find('\n', start);
    if (end == std::string::npos) end = output.size();
    const std::string line = output.substr(start, end - start);
    // Steps past the newline; after the last line start passes size and ends the loop.
    start = end + 1;
    bool transport = line.empty();
    // rfind from position 0 can only match at the start, so this is a prefix test.
    for (const char* prefix : kTransportLines) transport = transport || line.rfind(prefix, 0) == 0;
    if (!transport) kept += line + "\n";
  }
  return kept;
}

FakeRegisterBoard::FakeRegisterBoard(int udpPort, int tcpPort, const std::string& host) {
  setUp(udpPort, tcpPort, host);
  // The thread starts only when every endpoint was set up; otherwise the object just holds the
  // error.
  if (ok()) mThread = std::thread([this] { run(); });
}

void FakeRegisterBoard::setUp(int udpPort, int tcpPort, const std::string& host) {
  mUdp = boundSocket(SOCK_DGRAM, host, udpPort, &mUdpPort, &mError);
  // When UDP failed or TCP is kNoTcp, mListen stays -1 and mTcpPort keeps kNoTcp, which
  // acceptPending and sendReadBack read as no TCP side.
  if (mUdp < 0 || tcpPort == kNoTcp) return;
  mListen = boundSocket(SOCK_STREAM, host, tcpPort, &mTcpPort, &mError);
  if (mListen >= 0 && listen(mListen, 4) != 0) {
    mError = "listen: " + std::string(std::strerror(errno));
    closeFd(mListen);
  }
}

FakeRegisterBoard::~FakeRegisterBoard() {
  // Setting mStop first lets run leave its loop after its current poll or accept wait; the sockets
  // close only after the join, so the thread never uses a closed descriptor.
  mStop = true;
  if (mThread.joinable()) mThread.join();
  closeFd(mTcp);
  closeFd(mListen);
  closeFd(mUdp);
}

void FakeRegisterBoard::setRegisterValues(int reg, std::vector<int> values) {
  std::lock_guard<std::mutex> lock(mMutex);
  mValues[reg] = std::move(values);
  // Restarting the count makes the next read of reg get the first of the new values.
  mReadsOf[reg] = 0;
}

void FakeRegisterBoard::setResponder(Responder responder) {
  std::lock_guard<std::mutex> lock(mMutex);
  mResponder = std::move(responder);
}

void FakeRegisterBoard::setReadBack(Bytes packet) {
  std::lock_guard<std::mutex> lock(mMutex);
  mReadBack = std::move(packet);
}

std::vector<Bytes> FakeRegisterBoard::datagrams() const {
  std::lock_guard<std::mutex> lock(mMutex);
  return mDatagrams;
}

std::size_t FakeRegisterBoard::datagramCount() const {
  std::lock_guard<std::mutex> lock(mMutex);
  return mDatagrams.size();
}

bool FakeRegisterBoard::waitForDatagrams(std::size_t count, std::chrono::milliseconds timeout) const {
  std::unique_lock<std::mutex> lock(mMutex);
  // The predicate is checked under mMutex, so datagrams that arrived before the call count too;
  // answer's notify_all wakes the wait.
  return mArrived.wait_for(lock, timeout, [&] { return mDatagrams.size() >= count; });
}

std::vector<Bytes> FakeRegisterBoard::sentDuring(const std::function<void()>& call) const {
  const std::size_t before = datagramCount();
  call();
  std::vector<Bytes> all = datagrams();
  // min only guards the slice; the list never shrinks. A datagram a reply was sent for is already
  // recorded, since answer records before it replies.
  all.erase(all.begin(), all.begin() + static_cast<std::ptrdiff_t>(std::min(before, all.size())));
  return all;
}

Bytes FakeRegisterBoard::defaultAnswer(const Bytes& request) {
  if (isRequest(request, 0x80)) {
    // The acknowledgement is the request with rw 0x88, same length and payload.
    Bytes ack = request;
    ack[1] = 0x88;
    return ack;
  }
  if (isRequest(request, 0xC0)) {
    const int reg = request[2];
    int value = 0;
    {
      std::lock_guard<std::mutex> lock(mMutex);
      const auto values = mValues.find(reg);
      if (values != mValues.end() && !values->second.empty()) {
        std::size_t& reads = mReadsOf[reg];
        // Clamps the index to the last value, so values {5, 7} give reads 5, 7, 7, ...;
        // mReadsOf[reg] starts at 0 on first use and keeps counting.
        value = values->second[std::min(reads, values->second.size() - 1)];
        ++reads;
      }
    }
    // Header copied from the request, with rw 0xC8 and length 1, then one value byte holding only
    // the low 8 bits of value.
    Bytes reply(9, 0);
    for (std::size_t i = 0; i < 8; ++i) reply[i] = request[i];
    reply[1] = 0xC8;
    reply[3] = 1;
    reply[8] = static_cast<unsigned char>(value);
    return reply;
  }
  // Any other datagram gets no answer.
  return {};
}

// Runs only on the board thread, so mTcp needs no lock; a waitMs of 0 only checks for a queued
// connection.
void FakeRegisterBoard::acceptPending(int waitMs) {
  if (mListen < 0) return;
  pollfd pending = {mListen, POLLIN, 0};
  if (poll(&pending, 1, waitMs) <= 0) return;
  // A newer connection replaces the one before: the controller that made it
  // is the one that waits for read-backs now.
  const int connection = ::accept(mListen, nullptr, nullptr);
  if (connection < 0) return;
  closeFd(mTcp);
  mTcp = connection;
}

void FakeRegisterBoard::sendReadBack() {
  // Waits up to kAcceptWaitMs only when no connection exists yet, giving the controller time to
  // connect; with one open it just picks up a newer one.
  acceptPending(mTcp < 0 ? kAcceptWaitMs : 0);
  Bytes packet;
  {
    std::lock_guard<std::mutex> lock(mMutex);
    packet = mReadBack;
  }
  // Nothing goes out without a connection or with an empty read-back; MSG_NOSIGNAL keeps a closed
  // peer from raising SIGPIPE.
  if (mTcp >= 0 && !packet.empty()) ::send(mTcp, packet.data(), packet.size(), MSG_NOSIGNAL);
}

void FakeRegisterBoard::answer(const Bytes& request, const void* peer, unsigned int peerLength) {
  Responder responder;
  {
    std::lock_guard<std::mutex> lock(mMutex);
    mDatagrams.push_back(request);
    // Copying the responder lets it run outside the lock, so it may call defaultAnswer, which
    // locks mMutex itself.
    responder = mResponder;
  }
  mArrived.notify_all();
  // The read-back travels before the acknowledgement, as a board would send
  // it once the chip answered; the controller reads it after the ack.
  if (isRequest(request, 0x80) && request[2] == kReadChipRegister) sendReadBack();
  const Bytes reply = responder ? responder(request) : defaultAnswer(request);
  if (reply.empty()) return;
  // The reply goes to the address the request came from.
  sendto(mUdp, reply.data(), reply.size(), 0, static_cast<const sockaddr*>(peer),
         static_cast<socklen_t>(peerLength));
}

void FakeRegisterBoard::run() {
  // recvfrom cuts a longer datagram to this size.
  unsigned char datagram[2048];
  while (!mStop) {
    // Checks for new TCP connections each turn without waiting.
    acceptPending(0);
    pollfd readable = {mUdp, POLLIN, 0};
    if (poll(&readable, 1, kPollMs) <= 0) continue;
    sockaddr_in peer{};
    socklen_t peerLength = sizeof peer;
    const ssize_t got =
        recvfrom(mUdp, datagram, sizeof datagram, 0, reinterpret_cast<sockaddr*>(&peer), &peerLength);
    // A failed receive is skipped; the loop goes on until mStop.
    if (got < 0) continue;
    answer(Bytes(datagram, datagram + got), &peer, peerLength);
  }
}

}  // namespace testsupport
