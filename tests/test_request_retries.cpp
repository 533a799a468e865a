// Resending a request whose reply did not come, and the outcome of the last
// request, on both controllers against the board emulator's fault knobs.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "comm/RequestOutcome.h"
#include "daq/DaqControllerH.h"
#include "daq/DaqControllerN.h"
#include "tests/support/ControllerLinks.h"
#include "tests/support/EmulatorProcess.h"
#include "tests/support/OutputCapture.h"

namespace {

using testsupport::EmulatorProcess;
using testsupport::VerbosityScope;

constexpr int kTimeoutMs = 200;

// The outcome and number of sends of each of a run of requests.
struct Seen {
  RequestOutcome outcome;
  int attempts;
  bool operator==(const Seen& other) const { return outcome == other.outcome && attempts == other.attempts; }
};

void PrintTo(const Seen& s, std::ostream* os) { *os << describe(s.outcome) << " after " << s.attempts; }

struct RetryCase {
  const char* name;
  std::vector<std::string> knobs;
  int retries;
  std::vector<Seen> expected;  // three requests in a row
};

void PrintTo(const RetryCase& c, std::ostream* os) { *os << c.name; }

const Seen kDoneFirst{RequestOutcome::kDone, 1};
const Seen kDoneSecond{RequestOutcome::kDone, 2};
const Seen kNoReply{RequestOutcome::kNoReply, 1};
const Seen kWrong{RequestOutcome::kWrongReply, 1};

// Replies are counted over both links together, so the same knobs hit the
// register link's acknowledgements and the command link's read replies.
const RetryCase kCases[] = {
    {"EveryReply", {}, 3, {kDoneFirst, kDoneFirst, kDoneFirst}},
    {"DroppedWithoutRetries", {"--drop-every", "2"}, 0, {kDoneFirst, kNoReply, kDoneFirst}},
    // The second request's reply is dropped and its resend answered; the
    // third request's first reply is then the board's 4th and answered.
    {"DroppedThenResent", {"--drop-every", "3"}, 1, {kDoneFirst, kDoneFirst, kDoneSecond}},
    // A wrong reply is an answer: resending would not change it.
    {"WrongReplyIsNotResent", {"--wrong-code-every", "2"}, 3, {kDoneFirst, kWrong, kDoneFirst}},
};

template <typename Controller>
class Retries : public testing::TestWithParam<RetryCase> {
 protected:
  void SetUp() override {
    std::vector<std::string> args = testsupport::withFreePorts(GetParam().knobs);
    args.push_back("-q");
    board = std::make_unique<EmulatorProcess>(FEI4_BOARD_EMULATOR_PATH, args);
    ASSERT_TRUE(board->listening()) << board->err();
    ASSERT_EQ(testsupport::connectController(daq, board->tcpPort(), board->udpPort(), kTimeoutMs), 0);
    daq.setRetries(GetParam().retries);
  }

  Seen seen() const { return {daq.lastRequest().outcome, daq.lastRequest().attempts}; }

  std::unique_ptr<EmulatorProcess> board;
  Controller daq;
};

using RegisterLinkRetries = Retries<DaqControllerH>;
using CommandLinkRetries = Retries<DaqControllerN>;

TEST_P(RegisterLinkRetries, ResendOnlyWhatGotNoReply) {
  VerbosityScope quiet(0);
  std::vector<Seen> writes;
  for (int value = 1; value <= 3; ++value) {
    EXPECT_EQ(daq.writeRegister(0, 29, static_cast<unsigned short>(value)), 0);
    writes.push_back(seen());
  }
  EXPECT_EQ(writes, GetParam().expected);
}

TEST_P(CommandLinkRetries, ResendOnlyWhatGotNoReply) {
  VerbosityScope quiet(0);
  daq.writeRegister(0, 29, 7);  // no reply on the command link: not counted
  ASSERT_EQ(seen(), kDoneFirst);
  std::vector<Seen> reads;
  for (int i = 0; i < 3; ++i) {
    const int value = daq.readRegister(0, 29);
    reads.push_back(seen());
    if (seen().outcome == RequestOutcome::kDone) {
      EXPECT_EQ(value, 7);
    }
  }
  EXPECT_EQ(reads, GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(Knobs, RegisterLinkRetries, testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });
INSTANTIATE_TEST_SUITE_P(Knobs, CommandLinkRetries, testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

// The register link's read-back: a value that comes back, and a closed port
// that is not asked again.
TEST(RegisterReadBack, GivesTheValueOrSaysWhyNot) {
  VerbosityScope quiet(0);
  EmulatorProcess board(FEI4_BOARD_EMULATOR_PATH, testsupport::withFreePorts({"-q"}));
  ASSERT_TRUE(board.listening());
  DaqControllerH daq;
  ASSERT_EQ(testsupport::connectController(daq, board.tcpPort(), board.udpPort(), kTimeoutMs), 0);
  daq.setRetries(3);
  daq.writeRegister(0, 20, 0xBEEF);
  EXPECT_EQ(daq.readRegisterValue(0, 20), 0xBEEF);
  EXPECT_EQ(daq.lastRequest().outcome, RequestOutcome::kDone);
  // A channel without a chip: acknowledged, but no read-back comes.
  EXPECT_EQ(daq.readRegisterValue(3, 20), -1);
  EXPECT_EQ(daq.lastRequest().outcome, RequestOutcome::kNoReply);

  board.stop();
  daq.writeRegister(0, 20, 1);
  EXPECT_EQ(daq.lastRequest().outcome, RequestOutcome::kLinkClosed);
  EXPECT_EQ(daq.lastRequest().attempts, 1);
}

// readRegister's read-back, lost once on the command link, is asked for
// again and shown; one that never comes is counted as a failed request.
TEST(RegisterReadBack, LostOnceIsAskedForAgain) {
  VerbosityScope quiet(0);
  // Replies: the write's acknowledgement, the read request's, its read-back (lost).
  EmulatorProcess board(FEI4_BOARD_EMULATOR_PATH, testsupport::withFreePorts({"--drop-every", "3", "-q"}));
  ASSERT_TRUE(board.listening());
  DaqControllerH daq;
  ASSERT_EQ(testsupport::connectController(daq, board.tcpPort(), board.udpPort(), kTimeoutMs), 0);
  daq.setRetries(1);
  daq.writeRegister(0, 20, 0xBEEF);
  const testsupport::Printed shown = testsupport::printedBy([&] { EXPECT_EQ(daq.readRegister(0, 20), 0); });
  EXPECT_NE(shown.out.find("[0002] 0x0014beef\n"), std::string::npos) << shown.out;
  EXPECT_EQ(daq.lastRequest().outcome, RequestOutcome::kDone);
  EXPECT_EQ(daq.lastRequest().failures, 0);

  // A channel without a chip: acknowledged, but no read-back comes.
  daq.readRegister(3, 20);
  EXPECT_EQ(daq.lastRequest().outcome, RequestOutcome::kNoReply);
  EXPECT_EQ(daq.lastRequest().failures, 1);
}

}  // namespace
