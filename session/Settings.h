#ifndef SESSION_SETTINGS_H
#define SESSION_SETTINGS_H

#include <optional>
#include <string>

#include "chip/Result.h"
#include "session/SessionLog.h"

namespace fei4 {

// Which kind of board the session drives, by the link that reaches it: the
// TCP command link or the UDP register link. Their names and
// implementations are listed in session/BoardFactory.cpp.
enum class LinkKind { kCommand, kRegister };

// The largest reply time-out and resend count a session takes.
constexpr int kMaxTimeoutMs = 3600000;
constexpr int kMaxRetries = 100;

// "command" or "register", as fei4ctl's --link and Python's link= take them.
const char* linkName(LinkKind link);

// How a session reaches the board. The optional members have a key in the
// operation parameter file (IP_Address:, TCP_Port:, UDP_Port:,
// Firmware_Type:); a value set here wins over the file, the file over the
// built-in default.
struct SessionSettings {
  std::optional<std::string> board;  // IPv4 address or host name; default 127.0.0.1
  std::optional<int> tcpPort;        // default 24
  std::optional<int> udpPort;        // default 4660
  std::optional<LinkKind> link;      // default: register link for firmware type 2, else command link
  int timeoutMs = 1000;              // reply time-out on both links, 1..kMaxTimeoutMs
  int retries = 3;                   // resends of a request whose reply did not come, 0..kMaxRetries
  bool verify = true;  // every change to a chip read back and compared (session/RegisterCache)
  int verbosity = kDefaultSessionVerbosity;  // lines up to this level reach the sink (SessionLog.h)
  std::string configFile;            // operation parameter file; empty: built-in defaults
  std::string layoutFile;            // system configuration file; empty: module 1 with chip 0
};

// The board a session talks to, once the settings are read: what every
// board request and every message naming the board uses.
struct BoardAddress {
  std::string name;     // as given
  std::string address;  // the IPv4 address once resolved; the name before
  int tcpPort = 24;
  int udpPort = 4660;
  LinkKind link = LinkKind::kCommand;
  int timeoutMs = 1000;
  int retries = 3;

  // "name (address:port)", or "address:port" when the name is the address.
  std::string endpoint(int port) const;
  // The address and port a request uses, with the link:
  // "127.0.0.1:4660 (register link)".
  std::string linkEndpoint() const;
  // The command link's address and port, with the link's name.
  std::string commandEndpoint() const;
};

// The settings with the operation parameter file's values under them, checked;
// a bad value or an unreadable file is a usage failure.
Result readSettings(const SessionSettings& settings, BoardAddress& board);

// Resolves the board's name to its IPv4 address (board.address).
Result resolveBoardName(BoardAddress& board);

}  // namespace fei4

#endif
