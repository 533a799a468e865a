// Test server standing in for the readout board on the local host.
//   test1: UDP responder answering 35 command packets as a register read.
//   test2: TCP receiver taking one connection and two message packets.
// The entry point runs test2 only.

#include <iostream>

#include "comm/A6Message.h"
#include "comm/CommBuffer.h"
#include "comm/CommandSet.h"
#include "comm/CommunicationMgr.h"

namespace {

const char* const kHost = "localhost";
constexpr int kPort = 50001;
constexpr unsigned int kRingSize = 10000;
constexpr int kUdpRequests = 35;
constexpr int kTcpMessages = 2;

int failBind(const char* type) {
  std::cerr << "pendle: could not bind " << type << " port " << kPort << " on " << kHost << std::endl;
  return 1;
}

}  // namespace

int test1() {
  CommunicationMgr server("UDP", kRingSize);
  server.setIPAddressPort(kHost, kPort);
  if (server.bind() != 0) return failBind("UDP");
  for (int pass = 0; pass < kUdpRequests; ++pass) {
    CommandSet packet;
    std::cout << "Waiting for a message from the client" << std::endl;
    server.read(packet);
    // Every reply goes to the first client, whoever writes later.
    if (pass == 0) server.mBuffer->updateDestinationFromSenderAddress();
    std::cout << "Message received: " << packet.packetSize() << " bytes" << std::endl;
    packet.dump(std::cout);

    packet.clear();
    packet.mType = 255;
    packet.mRW = 200;
    packet.mCommandID = 1;
    packet.setAddress(1);
    const char registerValue = 31;
    packet.setPayload(&registerValue, 1);
    std::cout << "send command" << std::endl;
    packet.dump(std::cout);
    server.write(packet);
  }
  server.close();
  return 0;
}

int test2() {
  A6Message message;
  CommunicationMgr server("TCP", kRingSize);
  server.setIPAddressPort(kHost, kPort);
  if (server.bind() != 0) return failBind("TCP");
  std::cout << "Listening for connection request" << std::endl;
  server.listen();
  std::cout << "Waiting to accept a connection request" << std::endl;
  CommunicationMgr* connection = server.accept();
  if (connection == nullptr) {
    std::cerr << "pendle: no connection accepted on port " << kPort << std::endl;
    return 1;
  }
  std::cout << "Connect request accepted" << std::endl;
  for (int n = 1; n <= kTcpMessages; ++n) {
    std::cout << "n = " << n << std::endl;
    connection->read(message);
    std::cout << "Message received: " << message.payloadSize() << " bytes" << std::endl;
    message.dump(std::cout);
  }
  connection->close();
  server.close();
  return 0;
}

int main() { return test2(); }
