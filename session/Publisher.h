#ifndef SESSION_PUBLISHER_H
#define SESSION_PUBLISHER_H

// Live monitor messages over ZeroMQ. The monitor binds a PULL socket; every
// publisher connects a PUSH socket to it, so any number of hosts reach one
// monitor and a publisher needs to know only the monitor's address. Sends
// never wait: with no monitor connected, or its queue full, the message is
// dropped and counted. The message format is described in
// session/MONITOR-FORMAT.md.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace fei4 {

// One binary array frame: raw little-endian bytes in C order, described in
// the header by name, NumPy dtype string ("<u4") and shape.
struct ArrayFrame {
  std::string name;
  std::string dtype;
  std::vector<std::size_t> shape;
  const void* data = nullptr;
  std::size_t bytes = 0;
};

template <typename T>
const char* dtypeOf();
template <>
inline const char* dtypeOf<std::uint32_t>() {
  return "<u4";
}
template <>
inline const char* dtypeOf<std::uint64_t>() {
  return "<u8";
}
template <>
inline const char* dtypeOf<double>() {
  return "<f8";
}

template <typename T>
ArrayFrame arrayFrame(std::string name, const std::vector<T>& values, std::vector<std::size_t> shape) {
  return ArrayFrame{std::move(name), dtypeOf<T>(), std::move(shape), values.data(),
                    values.size() * sizeof(T)};
}

// What a publisher managed to do so far.
struct PublisherCounts {
  std::uint64_t sent = 0;     // taken into the queue to the monitor
  std::uint64_t dropped = 0;  // could not be sent without waiting
  bool connected = false;     // a monitor was connected at some time (else nothing sent arrived)
};

class Publisher {
 public:
  // Messages queued for a slow monitor before further ones are dropped.
  static constexpr int kQueuedMessages = 32;

  // Connects to the monitor at `endpoint` (e.g. tcp://127.0.0.1:5600); the
  // connection itself is made in the background and remade when the
  // monitor restarts. `source` names this process in every message
  // (default: host name and process id). Throws std::invalid_argument with
  // a readable message for an endpoint ZeroMQ does not accept.
  explicit Publisher(const std::string& endpoint, std::string source = {});
  ~Publisher();
  Publisher(const Publisher&) = delete;
  Publisher& operator=(const Publisher&) = delete;

  // Sends one message: `header` (kind-specific fields; the common ones are
  // added here) and the arrays. Every call takes the next sequence number,
  // sent or not, so the monitor sees a dropped message as a gap. Returns
  // whether it went out; never blocks.
  bool send(const std::string& kind, nlohmann::json header, const std::vector<ArrayFrame>& arrays = {});

  const std::string& source() const { return mSource; }
  const std::string& endpoint() const { return mEndpoint; }
  PublisherCounts counts() const;

 private:
  struct Socket;
  std::unique_ptr<Socket> mSocket;
  std::string mEndpoint;
  std::string mSource;
  double mStarted = 0;
  std::uint64_t mSequence = 0;
  PublisherCounts mCounts;
};

// The default source name: "host/pid".
std::string defaultSourceName();
// Seconds since the epoch, the messages' clock.
double unixTime();

}  // namespace fei4

#endif
