// fei4ctl end to end: the tool against the board emulator on 127.0.0.2 and
// free unprivileged ports, over both links.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <memory>
#include <regex>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "tests/support/EmulatorProcess.h"
#include "tests/support/Process.h"
#include "tests/support/TempFolder.h"

namespace {

using testsupport::EmulatorProcess;
using testsupport::ProcessResult;

constexpr char kBoard[] = "127.0.0.2";
// The "##" line is a comment in the layout file. The one module holds chips 0 and 1, which the
// tests expect on channels 0 and 1.
constexpr char kTwoChips[] = "## two chips on one module\nModule 1: 0 1\n";

bool contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

// An emulator on 127.0.0.2 with the two-chip layout, and the tool pointed
// at it over one link.
class Fei4ctl : public testing::TestWithParam<const char*> {
 protected:
  void SetUp() override { startBoard({}); }

  // Extra knobs go after the defaults, as --drop-every does. Both ports are passed as 0, and the
  // tests learn the ports actually used from tcpPort() and udpPort().
  void startBoard(std::vector<std::string> knobs) {
    layout = folder.write("system.cfg", kTwoChips);
    std::vector<std::string> args = {"--address", kBoard,     "--tcp-port", "0", "--udp-port",
                                     "0",         "--layout", layout,       "-q"};
    args.insert(args.end(), knobs.begin(), knobs.end());
    board = std::make_unique<EmulatorProcess>(FEI4_BOARD_EMULATOR_PATH, args);
    ASSERT_TRUE(board->listening()) << board->err();
  }

  // The options that point the tool at this emulator and its layout. The link is passed in so that
  // a test can choose it apart from the suite parameter.
  std::vector<std::string> globals(const std::string& link) const {
    return {"--board",    kBoard,
            "--tcp-port", std::to_string(board->tcpPort()),
            "--udp-port", std::to_string(board->udpPort()),
            "-l",         layout,
            "--link",     link};
  }

  // The command goes after the globals, so options it repeats, such as --tcp-port or --link, come
  // later on the tool's command line.
  ProcessResult run(const std::vector<std::string>& command, const std::string& link = GetParam()) const {
    std::vector<std::string> args = globals(link);
    args.insert(args.end(), command.begin(), command.end());
    return testsupport::runProcess(FEI4_FEI4CTL_PATH, args, std::chrono::seconds(60));
  }

  static void expectExit(const ProcessResult& r, int status) {
    // A run that timed out fails here before its status is compared. The output is printed to help
    // find the cause.
    ASSERT_TRUE(r.exited) << "timed out: " << r.timedOut << "\n" << r.out << r.err;
    EXPECT_EQ(r.exitStatus, status) << r.out << r.err;
  }

  testsupport::TempFolder folder;
  std::string layout;
  // Kept as a pointer so that a test can stop this emulator and start one with other knobs.
  std::unique_ptr<EmulatorProcess> board;
};

// Each TEST_P runs twice, once over the command link and once over the register link.
INSTANTIATE_TEST_SUITE_P(Links, Fei4ctl, testing::Values("command", "register"));

TEST_P(Fei4ctl, BringsUpBothChipsOfTheLayout) {
  const ProcessResult r = run({"bringup"});
  expectExit(r, 0);
  EXPECT_EQ(r.out, "module 1 chip 0 channel 0: ready\nmodule 1 chip 1 channel 1: ready\n");
  EXPECT_EQ(r.err, "");
  // stop() ends the emulator, and its output is the summary that registerInSummary searches by
  // module, chip and register.
  const std::string summary = board->stop().out;
  // The start-up values reached both chips.
  EXPECT_EQ(testsupport::registerInSummary(summary, 1, 0, 29), 0x2007) << summary;
  EXPECT_EQ(testsupport::registerInSummary(summary, 1, 1, 29), 0x2007) << summary;
}

TEST_P(Fei4ctl, FieldWriteChangesOnlyItsBitsAndReadsBack) {
  expectExit(run({"write", "1", "20=0x1234"}), 0);
  // A fresh process knows nothing of register 20: it reads it first.
  const ProcessResult write = run({"write", "1:1", "Vthin_AltFine=150"});
  expectExit(write, 0);
  EXPECT_EQ(write.out, "Vthin_AltFine = 150 (0x96) written\n");
  // The lower-case name is accepted, so field names are matched without regard to case.
  const ProcessResult read = run({"read", "1", "Vthin_AltFine", "20", "vthin_altcoarse"});
  expectExit(read, 0);
  // 150 is stored bit-reversed: 0x69 in the low byte; the high byte stays.
  EXPECT_EQ(read.out, "Vthin_AltFine = 150 (0x96)\n20 = 4713 (0x1269)\nvthin_altcoarse = 72 (0x48)\n");
  // Chip 0 was not touched.
  EXPECT_EQ(testsupport::registerInSummary(board->stop().out, 1, 0, 20), 0);
}

TEST_P(Fei4ctl, SaveWritesWhatLoadReads) {
  expectExit(run({"bringup"}), 0);
  expectExit(run({"write", "0", "Trig_Lat=210", "PlsrDAC=54", "Colpr_Addr=7"}), 0);
  const std::string first = folder.path() + "/chip0.cfg";
  const std::string second = folder.path() + "/chip1.cfg";
  expectExit(run({"save", "0", first}), 0);
  // Chip 0's saved file is loaded into chip 1, so saving chip 1 must then give the same settings.
  expectExit(run({"load", "1", first}), 0);
  expectExit(run({"save", "1", second}), 0);
  // tail -n +2 drops each file's first line, so only the lines after it are compared.
  const ProcessResult a = testsupport::runProcess("/usr/bin/tail", {"-n", "+2", first});
  const ProcessResult b = testsupport::runProcess("/usr/bin/tail", {"-n", "+2", second});
  EXPECT_EQ(a.out, b.out);
  EXPECT_TRUE(std::regex_search(a.out, std::regex("\nTrig_Lat +210\n"))) << a.out;
  EXPECT_TRUE(std::regex_search(a.out, std::regex("\nPlsrDAC +54\n"))) << a.out;
}

TEST_P(Fei4ctl, AChipFileWithAnErrorWritesNothing) {
  expectExit(run({"bringup"}), 0);
  // Register values before the bad loads; at the end they must be unchanged.
  const ProcessResult before = run({"--json", "dump", "1"});
  expectExit(before, 0);
  struct BadFile {
    const char* text;
    const char* line;   // where the message points: ":2:"
    const char* token;  // what it quotes
  };
  const BadFile cases[] = {
      {"Trig_Lat 100\nNoSuchField 3\n", ":2:", "NoSuchField"},
      {"Trig_Lat 256\n", ":1:", "256"},
      {"Trig_Lat 1 ## first\nTrigLat 2\n", ":2:", "TrigLat"},
      {"Vthin_AltFine 5 Trig_Lat\n", ":1:", "Trig_Lat"},
      {"Vthin_AltFine twelve\n", ":1:", "twelve"},
  };
  for (const BadFile& c : cases) {
    const std::string file = folder.write("bad.cfg", c.text);
    const ProcessResult r = run({"load", "1", file});
    expectExit(r, 2);
    EXPECT_TRUE(contains(r.err, file + c.line)) << r.err;
    EXPECT_TRUE(contains(r.err, c.token)) << r.err;
    EXPECT_TRUE(contains(r.err, "nothing was written")) << r.err;
  }
  // Files no real configuration looks like: refused unread, or with a
  // screenful of errors and a count instead of one line per error.
  std::string manyErrors;
  // 100000 errors: the test expects 20 of them printed and the remaining 99980 counted.
  for (int i = 0; i < 100000; ++i) manyErrors += "Bogus 1\n";
  ASSERT_EQ(mkfifo((folder.path() + "/fifo.cfg").c_str(), 0600), 0);
  expectExit(run({"save", "1", folder.path() + "/saved.cfg"}), 0);
  // The first 1500 bytes of a real saved file, which lack its closing line.
  const ProcessResult saved = testsupport::runProcess("/usr/bin/head", {"-c", "1500", folder.path() + "/saved.cfg"});
  struct Unusable {
    std::string file;
    std::string says;
  };
  const Unusable unusable[] = {
      {folder.write("many.cfg", manyErrors), "... and 99980 more"},
      {folder.write("huge.cfg", std::string(2 << 20, '#')), "more than the 1048576 bytes"},
      {folder.path() + "/fifo.cfg", "is not a regular file"},
      {folder.write("cut.cfg", saved.out), "ends before its last line \"## end of configuration\""},
  };
  for (const Unusable& c : unusable) {
    const ProcessResult r = run({"load", "1", c.file});
    expectExit(r, 2);
    EXPECT_TRUE(contains(r.err, c.says)) << r.err.substr(0, 2000);
    // At most 22 lines of errors, whatever the file holds.
    EXPECT_LE(std::count(r.err.begin(), r.err.end(), '\n'), 22) << r.err.substr(0, 2000);
  }
  const ProcessResult after = run({"--json", "dump", "1"});
  // None of the refused files changed any register of chip 1.
  EXPECT_EQ(nlohmann::json::parse(after.out)["registers"], nlohmann::json::parse(before.out)["registers"]);
}

TEST_P(Fei4ctl, JsonOutputParsesBack) {
  const ProcessResult bringup = run({"--json", "bringup"});
  expectExit(bringup, 0);
  const nlohmann::json up = nlohmann::json::parse(bringup.out);
  EXPECT_TRUE(up["ok"].get<bool>());
  EXPECT_EQ(up["board"]["link"], GetParam());
  ASSERT_EQ(up["chips"].size(), 2u);
  EXPECT_EQ(up["chips"][1]["chip"], 1);
  EXPECT_TRUE(up["chips"][1]["ready"].get<bool>());

  const nlohmann::json dump = nlohmann::json::parse(run({"--json", "dump", "0"}).out);
  // Global registers 0 to 35, as the refused read of 36 below confirms.
  ASSERT_EQ(dump["registers"].size(), 36u);
  EXPECT_EQ(dump["registers"][29]["value"], 0x2007);
  EXPECT_EQ(dump["registers"][25]["fields"]["Trig_Lat"], 5);

  const nlohmann::json status = nlohmann::json::parse(run({"--json", "status"}).out);
  // One bit per chip of the layout: chips 0 and 1 give 0b11 = 3.
  EXPECT_EQ(status["readiness"], 3);
  EXPECT_EQ(status["chip_mask"], 3);

  const ProcessResult refused = run({"--json", "read", "0", "36"});
  expectExit(refused, 2);
  // With --json, even a refused command writes its error as JSON on standard output.
  const nlohmann::json error = nlohmann::json::parse(refused.out);
  EXPECT_FALSE(error["ok"].get<bool>());
  EXPECT_TRUE(contains(error["error"].get<std::string>(), "global registers are 0 to 35"));
}

TEST_P(Fei4ctl, ExitStatusSaysWhoseFaultItWas) {
  struct Case {
    std::vector<std::string> command;
    int status;
    const char* err;
    const char* out = "";
  };
  // Status 0 is success, 2 is a command or input the tool refuses, and 1 is a board that cannot be
  // reached. An empty err or out string matches any output.
  const Case cases[] = {
      {{"status"}, 0, ""},
      {{"send", "0", "conf"}, 0, ""},
      {{"send", "0", "pulse=10"}, 0, ""},
      {{"read", "7", "20"}, 2, "chip 7 is not in the layout"},
      {{"read", "0", "NoSuchField"}, 2, "'NoSuchField' is neither a register number"},
      {{"write", "0", "PlsrDAC=1024"}, 2, "value 1024 does not fit PlsrDAC (0 to 1023)"},
      // Nothing is written when a later assignment does not fit.
      {{"write", "0", "Trig_Lat=7", "20=0x10000"}, 2, "does not fit 20 (0 to 65535)"},
      {{"read", "0", "Trig_Lat"}, 0, "", "Trig_Lat = 0 (0x00)\n"},
      {{"write", "0", "Trig_Lat"}, 2, "'Trig_Lat' is not NAME=VALUE"},
      {{"send", "0", "pulse=64"}, 2, "pulse width 64 is not in 0-63"},
      {{"send", "0", "trigger"}, 2, "unknown chip command 'trigger'"},
      {{"frobnicate"}, 2, ""},
      {{"--timeout", "fast", "status"}, 2, ""},
      {{"-l", folder.path() + "/missing.cfg", "status"}, 2, "cannot read the layout file"},
      // Nothing listens on the board's TCP port at this address.
      {{"--tcp-port", "1", "--link", "command", "status"}, 1, "127.0.0.2:1"},
  };
  for (const Case& c : cases) {
    const ProcessResult r = run(c.command);
    SCOPED_TRACE(c.command.front());
    expectExit(r, c.status);
    EXPECT_TRUE(contains(r.err, c.err)) << r.err;
    EXPECT_TRUE(contains(r.out, c.out)) << r.out;
  }
}

TEST_P(Fei4ctl, CalNeedsTheCommandLink) {
  const ProcessResult r = run({"send", "0", "cal"});
  if (std::string(GetParam()) == "command") {
    expectExit(r, 0);
  } else {
    expectExit(r, 2);
    EXPECT_TRUE(contains(r.err, "cal needs the command link")) << r.err;
  }
}

TEST_P(Fei4ctl, SilentBoardEndsTheBringupWithAFailure) {
  // Stops the first emulator before the new one is started.
  board.reset();
  // With --drop-every 1, the test expects no reply to any request.
  startBoard({"--drop-every", "1"});
  // --retries 1 means two attempts of 100 ms each, which the message repeats.
  const ProcessResult r = run({"--timeout", "100", "--retries", "1", "bringup"});
  expectExit(r, 1);
  EXPECT_TRUE(contains(r.out, "module 1 chip 0 channel 0: not ready: ")) << r.out;
  EXPECT_TRUE(contains(r.out, "module 1 chip 1 channel 1: not ready: ")) << r.out;
  const std::string port =
      std::to_string(std::string(GetParam()) == "command" ? board->tcpPort() : board->udpPort());
  EXPECT_TRUE(contains(r.out, "no reply within 100 ms (2 attempts) from 127.0.0.2:" + port)) << r.out;
  EXPECT_TRUE(contains(r.err, "2 of 2 chips not ready on 127.0.0.2:" + port)) << r.err;
}

TEST_P(Fei4ctl, ParameterFileSetsTheBoardAndTheCommandLineWins) {
  // Firmware type 2 picks the register link, any other the command link.
  // The file's UDP port is wrong and the command line's replaces it.
  const std::string link = GetParam();
  // TCP_Port and UDP_Port share one line, and the trailing "##" comment must be ignored. No
  // --board is given, so the address can only come from the file.
  const std::string par =
      folder.write("operation.par",
                   "## board\nIP_Address: 127.0.0.2\nTCP_Port: " + std::to_string(board->tcpPort()) +
                       " UDP_Port: 1\nFirmware_Type: " + (link == "register" ? "2" : "1") + " ## comment\n");
  const ProcessResult r = testsupport::runProcess(
      FEI4_FEI4CTL_PATH,
      {"-c", par, "-l", layout, "--udp-port", std::to_string(board->udpPort()), "--json", "status"});
  expectExit(r, 0);
  const nlohmann::json status = nlohmann::json::parse(r.out);
  EXPECT_EQ(status["board"]["link"], link);
  EXPECT_EQ(status["board"]["address"], kBoard);
  EXPECT_EQ(status["board"]["udp_port"], board->udpPort());
  EXPECT_EQ(status["chip_mask"], 3);
}

TEST(Fei4ctlBoardName, AnUnresolvableNameFailsNamingIt) {
  std::string whyNot;
  // The name is looked up inside a private network namespace only, so that
  // no query leaves the machine.
  if (!testsupport::enterPrivateNetworkNamespace(&whyNot)) GTEST_SKIP() << whyNot;
  const ProcessResult r = testsupport::runProcess(
      FEI4_FEI4CTL_PATH, {"--board", "no-such-board.invalid", "status"}, std::chrono::seconds(60));
  ASSERT_TRUE(r.exited);
  // A name that cannot be resolved counts as a board failure (1), not a usage error (2).
  EXPECT_EQ(r.exitStatus, 1);
  EXPECT_TRUE(contains(r.err, "cannot resolve the board name 'no-such-board.invalid'")) << r.err;
}

TEST(Fei4ctlHelp, EveryCommandHasHelpWithAnExample) {
  // The empty string stands for the tool's top-level --help, with no command.
  for (const char* command : {"", "bringup", "read", "write", "dump", "load", "save", "send", "status"}) {
    std::vector<std::string> args;
    if (*command != '\0') args.push_back(command);
    args.push_back("--help");
    const ProcessResult r = testsupport::runProcess(FEI4_FEI4CTL_PATH, args);
    ASSERT_TRUE(r.exited);
    EXPECT_EQ(r.exitStatus, 0) << command;
    EXPECT_TRUE(contains(r.out, "Example:\n  fei4ctl ")) << command << "\n" << r.out;
  }
}

}  // namespace
