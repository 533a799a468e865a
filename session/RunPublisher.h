#ifndef SESSION_RUNPUBLISHER_H
#define SESSION_RUNPUBLISHER_H

// A data-taking run's live state for the monitor: per chip the run's
// histograms (occupancy, ToT, cluster size and charge, relative BCID,
// LV1ID), its hit and event rates, progress, failures and outcome, as the
// monitor's message kinds (session/MonitorMessages.md). The run calls
// publish() for each chip as often as it likes (after every batch, say):
// a chip's histograms go out at most once per `interval`, and the chips
// take turns (one chip's set every interval / chips), so the data path
// pays for a few copies a second, never for every batch, and the
// publisher's short queue never gets all chips' maps at once (it would
// drop most of them). Like the Publisher it never waits, except end(),
// briefly, for the chip's turn. Calls come from the run's one thread.

#include <chrono>
#include <cstdint>
#include <map>
#include <string>

#include "data/RunHistograms.h"
#include "session/Publisher.h"

namespace fei4 {

class RunPublisher {
 public:
  // `board` names the readout board ("address:port"), `run` what the page
  // shows as the scan's name ("run 12"), `module` the chips' module.
  RunPublisher(Publisher& publisher, std::string board, std::string run = "run", int module = 0,
               std::chrono::milliseconds interval = std::chrono::milliseconds(200));

  // The run starts on this chip (its histograms' channel): the page starts
  // the chip's view afresh.
  void start(int chip);
  // Chip `chip`'s part of the histograms, with its totals (hits: the ToT
  // histogram's sum; events: the LV1ID histogram's) and the rates since
  // the chip's previous publication. Skipped while the chip's last one is
  // younger than the interval or another chip's is younger than its turn.
  // Returns whether it went out whole (false: skipped, or a message
  // dropped by the publisher).
  bool publish(int chip, const RunHistograms& histograms);
  // How far the run is (0..1, e.g. triggers sent of those asked for) and a
  // line saying so.
  void progress(int chip, double fraction, const std::string& text);
  // A failure on the chip's data path (shown on the page, counted by the
  // monitor's readout_errors alarm).
  void error(int chip, const std::string& call, const std::string& message);
  // The run has ended on this chip: its final histograms (after waiting
  // for its turn, at most kEndWait), then the outcome ("complete",
  // "cancelled" or "failed") with a message.
  void end(int chip, const RunHistograms& histograms, const std::string& outcome, const std::string& message);

 private:
  using Clock = std::chrono::steady_clock;
  struct ChipState {
    Clock::time_point last{};
    bool published = false;
    std::uint64_t hits = 0;
    std::uint64_t events = 0;
  };

  // Longest end() waits for the chip's turn: bounded, so that a run's end
  // is never held up for long, long enough that eight chips' final maps
  // fit the publisher's queue one after another.
  static constexpr std::chrono::milliseconds kEndWait{100};

  nlohmann::json identity(int chip) const;
  Clock::duration turn() const;
  bool send(int chip, const RunHistograms& histograms, Clock::time_point now);

  Publisher& mPublisher;
  std::string mBoard;
  std::string mRun;
  int mModule;
  std::chrono::milliseconds mInterval;
  std::map<int, ChipState> mChips;
  Clock::time_point mLastSet{};  // the latest histograms of any chip
};

}  // namespace fei4

#endif
