// board-emulator: plays the readout board on this machine, on both links,
// so that the programs and controllers run without hardware.

#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <string>

#include "emulator/AnalogOptions.h"
#include "emulator/BoardLayout.h"
#include "emulator/EmulatedBoard.h"
#include "emulator/EmulatorLog.h"
#include "emulator/EmulatorServer.h"
#include "emulator/SourceOptions.h"
#include "emulator/StateFile.h"
#include "emulator/TruthFile.h"

namespace {

const char kUsage[] =
    "Usage: board-emulator [options]\n"
    "\n"
    "Plays the FE-I4B readout board on this machine: the command link (TCP,\n"
    "message packets carrying FE-I4B commands) and the register link (UDP,\n"
    "command packets to the firmware registers), with a model of every chip\n"
    "behind the board. Runs until SIGINT or SIGTERM, then prints what it\n"
    "received and the register image of each chip.\n"
    "\n"
    "Options:\n"
    "  --address A          IPv4 address both links bind to (default 127.0.0.1;\n"
    "                       0.0.0.0 serves every interface of the machine)\n"
    "  --tcp-port P         command-link port (default 24; 0 picks a free port)\n"
    "  --udp-port P         register-link port (default 4660; 0 picks a free port)\n"
    "  --layout FILE        system configuration file naming the modules and chips\n"
    "                       (default: module 1 holding chip 0)\n"
    "  --ready-file FILE    once both links listen, write FILE with the lines\n"
    "                       tcp_port=P and udp_port=P\n"
    "  --state-file FILE    write every chip's registers, pixel latches and shift\n"
    "                       registers to FILE as JSON: at start, on SIGUSR1 and at\n"
    "                       the end (each time whole, by rename)\n"
    "  -v, --verbose        one line per command (twice: the packet bytes too)\n"
    "  -q, --quiet          report only problems with the input\n"
    "  --drop-every N       leave out every Nth reply (both links counted together)\n"
    "  --wrong-code-every N send every Nth reply that carries a code with a wrong one\n"
    "  --delay-ms D         hold every reply D milliseconds\n"
    "  --close-after N      close a command-link connection after its Nth message\n";

// Closes the option list; main prints the analog and source option texts between kUsage and this
// text.
const char kUsageEnd[] =
    "  -h, --help           this text\n"
    "\n"
    "Ports below 1024 (the default 24) need root, or a private network namespace:\n"
    "  unshare -rn sh -c 'ip link set lo up; board-emulator & ...'\n"
    "Once serving, it prints one line beginning \"listening:\".\n";

// Defaults match the usage text; faults, analog and source are filled in by their own parsers.
struct Options {
  std::string address = "127.0.0.1";
  int tcpPort = 24;
  int udpPort = 4660;
  std::string layoutFile;
  std::string readyFile;
  std::string stateFile;
  int verbosity = EmulatorLog::kNormal;
  FaultKnobs faults;
  AnalogSettings analog;
  SourceOptions source;
};

// The server's wake descriptor, read by the signal handlers; it is -1 until installStopHandlers
// sets it, so a signal arriving earlier writes nothing, and sig_atomic_t lets a handler read it
// whole.
volatile sig_atomic_t gStopFd = -1;

// Writes one byte to the wake descriptor, one of the few calls allowed in a signal handler; the
// handler has nowhere to report a failed write.
void wakeServer(char byte) {
  if (gStopFd >= 0) [[maybe_unused]]
    const ssize_t written = ::write(gStopFd, &byte, 1);
}

void onStopSignal(int) { wakeServer(EmulatorServer::kWakeStop); }
void onStateSignal(int) { wakeServer(EmulatorServer::kWakeStateRequest); }

// Accepts only a whole decimal number inside [low, high]: "12x" fails because end stops at 'x',
// "70000" fails the port range 0 to 65535, and a value beyond long sets errno to ERANGE.
bool parseNumber(const std::string& text, long low, long high, long& value) {
  if (text.empty()) return false;
  errno = 0;
  char* end = nullptr;
  value = std::strtol(text.c_str(), &end, 10);
  return errno == 0 && *end == '\0' && value >= low && value <= high;
}

// Parses argv into options; on failure returns false with the message.
bool parseOptions(int argc, char** argv, Options& options, bool& help, std::string& error) {
  for (int i = 1; i < argc; ++i) {
    std::string name = argv[i];
    std::string value;
    bool hasValue = false;
    // Only options starting with "--" may carry their value after '=': "--tcp-port=0" becomes name
    // "--tcp-port" and value "0", while "-v=1" stays whole and is rejected as unknown.
    if (const auto eq = name.find('='); name.rfind("--", 0) == 0 && eq != std::string::npos) {
      value = name.substr(eq + 1);
      name.erase(eq);
      hasValue = true;
    }
    if (name == "-h" || name == "--help") {
      help = true;
      continue;
    }
    if (name == "-v" || name == "--verbose") {
      ++options.verbosity;
      continue;
    }
    // -vv is matched as one word; any other bundle of short flags is unknown.
    if (name == "-vv") {
      options.verbosity += 2;
      continue;
    }
    // Quiet replaces the verbosity, so in "-v -q" the later -q wins, while in "-q -v" the -v
    // raises it again from kQuiet.
    if (name == "-q" || name == "--quiet") {
      options.verbosity = EmulatorLog::kQuiet;
      continue;
    }
    const bool known = name == "--address" || name == "--tcp-port" || name == "--udp-port" ||
                       name == "--layout" || name == "--ready-file" || name == "--state-file" || name == "--drop-every" ||
                       name == "--wrong-code-every" || name == "--delay-ms" || name == "--close-after" ||
                       isAnalogOption(name) || isSourceOption(name);
    if (!known) return error = "unknown option " + name, false;
    // A value not given with '=' is the next argument, whatever it looks like: "--layout -v" takes
    // "-v" as the file name.
    if (!hasValue) {
      if (i + 1 >= argc) return error = name + " needs a value", false;
      value = argv[++i];
    }
    long number = 0;
    const auto numeric = [&](long low, long high) {
      if (parseNumber(value, low, high, number)) return true;
      error = name + " takes a number from " + std::to_string(low) + " to " + std::to_string(high) +
              ", not '" + value + "'";
      return false;
    };
    // parseAnalogOption returns true for a name it owns and sets error for a bad value; both
    // branches rely on error being empty here, which holds because every earlier failure has
    // already returned.
    if (parseAnalogOption(name, value, options.analog, error)) {
      if (!error.empty()) return false;
    } else if (isSourceOption(name)) {
      parseSourceOption(name, value, options.source, error);
      if (!error.empty()) return false;
    } else if (name == "--address")
      options.address = value;
    else if (name == "--layout")
      options.layoutFile = value;
    else if (name == "--ready-file")
      options.readyFile = value;
    else if (name == "--state-file")
      options.stateFile = value;
    else if (name == "--tcp-port") {
      if (!numeric(0, 65535)) return false;
      options.tcpPort = static_cast<int>(number);
    } else if (name == "--udp-port") {
      if (!numeric(0, 65535)) return false;
      options.udpPort = static_cast<int>(number);
    } else {
      // What is left are the four fault knobs, each taking 0 to 1000000.
      if (!numeric(0, 1000000)) return false;
      const auto knob = static_cast<unsigned int>(number);
      if (name == "--drop-every")
        options.faults.dropEvery = knob;
      else if (name == "--wrong-code-every")
        options.faults.wrongCodeEvery = knob;
      else if (name == "--delay-ms")
        options.faults.delayMs = knob;
      else
        options.faults.closeAfter = knob;
    }
  }
  return true;
}

// Written under a temporary name and renamed, so that whoever waits for
// the file never reads half of it.
bool writeReadyFile(const std::string& path, const EmulatorServer& server) {
  // The temporary sits beside path, so the rename replaces the ready file in one step on the same
  // file system.
  const std::string temporary = path + ".tmp";
  {
    // The inner scope closes the stream before the rename.
    std::ofstream out(temporary);
    out << "tcp_port=" << server.tcpPort() << "\nudp_port=" << server.udpPort() << '\n';
    if (!out.flush()) return false;
  }
  return std::rename(temporary.c_str(), path.c_str()) == 0;
}

// Stores the descriptor before any handler is installed, so the first signal already finds it;
// SIGPIPE is ignored so that writing to a peer that has closed fails with EPIPE instead of ending
// the process.
void installStopHandlers(int stopFd) {
  gStopFd = stopFd;
  struct sigaction action {};
  action.sa_handler = onStopSignal;
  sigemptyset(&action.sa_mask);
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGTERM, &action, nullptr);
  action.sa_handler = onStateSignal;
  sigaction(SIGUSR1, &action, nullptr);
  signal(SIGPIPE, SIG_IGN);
}

}  // namespace

// Exits 2 on a bad option or a failed setup and 0 after a stop; --help is answered only when every
// option has parsed.
int main(int argc, char** argv) {
  Options options;
  bool help = false;
  std::string error;
  if (!parseOptions(argc, argv, options, help, error)) {
    std::cerr << "board-emulator: " << error << "\n(board-emulator --help lists the options)" << std::endl;
    return 2;
  }
  if (help) {
    std::cout << kUsage << kAnalogOptionsUsage << kSourceOptionsUsage << kUsageEnd;
    return 0;
  }
  EmulatorLog log(std::cout, std::cerr, options.verbosity);

  // Warnings are logged even when the layout then fails.
  const BoardLayout layout =
      options.layoutFile.empty() ? defaultBoardLayout() : readBoardLayoutFile(options.layoutFile);
  for (const std::string& warning : layout.warnings) log.problem("layout: " + warning);
  if (!layout.ok()) {
    log.problem("layout: " + layout.error);
    return 2;
  }

  // Channels number the layout's chips from 0: with two chips, a calibration for channel 2 is
  // refused.
  for (const auto& calibration : options.analog.calibrations) {
    if (calibration.first >= static_cast<int>(layout.chips.size())) {
      log.problem("--chip-calibration names channel " + std::to_string(calibration.first) + ", but the board has " +
                  std::to_string(layout.chips.size()) + " chip(s) on channels from 0");
      return 2;
    }
  }
  EmulatedBoard board(layout.chips, log, options.analog, options.source.source);
  TruthFile truth;
  if (!options.source.truthFile.empty()) {
    if (!truth.open(options.source.truthFile, error)) {
      log.problem(error);
      return 2;
    }
    // Captures truth and board by reference; both live until main returns, after the server has
    // stopped. The particle's channel picks the chip whose readout turns the bunch crossing into
    // the BCID that is written.
    board.onParticle = [&](const Particle& particle, int fired) {
      const EmulatedChip& chip = board.mChips[static_cast<std::size_t>(particle.channel)];
      truth.write(particle, chip.readout.bcId(particle.bunchCrossing), fired);
    };
  }
  // With port 0 the system picks the port; the ready file and the listening line show the ports
  // from tcpPort() and udpPort().
  EmulatorServer server(board, log, options.faults);
  if (!server.open(options.address, options.tcpPort, options.udpPort, error)) {
    log.problem(error);
    return 2;
  }
  // Incremented before each attempted dump, so sequence counts from 1 and a failed write still
  // uses up its number.
  unsigned long stateDumps = 0;
  // Returns true when no state file is asked for, so the start dump cannot fail then.
  const auto writeState = [&](const char* reason) {
    if (options.stateFile.empty()) return true;
    std::string why;
    if (replaceFileAtomically(options.stateFile, boardStateJson(board, reason, ++stateDumps), why)) {
      log.command(std::string("state written to ") + options.stateFile + " (" + reason + ")");
      return true;
    }
    log.problem("state file: " + why);
    return false;
  };
  // A failed dump on request is only logged and serving goes on, unlike the start dump below,
  // which ends the process.
  server.onStateRequest([&] {
    if (options.stateFile.empty())
      log.problem("SIGUSR1 asks for the state, but no --state-file names where to write it");
    else
      writeState("signal");
  });
  // The first dump shows the power-up state and proves the path writable
  // before a host relies on it.
  if (!writeState("start")) return 2;
  // Needs the server's wake descriptor, so it follows server.open; until here SIGINT and SIGTERM
  // keep their default action.
  installStopHandlers(server.wakeDescriptor());
  if (options.source.freeRunningClock()) board.startFreeRunningClock();

  log.note("board with " + std::to_string(board.mChips.size()) + " chip(s) from " +
           (options.layoutFile.empty() ? std::string("the default layout (module 1, chip 0)")
                                       : options.layoutFile) +
           "; faults: " + options.faults.describe());
  log.note(describeAnalog(options.analog));
  log.note(describeSource(options.source));
  // Written after the server listens, so a script that sees the file can connect to both ports at
  // once.
  if (!options.readyFile.empty() && !writeReadyFile(options.readyFile, server)) {
    log.problem("cannot write the ready file " + options.readyFile);
    return 2;
  }
  // Printed at every verbosity: who can reach the board matters, and
  // scripts and tests wait for the listening line.
  if (server.address().rfind("127.", 0) != 0)
    std::cout << "board-emulator: " << server.address() << " is not a loopback address: "
              << (server.address() == "0.0.0.0" ? "every network of this machine" : "its network")
              << " reaches both links" << std::endl;
  std::cout << "board-emulator: listening: command link TCP " << server.address() << ':' << server.tcpPort()
            << ", register link UDP " << server.address() << ':' << server.udpPort() << std::endl;

  // Serves both links; SIGINT and SIGTERM reach it as a kWakeStop byte on the wake descriptor, and
  // SIGUSR1 as kWakeStateRequest.
  server.run();
  // Pushes buffered truth lines to the file before the final reports.
  truth.flush();
  // A failed exit dump is logged but does not change the exit status.
  writeState("exit");

  std::cout << "board-emulator: stopping; what the board received:\n";
  board.printSummary(std::cout);
  server.printSummary(std::cout);
  std::cout << "problems with the input: " << log.problems() << std::endl;
  // Problems with the input are counted and printed, not reflected in the status.
  return 0;
}
