/*
 * Serves the emulated board's command link (TCP) and register link (UDP) from one poll loop. Each
 * round, run() rebuilds the poll set from the wake-up pipe, the listener, the UDP socket and every
 * connection, then feeds incoming bytes to the board. The board's replies pass the fault knobs in
 * a fixed order (drop, wrong code, delay) before transmit() sends them. Datagrams go out at once;
 * command-link bytes are appended to the connection's out buffer and flushed. Command-link replies
 * name their connection by id, so a reply that outlives its connection is counted instead of sent.
 * A stop byte on the wake-up pipe ends the loop after serveWhatArrived() drains what is waiting.
 */
#include "emulator/EmulatorServer.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "emulator/CommandStream.h"

namespace {

// While this much of a host's answers waits unsent, its further messages
// wait too (in the socket, and so in the host's sends).
constexpr std::size_t kPauseReadingBytes = 1 << 20;
// A peer that leaves this much unread is not reading at all. Above the
// pause level by more than one message's answer can bring.
constexpr std::size_t kMaxUnsentBytes = kPauseReadingBytes + 2 * EmulatedBoard::kMaxAnswerBytesPerMessage;
// Per-call bounds on datagrams and on recv rounds per connection, so that one busy peer cannot
// keep the loop from the others.
constexpr int kDatagramsPerWakeUp = 64;
constexpr int kReceivesPerWakeUp = 16;
constexpr int kListenBacklog = 16;
// While this many connections are open, the listener is polled for no events and nothing is
// accepted.
constexpr std::size_t kMaxConnections = 64;
// How often a free-running board looks at its clock while nothing arrives:
// self-triggered data leave within about this time.
constexpr int kClockTickMs = 1;

// Reads errno when called, so it has to follow the failing call before anything else can change
// errno.
std::string errnoText(const std::string& what) { return what + ": " + std::strerror(errno); }

std::string endpointText(const sockaddr_in& address) {
  // Keeps "?" if inet_ntop fails.
  char text[INET_ADDRSTRLEN] = "?";
  inet_ntop(AF_INET, &address.sin_addr, text, sizeof text);
  return std::string(text) + ":" + std::to_string(ntohs(address.sin_port));
}

// Gives the port actually bound, which matters when port 0 was asked for; -1 if getsockname fails.
int boundPort(int fd) {
  sockaddr_in local{};
  socklen_t length = sizeof local;
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length) != 0) return -1;
  return ntohs(local.sin_port);
}

bool bindSocket(int fd, const sockaddr_in& address, std::string& error, const std::string& link) {
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) return true;
  error = errnoText("cannot bind the " + link + " to " + endpointText(address));
  if (errno == EACCES) error += " (ports below 1024 need root or a private network namespace)";
  return false;
}

std::string bytesOf(const unsigned char* data, int size) {
  return std::string(reinterpret_cast<const char*>(data), static_cast<std::size_t>(size));
}

// A write acknowledgement becomes a read reply and any other code becomes a write acknowledgement,
// so the code sent never matches the reply.
void swapRegisterCode(CommandSet& reply) {
  reply.mRW = reply.mRW == firmware::kWriteAcknowledge ? firmware::kReadReply : firmware::kWriteAcknowledge;
}

}  // namespace

// Joins the switched-on knobs with commas. For example, dropEvery 3 and delayMs 50 give "drop
// every 3. reply, replies delayed 50 ms".
std::string FaultKnobs::describe() const {
  if (!any()) return "none";
  std::string text;
  auto add = [&text](const std::string& part) { text += (text.empty() ? "" : ", ") + part; };
  if (dropEvery) add("drop every " + std::to_string(dropEvery) + ". reply");
  if (wrongCodeEvery) add("wrong code on every " + std::to_string(wrongCodeEvery) + ". coded reply");
  if (delayMs) add("replies delayed " + std::to_string(delayMs) + " ms");
  if (closeAfter) add("command link closed after " + std::to_string(closeAfter) + " messages");
  return text;
}

// ---- connections and replies ---------------------------------------------

struct EmulatorServer::Connection {
  FileDescriptor fd;
  // Ids come from a counter that only grows, so a delayed reply can never reach a later connection
  // that got the same descriptor number.
  std::uint64_t id = 0;
  std::string peer;
  // Holds received bytes until next() can yield a whole message.
  CommandStream in;
  std::string out;  // bytes the socket did not take yet
  // Counted for the closeAfter knob.
  unsigned long messages = 0;
  // Cleared on close; the entry stays in mConnections until the end of the loop round, so the poll
  // indices in run() stay valid.
  bool open = true;
  // The close knob struck: close once the answers already made are sent.
  bool closeWhenSent = false;
};

struct EmulatorServer::Outgoing {
  // Set only for replies held by the delay knob.
  Clock::time_point due;
  // Picks which of connection and peer transmit() uses.
  bool commandLink = false;
  std::uint64_t connection = 0;  // command link
  sockaddr_in peer{};            // register link
  std::string bytes;
  std::string what;
};

// With kPauseReadingBytes at 1 << 20, reading pauses once 1 MiB of answers waits unsent.
bool EmulatorServer::holdsBack(const Connection& connection) {
  return connection.closeWhenSent || connection.out.size() >= kPauseReadingBytes;
}

EmulatorServer::EmulatorServer(EmulatedBoard& board, const EmulatorLog& log, FaultKnobs faults)
    : mBoard(board), mLog(log), mFaults(faults) {
  // If pipe2 fails, mWakeRead stays invalid and open() reports it. The non-blocking ends let
  // stop() return at once and let takeWakeUps() drain until EAGAIN.
  int fds[2];
  if (pipe2(fds, O_NONBLOCK | O_CLOEXEC) == 0) {
    mWakeRead.reset(fds[0]);
    mWakeWrite.reset(fds[1]);
  }
}

EmulatorServer::~EmulatorServer() = default;

bool EmulatorServer::open(const std::string& address, int tcpPort, int udpPort, std::string& error) {
  // The comma expression stores the reason and then returns false.
  if (!mWakeRead.valid()) return error = errnoText("cannot create the wake-up pipe"), false;
  sockaddr_in local{};
  local.sin_family = AF_INET;
  if (inet_pton(AF_INET, address.c_str(), &local.sin_addr) != 1)
    return error = "listen address '" + address + "' is not a dotted-decimal IPv4 address", false;

  mListener.reset(socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (!mListener.valid()) return error = errnoText("cannot create the command-link socket"), false;
  const int on = 1;
  // SO_REUSEADDR lets a restarted emulator bind the port while old connections linger in
  // TIME_WAIT.
  setsockopt(mListener.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  local.sin_port = htons(static_cast<std::uint16_t>(tcpPort));
  if (!bindSocket(mListener.get(), local, error, "command link (TCP)")) return false;
  if (::listen(mListener.get(), kListenBacklog) != 0)
    return error = errnoText("cannot listen on the command link"), false;

  mUdp.reset(socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (!mUdp.valid()) return error = errnoText("cannot create the register-link socket"), false;
  local.sin_port = htons(static_cast<std::uint16_t>(udpPort));
  if (!bindSocket(mUdp.get(), local, error, "register link (UDP)")) return false;

  mAddress = address;
  // With port 0 the kernel chose the ports; these read them back.
  mTcpPort = boundPort(mListener.get());
  mUdpPort = boundPort(mUdp.get());
  return true;
}

void EmulatorServer::stop() {
  // One write and nothing else; the poll loop sees the byte on the read end.
  const char byte = kWakeStop;
  // Nothing to do if the pipe is full: a wake-up is pending already.
  [[maybe_unused]] const ssize_t written = ::write(mWakeWrite.get(), &byte, 1);
}

// The result is -1 (wait indefinitely) only when the clock is stopped and nothing is delayed.
// Rounding up keeps poll from waking just before the due time and spinning. A reply due in 2.3 ms
// gives 3, one already past due gives 0, and a running clock caps the wait at 1.
int EmulatorServer::pollTimeoutMs() const {
  const int tick = mBoard.clockRunning() ? kClockTickMs : -1;
  if (mDelayed.empty()) return tick;
  const auto wait = std::chrono::ceil<std::chrono::milliseconds>(mDelayed.front().due - Clock::now());
  const int delayed = static_cast<int>(std::max<long long>(0, wait.count()));
  return tick < 0 ? delayed : std::min(tick, delayed);
}

void EmulatorServer::serveBoardClock() {
  if (!mBoard.clockRunning()) return;
  // catchUp() returns the replies for the clock events since the previous call.
  std::vector<BoardReply> replies = mBoard.catchUp();
  if (replies.empty()) return;
  Connection* connection = newestConnection();
  if (connection == nullptr) {
    // Nobody to take them, as a board whose host is away: counted.
    if (mStats.selfTriggerRepliesWithoutConnection == 0)
      mLog.note("self-triggered data with no command-link connection to go to are dropped");
    mStats.selfTriggerRepliesWithoutConnection += replies.size();
    return;
  }
  answerCommandLink(*connection, std::move(replies));
}

// Poll set order: 0 is the wake-up pipe, 1 the listener, 2 the UDP socket, and from 3 on the
// connections in mConnections order.
void EmulatorServer::run() {
  std::vector<pollfd> fds;
  for (;;) {
    fds.clear();
    fds.push_back({mWakeRead.get(), POLLIN, 0});
    // New connections wait in the backlog while the board has its fill, or
    // while the process is out of descriptors, instead of spinning.
    const bool accepting = mConnections.size() < kMaxConnections && !mOutOfDescriptors;
    // Even with no events asked for, poll still reports errors and hang-ups on the listener.
    fds.push_back({mListener.get(), static_cast<short>(accepting ? POLLIN : 0), 0});
    fds.push_back({mUdp.get(), POLLIN, 0});
    for (const auto& c : mConnections)
      fds.push_back({c->fd.get(),
                     static_cast<short>((holdsBack(*c) ? 0 : POLLIN) | (c->out.empty() ? 0 : POLLOUT)), 0});

    // Any poll error other than an interrupt ends run().
    if (poll(fds.data(), fds.size(), pollTimeoutMs()) < 0) {
      if (errno == EINTR) continue;
      mLog.problem(errnoText("poll failed"));
      return;
    }
    // A state request alone lets the round go on; only a stop drains what arrived and returns.
    if (fds[0].revents != 0 && takeWakeUps()) return serveWhatArrived();
    if (fds[1].revents != 0) acceptConnections();
    if (fds[2].revents != 0) serveRegisterLink();
    // The connections polled are the first ones of the list: accepting
    // only appends.
    for (std::size_t i = 3; i < fds.size(); ++i) {
      Connection& connection = *mConnections[i - 3];
      // Once a flush has freed room, messages that were held back are handled before new bytes are
      // read.
      if (connection.open && (fds[i].revents & POLLOUT)) {
        flush(connection);
        // Messages held back while the answers piled up.
        if (connection.open && !holdsBack(connection)) handleMessages(connection);
      }
      // Hang-ups and errors go to readConnection, whose recv returns 0 or fails and so closes the
      // connection.
      if (connection.open && (fds[i].revents & (POLLIN | POLLHUP | POLLERR))) readConnection(connection);
    }
    sendDue();
    serveBoardClock();
    // Closed connections are erased only here, after every index into fds has been used.
    mConnections.erase(std::remove_if(mConnections.begin(), mConnections.end(),
                                      [](const std::unique_ptr<Connection>& c) { return !c->open; }),
                       mConnections.end());
  }
}

// Reads until the pipe is empty (EAGAIN) or at end of file, so every byte sent since the last
// wake-up is seen.
bool EmulatorServer::takeWakeUps() {
  char bytes[64];
  bool stopping = false;
  bool stateRequested = false;
  for (;;) {
    const ssize_t got = ::read(mWakeRead.get(), bytes, sizeof bytes);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    for (ssize_t i = 0; i < got; ++i) {
      // Anything but a state request stops: that is what a wake-up meant
      // before there were kinds.
      if (bytes[i] == kWakeStateRequest)
        stateRequested = true;
      else
        stopping = true;
    }
  }
  // Several requests that arrived together are answered by one dump.
  if (stateRequested && mStateRequest) mStateRequest();
  return stopping;
}

// Delayed replies are not sent here: they are dropped and only their count is noted.
void EmulatorServer::serveWhatArrived() {
  // Bounded, so that a host flooding the board cannot hold the stop off.
  constexpr int kMaxRounds = 1000;
  acceptConnections();
  // Each round takes up to 64 datagrams, so at most 64000 are handled before the stop.
  for (int round = 0; round < kMaxRounds && serveRegisterLink(); ++round) {
  }
  for (const auto& connection : mConnections)
    for (int round = 0; round < kMaxRounds && connection->open && readConnection(*connection); ++round) {
    }
  if (!mDelayed.empty()) mLog.note(std::to_string(mDelayed.size()) + " delayed replies not sent: stopped");
}

// Accepts until EAGAIN or the connection limit. EMFILE or ENFILE sets mOutOfDescriptors, which
// keeps the listener out of POLLIN until closeConnection() frees a descriptor. ECONNABORTED, a
// peer gone before accept, is not a problem.
void EmulatorServer::acceptConnections() {
  for (;;) {
    sockaddr_in peer{};
    socklen_t length = sizeof peer;
    const int fd =
        accept4(mListener.get(), reinterpret_cast<sockaddr*>(&peer), &length, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EMFILE || errno == ENFILE) mOutOfDescriptors = true;
      if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR && errno != ECONNABORTED)
        mLog.problem(errnoText("accept on the command link failed"));
      return;
    }
    // Each command and each answer is one small packet: send it at once.
    const int on = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    auto connection = std::make_unique<Connection>();
    connection->fd.reset(fd);
    connection->id = mNextConnectionId++;
    connection->peer = endpointText(peer);
    ++mStats.connectionsAccepted;
    mLog.note("command link: connection from " + connection->peer);
    mConnections.push_back(std::move(connection));
    if (mConnections.size() >= kMaxConnections) return;
  }
}

// Up to 16 receives of 4096 bytes, 64 KiB per call. It returns true only when all 16 rounds ran
// without running dry. An interrupted recv uses up a round.
bool EmulatorServer::readConnection(Connection& connection) {
  char chunk[4096];
  for (int round = 0; round < kReceivesPerWakeUp; ++round) {
    if (!connection.open || holdsBack(connection)) return false;
    const ssize_t got = recv(connection.fd.get(), chunk, sizeof chunk, 0);
    if (got > 0) {
      connection.in.append(chunk, static_cast<std::size_t>(got));
      handleMessages(connection);
      continue;
    }
    if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return false;
    if (got < 0 && errno == EINTR) continue;
    if (connection.in.pending() != 0)
      mLog.problem("command link: " + connection.peer + " left " + std::to_string(connection.in.pending()) +
                   " bytes of an unfinished message; dropped");
    // A recv result of 0 is the host's orderly close; anything else here is a failed receive.
    closeConnection(connection, got == 0 ? "closed by the host" : errnoText("receive failed"));
    return false;
  }
  return true;
}

// Each message is answered before the next is taken. The closeAfter check follows the answer, so
// the last message is still answered. Setting closeWhenSent makes holdsBack() true, which ends the
// loop; the flush may close the connection at once.
void EmulatorServer::handleMessages(Connection& connection) {
  while (connection.open && !holdsBack(connection)) {
    std::optional<A6Message> message = connection.in.next();
    if (!message) return;
    ++connection.messages;
    answerCommandLink(connection, mBoard.answerCommandMessage(*message));
    if (mFaults.closeAfter != 0 && connection.messages == mFaults.closeAfter) {
      ++mStats.connectionsClosedByFault;
      connection.closeWhenSent = true;
      flush(connection);
    }
  }
}

// Sends until the buffer is empty or the socket is full, erasing what was taken from the front. On
// a full socket it closes only if more than kMaxUnsentBytes waits; any other send error closes.
// MSG_NOSIGNAL turns a reset peer into EPIPE instead of SIGPIPE.
void EmulatorServer::flush(Connection& connection) {
  while (connection.open && !connection.out.empty()) {
    const ssize_t sent =
        send(connection.fd.get(), connection.out.data(), connection.out.size(), MSG_NOSIGNAL);
    if (sent > 0) {
      connection.out.erase(0, static_cast<std::size_t>(sent));
      continue;
    }
    if (sent < 0 && errno == EINTR) continue;
    if (sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      if (connection.out.size() > kMaxUnsentBytes)
        closeConnection(connection, "the host leaves its answers unread");
      return;
    }
    closeConnection(connection, errnoText("send failed"));
  }
  if (connection.open && connection.closeWhenSent && connection.out.empty())
    closeConnection(connection, "fault: closed after " + std::to_string(connection.messages) + " messages");
}

// Calling it again does nothing. The descriptor is closed now and the entry is erased at the end
// of the round. Freeing a descriptor lets accept be tried again.
void EmulatorServer::closeConnection(Connection& connection, const std::string& why) {
  if (!connection.open) return;
  if (!connection.out.empty())
    mLog.note("command link: " + std::to_string(connection.out.size()) + " unsent bytes dropped");
  connection.open = false;
  connection.fd.reset();
  mOutOfDescriptors = false;
  mLog.note("command link: connection from " + connection.peer + " " + why);
}

bool EmulatorServer::serveRegisterLink() {
  for (int round = 0; round < kDatagramsPerWakeUp; ++round) {
    sockaddr_in peer{};
    socklen_t length = sizeof peer;
    // MSG_TRUNC makes recvfrom return a datagram's full length even when it did not fit. min()
    // keeps the size handed to the board within the buffer.
    const ssize_t got = recvfrom(mUdp.get(), mDatagram.data(), mDatagram.size(), MSG_TRUNC,
                                 reinterpret_cast<sockaddr*>(&peer), &length);
    if (got < 0) {
      if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)
        mLog.problem(errnoText("register link receive failed"));
      return false;
    }
    const std::size_t size = std::min(static_cast<std::size_t>(got), mDatagram.size());
    answerRegisterLink(peer, mBoard.onRegisterDatagram(mDatagram.data(), size));
  }
  return true;
}

// ---- fault knobs and sending ---------------------------------------------

bool EmulatorServer::passesDropKnob(const std::string& what) {
  // Every reply offered is counted, dropped or not. With dropEvery 3, replies 3, 6, 9 and so on
  // are left out.
  ++mReplies;
  if (mFaults.dropEvery == 0 || mReplies % mFaults.dropEvery != 0) return true;
  ++mStats.repliesDropped;
  mLog.note("fault: reply " + std::to_string(mReplies) + " (" + what + ") dropped");
  return false;
}

bool EmulatorServer::wrongCodeDue() {
  // Only replies that passed the drop knob and carry a code reach here, so only those are counted.
  ++mCodedReplies;
  if (mFaults.wrongCodeEvery == 0 || mCodedReplies % mFaults.wrongCodeEvery != 0) return false;
  ++mStats.repliesWithWrongCode;
  return true;
}

// For each reply: drop knob, then wrong code (register reads only), then dispatch with any delay.
void EmulatorServer::answerCommandLink(Connection& connection, std::vector<BoardReply> replies) {
  for (BoardReply& reply : replies) {
    const std::string what = replyName(reply.kind);
    if (!passesDropKnob(what)) continue;
    if (reply.kind == BoardReply::Kind::kRegisterRead && wrongCodeDue()) {
      // An undefined record type in place of the value record.
      reply.records[1] = (0xEDu << 16) | (reply.records[1] & 0xFFFFu);
      mLog.note("fault: " + what + " sent with an undefined value record type");
    }
    Outgoing outgoing;
    outgoing.commandLink = true;
    outgoing.connection = connection.id;
    outgoing.what = what;
    outgoing.bytes = replyBytes(reply);
    dispatch(std::move(outgoing));
  }
}

void EmulatorServer::answerRegisterLink(const sockaddr_in& peer, RegisterLinkAnswer answer) {
  // The reply goes back to the datagram's sender. Any read-back goes to the newest command-link
  // connection, even when the reply was dropped or absent.
  if (answer.reply && passesDropKnob("register link reply")) {
    if (wrongCodeDue()) {
      swapRegisterCode(*answer.reply);
      mLog.note("fault: register link reply sent with code " + hexByte(answer.reply->rw()));
    }
    Outgoing outgoing;
    outgoing.peer = peer;
    outgoing.what = "register link reply";
    outgoing.bytes = bytesOf(answer.reply->data(), answer.reply->packetSize());
    dispatch(std::move(outgoing));
  }
  if (answer.readBack) sendReadBack(*answer.readBack);
}

void EmulatorServer::sendReadBack(CommandSet readBack) {
  Connection* connection = newestConnection();
  // The check for a connection comes first, so a read-back with nowhere to go uses no drop count.
  if (connection == nullptr) {
    ++mStats.repliesWithoutConnection;
    mLog.problem("register link: no command-link connection to send the read-back on");
    return;
  }
  if (!passesDropKnob("read-back")) return;
  if (wrongCodeDue()) {
    // A read-back always goes out with the write-acknowledgement code when this fault strikes.
    readBack.mRW = firmware::kWriteAcknowledge;
    mLog.note("fault: read-back sent with code 0x88");
  }
  Outgoing outgoing;
  outgoing.commandLink = true;
  outgoing.connection = connection->id;
  outgoing.what = "read-back";
  outgoing.bytes = bytesOf(readBack.data(), readBack.packetSize());
  dispatch(std::move(outgoing));
}

void EmulatorServer::dispatch(Outgoing outgoing) {
  // With no delay the reply goes out right away; otherwise it is queued with its due time.
  if (mFaults.delayMs == 0) return transmit(outgoing);
  ++mStats.repliesDelayed;
  outgoing.due = Clock::now() + std::chrono::milliseconds(mFaults.delayMs);
  mDelayed.push_back(std::move(outgoing));
}

void EmulatorServer::sendDue() {
  const Clock::time_point now = Clock::now();
  // Every entry gets the same delay added to a steady clock, so the queue is in due order and the
  // first entry not yet due ends the loop.
  while (!mDelayed.empty() && mDelayed.front().due <= now) {
    transmit(mDelayed.front());
    mDelayed.pop_front();
  }
}

void EmulatorServer::transmit(const Outgoing& outgoing) {
  const auto* bytes = reinterpret_cast<const unsigned char*>(outgoing.bytes.data());
  // A failed datagram send is logged but not counted as sent.
  if (!outgoing.commandLink) {
    mLog.bytes("register link out to " + endpointText(outgoing.peer), bytes, outgoing.bytes.size());
    const ssize_t sent = sendto(mUdp.get(), bytes, outgoing.bytes.size(), MSG_NOSIGNAL,
                                reinterpret_cast<const sockaddr*>(&outgoing.peer), sizeof outgoing.peer);
    if (sent < 0)
      return mLog.problem(errnoText("register link reply to " + endpointText(outgoing.peer) + " lost"));
    ++mStats.repliesSent;
    return;
  }
  // The connection is looked up when the reply is sent, so a delayed reply whose connection closed
  // meanwhile is counted as having none.
  Connection* connection = connectionById(outgoing.connection);
  if (connection == nullptr) {
    ++mStats.repliesWithoutConnection;
    mLog.note("command link: " + outgoing.what + " not sent, its connection is closed");
    return;
  }
  mLog.bytes("command link out to " + connection->peer, bytes, outgoing.bytes.size());
  connection->out += outgoing.bytes;
  ++mStats.repliesSent;
  // Appends to what is already waiting, so replies keep their order on the stream.
  flush(*connection);
}

EmulatorServer::Connection* EmulatorServer::connectionById(std::uint64_t id) {
  for (auto& c : mConnections)
    if (c->open && c->id == id) return c.get();
  return nullptr;
}

EmulatorServer::Connection* EmulatorServer::newestConnection() {
  // Searching from the back yields the most recently accepted open connection.
  for (auto c = mConnections.rbegin(); c != mConnections.rend(); ++c)
    if ((*c)->open) return c->get();
  return nullptr;
}

void EmulatorServer::printSummary(std::ostream& out) const {
  const ServerStatistics& s = mStats;
  out << "connections: " << s.connectionsAccepted << " accepted on the command link\n";
  out << "replies: " << s.repliesSent << " sent";
  if (s.repliesWithoutConnection) out << ", " << s.repliesWithoutConnection << " with no connection to go to";
  if (s.selfTriggerRepliesWithoutConnection)
    out << ", " << s.selfTriggerRepliesWithoutConnection << " self-triggers' data with no connection to go to";
  out << '\n';
  // The fault line appears only when some knob is on.
  if (mFaults.any()) {
    out << "faults (" << mFaults.describe() << "): " << s.repliesDropped << " replies dropped, "
        << s.repliesWithWrongCode << " with a wrong code, " << s.repliesDelayed << " delayed, "
        << s.connectionsClosedByFault << " connections closed\n";
  }
  out.flush();
}
