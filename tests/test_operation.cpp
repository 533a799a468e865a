/*
 * Tests Operation, which reads an operation parameter file and a system layout file into its
 * members and mSystem, prints them, and drives a DaqController through initialize, configure,
 * enableDout and finalize. RecordingController stands in for hardware: it records the managers'
 * address and port at each configure and every register write, and answers with results the test
 * chooses. OutputCapture collects standard output and error so that messages can be matched
 * exactly, and VerbosityScope sets the level that gates progress lines. The status bits accumulate
 * across calls, and configure refuses to run until kInitialized and kParametersRead are set and a
 * controller is present.
 */
#include <gtest/gtest.h>

#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "daq/DaqController.h"
#include "daq/Operation.h"
#include "daq/System.h"
#include "tests/support/OutputCapture.h"
#include "tests/support/TempFolder.h"

namespace {

using testsupport::OutputCapture;
using testsupport::TempFolder;
using testsupport::VerbosityScope;

// What a manager held when the controller was asked to configure itself.
struct Peer {
  // Address and port as the manager held them at the moment configure was called.
  std::string address;
  int port;
  bool operator==(const Peer& o) const { return address == o.address && port == o.port; }
};

// One writeRegister call, recorded exactly as the operation made it.
struct Write {
  int chip;
  int address;
  unsigned short value;
  bool operator==(const Write& o) const { return chip == o.chip && address == o.address && value == o.value; }
};

std::ostream& operator<<(std::ostream& os, const Peer& p) { return os << p.address << ":" << p.port; }
// Failure messages show the value in hex; std::dec restores decimal so later output on the same
// stream is not left in hex.
std::ostream& operator<<(std::ostream& os, const Write& w) {
  return os << "(" << w.chip << ", " << w.address << ", 0x" << std::hex << w.value << std::dec << ")";
}

// A controller that talks to nothing: its managers get buffers at once, as
// the real controllers' initialize gives them (so addresses can be handed
// over), it records every call the operation makes and answers with chosen
// results.
class RecordingController final : public DaqController {
 public:
  // With withBuffers false the managers get no buffers, which checks that configure does not
  // depend on them.
  explicit RecordingController(bool withBuffers = true) {
    if (!withBuffers) return;
    // The capture is local to the constructor body, so captures made later by a test start after
    // these lines.
    OutputCapture bufferLines;  // printed by the managers at every level
    mTcpComm.createBuffer(10000, "TCP");
    mUdpComm.createBuffer(10000, "UDP");
  }
  // Counts the calls and returns the chosen result, which Operation::initialize is expected to
  // ignore.
  int initialize() override {
    ++initializeCalls;
    return initializeResult;
  }
  // Records each manager's address and port at this moment, which shows the operation handed them
  // over before calling configure.
  int configure() override {
    tcpAtConfigure.push_back({mTcpComm.mIPAddress, mTcpComm.mPort});
    udpAtConfigure.push_back({mUdpComm.mIPAddress, mUdpComm.mPort});
    return configureResult;
  }
  int finalize() override {
    ++finalizeCalls;
    return 0;
  }
  int writeRegister(int chip, int address, unsigned short value) override {
    writes.push_back({chip, address, value});
    return -1;  // the operation must not depend on it
  }

  int initializeResult = 0;
  int configureResult = 0;
  int initializeCalls = 0;
  int finalizeCalls = 0;
  std::vector<Peer> tcpAtConfigure;
  std::vector<Peer> udpAtConfigure;
  std::vector<Write> writes;
};

// The four members read from the operation parameter file.
struct Parameters {
  std::string ip;
  int tcp;
  int udp;
  int firmware;
  bool operator==(const Parameters& o) const {
    return ip == o.ip && tcp == o.tcp && udp == o.udp && firmware == o.firmware;
  }
};

std::ostream& operator<<(std::ostream& os, const Parameters& p) {
  return os << "{" << p.ip << ", " << p.tcp << ", " << p.udp << ", " << p.firmware << "}";
}

// Reads the four members straight from the object, so tests can compare them in one EXPECT_EQ.
Parameters parametersOf(const Operation& op) {
  return {op.mIPAddress, op.mTCPPort, op.mUDPPort, op.mFirmwareType};
}

using Layout = std::map<int, std::vector<int>>;  // module -> chip identifiers by position

// Chips are listed in mChips iteration order, which the layout cases expect to match their order
// in the file; the counts reported by System are checked against the maps at the same time.
Layout layoutOf(System& system) {
  Layout layout;
  for (const auto& [id, module] : system.mModules) {
    std::vector<int>& chips = layout[id];
    for (const auto& [position, chip] : module->mChips) chips.push_back(chip->mChipID);
    EXPECT_EQ(system.numberOfChips(id), static_cast<int>(chips.size())) << "module " << id;
  }
  EXPECT_EQ(system.numberOfModules(), static_cast<int>(layout.size()));
  return layout;
}

std::string replaceAll(std::string text, const std::string& from, const std::string& to) {
  // The search resumes after the inserted text, so a replacement that itself contains the searched
  // text is not scanned again and cannot loop forever.
  for (std::size_t pos = text.find(from); pos != std::string::npos; pos = text.find(from, pos + to.size())) {
    text.replace(pos, from.size(), to);
  }
  return text;
}

// The exact text printOperationPar writes; the UDP line is passed in whole so that it can be empty
// when the firmware type is not 2.
std::string parameterBlock(const std::string& ip, int tcp, const std::string& udpLine, int firmware) {
  return "\n"
         " *-------------------------------*\n"
         "      Operation Parameters\n"
         "  -------------------------------\n"
         "   IP Address    : " +
         ip + "\n   TCP Port      : " + std::to_string(tcp) + "\n" + udpLine +
         "   Firmware Type : " + std::to_string(firmware) +
         "\n"
         " *-------------------------------*\n"
         "\n";
}

// The summary printed after a layout read; for example, "Module 1: 0 1" and "Module 4: 2 3 5" give
// systemBlock(2, 5).
std::string systemBlock(int modules, int chips) {
  return "\n"
         " *-----------------------------*\n"
         "      System construction\n"
         "  -----------------------------\n"
         "   number of Modules     : " +
         std::to_string(modules) + "\n   number of FE-I4 chips : " + std::to_string(chips) +
         "\n"
         " *-----------------------------*\n"
         "\n";
}

// Printed to standard output, not to standard error, whenever mDaq is null.
const char kNoController[] = "DaqController& mDaq is not defined.\n";

// ---------------------------------------------------------------- setParameter

struct SetParameterCase {
  const char* key;
  const char* value;
  // Set to 77 before each call, so a case that expects 77 expects the target to be left unchanged.
  int expected;  // the target starts at 77
};

// Leading blanks and a sign are accepted and reading stops at the first non-digit, so "0x10" gives
// 0 and "24abc" gives 24; a value without digits leaves 77; the key must match exactly, colon and
// case included; both int limits are read.
TEST(SetParameter, ReadsLeadingDecimalOnlyForTheExactKey) {
  const SetParameterCase cases[] = {
      {"TCP_Port:", "24", 24},
      {"TCP_Port:", "24abc", 24},
      {"TCP_Port:", "-5", -5},
      {"TCP_Port:", "+7", 7},
      {"TCP_Port:", "  12", 12},
      {"TCP_Port:", "0x10", 0},
      {"TCP_Port:", "abc", 77},
      {"TCP_Port:", "", 77},
      {"TCP_Port:", "-", 77},
      {"tcp_port:", "24", 77},
      {"TCP_Port", "24", 77},
      {"TCP_Port: ", "24", 77},
      {"TCP_Port:", "2147483647", 2147483647},
      {"TCP_Port:", "-2147483648", -2147483647 - 1},
  };
  for (const SetParameterCase& c : cases) {
    std::string key = c.key;
    std::string value = c.value;
    int target = 77;
    OutputCapture output;
    setParameter(key, value, target, "TCP_Port:");
    EXPECT_EQ(target, c.expected) << "key '" << c.key << "' value '" << c.value << "'";
    // Nothing may be printed for any of these cases, including those where the target is kept.
    EXPECT_EQ(output.out.text() + output.err.text(), "") << c.value;
  }
}

// 2147483648 is one above the largest int; like the far larger values, it leaves the target at
// 4660 and prints one error line.
TEST(SetParameter, NumberTooLargeForIntKeepsTargetAndSaysSo) {
  for (const char* text : {"99999999999", "-99999999999", "2147483648"}) {
    std::string key = "UDP_Port:";
    std::string value = text;
    int target = 4660;
    OutputCapture output;
    setParameter(key, value, target, "UDP_Port:");
    EXPECT_EQ(target, 4660) << text;
    EXPECT_EQ(output.err.text(),
              std::string("Error in setParameter(...) : value of UDP_Port: out of range: ") + text + "\n");
  }
}

// ------------------------------------------------------------ readOperationPar

struct ParameterFileCase {
  const char* name;
  const char* text;
  const char* ip;  // members start as "old", 11, 12, 13
  int tcp;
  int udp;
  int firmware;
};

// The comment line names TCP_Port, yet the port must end as 24, not 1; the third line holds two
// pairs, and the last line's value is followed by a comment.
const char kTypicalFile[] =
    "## bench TCP_Port: 1\n"
    "IP_Address: 192.168.1.10\n"
    "TCP_Port: 24 UDP_Port: 4660\n"
    "Firmware_Type: 2 ## also reached over UDP\n";

TEST(ReadOperationPar, FileContentsSetTheMembersTheyName) {
  // Tokens are taken as key and value pairs: an unknown or glued key such as "Speed:" or
  // "TCP_Port:24" swallows the next token as its value, and a value on the following line is not
  // read.
  const ParameterFileCase cases[] = {
      {"typical", kTypicalFile, "192.168.1.10", 24, 4660, 2},
      {"crlf line ends",
       "## c\r\nIP_Address: 192.168.1.10\r\nTCP_Port: 24 UDP_Port: 4660\r\nFirmware_Type: 2 ## x\r\n",
       "192.168.1.10", 24, 4660, 2},
      {"lone cr line ends",
       "## c\rIP_Address: 192.168.1.10\rTCP_Port: 24 UDP_Port: 4660\rFirmware_Type: 2 ## x\r", "192.168.1.10",
       24, 4660, 2},
      {"tabs and form feeds",
       "IP_Address:\t192.168.1.10\nTCP_Port:\t\t24\vUDP_Port:\f4660\nFirmware_Type:  2", "192.168.1.10", 24,
       4660, 2},
      {"no final newline", "TCP_Port: 24", "old", 24, 12, 13},
      {"commented pair line", "## off: TCP_Port: 24 UDP_Port: 4660\n", "old", 11, 12, 13},
      {"comment in key position ends line", "TCP_Port: 24 ## off: UDP_Port: 4660\n", "old", 24, 12, 13},
      {"## as a value is ordinary", "IP_Address: ## TCP_Port: 24\n", "##", 24, 12, 13},
      {"letters keep the port", "TCP_Port: abc\n", "old", 11, 12, 13},
      {"trailing letters ignored", "TCP_Port: 24abc\n", "old", 24, 12, 13},
      {"negative value", "TCP_Port: -5\n", "old", -5, 12, 13},
      {"address on the next line", "IP_Address:\n10.0.0.1\n", "old", 11, 12, 13},
      {"unknown key eats its value", "Speed: TCP_Port: 24 UDP_Port:\n", "old", 11, 12, 13},
      {"key glued to value", "TCP_Port:24 UDP_Port: 4660\n", "old", 11, 12, 13},
      {"keys are case-sensitive", "tcp_port: 24 Firmware_type: 2\n", "old", 11, 12, 13},
      {"later key wins", "TCP_Port: 24\nTCP_Port: 25\nTCP_Port: 26 TCP_Port: 27\n", "old", 27, 12, 13},
      {"address copied unchanged", "IP_Address: board-7.local:80\n", "board-7.local:80", 11, 12, 13},
      {"empty file", "", "old", 11, 12, 13},
      {"blank lines only", "\n\n  \n\t\n", "old", 11, 12, 13},
  };
  TempFolder folder;
  VerbosityScope quiet(0);
  for (const ParameterFileCase& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh operation with the sentinel values "old", 11, 12 and 13 makes any member a case
    // leaves untouched visible in the comparison.
    Operation op;
    op.mIPAddress = "old";
    op.mTCPPort = 11;
    op.mUDPPort = 12;
    op.mFirmwareType = 13;
    OutputCapture output;
    EXPECT_EQ(op.readOperationPar(folder.write("op.txt", c.text)), 0);
    EXPECT_EQ(parametersOf(op), (Parameters{c.ip, c.tcp, c.udp, c.firmware}));
    // The bit is set even when the file named no key, as for the empty and blank files.
    EXPECT_EQ(op.mStatus, Operation::kParametersRead);
    EXPECT_EQ(output.out.text() + output.err.text(), "");
  }
}

// Each read overwrites only the keys its file names, so values from construction or from an
// earlier file survive.
TEST(ReadOperationPar, MissingKeysKeepConstructionOrEarlierValues) {
  Operation op;
  EXPECT_EQ(op.mDaq, nullptr);
  EXPECT_EQ(parametersOf(op), (Parameters{"", 0, 0, 0}));
  EXPECT_EQ(op.mStatus, 0u);
  EXPECT_EQ(op.mSystem.numberOfModules(), 0);

  TempFolder folder;
  VerbosityScope quiet(0);
  ASSERT_EQ(op.readOperationPar(folder.write("a.txt", "IP_Address: 10.0.0.2\n")), 0);
  EXPECT_EQ(parametersOf(op), (Parameters{"10.0.0.2", 0, 0, 0}));
  ASSERT_EQ(op.readOperationPar(folder.write("b.txt", kTypicalFile)), 0);
  ASSERT_EQ(op.readOperationPar(folder.write("c.txt", "TCP_Port: 2424\n")), 0);
  EXPECT_EQ(parametersOf(op), (Parameters{"192.168.1.10", 2424, 4660, 2}));
}

TEST(ReadOperationPar, UnreadableFileIsReportedAndChangesNothing) {
  TempFolder folder;
  VerbosityScope quiet(0);
  Operation op;
  ASSERT_EQ(op.readOperationPar(folder.write("good.txt", kTypicalFile)), 0);
  // A missing file and a folder (which opens but cannot be read).
  for (const std::string& path : {folder.path() + "/missing.txt", folder.path()}) {
    SCOPED_TRACE(path);
    OutputCapture output;
    EXPECT_EQ(op.readOperationPar(path), -1);
    EXPECT_EQ(output.err.text(), "Error in readOperationPar(...) : unable to open input file:" + path + "\n");
    EXPECT_EQ(output.out.text(), "");
    EXPECT_EQ(parametersOf(op), (Parameters{"192.168.1.10", 24, 4660, 2}));
    EXPECT_EQ(op.mStatus, Operation::kParametersRead);
  }
  // A failed first read does not set kParametersRead.
  Operation fresh;
  OutputCapture output;
  EXPECT_EQ(fresh.readOperationPar(folder.path() + "/missing.txt"), -1);
  EXPECT_EQ(fresh.mStatus, 0u);
}

// --------------------------------------------------------- printOperationPar

TEST(PrintOperationPar, UdpPortLineOnlyForFirmwareTypeTwo) {
  struct Case {
    int firmware;
    std::string udpLine;
  };
  // Only firmware type 2 prints the UDP line; 1, 0, 3 and -2 all omit it.
  const Case cases[] = {
      {2, "   UDP Port      : 4660\n"}, {1, ""}, {0, ""}, {3, ""}, {-2, ""},
  };
  for (const Case& c : cases) {
    Operation op;
    op.mIPAddress = "10.1.2.3";
    op.mTCPPort = 24;
    op.mUDPPort = 4660;
    op.mFirmwareType = c.firmware;
    std::ostringstream os;
    op.printOperationPar(os);
    EXPECT_EQ(os.str(), parameterBlock("10.1.2.3", 24, c.udpLine, c.firmware)) << "firmware " << c.firmware;
  }
}

// ------------------------------------------------------------ readSystemConfig

struct LayoutCase {
  const char* name;
  const char* text;
  Layout expected;  // the system holds module 9 with chip 7 before the read
  const char* err;  // "{file}" stands for the file's path
};

// What preload leaves in the system; a case expecting it expects the read to keep the earlier
// layout.
const Layout kBefore = {{9, {7}}};

// Fills mSystem directly, without readSystemConfig, so no status bit is set.
void preload(System& system) {
  int modules[] = {9};
  int chips[] = {7};
  system.createModules(modules, 1);
  system.createChips(9, chips, 1);
}

TEST(ReadSystemConfig, LayoutFilesBuildTheirModulesAndChips) {
  // A file with no Module entry keeps the preloaded layout, while any entry replaces it whole. The
  // module number is read as a leading decimal, so "3:1" gives module 3. Past four chips, further
  // chips are reported and dropped, and a bad chip token is skipped without using a slot. CRLF
  // counts as one line end in the reported line numbers.
  const LayoutCase cases[] = {
      {"comment only", "## old Module 1: 0 1\n", kBefore, ""},
      {"empty file", "", kBefore, ""},
      {"four chips in order", "Module 1: 3 0 2 1\n", {{1, {3, 0, 2, 1}}}, ""},
      {"comment ends the chip list", "Module 2: 0 ## 5 6\n", {{2, {0}}}, ""},
      {"no chips", "Module 3:\n", {{3, {}}}, ""},
      {"number without colon", "Module 3\n", {{3, {}}}, ""},
      {"number and chip run together", "Module 3:1 2\n", {{3, {2}}}, ""},
      {"repeated chip numbers", "Module 1: 5 5\n", {{1, {5, 5}}}, ""},
      {"negative numbers", "Module -4: -1\n", {{-4, {-1}}}, ""},
      {"Module as a value is no entry", "Name Module 4: 1\n", kBefore, ""},
      {"lower-case keyword is an unknown key", "module 4: 1\n", kBefore, ""},
      {"keyword without value", "Module\n", kBefore, ""},
      {"other pairs before the entry", "Crate 2 Module 7: 1\n", {{7, {1}}}, ""},
      {"comment before the entry", "Crate 2 ## old Module 7: 1\n", kBefore, ""},
      {"entries accumulate", "Module 1: 0\nModule 2: 1 2\nModule 3:\n", {{1, {0}}, {2, {1, 2}}, {3, {}}}, ""},
      {"repeated module: later entry wins",
       "Module 1: 0\nModule 2: 4\nModule 1: 5 6\n",
       {{1, {5, 6}}, {2, {4}}},
       ""},
      {"later entry wins also without chips", "Module 1: 0 1\nModule 1:\n", {{1, {}}}, ""},
      {"crlf line ends", "## layout\r\nModule 1: 0 1\r\nModule 2: 3\r\n", {{1, {0, 1}}, {2, {3}}}, ""},
      {"lone cr line ends", "## layout\rModule 1: 0 1\rModule 2: 3\r", {{1, {0, 1}}, {2, {3}}}, ""},
      {"tabs, no final newline", "Module\t1:\t0\t1\nModule 2:\v3\f", {{1, {0, 1}}, {2, {3}}}, ""},
      {"fifth and sixth chip ignored",
       "Module 1: 0 1 2 3 4 5\n",
       {{1, {0, 1, 2, 3}}},
       "Error in readSystemConfig(...) : {file}:1: a module holds at most four chips, chip number \"4\" is "
       "ignored\n"
       "Error in readSystemConfig(...) : {file}:1: a module holds at most four chips, chip number \"5\" is "
       "ignored\n"},
      {"chip token not a number is skipped",
       "## layout\nModule 1: 0 a1 2\n",
       {{1, {0, 2}}},
       "Error in readSystemConfig(...) : {file}:2: chip number \"a1\" is not a number, the token is "
       "skipped\n"},
      {"second Module word is a chip token",
       "Module 5: 1 Module 2\n",
       {{5, {1, 2}}},
       "Error in readSystemConfig(...) : {file}:1: chip number \"Module\" is not a number, the token is "
       "skipped\n"},
      {"bad chip token does not use up a slot",
       "Module 1: 0 x 1 2 3\n",
       {{1, {0, 1, 2, 3}}},
       "Error in readSystemConfig(...) : {file}:1: chip number \"x\" is not a number, the token is "
       "skipped\n"},
      {"module token not a number skips the entry",
       "Module 1: 0\nModule x: 4 5\n",
       {{1, {0}}},
       "Error in readSystemConfig(...) : {file}:2: module number \"x:\" is not a number, the entry is "
       "skipped\n"},
      {"module number out of range skips the entry", "Module 99999999999: 1\n", kBefore,
       "Error in readSystemConfig(...) : {file}:1: module number \"99999999999:\" is out of range, the entry "
       "is "
       "skipped\n"},
      {"crlf does not hide the line number",
       "\r\n\r\nModule 1: 0 1 2 3 4\r\n",
       {{1, {0, 1, 2, 3}}},
       "Error in readSystemConfig(...) : {file}:3: a module holds at most four chips, chip number \"4\" is "
       "ignored\n"},
  };
  TempFolder folder;
  VerbosityScope quiet(0);
  for (const LayoutCase& c : cases) {
    SCOPED_TRACE(c.name);
    Operation op;
    preload(op.mSystem);
    const std::string file = folder.write("layout.txt", c.text);
    OutputCapture output;
    EXPECT_EQ(op.readSystemConfig(file), 0);
    EXPECT_EQ(layoutOf(op.mSystem), c.expected);
    // Set even when the file held no entry and the old layout was kept.
    EXPECT_EQ(op.mStatus, Operation::kSystemDefined);
    // The expected text names the file by the placeholder "{file}", which is replaced here with
    // the written path.
    EXPECT_EQ(output.err.text(), replaceAll(c.err, "{file}", file));
    EXPECT_EQ(output.out.text(), "");
  }
}

// A later file with entries replaces the whole earlier layout; one without entries leaves the last
// layout standing.
TEST(ReadSystemConfig, SecondFileReplacesTheLayoutOfTheFirst) {
  TempFolder folder;
  VerbosityScope quiet(0);
  Operation op;
  ASSERT_EQ(op.readSystemConfig(folder.write("a.txt", "Module 1: 0 1\nModule 2: 2\n")), 0);
  ASSERT_EQ(op.readSystemConfig(folder.write("b.txt", "Module 3: 4\n")), 0);
  EXPECT_EQ(layoutOf(op.mSystem), (Layout{{3, {4}}}));
  ASSERT_EQ(op.readSystemConfig(folder.write("c.txt", "## nothing here\n")), 0);
  EXPECT_EQ(layoutOf(op.mSystem), (Layout{{3, {4}}}));
}

TEST(ReadSystemConfig, UnreadableFileIsReportedAndChangesNothing) {
  TempFolder folder;
  VerbosityScope quiet(0);
  Operation op;
  preload(op.mSystem);
  for (const std::string& path : {folder.path() + "/missing.txt", folder.path()}) {
    SCOPED_TRACE(path);
    OutputCapture output;
    EXPECT_EQ(op.readSystemConfig(path), -1);
    EXPECT_EQ(output.err.text(), "Error in readSystemConfig(...) : unable to open input file:" + path + "\n");
    EXPECT_EQ(output.out.text(), "");
    EXPECT_EQ(layoutOf(op.mSystem), kBefore);
    // preload set no bit, and a failed read sets none either.
    EXPECT_EQ(op.mStatus, 0u);
  }
  // The bit of an earlier success stays.
  ASSERT_EQ(op.readSystemConfig(folder.write("ok.txt", "Module 1: 0\n")), 0);
  OutputCapture output;
  EXPECT_EQ(op.readSystemConfig(folder.path() + "/missing.txt"), -1);
  EXPECT_EQ(op.mStatus, Operation::kSystemDefined);
  EXPECT_EQ(layoutOf(op.mSystem), (Layout{{1, {0}}}));
}

// ------------------------------------------------------------ shipped examples

TEST(OperationExampleFiles, ShippedSetUpFilesDescribeTheLocalBoard) {
  VerbosityScope quiet(0);
  Operation op;
  OutputCapture output;
  // The files shipped under config in the source tree, found through FEI4_SOURCE_DIR, must parse
  // with no error output.
  ASSERT_EQ(op.readOperationPar(std::string(FEI4_SOURCE_DIR) + "/config/operation.par"), 0);
  ASSERT_EQ(op.readSystemConfig(std::string(FEI4_SOURCE_DIR) + "/config/system.cfg"), 0);
  EXPECT_EQ(parametersOf(op), (Parameters{"127.0.0.1", 24, 4660, 2}));
  EXPECT_EQ(layoutOf(op.mSystem), (Layout{{1, {0}}}));
  EXPECT_EQ(output.err.text(), "");
}

// ------------------------------------------------------------- verbosity gates

TEST(OperationVerbosity, ProgressFromLevel400ErrorsAtEveryLevel) {
  TempFolder folder;
  const std::string parFile = folder.write("op.txt", kTypicalFile);
  const std::string layoutFile = folder.write("layout.txt", "Module 1: 0 1\nModule 4: 2 3 5\n");
  const std::string missing = folder.path() + "/none.txt";
  // The order in which output is expected: initialize's heading, each read's heading and file
  // name, then the parameter or system block; a failed read still prints its heading and name
  // before its error.
  const std::string progressOut =
      " >> Operation Initialize\n"
      " >> Read Operation Parameters\n"
      "  ...reading filename : " +
      parFile + "\n" + parameterBlock("192.168.1.10", 24, "   UDP Port      : 4660\n", 2) +
      " >> Read System Configuration\n"
      "  ...reading filename : " +
      layoutFile + "\n" + systemBlock(2, 5) +
      " >> Read Operation Parameters\n  ...reading filename : " + missing +
      "\n >> Read System Configuration\n  ...reading filename : " + missing + "\n";
  const std::string errors = "Error in readOperationPar(...) : unable to open input file:" + missing +
                             "\nError in readSystemConfig(...) : unable to open input file:" + missing + "\n";

  // Levels 399 and 400 bracket the threshold for progress output, while error lines appear at
  // every level.
  for (int level : {0, 399, 400, 600}) {
    SCOPED_TRACE(level);
    VerbosityScope verbosity(level);
    RecordingController daq;
    Operation op;
    op.setDaqController(&daq);
    OutputCapture output;
    ASSERT_EQ(op.initialize(), 0);
    ASSERT_EQ(op.readOperationPar(parFile), 0);
    ASSERT_EQ(op.readSystemConfig(layoutFile), 0);
    ASSERT_EQ(op.readOperationPar(missing), -1);
    ASSERT_EQ(op.readSystemConfig(missing), -1);
    EXPECT_EQ(output.out.text(), level >= 400 ? progressOut : "");
    EXPECT_EQ(output.err.text(), errors);
  }
}

// ------------------------------------------------- controller-driving operations

TEST(OperationInitialize, NeedsAControllerAndIgnoresItsResult) {
  // Without a controller, initialize fails and prints to standard output;
  // setDaqController(nullptr) still sets kControllerSet; with a controller, initialize returns 0
  // even when the controller returns -1, and it sets kInitialized.
  VerbosityScope quiet(0);
  {
    Operation op;
    OutputCapture output;
    EXPECT_EQ(op.initialize(), -1);
    EXPECT_EQ(output.out.text(), kNoController);
    EXPECT_EQ(op.mStatus, 0u);
  }
  {
    Operation op;
    op.setDaqController(nullptr);
    OutputCapture output;
    EXPECT_EQ(op.initialize(), -1);
    EXPECT_EQ(output.out.text(), kNoController);
    EXPECT_EQ(op.mStatus, Operation::kControllerSet);
  }
  {
    RecordingController daq;
    daq.initializeResult = -1;
    Operation op;
    op.setDaqController(&daq);
    EXPECT_EQ(op.mDaq, &daq);
    OutputCapture output;
    EXPECT_EQ(op.initialize(), 0);
    EXPECT_EQ(daq.initializeCalls, 1);
    EXPECT_EQ(op.mStatus, Operation::kControllerSet | Operation::kInitialized);
  }
}

// An operation with a recording controller, initialised, parameters read.
class ConfigureTest : public ::testing::Test {
 protected:
  // Clears the captured output afterwards, so each test sees only what configure prints.
  void readyWith(const std::string& parameters) {
    op.setDaqController(&daq);
    ASSERT_EQ(op.initialize(), 0);
    ASSERT_EQ(op.readOperationPar(folder.write("op.txt", parameters)), 0);
    output.out.clear();
  }

  VerbosityScope quiet{0};
  TempFolder folder;
  OutputCapture output;
  RecordingController daq;
  // Declared after daq, so op is destroyed first and never outlives the controller it points to.
  Operation op;
};

// With firmware type 2 the TCP manager gets the address and TCP port and the UDP manager gets the
// address and UDP port, both before the controller's configure runs; a missing system only prints
// a warning and does not refuse.
TEST_F(ConfigureTest, FirmwareTypeTwoHandsAddressAndBothPortsOverBeforeConfiguring) {
  readyWith(kTypicalFile);
  daq.configureResult = -2;  // returned unchanged
  EXPECT_EQ(op.configure(), -2);
  EXPECT_EQ(daq.tcpAtConfigure, (std::vector<Peer>{{"192.168.1.10", 24}}));
  EXPECT_EQ(daq.udpAtConfigure, (std::vector<Peer>{{"192.168.1.10", 4660}}));
  EXPECT_EQ(output.out.text(), "WARNING : System is not defined.\n");
}

TEST_F(ConfigureTest, OtherFirmwareTypesLeaveTheUdpManagerAlone) {
  // A fresh controller and operation for each type, so no earlier iteration has already set the
  // UDP manager; it stays as constructed, empty and 0.
  for (int firmware : {0, 1, 3}) {
    SCOPED_TRACE(firmware);
    RecordingController fresh;
    Operation other;
    other.setDaqController(&fresh);
    ASSERT_EQ(other.initialize(), 0);
    const std::string text =
        "IP_Address: 10.0.0.5 TCP_Port: 2400 UDP_Port: 4660 Firmware_Type: " + std::to_string(firmware) +
        "\n";
    ASSERT_EQ(other.readOperationPar(folder.write("op.txt", text)), 0);
    EXPECT_EQ(other.configure(), 0);
    EXPECT_EQ(fresh.tcpAtConfigure, (std::vector<Peer>{{"10.0.0.5", 2400}}));
    EXPECT_EQ(fresh.udpAtConfigure, (std::vector<Peer>{{"", 0}}));
  }
}

// Each configure hands the address over again, replacing the "stale" value in the manager and
// taking in the member changed after the file was read.
TEST_F(ConfigureTest, DefinedSystemSilencesTheWarningAndRepeatsPassAddressAgain) {
  readyWith(kTypicalFile);
  ASSERT_EQ(op.readSystemConfig(folder.write("layout.txt", "Module 1: 0\n")), 0);
  EXPECT_EQ(op.configure(), 0);
  daq.mTcpComm.setIPAddressPort("stale", 1);
  op.mIPAddress = "10.9.9.9";
  EXPECT_EQ(op.configure(), 0);
  EXPECT_EQ(daq.tcpAtConfigure, (std::vector<Peer>{{"192.168.1.10", 24}, {"10.9.9.9", 24}}));
  EXPECT_EQ(daq.udpAtConfigure, (std::vector<Peer>{{"192.168.1.10", 4660}, {"10.9.9.9", 4660}}));
  EXPECT_EQ(output.out.text(), "");
  EXPECT_EQ(op.mStatus, Operation::kControllerSet | Operation::kInitialized | Operation::kParametersRead |
                            Operation::kSystemDefined);
}

// The initialize check comes before the controller and parameter checks: an operation with
// parameters read but not initialised gets the initialize message, and a refused configure leaves
// the managers untouched.
TEST_F(ConfigureTest, RefusedUntilInitializedAndParametersReadAndWithoutController) {
  const std::string notInitialized = "Operation::configure() : Retry AFTER calling Operation::initialize()\n";
  const std::string noParameters =
      "Operation::configure() : Retry AFTER calling Operation::readOperationPar(...)\n";

  EXPECT_EQ(op.configure(), -1);  // nothing done yet
  EXPECT_EQ(output.out.text(), notInitialized);

  output.out.clear();
  ASSERT_EQ(op.readOperationPar(folder.write("op.txt", kTypicalFile)), 0);
  op.setDaqController(&daq);
  output.out.clear();
  EXPECT_EQ(op.configure(), -1);  // parameters but not initialised
  EXPECT_EQ(output.out.text(), notInitialized);

  RecordingController second;
  Operation noPar;
  noPar.setDaqController(&second);
  ASSERT_EQ(noPar.initialize(), 0);
  output.out.clear();
  EXPECT_EQ(noPar.configure(), -1);
  EXPECT_EQ(output.out.text(), noParameters);
  EXPECT_TRUE(second.tcpAtConfigure.empty());
  EXPECT_EQ(second.mTcpComm.mIPAddress, "");

  // Initialised with a controller that was later withdrawn.
  ASSERT_EQ(op.initialize(), 0);
  op.setDaqController(nullptr);
  output.out.clear();
  EXPECT_EQ(op.configure(), -1);
  EXPECT_EQ(output.out.text(), kNoController);
  EXPECT_TRUE(daq.tcpAtConfigure.empty());
  EXPECT_EQ(daq.mTcpComm.mIPAddress, "");
}

// Even managers without buffers receive the address and both ports.
TEST_F(ConfigureTest, ControllerWhoseManagersHaveNoBuffersStillGetsAddressAndPorts) {
  // Like the base controller, whose initialize creates nothing.
  RecordingController bare(false);
  Operation other;
  other.setDaqController(&bare);
  ASSERT_EQ(other.initialize(), 0);
  ASSERT_EQ(other.readOperationPar(folder.write("op.txt", kTypicalFile)), 0);
  EXPECT_EQ(other.configure(), 0);
  EXPECT_EQ(bare.tcpAtConfigure, (std::vector<Peer>{{"192.168.1.10", 24}}));
  EXPECT_EQ(bare.udpAtConfigure, (std::vector<Peer>{{"192.168.1.10", 4660}}));
}

TEST(OperationEnableDout, WritesTheStartupRegisterSetInOrder) {
  // Chip 3 receives the whole sequence in this order; register 20 comes both first and later, and
  // addresses 13, 21 and 22 are not written, so both the set and its order are fixed.
  const std::vector<Write> expected = {
      {3, 20, 0x2641}, {3, 1, 0x0000},  {3, 2, 0x2800},  {3, 3, 0xFFFF},  {3, 4, 0xFFFF},  {3, 5, 0xD4FF},
      {3, 6, 0x7CD4},  {3, 7, 0xFF58},  {3, 8, 0xF258},  {3, 9, 0x00AA},  {3, 10, 0x4C4C}, {3, 11, 0x56D4},
      {3, 12, 0x7800}, {3, 14, 0xD5B7}, {3, 15, 0x1A96}, {3, 16, 0x0038}, {3, 17, 0x002D}, {3, 18, 0x00FF},
      {3, 19, 0x0600}, {3, 20, 0x0041}, {3, 23, 0x0000}, {3, 24, 0x0000}, {3, 25, 0x0500}, {3, 26, 0x0048},
      {3, 27, 0x8000}, {3, 28, 0x8206}, {3, 29, 0x0007}, {3, 30, 0x0000}, {3, 31, 0xF400}, {3, 32, 0x0000},
      {3, 33, 0x0000}, {3, 34, 0x000D},
  };
  RecordingController daq;
  Operation op;
  op.setDaqController(&daq);  // no initialize: enableDout checks no status bit
  OutputCapture output;
  EXPECT_EQ(op.enableDout(3), 0);  // although every write answered -1
  EXPECT_EQ(daq.writes, expected);
  EXPECT_EQ(output.out.text() + output.err.text(), "");
}

// Covers both an operation whose controller was never set and one set to nullptr; each gets -1 and
// the same message.
TEST(OperationEnableDout, RefusedWithoutController) {
  VerbosityScope quiet(0);
  Operation never;
  Operation nulled;
  nulled.setDaqController(nullptr);
  for (Operation* op : {&never, &nulled}) {
    OutputCapture output;
    EXPECT_EQ(op->enableDout(0), -1);
    EXPECT_EQ(output.out.text(), kNoController);
  }
}

// finalize returns 0 and never calls the controller's finalize, and it works without any
// controller too.
TEST(OperationFinalize, LeavesTheControllerAlone) {
  RecordingController daq;
  Operation op;
  op.setDaqController(&daq);
  EXPECT_EQ(op.finalize(), 0);
  EXPECT_EQ(daq.finalizeCalls, 0);
  Operation none;
  EXPECT_EQ(none.finalize(), 0);
}

}  // namespace
