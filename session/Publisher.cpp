#include "session/Publisher.h"

#include <unistd.h>

#include <chrono>
#include <stdexcept>
#include <zmq.hpp>

namespace fei4 {

struct Publisher::Socket {
  zmq::context_t context{1};
  zmq::socket_t socket{context, zmq::socket_type::push};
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
  // Closing never waits for a monitor that is not reading.
  socket.set(zmq::sockopt::linger, 0);
  socket.set(zmq::sockopt::sndhwm, kQueuedMessages);
  // Messages wait in the queue while the connection is being made (the
  // first ones of a scan would otherwise be lost every time); with no
  // monitor at all the queue fills and later sends are dropped.
  socket.set(zmq::sockopt::immediate, 0);
  try {
    socket.connect(endpoint);
  } catch (const zmq::error_t& error) {
    throw std::invalid_argument("cannot publish to '" + endpoint + "': " + error.what() +
                                " (expected e.g. tcp://127.0.0.1:5600)");
  }
}

Publisher::~Publisher() = default;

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
  const zmq::send_flags more = arrays.empty() ? zmq::send_flags::dontwait
                                              : zmq::send_flags::dontwait | zmq::send_flags::sndmore;
  // ZeroMQ queues a multipart message whole once its first part is taken,
  // so only the first send can fail for want of room.
  if (!socket.send(zmq::buffer(text), more)) {
    ++mCounts.dropped;
    return false;
  }
  for (std::size_t i = 0; i < arrays.size(); ++i) {
    const bool last = i + 1 == arrays.size();
    static_cast<void>(socket.send(zmq::const_buffer(arrays[i].data, arrays[i].bytes),
                                  last ? zmq::send_flags::dontwait
                                       : zmq::send_flags::dontwait | zmq::send_flags::sndmore));
  }
  ++mCounts.sent;
  return true;
}

}  // namespace fei4
