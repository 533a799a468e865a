// The board-emulator program as a separate process: its command line, its
// start-up failures, and its clean stop with the summary.
#include <gtest/gtest.h>

#include <csignal>
#include <fstream>
#include <string>
#include <vector>

#include "tests/support/EmulatorProcess.h"
#include "tests/support/LoopbackSockets.h"
#include "tests/support/Process.h"
#include "tests/support/TempFolder.h"

namespace {

using testsupport::EmulatorProcess;
using testsupport::withFreePorts;

// Path of the emulator executable, as the FEI4_BOARD_EMULATOR_PATH macro gives it.
const char kEmulator[] = FEI4_BOARD_EMULATOR_PATH;

// Every run here is bounded at ten seconds. A program still running then is killed, its result has
// exited false, and the ASSERT_TRUE(r.exited) checks fail.
testsupport::ProcessResult runEmulator(const std::vector<std::string>& args) {
  return testsupport::runProcess(kEmulator, args, std::chrono::seconds(10));
}

TEST(BoardEmulatorProgram, HelpNamesEveryOptionAndExitsZero) {
  const testsupport::ProcessResult r = runEmulator({"--help"});
  ASSERT_TRUE(r.exited);
  EXPECT_EQ(r.exitStatus, 0);
  // Each option name must appear somewhere in standard output; the streamed option tells which one
  // is missing.
  for (const char* option : {"--address", "--tcp-port", "--udp-port", "--layout", "--ready-file", "--verbose",
                             "--quiet", "--drop-every", "--wrong-code-every", "--delay-ms", "--close-after",
                             "--threshold-mean", "--threshold-sigma", "--noise", "--noise-hits", "--seed", "--state-file",
                             "--chip-calibration", "--source-rate", "--source-spot", "--source-spectrum",
                             "--source-charge", "--source-width", "--truth-file", "--clock"})
    EXPECT_NE(r.out.find(option), std::string::npos) << option;
}

// One refused command line. name becomes the test's suffix, args is the whole argument list, and
// message is a piece of text that standard error must contain.
struct RefusedCase {
  const char* name;
  std::vector<std::string> args;
  const char* message;
};

// Lets gtest print just the case name in failure messages instead of the struct's raw bytes.
void PrintTo(const RefusedCase& c, std::ostream* os) { *os << c.name; }

class RefusedStart : public testing::TestWithParam<RefusedCase> {};

// Each refusal names what is wrong and exits 2 before serving anything.
TEST_P(RefusedStart, ExitsTwoWithTheReason) {
  const RefusedCase& c = GetParam();
  const testsupport::ProcessResult r = runEmulator(c.args);
  ASSERT_TRUE(r.exited);
  EXPECT_EQ(r.exitStatus, 2);
  // The reason is searched anywhere in standard error, which is printed whole on failure.
  EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
  // No "listening" on standard output shows that the program gave up before serving.
  EXPECT_EQ(r.out.find("listening"), std::string::npos);
}

// The name generator takes each case's name field, so every name must be unique and usable as part
// of a test identifier, as these CamelCase names are.
INSTANTIATE_TEST_SUITE_P(
    CommandLines, RefusedStart,
    testing::Values(
        RefusedCase{"UnknownOption", {"--bogus"}, "unknown option --bogus"},
        RefusedCase{"MissingValue", {"--tcp-port"}, "--tcp-port needs a value"},
        RefusedCase{"PortNotANumber", {"--udp-port", "46x"}, "--udp-port takes a number from 0 to 65535"},
        RefusedCase{"PortTooLarge", {"--tcp-port=70000"}, "not '70000'"},
        RefusedCase{"NegativeKnob", {"--drop-every", "-1"}, "--drop-every takes a number"},
        RefusedCase{"NegativeThreshold", {"--threshold-mean", "-5"}, "--threshold-mean takes a number from 0"},
        RefusedCase{"NoiseNotANumber", {"--noise=1e2x"}, "--noise takes a number from 0 to 100000, not '1e2x'"},
        RefusedCase{"NoiseHitRateAboveOne", {"--noise-hits", "1.5"}, "--noise-hits takes a number from 0 to 1"},
        RefusedCase{"NotANumberSigma", {"--threshold-sigma", "nan"}, "--threshold-sigma takes a number"},
        RefusedCase{"NegativeSeed", {"--seed", "-1"}, "--seed takes a whole number"},
        RefusedCase{"SeedMissing", {"--seed"}, "--seed needs a value"},
        RefusedCase{"HostName", withFreePorts({"--address", "localhost"}), "not a dotted-decimal IPv4"},
        RefusedCase{"ForeignAddress", withFreePorts({"--address", "192.0.2.1"}),
                    "cannot bind the command link"},
        RefusedCase{"CalibrationSlopeZero", withFreePorts({"--chip-calibration", "0:cinj_large=4.1,slope=0"}),
                    "--chip-calibration: slope takes a number from 0.001 to 100, not '0'"},
        RefusedCase{"CalibrationUnknownKey", withFreePorts({"--chip-calibration", "0:vcal=1"}),
                    "with the keys cinj_small, cinj_large, slope and offset, not 'vcal=1'"},
        RefusedCase{"CalibrationOfAnEmptyChannel", withFreePorts({"--chip-calibration", "1:slope=1.4"}),
                    "--chip-calibration names channel 1, but the board has 1 chip(s)"},
        RefusedCase{"SourceSpotOffTheChip", withFreePorts({"--source-spot", "81:10:2:2"}),
                    "--source-spot takes COLUMN:ROW:SIGMA_COLUMNS:SIGMA_ROWS"},
        RefusedCase{"UnknownSpectrum", withFreePorts({"--source-spectrum", "landau"}),
                    "--source-spectrum takes mip or line, not 'landau'"},
        RefusedCase{"UnknownClock", withFreePorts({"--clock", "fast"}), "--clock takes commands or wall"},
        RefusedCase{"TruthFileInMissingFolder", withFreePorts({"--truth-file", "/nonexistent/truth.tsv"}),
                    "cannot create the truth file /nonexistent/truth.tsv"},
        RefusedCase{"MissingLayout", withFreePorts({"--layout", "/nonexistent/layout"}),
                    "cannot read layout file /nonexistent/layout"}),
    [](const testing::TestParamInfo<RefusedCase>& info) { return std::string(info.param.name); });

TEST(BoardEmulatorProgram, BusyPortIsRefusedWithTheReason) {
  // The open socket holds a loopback TCP port that the emulator is then told to use. UDP port 0
  // lets that link take any port, so the TCP bind is the only failure.
  const testsupport::OwnedFd taken = testsupport::loopbackTcpSocket(true);
  const std::string port = std::to_string(testsupport::localPort(taken.get()));
  const testsupport::ProcessResult r = runEmulator({"--tcp-port", port, "--udp-port", "0"});
  ASSERT_TRUE(r.exited);
  EXPECT_EQ(r.exitStatus, 2);
  EXPECT_NE(r.err.find("cannot bind the command link (TCP) to 127.0.0.1:" + port), std::string::npos)
      << r.err;
}

TEST(BoardEmulatorProgram, LayoutWithAnImpossibleChipIdIsRefused) {
  testsupport::TempFolder folder;
  // Chip number 16 is the value under test; the module number and chip 0 before it are valid.
  const std::string layout = folder.write("layout.cfg", "Module 1: 0 16\n");
  const testsupport::ProcessResult r = runEmulator(withFreePorts({"--layout", layout}));
  ASSERT_TRUE(r.exited);
  EXPECT_EQ(r.exitStatus, 2);
  EXPECT_NE(r.err.find("chip number 16 of module 1 does not fit"), std::string::npos) << r.err;
}

// The charge per pulser step and the pixel settings are said at start.
TEST(BoardEmulatorProgram, StartLineGivesThePulserChargeAndPixelSettings) {
  // Only the mean, the noise hit rate and the seed are set here. The sigma, TDAC step and noise
  // figures in the expected line are therefore what the program uses when those options are
  // absent.
  EmulatorProcess emulator(kEmulator, withFreePorts({"--threshold-mean", "2500", "--noise-hits=0.001", "--seed", "42"}));
  ASSERT_TRUE(emulator.listening()) << emulator.err();
  // stop ends the program and returns all of its output, including the start lines written before
  // it listened.
  const testsupport::ProcessResult r = emulator.stop();
  EXPECT_NE(r.out.find("pulser: 53.4 e per PlsrDAC step with both injection capacitors"), std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("thresholds 2500 e mean, 150 e sigma at TDAC 16, 37.5 e per TDAC step; noise 100 e; "
                       "noise hits 0.001 per pixel per trigger; seed 42"),
            std::string::npos)
      << r.out;
}

class StopSignal : public testing::TestWithParam<int> {};

// Either signal ends it cleanly, with what it received and every chip's
// register image; the layout file decides which chips those are.
TEST_P(StopSignal, EndsCleanlyWithTheSummary) {
  testsupport::TempFolder folder;
  // The layout opens with a comment line, then puts chips 0 and 1 on module 1 and chip 5 on module
  // 2. The summary checks below look these chips up.
  const std::string layout = folder.write("layout.cfg", "## two modules\nModule 1: 0 1\nModule 2: 5\n");
  const std::string ready = folder.path() + "/ready";
  EmulatorProcess emulator(kEmulator, withFreePorts({"--layout", layout, "--ready-file", ready}));
  ASSERT_TRUE(emulator.listening()) << emulator.out() << emulator.err();

  // By the time the program listens, the ready file holds the ports it took, one per line, TCP
  // first and then UDP.
  std::ifstream readyFile(ready);
  std::string tcpLine, udpLine;
  std::getline(readyFile, tcpLine);
  std::getline(readyFile, udpLine);
  EXPECT_EQ(tcpLine, "tcp_port=" + std::to_string(emulator.tcpPort()));
  EXPECT_EQ(udpLine, "udp_port=" + std::to_string(emulator.udpPort()));

  const testsupport::OwnedFd host = testsupport::loopbackUdpSocket();
  // write register 29 = 7 on channel 2: chip 5 of module 2
  ASSERT_TRUE(testsupport::sendDatagramTo(
      host.get(), emulator.udpPort(), {0xFF, 0x80, 0x0C, 0x05, 0, 0, 0, 0x0C, 0x02, 0x1D, 0x00, 0x07, 0x01}));
  // Waiting for the reply before stopping makes sure the write was handled, so the summary counts
  // it.
  EXPECT_EQ(testsupport::receiveSome(host.get()).at(1), 0x88);

  const testsupport::ProcessResult r = emulator.stop(GetParam());
  // Ending by exit() rather than by the signal shows the program caught the signal; the streamed
  // signal number helps when it did not.
  ASSERT_TRUE(r.exited) << "signal " << r.signal;
  EXPECT_EQ(r.exitStatus, 0);
  EXPECT_NE(r.out.find("register link (UDP): 1 datagrams: 1 writes acknowledged"), std::string::npos)
      << r.out;
  // Only the addressed chip holds the new value. Registers of both chips on module 1 read zero,
  // which shows that every chip of the layout appears in the summary.
  EXPECT_EQ(testsupport::registerInSummary(r.out, 2, 5, 29), 7);
  EXPECT_EQ(testsupport::registerInSummary(r.out, 1, 0, 29), 0);
  EXPECT_EQ(testsupport::registerInSummary(r.out, 1, 1, 35), 0);
}

// Runs the clean-stop test once with SIGINT and once with SIGTERM.
INSTANTIATE_TEST_SUITE_P(Signals, StopSignal, testing::Values(SIGINT, SIGTERM));

}  // namespace
