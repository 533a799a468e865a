#ifndef TESTS_SUPPORT_SESSIONONEMULATOR_H
#define TESTS_SUPPORT_SESSIONONEMULATOR_H

// The settings of a session with a running board emulator: its address and
// the ports it took, over the given link. For the tests and benchmarks that
// link fei4session.
#include <string>

#include "session/Settings.h"
#include "tests/support/EmulatorProcess.h"

namespace testsupport {

inline fei4::SessionSettings sessionOn(const EmulatorProcess& board, fei4::LinkKind link,
                                       const std::string& address = "127.0.0.2") {
  fei4::SessionSettings settings;
  settings.board = address;
  settings.tcpPort = board.tcpPort();
  settings.udpPort = board.udpPort();
  settings.link = link;
  return settings;
}

}  // namespace testsupport

#endif
