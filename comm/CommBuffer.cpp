#include "comm/CommBuffer.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>

#include "comm/GlobalConfig.h"
#include "comm/LogSink.h"
#include "comm/ShortPause.h"

namespace {

// A number right-aligned in eight places, as the buffer summary shows it.
std::string rightAligned(int value) {
  std::string text = std::to_string(value);
  if (text.size() < 8) text.insert(0, 8 - text.size(), ' ');
  return text;
}

// Receives a read makes at most before giving up, and how many of them go
// without a pause.
constexpr int kLastAttempt = 1000;
constexpr int kAttemptsWithoutSleep = 3;
constexpr unsigned int kPauseMicroseconds = 1;

}  // namespace

CommBuffer::CommBuffer() : mPort(0), mSocket(0), mBufferSize(0), mWritePointer(0), mReadPointer(0) {}

CommBuffer::~CommBuffer() = default;

std::string CommBuffer::socketType() const { return "TCP"; }

void CommBuffer::setIPAddressPort(const std::string& address, int port) {
  mIPAddress = address;
  mPort = port;
}

void CommBuffer::updateDestinationFromSenderAddress() {}

int CommBuffer::recv_data(void* buffer, unsigned int length) {
  return static_cast<int>(::recv(mSocket, buffer, length, 0));
}

int CommBuffer::send_data(const void* buffer, unsigned int length) {
  // A peer that has gone must fail the send, not end the process by SIGPIPE.
  return static_cast<int>(::send(mSocket, buffer, length, MSG_NOSIGNAL));
}

int CommBuffer::allocate_data(unsigned int size) {
  free_data();
  mData = std::make_unique<unsigned char[]>(size);
  mBufferSize = size;
  mWritePointer = 0;
  mReadPointer = 0;
  return 0;
}

int CommBuffer::free_data() {
  mData.reset();
  mBufferSize = 0;
  // Pointers into a ring that is gone would make the size queries lie.
  mWritePointer = 0;
  mReadPointer = 0;
  return 0;
}

bool CommBuffer::empty() const { return mWritePointer == mReadPointer; }

int CommBuffer::sizeForRead() const {
  const int s = static_cast<int>(mBufferSize);
  if (mWritePointer > mReadPointer) return mWritePointer - mReadPointer;
  if (mWritePointer < mReadPointer) return mWritePointer + s - mReadPointer;
  return 0;
}

int CommBuffer::sizeForReadContinuous() const {
  const int s = static_cast<int>(mBufferSize);
  if (mWritePointer > mReadPointer) return mWritePointer - mReadPointer;
  if (mWritePointer < mReadPointer) return s - mReadPointer;
  return 0;
}

int CommBuffer::sizeForWrite() const {
  const int s = static_cast<int>(mBufferSize);
  if (mWritePointer > mReadPointer) return mReadPointer + s - mWritePointer;
  if (mWritePointer < mReadPointer) return mReadPointer - mWritePointer;
  return s;
}

int CommBuffer::sizeForWriteContinuous() const {
  const int s = static_cast<int>(mBufferSize);
  if (mWritePointer < mReadPointer) return mReadPointer - mWritePointer;
  return s - mWritePointer;
}

unsigned int CommBuffer::capacity() const { return mBufferSize > 0 ? mBufferSize - 1 : 0; }

unsigned int CommBuffer::freeRoom() const {
  return mBufferSize > 0 ? static_cast<unsigned int>(sizeForWrite()) - 1 : 0;
}

void CommBuffer::putIntoRing(const unsigned char* bytes, unsigned int length) {
  const unsigned int first = std::min(length, mBufferSize - static_cast<unsigned int>(mWritePointer));
  std::memcpy(mData.get() + mWritePointer, bytes, first);
  std::memcpy(mData.get(), bytes + first, length - first);
  mWritePointer = static_cast<std::int32_t>((mWritePointer + length) % mBufferSize);
}

void CommBuffer::takeFromRing(unsigned char* destination, unsigned int length) {
  const unsigned int first = std::min(length, static_cast<unsigned int>(sizeForReadContinuous()));
  std::memcpy(destination, mData.get() + mReadPointer, first);
  mReadPointer = static_cast<std::int32_t>((mReadPointer + first) % mBufferSize);
  const unsigned int second = length - first;
  std::memcpy(destination + first, mData.get() + mReadPointer, second);
  mReadPointer = static_cast<std::int32_t>((mReadPointer + second) % mBufferSize);
}

int CommBuffer::receiveIntoRing() {
  // A stream keeps what does not fit in the socket, so the receive may be
  // offered less than is waiting without losing anything.
  const unsigned int room = std::min(static_cast<unsigned int>(sizeForWriteContinuous()), freeRoom());
  if (room == 0) return 0;
  const int received = recv_data(mData.get() + mWritePointer, room);
  if (received > 0) mWritePointer = static_cast<std::int32_t>((mWritePointer + received) % mBufferSize);
  return received;
}

bool CommBuffer::waitForInput(std::chrono::steady_clock::time_point deadline) const {
  for (;;) {
    const auto left =
        std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd watched{mSocket, POLLIN, 0};
    const int ready = ::poll(&watched, 1, static_cast<int>(left.count()));
    if (ready > 0) return true;
    if (ready < 0 && errno != EINTR) return true;  // the receive reports the fault
  }
}

unsigned int CommBuffer::read(void* destination, unsigned int length) {
  mReceiveFailure = ReceiveFailure::kNone;
  if (length == 0) return 0;
  // A request the ring can never hold would only spin through its receives.
  if (length > capacity()) return 0;
  const bool timed = mReceiveTimeoutMs > 0;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(mReceiveTimeoutMs);
  int failedReceives = 0;
  for (int attempt = 0; static_cast<unsigned int>(sizeForRead()) < length && hasSocket(); ++attempt) {
    if (timed && !waitForInput(deadline)) {
      mReceiveFailure = ReceiveFailure::kTimedOut;
      break;
    }
    if (!timed && attempt >= kAttemptsWithoutSleep) shortPause(kPauseMicroseconds);
    const int received = receiveIntoRing();
    // The system's word that the peer's port is closed ends the wait: no
    // reply can come.
    if (received < 0 && errno == ECONNREFUSED) {
      mReceiveFailure = ReceiveFailure::kRefused;
      break;
    }
    if (timed && received == 0 && socketType() == "TCP") {
      mReceiveFailure = ReceiveFailure::kClosed;
      break;
    }
    // Without a time-out the receives are counted; with one, the time
    // bounds the wait, so datagrams dropped from other senders cannot end
    // it before the board had its time to answer.
    if (!timed && attempt == kLastAttempt) break;
    // A socket that only fails would otherwise spin until the deadline.
    if (received < 0 && errno != EINTR && errno != EAGAIN && ++failedReceives > kLastAttempt) break;
  }
  if (static_cast<unsigned int>(sizeForRead()) < length) return 0;
  takeFromRing(static_cast<unsigned char*>(destination), length);
  return length;
}

void CommBuffer::discardRing() {
  const int unread = sizeForRead();
  if (unread > 0 && logAccepts(VerbosityLevel::kErrors)) {
    logLine(VerbosityLevel::kErrors,
            "Error: discarded " + std::to_string(unread) + " unread bytes received before this request",
            LogStream::kError);
  }
  mReadPointer = mWritePointer;
}

void CommBuffer::discardStaleInput() {
  discardRing();
  if (!hasSocket()) return;
  unsigned char scratch[4096];
  long discarded = 0;
  for (;;) {
    const long received = ::recv(mSocket, scratch, sizeof scratch, MSG_DONTWAIT);
    if (received <= 0) break;
    discarded += received;
  }
  if (discarded > 0 && logAccepts(VerbosityLevel::kErrors)) {
    logLine(VerbosityLevel::kErrors,
            "Error: discarded " + std::to_string(discarded) + " bytes that arrived before this request",
            LogStream::kError);
  }
}

void CommBuffer::putBack(const void* bytes, unsigned int length) {
  if (length == 0) return;
  const unsigned int unread = static_cast<unsigned int>(sizeForRead());
  // Rebuilt from the start: the given bytes, then what was unread.
  std::unique_ptr<unsigned char[]> joined = std::make_unique<unsigned char[]>(length + unread);
  std::memcpy(joined.get(), bytes, length);
  if (unread > 0) takeFromRing(joined.get() + length, unread);
  if (length + unread > capacity()) allocate_data(length + unread + 1);
  mReadPointer = 0;
  mWritePointer = 0;
  putIntoRing(joined.get(), length + unread);
}

int CommBuffer::write(const void* data, unsigned int length) {
  if (!hasSocket()) return -1;
  return send_data(data, length);
}

void CommBuffer::print() const {
  // Asked for by the caller, so printed whatever the verbosity.
  const auto say = [](const std::string& line) { logLine(VerbosityLevel::kAlways, line); };
  say("CommBuffer [type=" + socketType() + ", socket=" + std::to_string(mSocket) + "]: ");
  say("  Buffer size   : " + rightAligned(static_cast<int>(mBufferSize)));
  say("  Read pointer  : " + rightAligned(mReadPointer));
  say("  Write pointer : " + rightAligned(mWritePointer));
  say("  Size for read : " + rightAligned(sizeForRead()) + ", continuous=" + rightAligned(sizeForReadContinuous()));
  say("  Size for write: " + rightAligned(sizeForWrite()) + ", continuous=" + rightAligned(sizeForWriteContinuous()));
}
