#include "session/Bringup.h"

#include <chrono>
#include <thread>

#include "chip/StartupSequence.h"

namespace fei4 {

namespace {

// A chip's data output is normally ready at the first poll after its
// registers were written; a few more give a slow board time to lock.
constexpr int kReadinessPolls = 20;
constexpr auto kReadinessPause = std::chrono::milliseconds(5);

Result checkReady(Board& board, const ChipRef& chip, const std::string& linkEndpoint) {
  for (int poll = 0; poll < kReadinessPolls; ++poll) {
    unsigned readiness = 0;
    if (Result read = board.readStatus(kReadinessRegister, readiness); !read) return read;
    if ((readiness >> chip.channel) & 1u) return Result::success();
    std::this_thread::sleep_for(kReadinessPause);
  }
  return Result::board("chip " + chipName(chip) + " is not ready: bit " + std::to_string(chip.channel) +
                       " of the readiness register of " + linkEndpoint + " stays clear");
}

Result bringUpChip(Board& board, RegisterCache& cache, const ChipRef& chip, const std::string& linkEndpoint) {
  if (Result r = board.identifyChip(chip); !r) return r;
  // Initialise: back to power-up values, in configuration mode.
  if (Result r = board.send(chip, ChipCommand::kGlobalReset, 0); !r) return r;
  cache.cleared(chip);
  if (Result r = board.send(chip, ChipCommand::kConfMode, 0); !r) return r;
  // Configure: the start-up register values, one acknowledged write each.
  for (const RegisterValue& reg : kStartupImage) {
    if (Result r = cache.write(board, chip, reg.address, reg.value); !r) return r;
  }
  return checkReady(board, chip, linkEndpoint);
}

}  // namespace

Result bringUp(Board& board, RegisterCache& cache, const std::vector<ChipRef>& layout,
               const std::string& linkEndpoint, std::vector<ChipBringup>& chips) {
  chips.clear();
  const Result channels = board.selectChannels(layout);
  int notReady = 0;
  for (const ChipRef& chip : layout) {
    ChipBringup state;
    state.chip = chip;
    const Result result = channels ? bringUpChip(board, cache, chip, linkEndpoint) : channels;
    state.ready = result.ok;
    state.message = result.message;
    if (!state.ready) ++notReady;
    chips.push_back(state);
  }
  if (notReady == 0) return Result::success();
  return Result::board(std::to_string(notReady) + " of " + std::to_string(layout.size()) +
                       (layout.size() == 1 ? " chip" : " chips") + " not ready on " + linkEndpoint);
}

}  // namespace fei4
