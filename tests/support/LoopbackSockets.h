#ifndef TESTS_SUPPORT_LOOPBACKSOCKETS_H
#define TESTS_SUPPORT_LOOPBACKSOCKETS_H

#include <netinet/in.h>

#include <chrono>
#include <string>
#include <utility>
#include <vector>

#include "comm/FileDescriptor.h"

namespace testsupport {

// Every socket a test makes for its own side gets this receive and send
// time-out, so that a fault in the code under test cannot hang the test.
constexpr std::chrono::milliseconds kPeerTimeout{3000};

// The tests' own descriptors have the one owner of the socket layer.
using OwnedFd = FileDescriptor;

void setTimeouts(int fd, std::chrono::milliseconds timeout = kPeerTimeout);

// A connected stream pair, both ends with time-outs: first for the code
// under test, second for the test's own peer.
std::pair<OwnedFd, OwnedFd> streamPair();

// A UDP socket bound to 127.0.0.1 on a port the system picks, with
// time-outs.
OwnedFd loopbackUdpSocket();
// A TCP socket bound to 127.0.0.1 on the given port (0: one the system
// picks), listening when asked; invalid when the port cannot be had.
OwnedFd loopbackTcpSocket(bool listening, int port = 0);
int localPort(int fd);
// A TCP client of the test, connected to 127.0.0.1:port, with time-outs.
OwnedFd connectTo(int port);
// 127.0.0.1:port as a socket address.
sockaddr_in loopbackAddress(int port);

// Receives one datagram (or one stream chunk) of at most maxSize bytes;
// empty when the time-out passed or the peer closed.
std::vector<unsigned char> receiveSome(int fd, std::size_t maxSize = 65536);
// Sends all bytes; false when the socket refused.
bool sendAll(int fd, const std::vector<unsigned char>& bytes);
bool sendDatagramTo(int fd, int port, const std::vector<unsigned char>& bytes);

// True while fd names an open descriptor of this process.
bool isOpen(int fd);

}  // namespace testsupport

#endif
