#ifndef TESTS_SUPPORT_CONTROLLERFIXTURES_H
#define TESTS_SUPPORT_CONTROLLERFIXTURES_H

#include <gtest/gtest.h>

#include <memory>
#include <type_traits>
#include <string>
#include <utility>
#include <vector>

#include "comm/GlobalConfig.h"
#include "tests/support/ControllerLinks.h"
#include "tests/support/EmulatorProcess.h"
#include "tests/support/FakeRegisterBoard.h"
#include "tests/support/OutputCapture.h"

namespace testsupport {

// A controller with the board emulator: connect() starts the emulator
// program on free ports with the knobs given and brings the controller's
// links up to it, every reply wait bounded by the time-out (0: unbounded).
// The emulator is stopped by its id when the fixture goes.
template <typename Controller>
struct ControllerWithEmulator {
  // True when the emulator listens and the controller's configure() gave 0.
  bool connect(const std::string& program, std::vector<std::string> knobs, int timeoutMs) {
    emulator = std::make_unique<EmulatorProcess>(program, withFreePorts(std::move(knobs)));
    if (!emulator->listening()) return false;
    configured = connectController(daq, emulator->tcpPort(), emulator->udpPort(), timeoutMs);
    return ready();
  }
  bool ready() const { return emulator && emulator->listening() && configured == 0; }

  std::unique_ptr<EmulatorProcess> emulator;
  Controller daq;
  int configured = -1;
};

template <typename Controller, typename = void>
struct HasCommandLink : std::false_type {};
template <typename Controller>
struct HasCommandLink<Controller, std::void_t<decltype(std::declval<Controller&>().mTcpComm)>> : std::true_type {};

// A controller of the board's register interface with a fake register
// board on loopback, its links up before each test, every reply wait
// bounded, at the default verbosity. A controller without a command link
// (libOrlith's) gets a board without one.
template <typename Controller>
class ControllerWithFakeBoard : public ::testing::Test {
 public:
  void SetUp() override {
    ASSERT_TRUE(board.ok()) << board.error();
    ASSERT_EQ(connectController(daq, board.tcpPort(), board.udpPort(), kReplyWaitMs), 0);
  }

  VerbosityScope verbosity{VerbosityLevel::kProgress};
  FakeRegisterBoard board{FakeRegisterBoard::kAnyPort,
                          HasCommandLink<Controller>::value ? FakeRegisterBoard::kAnyPort : FakeRegisterBoard::kNoTcp};
  Controller daq;
};

}  // namespace testsupport

#endif
