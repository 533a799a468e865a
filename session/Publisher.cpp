#include "session/Publisher.h"

#include <unistd.h>

#include <chrono>
#include <stdexcept>
#include <zmq.hpp>

namespace fei4 {

namespace {

// Follows the socket's connection to the monitor through ZeroMQ's own
// events, read without waiting whenever the publisher sends or closes.
class ConnectionWatch final : public zmq::monitor_t {
 public:
  void update() {
    while (check_event(0)) {
    }
  }
  bool connected() const { return mConnected; }
  bool everConnected() const { return mEverConnected; }

 private:
  void on_event_connected(const zmq_event_t&, const char*) override { mConnected = mEverConnected = true; }
  void on_event_disconnected(const zmq_event_t&, const char*) override { mConnected = false; }

  bool mConnected = false;
  bool mEverConnected = false;
};

// A bounded wait at close for messages still queued for a connected monitor
// (the last ones of a scan, its outcome among them); with none connected
// closing does not wait at all.
constexpr int kLingerConnectedMs = 250;

}  // namespace

struct Publisher::Socket {
  zmq::context_t context{1};
  zmq::socket_t socket{context, zmq::socket_type::push};
  ConnectionWatch watch;

  ~Socket() {
    watch.update();
    socket.set(zmq::sockopt::linger, watch.connected() ? kLingerConnectedMs : 0);
  }
};

std::string defaultSourceName() {
  char host[256] = {};
  if (gethostname(host, sizeof host - 1) != 0) host[0] = '\0';
  return std::string(host[0] != '\0' ? host : "host") + "/" + std::to_string(getpid());
}

double unixTime() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

Publisher::Publisher(const std::string& endpoint, std::string source)
    : mSocket(std::make_unique<Socket>()),
      mEndpoint(endpoint),
      mSource(source.empty() ? defaultSourceName() : std::move(source)),
      mStarted(unixTime()) {
  zmq::socket_t& socket = mSocket->socket;
  socket.set(zmq::sockopt::linger, 0);
  socket.set(zmq::sockopt::sndhwm, kQueuedMessages);
  // Messages wait in the short queue while the connection is being made, so
  // that a scan's first ones are not lost to the moment connecting takes;
  // with no monitor the queue fills and further sends are dropped.
  socket.set(zmq::sockopt::immediate, 0);
  try {
    mSocket->watch.init(socket, "inproc://fei4-publisher-connection",
                        ZMQ_EVENT_CONNECTED | ZMQ_EVENT_DISCONNECTED);
    socket.connect(endpoint);
  } catch (const zmq::error_t& error) {
    throw std::invalid_argument("cannot publish to '" + endpoint + "': " + error.what() +
                                " (expected e.g. tcp://127.0.0.1:5600)");
  }
}

Publisher::~Publisher() = default;

PublisherCounts Publisher::counts() const {
  mSocket->watch.update();
  PublisherCounts counts = mCounts;
  counts.connected = mSocket->watch.everConnected();
  return counts;
}

bool Publisher::send(const std::string& kind, nlohmann::json header, const std::vector<ArrayFrame>& arrays) {
  header["format"] = "fei4-monitor/1";
  header["source"] = mSource;
  header["started"] = mStarted;
  header["kind"] = kind;
  header["seq"] = mSequence++;
  header["time"] = unixTime();
  header["dropped"] = mCounts.dropped;
  nlohmann::json described = nlohmann::json::array();
  for (const ArrayFrame& array : arrays)
    described.push_back({{"name", array.name}, {"dtype", array.dtype}, {"shape", array.shape}});
  header["arrays"] = described;
  const std::string text = header.dump();

  zmq::socket_t& socket = mSocket->socket;
  const zmq::send_flags more =
      arrays.empty() ? zmq::send_flags::dontwait : zmq::send_flags::dontwait | zmq::send_flags::sndmore;
  // ZeroMQ queues a multipart message whole once its first part is taken,
  // so only the first send can fail for want of room.
  mSocket->watch.update();
  if (!socket.send(zmq::buffer(text), more)) {
    ++mCounts.dropped;
    return false;
  }
  for (std::size_t i = 0; i < arrays.size(); ++i) {
    const bool last = i + 1 == arrays.size();
    static_cast<void>(
        socket.send(zmq::const_buffer(arrays[i].data, arrays[i].bytes),
                    last ? zmq::send_flags::dontwait : zmq::send_flags::dontwait | zmq::send_flags::sndmore));
  }
  ++mCounts.sent;
  return true;
}

}  // namespace fei4
