#ifndef COMM_COMMUNICATIONMGR_H
#define COMM_COMMUNICATIONMGR_H

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "comm/A6Message.h"
#include "comm/CommBuffer.h"
#include "comm/CommandSet.h"

// One socket endpoint: TCP or UDP, client or server. Owns its communication
// buffer and the managers of the connections it accepted.
//
// Set-up results: 0 success, -1 name resolution failed, -2 nothing could be
// connected, -3 nothing could be bound, -4 listen failed.
//
// A manager without a socket holds 0 in mSocket, and so does its buffer: a
// failed set-up, close() and a failed socket creation all leave 0, never a
// stale or negative descriptor.
class CommunicationMgr {
 public:
  CommunicationMgr();
  CommunicationMgr(const std::string& type, unsigned int bufferSize);
  CommunicationMgr(const CommunicationMgr&) = delete;
  CommunicationMgr& operator=(const CommunicationMgr&) = delete;
  ~CommunicationMgr();

  void createBuffer(unsigned int size, const std::string& type);
  void setIPAddressPort(std::string address, int port);
  void setSocket(int socket);
  // A UDP client's socket, its datagrams aimed at mIPAddress: a host name
  // is resolved (IPv4) here, and one that does not resolve fails with -1
  // and a message naming it, leaving no socket.
  int createUDPSocket();

  int connect();
  int bind();
  int listen();
  CommunicationMgr* accept();
  int close();

  // One send of the packet's bytes; the count sent (-1 on failure). Command
  // packets of one manager leave at least 2 us apart, counted from the
  // previous one's send; after a longer gap one is sent at once.
  int write(CommandSet& packet);
  int write(A6Message& packet);
  // One whole packet: 0, or -1 when it did not arrive.
  int read(CommandSet& packet);
  int read(A6Message& packet);

  // Opt-in reply time-out in milliseconds; 0, the default, waits as long as
  // the receive loop does. With it on, a packet read that gets nothing for
  // that long returns -1 at once with an error at level 200, and a client
  // (after connect or createUDPSocket) drops whatever input is already
  // waiting before it sends a request, so that a late reply is never taken
  // for the answer to a later request. Accepted connections inherit it.
  // A connect() made with it on waits at most that long for each address.
  void setReceiveTimeout(int milliseconds);
  int receiveTimeout() const { return mReceiveTimeoutMs; }
  // What write() does for a client before each request: with the time-out
  // on, drops the input already waiting. For a reply that comes on this
  // link to a request sent on another one.
  void discardStaleInput();

  std::string mIPAddress;
  std::int32_t mPort;
  std::int32_t mSocket;
  std::string mSocketType;
  std::unique_ptr<CommBuffer> mBuffer;
  std::map<std::int32_t, std::unique_ptr<CommunicationMgr>> mConnections;

  // Ring size of the managers made for accepted connections.
  static constexpr unsigned int kAcceptedBufferSize = 10000;

 private:
  // True when a packet can be moved; otherwise prints why at level 200.
  bool readyForTransfer(const char* operation) const;
  // Drops the descriptor without closing it, in the manager and its buffer.
  void forgetSocket();
  int mReceiveTimeoutMs = 0;
  // Set by connect and createUDPSocket: this end sends requests and waits
  // for their replies.
  bool mClient = false;
  // When the last command packet was sent (the clock's epoch: none yet).
  std::chrono::steady_clock::time_point mLastCommandPacket{};

  // Managers pushed out of mConnections when the system handed their
  // (already closed) descriptor number to a newer connection. Callers may
  // still hold them, so they live as long as this manager.
  std::vector<std::unique_ptr<CommunicationMgr>> mReplacedConnections;
};

#endif
