/*
 * Starts the board emulator, waits for its listening line and parses both link ports from it. It
 * also supplies the arguments that request free ports and reads register values back out of the
 * emulator's summary text.
 */
#include "tests/support/EmulatorProcess.h"

#include <csignal>
#include <cstdio>
#include <cstdlib>

namespace testsupport {
namespace {

const char kListening[] = "listening: command link TCP ";

// The number after the last ':' before `from`'s next ',' or line end.
int portAfter(const std::string& text, std::size_t from) {
  // For "listening: command link TCP host:5000, register link UDP host:5001\n", starting at the
  // line gives 5000 and starting at the UDP part gives 5001. A missing colon in that range gives
  // 0.
  const std::size_t end = text.find_first_of(",\n", from);
  const std::size_t colon = text.rfind(':', end);
  if (colon == std::string::npos || colon < from) return 0;
  return std::atoi(text.c_str() + colon + 1);
}

}  // namespace

EmulatorProcess::EmulatorProcess(const std::string& path, const std::vector<std::string>& args,
                                 std::chrono::milliseconds startTimeout)
    : mProcess(path, args) {
  // The emulator flushes the line in one write, so it arrives whole.
  if (!mProcess.waitForOutput(kListening, startTimeout)) return;
  const std::string& out = mProcess.out();
  const std::size_t line = out.find(kListening);
  const std::size_t udp = out.find("register link UDP ", line);
  // Ports are taken only once the UDP part and the end of its line have arrived; otherwise both
  // stay 0 and listening() is false.
  if (udp == std::string::npos || out.find('\n', udp) == std::string::npos) return;
  mTcpPort = portAfter(out, line);
  mUdpPort = portAfter(out, udp);
}

ProcessResult EmulatorProcess::stop(int sig) { return mProcess.stop(sig); }

std::vector<std::string> withFreePorts(std::vector<std::string> args) {
  // Port 0 lets the system pick a free port for each link.
  args.insert(args.end(), {"--tcp-port", "0", "--udp-port", "0"});
  return args;
}

int registerInSummary(const std::string& summary, int module, int chip, int reg) {
  const std::string head = "chip " + std::to_string(chip) + " of module " + std::to_string(module) + " ";
  const std::size_t block = summary.find(head);
  if (block == std::string::npos) return -1;
  char label[16];
  // For reg 3 the label is " R03=0x" and the hex digits after it are parsed. The search starts at
  // the chip's block, so a label from a later block can match if this block lacks it.
  std::snprintf(label, sizeof label, " R%02d=0x", reg);
  const std::size_t at = summary.find(label, block);
  if (at == std::string::npos) return -1;
  return static_cast<int>(
      std::strtol(summary.c_str() + at + std::char_traits<char>::length(label), nullptr, 16));
}

}  // namespace testsupport
