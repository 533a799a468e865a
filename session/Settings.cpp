/*
 * Builds the board address a session uses from its settings, the operation parameter file and
 * built-in defaults, and checks it. readSettings seeds an Operation with the defaults and lets the
 * file overwrite them. Each setting that is present then overrides the result, and range checks
 * follow. It leaves address equal to name; resolveBoardName then replaces it with the first IPv4
 * address the resolver returns. The endpoint helpers format address and port for messages.
 */
#include "session/Settings.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include "daq/Operation.h"
#include "text/TokenLines.h"

namespace fei4 {

namespace {

constexpr const char* kDefaultBoard = "127.0.0.1";
constexpr int kDefaultTcpPort = 24;
constexpr int kDefaultUdpPort = 4660;
constexpr int kRegisterLinkFirmware = 2;
// Marks a file without Firmware_Type; because it is not 2, it selects the command link.
constexpr int kFirmwareUnset = -1;

bool validPort(int port) { return port > 0 && port <= 65535; }

}  // namespace

std::string BoardAddress::endpoint(int port) const {
  const std::string where = address + ":" + std::to_string(port);
  return name == address ? where : name + " (" + where + ")";
}

std::string BoardAddress::linkEndpoint() const {
  // The register link uses the UDP port, the command link the TCP port.
  const bool udp = link == LinkKind::kRegister;
  return endpoint(udp ? udpPort : tcpPort) + " (" + linkName(link) + " link)";
}

std::string BoardAddress::commandEndpoint() const {
  return endpoint(tcpPort) + " (" + linkName(LinkKind::kCommand) + " link)";
}

Result readSettings(const SessionSettings& settings, BoardAddress& board) {
  Operation setup;
  setup.mIPAddress = kDefaultBoard;
  setup.mTCPPort = kDefaultTcpPort;
  setup.mUDPPort = kDefaultUdpPort;
  setup.mFirmwareType = kFirmwareUnset;
  if (!settings.configFile.empty()) {
    std::string text;
    // The text is read only to learn whether the file can be read, so an unreadable file is a
    // usage failure before readOperationPar parses it.
    if (!readTextFile(settings.configFile, text))
      return Result::usage("cannot read the operation parameter file " + settings.configFile);
    setup.readOperationPar(settings.configFile);
  }
  board.name = settings.board.value_or(setup.mIPAddress);
  board.tcpPort = settings.tcpPort.value_or(setup.mTCPPort);
  board.udpPort = settings.udpPort.value_or(setup.mUDPPort);
  // Only firmware type 2 selects the register link; any other value, including the unset -1,
  // selects the command link.
  const LinkKind fromFile =
      setup.mFirmwareType == kRegisterLinkFirmware ? LinkKind::kRegister : LinkKind::kCommand;
  board.link = settings.link.value_or(fromFile);
  board.timeoutMs = settings.timeoutMs;
  board.retries = settings.retries;
  if (board.name.empty()) return Result::usage("no board address given");
  if (!validPort(board.tcpPort))
    return Result::usage("TCP port " + std::to_string(board.tcpPort) + " is not in 1-65535");
  if (!validPort(board.udpPort))
    return Result::usage("UDP port " + std::to_string(board.udpPort) + " is not in 1-65535");
  // A wait of more than an hour or more than a hundred resends is a
  // typing slip that would hold the board for days, not a wish.
  if (settings.timeoutMs <= 0 || settings.timeoutMs > kMaxTimeoutMs)
    return Result::usage("time-out " + std::to_string(settings.timeoutMs) + " ms is not in 1-" +
                         std::to_string(kMaxTimeoutMs) + " ms");
  if (settings.retries < 0 || settings.retries > kMaxRetries)
    return Result::usage("retry count " + std::to_string(settings.retries) + " is not in 0-" +
                         std::to_string(kMaxRetries));
  // Until resolveBoardName runs, address is the name, so endpoint prints "name:port" without the
  // parenthesised form.
  board.address = board.name;
  return Result::success();
}

Result resolveBoardName(BoardAddress& board) {
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  const int status = ::getaddrinfo(board.name.c_str(), nullptr, &hints, &found);
  // On failure address stays the name, so later messages through endpoint still show what the user
  // gave.
  if (status != 0 || found == nullptr) {
    board.address = board.name;
    return Result::board("cannot resolve the board name '" + board.name + "' to an IPv4 address: " +
                         ::gai_strerror(status));
  }
  char text[INET_ADDRSTRLEN] = {};
  // The AF_INET hint makes every result an IPv4 sockaddr_in; only the first result is used.
  const auto* address = reinterpret_cast<const sockaddr_in*>(found->ai_addr);
  ::inet_ntop(AF_INET, &address->sin_addr, text, sizeof text);
  ::freeaddrinfo(found);
  board.address = text;
  return Result::success();
}

}  // namespace fei4
