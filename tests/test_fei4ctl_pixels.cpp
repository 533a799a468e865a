// fei4ctl's pixel and trigger commands end to end: pixel files through the
// chip's read-back, enable patterns answered by injections, triggers and
// the refusals of the register link, against the board emulator on
// 127.0.0.2 and free unprivileged ports.
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "tests/support/EmulatorProcess.h"
#include "tests/support/Process.h"
#include "tests/support/TempFolder.h"

namespace {

using testsupport::EmulatorProcess;
using testsupport::ProcessResult;
using json = nlohmann::json;
using Pixel = std::pair<int, int>;  // column, row

constexpr char kBoard[] = "127.0.0.2";
// 80 columns by 336 rows make 26880 pixels; columns and rows count from 1 in the pixel files and
// helpers here.
constexpr int kColumns = 80;
constexpr int kRows = 336;
// Each trigger yields this many data headers, so every expected header count below is triggers ×
// 2.
constexpr int kTrigCountAtStart = 2;  // Trig_Count of the start-up image

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// quantity -> values, row 1 first, column 1 first; "##" comments skipped.
using PixelValues = std::map<std::string, std::vector<int>>;

// A token starting with a letter switches the current quantity and every other token is appended
// to it as an integer, so values keep file order whatever the line breaks; std::stoi throws on a
// token that is neither.
PixelValues parsePixelFile(const std::string& text) {
  PixelValues values;
  std::istringstream lines(text);
  std::string line;
  std::string quantity;
  while (std::getline(lines, line)) {
    // Everything from "##" on is cut before tokenising, so a comment may follow values on a line;
    // when find gives npos the whole line stays.
    std::istringstream tokens(line.substr(0, line.find("##")));
    std::string token;
    while (tokens >> token) {
      // The cast keeps isalpha defined for bytes above 127; empty lines give no token, so token[0]
      // is never read on an empty string.
      if (std::isalpha(static_cast<unsigned char>(token[0])))
        quantity = token;
      else
        values[quantity].push_back(std::stoi(token));
    }
  }
  return values;
}

// Every quantity of every pixel different from its neighbours' and from the
// power-up content, so that a latch or a pixel mixed up shows.
std::string patternedPixelFile() {
  // Each quantity uses its own formula. At column 1, row 1: enable (1+1)%3=2 gives 1, tdac
  // (7+3)%32=10, fdac (1+2)%16=3, and cap_large, cap_small and hitbus are each 1.
  const std::pair<const char*, int (*)(int, int)> quantities[] = {
      {"enable", [](int c, int r) { return (c + r) % 3 != 0 ? 1 : 0; }},
      {"tdac", [](int c, int r) { return (c * 7 + r * 3) % 32; }},
      {"fdac", [](int c, int r) { return (c + 2 * r) % 16; }},
      {"cap_large", [](int, int r) { return r % 2; }},
      {"cap_small", [](int c, int) { return c % 2; }},
      {"hitbus", [](int c, int r) { return (c * r) % 2; }},
  };
  std::ostringstream text;
  text << "## a pattern in every latch\n";
  // Each quantity is a name line followed by 336 lines of 80 space-separated values, row 1 first,
  // the order parsePixelFile collects them in.
  for (const auto& [name, value] : quantities) {
    text << name << "\n";
    for (int row = 1; row <= kRows; ++row) {
      for (int column = 1; column <= kColumns; ++column) text << (column > 1 ? " " : "") << value(column, row);
      text << "\n";
    }
  }
  return text.str();
}

// Reads the bytes unchanged; a file that cannot be opened gives an empty string, which then fails
// the comparisons that use it.
std::string readFile(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  std::ostringstream text;
  text << file.rdbuf();
  return text.str();
}

// gtest builds a new fixture for each test, so each test gets its own emulator with fresh ports
// and its own folder, and chip state left by one test never reaches another.
class Fei4ctlPixels : public testing::Test {
 protected:
  void SetUp() override { startBoard({}); }

  void startBoard(std::vector<std::string> knobs) {
    // Port 0 lets the emulator pick free ports, read back through tcpPort and udpPort; knobs such
    // as --drop-every come after the fixed arguments.
    std::vector<std::string> args = {"--address", kBoard, "--tcp-port", "0", "--udp-port", "0", "-q"};
    args.insert(args.end(), knobs.begin(), knobs.end());
    board = std::make_unique<EmulatorProcess>(FEI4_BOARD_EMULATOR_PATH, args);
    ASSERT_TRUE(board->listening()) << board->err();
  }

  // The connection options come first and the caller's words after --link, so options like --json,
  // --timeout and --retries sit right before the subcommand; each run is bounded by 60 seconds.
  ProcessResult run(const std::vector<std::string>& command, const std::string& link = "command") const {
    std::vector<std::string> args = {"--board",    kBoard, "--tcp-port", std::to_string(board->tcpPort()),
                                     "--udp-port", std::to_string(board->udpPort()), "--link", link};
    args.insert(args.end(), command.begin(), command.end());
    return testsupport::runProcess(FEI4_FEI4CTL_PATH, args, std::chrono::seconds(60));
  }

  static void expectExit(const ProcessResult& r, int status) {
    // When the process did not exit, the ASSERT returns from this helper and the status is not
    // compared.
    ASSERT_TRUE(r.exited) << "timed out: " << r.timedOut << "\n" << r.out << r.err;
    EXPECT_EQ(r.exitStatus, status) << r.out << r.err;
  }

  // The chip's pixel configuration as read back.
  PixelValues savedPixels() {
    // The chip is read back through the tool into the test folder and compared as parsed values,
    // and the output must say they were read back from the chip.
    const std::string path = folder.path() + "/saved.pixels";
    const ProcessResult r = run({"pixels", "save", "0", path});
    expectExit(r, 0);
    EXPECT_TRUE(contains(r.out, "(read back from the chip)")) << r.out;
    return parsePixelFile(readFile(path));
  }

  json runJson(const std::vector<std::string>& command, int status = 0) {
    std::vector<std::string> args = {"--json"};
    args.insert(args.end(), command.begin(), command.end());
    const ProcessResult r = run(args);
    // The status is checked before parsing; the JSON is still parsed from whatever the run
    // printed.
    expectExit(r, status);
    // Trigger and inject stream one {"hit": ...} line per hit as it arrives,
    // then the document with the counts: the hits are gathered back into
    // the document here, in the order they came.
    json hits = json::array();
    std::istringstream lines(r.out);
    std::string line;
    std::string rest;
    while (std::getline(lines, line)) {
      // Lines starting with {"hit": are parsed one at a time; all other lines are joined into rest
      // and parsed as one document, so the document may span several lines.
      if (line.rfind("{\"hit\":", 0) == 0) {
        EXPECT_TRUE(rest.empty()) << "a hit after the document: " << line;
        hits.push_back(json::parse(line)["hit"]);
      } else {
        rest += line + "\n";
      }
    }
    json document = json::parse(rest);
    // For documents with a readout, the streamed hits must number exactly hit_count and then
    // become readout.hits, e.g. 3 injections of "all" give 3 × 26880 = 80640 hits.
    if (document.contains("readout")) {
      EXPECT_EQ(document["readout"]["hit_count"], hits.size());
      document["readout"]["hits"] = std::move(hits);
    }
    return document;
  }

  testsupport::TempFolder folder;
  // Held by unique_ptr so a test can drop the default board with reset and start one with other
  // knobs.
  std::unique_ptr<EmulatorProcess> board;
};

TEST_F(Fei4ctlPixels, PixelFileRoundTripsThroughTheChipsReadBack) {
  const std::string patterned = folder.write("patterned.pixels", patternedPixelFile());
  expectExit(run({"bringup"}), 0);
  const ProcessResult loaded = run({"pixels", "load", "0", patterned});
  expectExit(loaded, 0);
  EXPECT_EQ(loaded.out, "loaded pixel configuration into chip 1:0\n");

  const std::string first = folder.path() + "/first.pixels";
  const ProcessResult saved = run({"pixels", "save", "0", first});
  expectExit(saved, 0);
  EXPECT_EQ(saved.out, "saved the pixel configuration of chip 1:0 to " + first + " (read back from the chip)\n");
  // Compared after parsing, which drops the "##" line and any whitespace differences; only the
  // second round is compared byte for byte.
  EXPECT_EQ(parsePixelFile(readFile(first)), parsePixelFile(patternedPixelFile()));

  // What was saved loads and saves to the same bytes.
  const std::string second = folder.path() + "/second.pixels";
  expectExit(run({"pixels", "load", "0", first}), 0);
  expectExit(run({"pixels", "save", "0", second}), 0);
  EXPECT_EQ(readFile(second), readFile(first));
}

TEST_F(Fei4ctlPixels, PixelFileWithAnErrorChangesNothingOnTheChip) {
  const std::string patterned = folder.write("patterned.pixels", patternedPixelFile());
  // Line 2 is the first row of enable; line 3 its second row.
  const std::string goodPart = folder.write("tdac.pixels", "tdac\n" + std::string(kRows, '\n'));
  std::string tdacAll31;
  for (int row = 0; row < kRows; ++row) {
    // A complete tdac block, 336 lines of 80 copies of 31.
    for (int column = 0; column < kColumns; ++column) tdacAll31 += column ? " 31" : "31";
    tdacAll31 += "\n";
  }
  const std::string good = folder.write("good.pixels", "tdac\n" + tdacAll31);
  const std::string badValue = folder.write("bad.pixels", "## bad\nfdac\n" + std::string("3 4 16\n"));
  const struct {
    const char* name;
    std::vector<std::string> files;
    std::string where;
  } cases[] = {
      {"a value out of range", {badValue}, badValue + ":3:5:"},
      {"a good file before a bad one", {good, badValue}, badValue + ":3:5:"},
      {"a quantity missing its rows", {goodPart}, goodPart + ":"},
  };
  expectExit(run({"bringup"}), 0);
  expectExit(run({"pixels", "load", "0", patterned}), 0);
  // Read once; every refused load must leave exactly this read-back.
  const PixelValues before = savedPixels();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> command = {"pixels", "load", "0"};
    command.insert(command.end(), c.files.begin(), c.files.end());
    const ProcessResult r = run(command);
    expectExit(r, 2);
    EXPECT_TRUE(contains(r.err, "nothing was written")) << r.err;
    EXPECT_TRUE(contains(r.err, c.where)) << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(savedPixels(), before);
  }
}

// The pixels a pattern enables, computed here independently of the tool.
std::set<Pixel> enabledBy(const std::string& pattern) {
  std::set<Pixel> pixels;
  for (int column = 1; column <= kColumns; ++column) {
    for (int row = 1; row <= kRows; ++row) {
      // Pixels are numbered column-major from 0: column 1 holds 0..335 and column 2 row 1 is 336.
      // every:97 takes 0, 97, 194, …, i.e. 278 pixels up to 26869; "none" matches no branch and
      // gives an empty set.
      const int number = (column - 1) * kRows + row - 1;
      const bool on = pattern == "all" || (pattern == "every:97" && number % 97 == 0) ||
                      (pattern == "dc:5" && (column == 11 || column == 12)) ||
                      (pattern == "cols:79-80" && column >= 79) || (pattern == "rows:335-336" && row >= 335);
      if (on) pixels.insert({column, row});
    }
  }
  return pixels;
}

// Hits of each LV1ID; a pixel hit twice in one read-out fails the test.
std::map<int, std::set<Pixel>> hitsByTrigger(const json& document) {
  std::map<int, std::set<Pixel>> hits;
  for (const json& hit : document["readout"]["hits"]) {
    const Pixel pixel{hit["column"].get<int>(), hit["row"].get<int>()};
    // std::map creates the set for a new LV1ID; insert returns false when that trigger already
    // holds the pixel.
    const bool fresh = hits[hit["lv1id"].get<int>()].insert(pixel).second;
    EXPECT_TRUE(fresh) << hit.dump();
  }
  return hits;
}

TEST_F(Fei4ctlPixels, DigitalInjectionAnswersExactlyTheEnabledPixelsOncePerInjection) {
  const int injections = 3;
  expectExit(run({"bringup"}), 0);
  for (const std::string pattern : {"all", "none", "every:97", "dc:5", "cols:79-80", "rows:335-336"}) {
    SCOPED_TRACE(pattern);
    const std::set<Pixel> expected = enabledBy(pattern);
    const json mask = runJson({"pixels", "mask", "0", pattern});
    EXPECT_EQ(mask["enabled"], expected.size());
    const json document = runJson({"inject", "0", "digital", "--count", std::to_string(injections)});
    const json& readout = document["readout"];
    EXPECT_TRUE(readout["complete"].get<bool>());
    // One trigger per injection at Trig_Count 2: 3 × 2 = 6 headers for every pattern, none
    // included.
    EXPECT_EQ(readout["data_headers"], injections * kTrigCountAtStart);
    EXPECT_EQ(readout["hits"].size(), expected.size() * injections);
    const std::map<int, std::set<Pixel>> hits = hitsByTrigger(document);
    // Skipped for "none", where no LV1ID appears; a missing LV1ID compares as an empty set so the
    // failure shows the expected pixels.
    for (int lv1id = 0; lv1id < injections && !expected.empty(); ++lv1id)
      EXPECT_EQ(hits.count(lv1id) ? hits.at(lv1id) : std::set<Pixel>{}, expected) << "LV1ID " << lv1id;
  }
}

TEST_F(Fei4ctlPixels, HitsCarryTheToTWhateverCodeTheChipSendsItAs) {
  // A digital hit lasts CalPulseWidth crossings (9 at start-up); HitDiscCnfg
  // changes the 4-bit code the record carries, never the ToT a hit reports.
  expectExit(run({"bringup"}), 0);
  expectExit(run({"pixels", "mask", "0", "dc:3"}), 0);
  for (const std::string hitDiscConfig : {"0", "1", "2"}) {
    SCOPED_TRACE(hitDiscConfig);
    expectExit(run({"write", "0", "HitDiscCnfg=" + hitDiscConfig}), 0);
    const json document = runJson({"inject", "0", "digital"});
    // dc:3 enables two full columns: 2 × 336 = 672 hits from one injection.
    ASSERT_EQ(document["readout"]["hits"].size(), 2u * 336u);
    // ASSERT stops at the first wrong hit rather than reporting hundreds of them.
    for (const json& hit : document["readout"]["hits"]) ASSERT_EQ(hit["tot"], 9) << hit.dump();
  }
}

TEST_F(Fei4ctlPixels, AnalogInjectionFarAboveThresholdHitsEveryEnabledPixel) {
  expectExit(run({"bringup"}), 0);
  expectExit(run({"pixels", "mask", "0", "every:97"}), 0);
  // 1000 PlsrDAC is about 53 ke with both capacitors, the threshold 3 ke: by
  // the DAC value or by the charge in electrons.
  const std::vector<std::vector<std::string>> pulses = {{"--pulser-dac", "1000"}, {"--charge", "53365"}};
  for (const std::vector<std::string>& pulse : pulses) {
    SCOPED_TRACE(pulse.front());
    std::vector<std::string> command = {"inject", "0", "analog", "--count", "2"};
    command.insert(command.end(), pulse.begin(), pulse.end());
    const json document = runJson(command);
    const std::map<int, std::set<Pixel>> hits = hitsByTrigger(document);
    // Two injections give LV1IDs 0 and 1 only.
    ASSERT_EQ(hits.size(), 2u);
    EXPECT_EQ(hits.at(0), enabledBy("every:97"));
    EXPECT_EQ(hits.at(1), enabledBy("every:97"));
    // Both ways of giving the pulse inject PlsrDAC 1000; only the --charge run reports a charge
    // key.
    EXPECT_EQ(document["pulser_dac"], 1000);
    EXPECT_EQ(document.contains("charge"), pulse.front() == "--charge");
  }
}

TEST_F(Fei4ctlPixels, TriggersWithoutInjectionGiveOnlyDataHeaders) {
  expectExit(run({"bringup"}), 0);
  const json document = runJson({"trigger", "0", "--count", "5"});
  const json& readout = document["readout"];
  EXPECT_EQ(readout["hits"].size(), 0u);
  // 5 triggers × 2 = 10; records equal data headers because no hits and no service records are
  // added.
  EXPECT_EQ(readout["expected_headers"], 5 * kTrigCountAtStart);
  EXPECT_EQ(readout["data_headers"], 5 * kTrigCountAtStart);
  EXPECT_EQ(readout["records"], 5 * kTrigCountAtStart);
  EXPECT_EQ(readout["service_records"], 0);
  EXPECT_EQ(readout["end"], "complete");
  EXPECT_TRUE(document["ok"].get<bool>());

  const ProcessResult text = run({"trigger", "0"});
  expectExit(text, 0);
  // Without --json the result is one summary line; a single trigger gives 2 of 2 headers.
  EXPECT_EQ(text.out, "0 hits, 2 records (2 of 2 data headers, 0 service records), complete\n");
}

TEST_F(Fei4ctlPixels, RegisterLinkRefusesWithoutSendingAnything) {
  const std::string file = folder.write("any.pixels", patternedPixelFile());
  const std::vector<std::vector<std::string>> commands = {
      {"pixels", "load", "0", file},   {"pixels", "save", "0", folder.path() + "/out.pixels"},
      {"pixels", "mask", "0", "all"}, {"trigger", "0"},
      {"inject", "0", "digital"},     {"inject", "0", "analog", "--charge", "300"}};
  for (const std::vector<std::string>& command : commands) {
    SCOPED_TRACE(command[0] + " " + command[1]);
    const ProcessResult r = run(command, "register");
    expectExit(r, 2);
    EXPECT_TRUE(contains(r.err, "needs the command link (--link command)")) << r.err;
    EXPECT_TRUE(contains(r.err, "nothing was sent")) << r.err;
    EXPECT_EQ(r.out, "");
  }
  // stop returns the emulator's closing summary; all three counters at zero show every refusal
  // came before any connection.
  const std::string summary = board->stop().out;
  EXPECT_TRUE(contains(summary, "command link (TCP): 0 messages")) << summary;
  EXPECT_TRUE(contains(summary, "register link (UDP): 0 datagrams")) << summary;
  EXPECT_TRUE(contains(summary, "connections: 0 accepted")) << summary;
}

TEST_F(Fei4ctlPixels, SilentBoardEndsInBoundedTimeWithExitOne) {
  board.reset();
  // With --drop-every 1 the board answers nothing; --timeout 100 and --retries 0 keep each run
  // short, and the error must name the board's address and TCP port.
  startBoard({"--drop-every", "1"});
  const std::string port = std::to_string(board->tcpPort());
  for (const std::vector<std::string>& command :
       {std::vector<std::string>{"trigger", "0"}, {"inject", "0", "digital"}, {"pixels", "mask", "0", "all"}}) {
    SCOPED_TRACE(command[0]);
    std::vector<std::string> args = {"--timeout", "100", "--retries", "0"};
    args.insert(args.end(), command.begin(), command.end());
    const ProcessResult r = run(args);
    expectExit(r, 1);
    EXPECT_TRUE(contains(r.err, "127.0.0.2:" + port)) << r.err;
  }
}

TEST_F(Fei4ctlPixels, TriggerDataThatNeverComesEndsTimedOutNamingTheBoard) {
  // A fresh tool reads the 36 registers of the chip (one reply each) before
  // it triggers: the 37th reply is the trigger's data. Without bring-up the
  // chip holds Trig_Count 0: 16 BCs.
  board.reset();
  startBoard({"--drop-every", "37"});
  const ProcessResult r = run({"--timeout", "200", "trigger", "0"});
  expectExit(r, 1);
  const std::string where = "127.0.0.2:" + std::to_string(board->tcpPort()) + " (command link)";
  // The 37th reply never comes, so 0 of the 16 expected headers arrive; the summary goes to
  // standard output and the same timeout text to standard error.
  EXPECT_EQ(r.out, "0 hits, 0 records (0 of 16 data headers, 0 service records), timed out after 0 of 16 data "
                   "headers from " + where + "\n");
  EXPECT_TRUE(contains(r.err, "timed out after 0 of 16 data headers from " + where + "\n")) << r.err;
}

}  // namespace
