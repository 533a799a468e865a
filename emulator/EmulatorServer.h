#ifndef EMULATOR_EMULATORSERVER_H
#define EMULATOR_EMULATORSERVER_H

#include <netinet/in.h>

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "comm/FileDescriptor.h"
#include "emulator/EmulatedBoard.h"
#include "emulator/EmulatorLog.h"

// Faults the emulator can inject so that tests see how a host copes with a
// misbehaving board. Zero switches a knob off.
struct FaultKnobs {
  // Leave out the Nth, 2Nth, ... reply (counted over both links; a
  // register read's two records are one reply).
  unsigned int dropEvery = 0;
  // Send the Nth, 2Nth, ... reply that carries a code with a wrong one:
  // a write acknowledgement as 0xc8, a read reply as 0x88, a read-back on
  // the command link as 0x88, a register read's value record with the
  // undefined record type 0xed.
  unsigned int wrongCodeEvery = 0;
  // Hold every reply this many milliseconds; the board keeps serving.
  unsigned int delayMs = 0;
  // Close a command-link connection once it has brought this many messages
  // (after answering the last one).
  unsigned int closeAfter = 0;

  bool any() const { return dropEvery || wrongCodeEvery || delayMs || closeAfter; }
  std::string describe() const;
};

struct ServerStatistics {
  unsigned long connectionsAccepted = 0;
  unsigned long repliesSent = 0;
  unsigned long repliesDropped = 0;
  unsigned long repliesWithWrongCode = 0;
  unsigned long repliesDelayed = 0;
  unsigned long connectionsClosedByFault = 0;
  unsigned long repliesWithoutConnection = 0;
  unsigned long selfTriggerRepliesWithoutConnection = 0;
};

// The board's two links on real sockets: a TCP listener for the command
// link and a UDP socket for the register link, served by one thread with
// one poll loop. Every socket is non-blocking, so a peer that stops
// reading or sends half a message never stalls the others.
class EmulatorServer {
 public:
  EmulatorServer(EmulatedBoard& board, const EmulatorLog& log, FaultKnobs faults);
  ~EmulatorServer();
  EmulatorServer(const EmulatorServer&) = delete;
  EmulatorServer& operator=(const EmulatorServer&) = delete;

  // Binds the command link (TCP) and the register link (UDP) to an IPv4
  // address; port 0 takes a free port. false, with the reason, on failure.
  bool open(const std::string& address, int tcpPort, int udpPort, std::string& error);
  int tcpPort() const { return mTcpPort; }
  int udpPort() const { return mUdpPort; }
  const std::string& address() const { return mAddress; }

  // Serves until stop() is called; what arrived before the stop is still
  // handled, so that the summary shows everything a host sent.
  void run();
  // Safe from another thread and from a signal handler.
  void stop();
  // Bytes a signal handler writes to wakeDescriptor(): kWakeStop does what
  // stop() does, kWakeStateRequest calls the state-request handler from
  // the serving thread, between two messages.
  static constexpr char kWakeStop = 1;
  static constexpr char kWakeStateRequest = 2;
  int wakeDescriptor() const { return mWakeWrite.get(); }
  void onStateRequest(std::function<void()> handler) { mStateRequest = std::move(handler); }

  void printSummary(std::ostream& out) const;

  ServerStatistics mStats;

 private:
  struct Connection;
  struct Outgoing;
  using Clock = std::chrono::steady_clock;

  // Reads what the wake-up pipe holds; true when it asks to stop.
  bool takeWakeUps();
  void acceptConnections();
  // Each returns true when more may be waiting than one call takes.
  bool serveRegisterLink();
  bool readConnection(Connection& connection);
  // On stop: whatever hosts sent before it is still handled and answered.
  void serveWhatArrived();
  void handleMessages(Connection& connection);
  // No more messages are taken from a connection while its answers pile
  // up unsent or it is to close once they are sent.
  static bool holdsBack(const Connection& connection);
  void flush(Connection& connection);
  void closeConnection(Connection& connection, const std::string& why);
  void sendDue();
  int pollTimeoutMs() const;
  // The free-running clock's events (self-triggered data) since the last
  // call, sent to the newest command-link connection.
  void serveBoardClock();

  void answerCommandLink(Connection& connection, std::vector<BoardReply> replies);
  void answerRegisterLink(const sockaddr_in& peer, RegisterLinkAnswer answer);
  void sendReadBack(CommandSet readBack);
  // Applies drop, wrong code and delay to one reply; false when dropped.
  bool passesDropKnob(const std::string& what);
  bool wrongCodeDue();
  void dispatch(Outgoing outgoing);
  void transmit(const Outgoing& outgoing);
  Connection* connectionById(std::uint64_t id);
  Connection* newestConnection();

  EmulatedBoard& mBoard;
  const EmulatorLog& mLog;
  FaultKnobs mFaults;
  std::string mAddress;
  int mTcpPort = 0;
  int mUdpPort = 0;
  FileDescriptor mListener;
  FileDescriptor mUdp;
  FileDescriptor mWakeRead;
  FileDescriptor mWakeWrite;
  std::vector<std::unique_ptr<Connection>> mConnections;
  std::function<void()> mStateRequest;
  std::deque<Outgoing> mDelayed;
  // Room for any datagram, so that an oversized one is seen whole and refused.
  std::vector<unsigned char> mDatagram = std::vector<unsigned char>(65536);
  std::uint64_t mNextConnectionId = 1;
  bool mOutOfDescriptors = false;
  unsigned long mReplies = 0;
  unsigned long mCodedReplies = 0;
};

#endif
