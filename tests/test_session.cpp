// fei4::Session in the process: what it prints goes to the caller's sink
// only, and its results say what failed.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "session/Session.h"
#include "tests/support/EmulatorProcess.h"
#include "tests/support/OutputCapture.h"
#include "tests/support/SessionOnEmulator.h"
#include "tests/support/TempFolder.h"

namespace {

// True when any line holds `part` as a substring, and false for an empty list.
bool anyContains(const std::vector<std::string>& lines, const std::string& part) {
  for (const std::string& line : lines)
    if (line.find(part) != std::string::npos) return true;
  return false;
}

TEST(Session, PrintsOnlyThroughItsSink) {
  testsupport::TempFolder folder;
  // Module 3 is listed before module 1, so file order and module numbers disagree.
  const std::string layout = folder.write("system.cfg", "Module 3: 5\nModule 1: 2\n");
  // Port 0 leaves the choice of ports to the emulator, and the session is pointed at the ones it
  // reports.
  testsupport::EmulatorProcess board(FEI4_BOARD_EMULATOR_PATH, {"--address", "127.0.0.2", "--tcp-port", "0",
                                                                "--udp-port", "0", "--layout", layout, "-q"});
  ASSERT_TRUE(board.listening());

  fei4::SessionSettings settings = testsupport::sessionOn(board, fei4::LinkKind::kRegister);
  settings.layoutFile = layout;
  // The trace level makes the session emit everything, so any line escaping to stdout or stderr
  // would show.
  settings.verbosity = VerbosityLevel::kTrace;
  std::vector<std::string> lines;
  std::vector<fei4::ChipBringup> chips;
  testsupport::OutputCapture printed;
  {
    // The sink gets each line with its level, which is ignored here. The session is destroyed at
    // the end of this block, before the captured streams are checked.
    fei4::Session session(settings, [&](int, const std::string& line) { lines.push_back(line); });
    ASSERT_TRUE(session.bringup(chips).ok);
    // Channels follow the order of the file, not the module numbers.
    ASSERT_EQ(chips.size(), 2u);
    EXPECT_EQ(chips[0].chip.module, 3);
    EXPECT_EQ(chips[0].chip.channel, 0);
    EXPECT_EQ(chips[1].chip.module, 1);
    EXPECT_EQ(chips[1].chip.channel, 1);
  }
  EXPECT_EQ(printed.out.text(), "");
  EXPECT_EQ(printed.err.text(), "");
  // On failure the number of lines received is printed, to tell an empty sink from one that lacks
  // only this text.
  EXPECT_TRUE(anyContains(lines, "--CMD >> Write Register")) << lines.size();
  EXPECT_TRUE(anyContains(lines, "--CMD >> Send Chip Mask"));
  // Stopping the board returns its summary, from which register 29 is read for module 3 chip 5 and
  // for module 1 chip 2. Both must hold 0x2007, so bring-up addressed each chip by its own numbers
  // from the layout.
  const std::string summary = board.stop().out;
  EXPECT_EQ(testsupport::registerInSummary(summary, 3, 5, 29), 0x2007) << summary;
  EXPECT_EQ(testsupport::registerInSummary(summary, 1, 2, 29), 0x2007) << summary;
}

TEST(Session, BadLayoutsAreUsageFailuresNamingTheFile) {
  testsupport::TempFolder folder;
  struct Case {
    const char* text;
    const char* message;
  };
  // One layout per rule: no chip at all, five chips where the board serves four, a chip number
  // that is not a number, and chip 16, above what 4 bits hold (0 to 15).
  const Case cases[] = {
      {"## nothing\n", "holds no chip"},
      {"Module 1: 0 1 2\nModule 2: 3 4\n", "holds 5 chips; the board serves 4"},
      {"Module 1: 0 x\n", "chip number \"x\" is not a number"},
      {"Module 1: 16\n", "does not fit the 4-bit FE-I4B chip ID"},
  };
  for (const Case& c : cases) {
    fei4::SessionSettings settings;
    // The same file name is rewritten for each case, and the message must name that path.
    settings.layoutFile = folder.write("system.cfg", c.text);
    fei4::Session session(settings);
    const fei4::Result result = session.load();
    EXPECT_FALSE(result.ok) << c.text;
    EXPECT_EQ(result.failure, fei4::Failure::kUsage) << c.text;
    EXPECT_NE(result.message.find(c.message), std::string::npos) << result.message;
    EXPECT_NE(result.message.find(settings.layoutFile), std::string::npos) << result.message;
  }
}

TEST(Session, ChipsAreNamedByNumberOrModuleAndNumber) {
  testsupport::TempFolder folder;
  fei4::SessionSettings settings;
  // Module 1 holds chips 0 and 3 and module 2 holds chip 0, so in file order they take channels 0,
  // 1 and 2, and chip number 0 appears twice.
  settings.layoutFile = folder.write("system.cfg", "Module 1: 0 3\nModule 2: 0\n");
  fei4::Session session(settings);
  ASSERT_TRUE(session.load().ok);
  struct Case {
    const char* text;
    bool found;
    int channel;  // when found
    const char* message;
  };
  // A bare number works only when it is unique in the layout ('3'), so '0' must be qualified. A
  // MODULE:CHIP pair must exist, and 'x' and '1:' are malformed.
  const Case cases[] = {
      {"3", true, 1, ""},
      {"2:0", true, 2, ""},
      {"1:0", true, 0, ""},
      {"0", false, 0, "chip 0 is in the layout 2 times; name it MODULE:CHIP"},
      {"2:3", false, 0, "chip 2:3 is not in the layout"},
      {"x", false, 0, "chip 'x' is not a chip number (CHIP or MODULE:CHIP)"},
      {"1:", false, 0, "is not a chip number"},
  };
  for (const Case& c : cases) {
    fei4::ChipRef chip;
    const fei4::Result result = session.findChip(c.text, chip);
    EXPECT_EQ(result.ok, c.found) << c.text;
    if (c.found) {
      EXPECT_EQ(chip.channel, c.channel) << c.text;
    } else {
      EXPECT_EQ(result.failure, fei4::Failure::kUsage) << c.text;
      EXPECT_NE(result.message.find(c.message), std::string::npos) << result.message;
    }
  }
}


// Two sessions on two threads at once, one on each link, both at the trace
// level: each sink gets its own link's packet dumps and never the other's,
// and nothing reaches the standard streams.
TEST(Session, SessionsOnTwoThreadsNeverSeeEachOthersLines) {
  struct Side {
    fei4::LinkKind link;
    const char* ownDump;
    const char* otherDump;
    std::vector<std::string> lines;
    bool broughtUp = false;
  };
  // The command link prints A6Message contents and the register link CommandSet contents, so the
  // other link's header in a sink means lines crossed between sessions.
  Side sides[2] = {{fei4::LinkKind::kCommand, "--- A6Message Contents ---", "--- CommandSet Contents ---", {}},
                   {fei4::LinkKind::kRegister, "--- CommandSet Contents ---", "--- A6Message Contents ---", {}}};
  std::vector<std::unique_ptr<testsupport::EmulatorProcess>> boards;
  for (int i = 0; i < 2; ++i) {
    boards.push_back(std::make_unique<testsupport::EmulatorProcess>(
        FEI4_BOARD_EMULATOR_PATH,
        std::vector<std::string>{"--address", "127.0.0.2", "--tcp-port", "0", "--udp-port", "0", "-q"}));
    ASSERT_TRUE(boards.back()->listening());
  }
  testsupport::OutputCapture printed;
  std::vector<std::thread> threads;
  for (int i = 0; i < 2; ++i) {
    // Each thread captures only its own Side and board, so the threads share no object they write;
    // the main thread reads the sides only after join.
    threads.emplace_back([&side = sides[i], &board = *boards[i]] {
      fei4::SessionSettings settings;
      settings.board = "127.0.0.2";
      settings.tcpPort = board.tcpPort();
      settings.udpPort = board.udpPort();
      settings.link = side.link;
      settings.verbosity = VerbosityLevel::kTrace;
      fei4::Session session(settings, [&side](int, const std::string& line) { side.lines.push_back(line); });
      std::vector<fei4::ChipBringup> chips;
      side.broughtUp = session.bringup(chips).ok;
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(printed.out.text(), "");
  EXPECT_EQ(printed.err.text(), "");
  for (const Side& side : sides) {
    SCOPED_TRACE(side.ownDump);
    EXPECT_TRUE(side.broughtUp);
    EXPECT_TRUE(anyContains(side.lines, side.ownDump)) << side.lines.size();
    EXPECT_FALSE(anyContains(side.lines, side.otherDump));
  }
}

TEST(Session, VerbosityTakesLevelNamesAndNumbers) {
  struct Case {
    const char* text;
    bool valid;
    int level;
  };
  // Lowercase level names and decimal integers, negative ones included, are accepted. Empty text,
  // unknown or capitalised names, trailing characters and a number too large for an int are
  // refused.
  const Case cases[] = {
      {"errors", true, VerbosityLevel::kErrors}, {"warnings", true, VerbosityLevel::kWarnings},
      {"trace", true, VerbosityLevel::kTrace},   {"450", true, 450},
      {"-5", true, -5},                         {"", false, 0},
      {"loud", false, 0},                        {"300x", false, 0},
      {"99999999999", false, 0},                 {"Errors", false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    int level = 0;
    EXPECT_EQ(fei4::parseVerbosity(c.text, level), c.valid);
    // The level is compared only for accepted text, since a refused parse promises no value.
    if (c.valid) {
      EXPECT_EQ(level, c.level);
    }
  }
}

}  // namespace
