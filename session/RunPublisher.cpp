/*
 * Sends a run's histograms for each chip to a monitor through a Publisher: one message per
 * histogram, plus a rates message computed against the previous set. publish throttles the sets
 * twice. Each chip waits mInterval after its own last set, and any set waits turn(), the interval
 * divided among the chip entries, after the last set of any chip. start resets a chip's state, and
 * end forces a final set after a bounded wait, then reports the outcome with that set's totals.
 */
#include "session/RunPublisher.h"

#include <algorithm>
#include <numeric>
#include <thread>
#include <utility>
#include <vector>

namespace fei4 {

namespace {

// The monitor's bins: ToT 1..16 and cluster sizes 1..64 (the run's
// histograms keep an always-empty bin 0 in front of both).
constexpr std::size_t kPageTotBins = RunHistograms::kTotBins - 1;
constexpr std::size_t kPageClusterSizeBins = RunHistograms::kClusterSizeBins - 1;

// One channel's part of a channel-major histogram, from bin `from` on.
template <typename T>
std::vector<T> channelPart(const std::vector<T>& all, int channel, std::size_t bins, std::size_t from = 0) {
  // Histograms hold kChannels equal blocks one after another; channel 2 starts at 2 * per, and
  // from then skips leading bins.
  const std::size_t per = all.size() / static_cast<std::size_t>(kChannels);
  const auto begin = all.begin() + static_cast<std::ptrdiff_t>(static_cast<std::size_t>(channel) * per + from);
  return std::vector<T>(begin, begin + static_cast<std::ptrdiff_t>(bins));
}

std::uint64_t sum(const std::vector<std::uint64_t>& values) {
  return std::accumulate(values.begin(), values.end(), std::uint64_t{0});
}

}  // namespace

RunPublisher::RunPublisher(Publisher& publisher, std::string board, std::string run, int module,
                           std::chrono::milliseconds interval)
    : mPublisher(publisher), mBoard(std::move(board)), mRun(std::move(run)), mModule(module), mInterval(interval) {}

nlohmann::json RunPublisher::identity(int chip) const {
  return {{"board", mBoard}, {"module", mModule}, {"chip", chip}, {"scan", mRun}};
}

void RunPublisher::start(int chip) {
  mChips[chip] = ChipState{};
  nlohmann::json header = identity(chip);
  header["region"] = nullptr;  // a run reads the whole chip
  mPublisher.send("start", header);
}

RunPublisher::Clock::duration RunPublisher::turn() const {
  // The interval is shared among the chip entries: 1 s with 4 entries gives 250 ms, and an empty
  // table counts as one entry.
  return mInterval / static_cast<int>(std::max<std::size_t>(1, mChips.size()));
}

bool RunPublisher::publish(int chip, const RunHistograms& histograms) {
  if (chip < 0 || chip >= kChannels) return false;
  const ChipState& state = mChips[chip];
  const Clock::time_point now = Clock::now();
  // A chip that published less than mInterval ago waits; a chip never published goes as soon as
  // the shared turn allows.
  if (state.published && now - state.last < mInterval) return false;
  if (now - mLastSet < turn()) return false;
  return send(chip, histograms, now);
}

bool RunPublisher::send(int chip, const RunHistograms& histograms, Clock::time_point now) {
  ChipState& state = mChips[chip];
  const std::size_t pixels = static_cast<std::size_t>(RunHistograms::kRows) * RunHistograms::kColumns;
  const auto occupancy = channelPart(histograms.occupancy(), chip, pixels);
  const auto tot = channelPart(histograms.tot(), chip, kPageTotBins, 1);
  const auto clusterSize = channelPart(histograms.clusterSize(), chip, kPageClusterSizeBins, 1);
  const auto clusterCharge = channelPart(histograms.clusterCharge(), chip, RunHistograms::kChargeBins);
  const auto relativeBcid = channelPart(histograms.relativeBcid(), chip, RunHistograms::kRelativeBcidBins);
  const auto lv1id = channelPart(histograms.lv1id(), chip, RunHistograms::kLv1idBins);
  // Every hit has a ToT and every event an LV1ID: the totals come free.
  const std::uint64_t hits = sum(channelPart(histograms.tot(), chip, RunHistograms::kTotBins));
  const std::uint64_t events = sum(lv1id);

  nlohmann::json totals = identity(chip);
  totals["hits"] = hits;
  totals["triggers"] = events;
  bool whole = true;
  const auto send = [&](const char* kind, nlohmann::json header, const ArrayFrame& frame) {
    // Each send runs even after an earlier failure, because the call comes before && whole; whole
    // only records whether all of them went out.
    whole = mPublisher.send(kind, std::move(header), {frame}) && whole;
  };
  send("occupancy", totals,
       arrayFrame("occupancy", occupancy,
                  {static_cast<std::size_t>(RunHistograms::kRows), static_cast<std::size_t>(RunHistograms::kColumns)}));
  send("tot", totals, arrayFrame("tot", tot, {tot.size()}));
  send("cluster_size", totals, arrayFrame("cluster_size", clusterSize, {clusterSize.size()}));
  nlohmann::json charge = totals;
  charge["bin_width"] = RunHistograms::kChargeBinWidth;
  send("cluster_charge", charge, arrayFrame("cluster_charge", clusterCharge, {clusterCharge.size()}));
  send("relative_bcid", totals, arrayFrame("relative_bcid", relativeBcid, {relativeBcid.size()}));
  send("lv1id", totals, arrayFrame("lv1id", lv1id, {lv1id.size()}));

  if (state.published) {
    const double seconds = std::chrono::duration<double>(now - state.last).count();
    if (seconds > 0) {
      nlohmann::json rates = identity(chip);
      // Rates use the change since the previous set: 5000 hits now, 3000 before and 2 s apart give
      // 1000 per second.
      rates["hit_rate"] = static_cast<double>(hits - state.hits) / seconds;
      rates["trigger_rate"] = static_cast<double>(events - state.events) / seconds;
      rates["interval_s"] = seconds;
      whole = mPublisher.send("rates", rates) && whole;
    }
  }
  // The state advances even when messages were dropped, so the next rates cover only the time
  // since this set.
  state.published = true;
  state.last = now;
  state.hits = hits;
  state.events = events;
  mLastSet = now;
  return whole;
}

void RunPublisher::progress(int chip, double fraction, const std::string& text) {
  nlohmann::json header = identity(chip);
  header["fraction"] = fraction;
  header["text"] = text;
  mPublisher.send("progress", header);
}

void RunPublisher::error(int chip, const std::string& call, const std::string& message) {
  nlohmann::json header = identity(chip);
  header["call"] = call;
  header["message"] = message;
  mPublisher.send("error", header);
}

void RunPublisher::end(int chip, const RunHistograms& histograms, const std::string& outcome,
                       const std::string& message) {
  if (chip >= 0 && chip < kChannels) {
    // Waits out the rest of the shared turn, capped at kEndWait: with a 250 ms turn and the last
    // set 100 ms ago, it waits 150 ms. The final set then goes out without the throttle checks.
    const Clock::duration wait = std::min<Clock::duration>(turn() - (Clock::now() - mLastSet), kEndWait);
    if (wait > Clock::duration::zero()) std::this_thread::sleep_for(wait);
    send(chip, histograms, Clock::now());
  }
  // The end message repeats the totals of the last set sent for this chip.
  const ChipState& state = mChips[chip];
  nlohmann::json header = identity(chip);
  header["outcome"] = outcome;
  header["message"] = message;
  header["hits"] = state.hits;
  header["triggers"] = state.events;
  mPublisher.send("end", header);
}

}  // namespace fei4
