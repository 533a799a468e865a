/*
 * Runs a data-taking session end to end. takeData checks the request and draws a run number. It
 * then prepares each chip (registers known, self-trigger set or cleared, dense data on) and
 * creates the run file. The main loop interleaves three tasks: sending due LV1 bursts built by
 * TriggerSchedule and dueTriggerMessages, receiving link bytes, and passing them through RunChain.
 * RunChain frames the bytes, splits them by channel, writes raw records, builds events and
 * clusters, and appends them to the file. After a limit or the stop flag, the loop drains the link
 * until it goes quiet. Whatever happened, the chips are then restored and a run log line is
 * appended.
 */
#include "session/DataRun.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <ctime>
#include <memory>
#include <random>
#include <sstream>

#include "chip/CommandStream.h"
#include "chip/PixelLayout.h"
#include "daq/FEI4B.h"
#include "data/Clusterer.h"
#include "data/DataReader.h"
#include "data/EventBuilder.h"
#include "run/RunFile.h"
#include "session/Fields.h"
#include "session/LinkCommands.h"
#include "session/RunLog.h"

namespace fei4 {
namespace {

using Clock = std::chrono::steady_clock;

constexpr double kBunchCrossingS = 25e-9;
// Closest LV1s: one read-out window (16 crossings) apart.
constexpr int kShortestTriggerGapBits = 16;
// 1 / (16 × 25 ns) gives 2.5 MHz, the upper bound checkDataRun allows for --rate.
constexpr double kHighestRateHz = 1.0 / (kShortestTriggerGapBits * kBunchCrossingS);
// The longest the loop sleeps in one receive: the trigger schedule and the
// stop flag are looked at this often.
constexpr std::chrono::milliseconds kLongestWait{1};
constexpr std::chrono::milliseconds kSelfTriggerWait{20};
// After the last trigger, the data of its window: the link quiet this long
// ends the run, at most kLongestDrain after the stop.
constexpr std::chrono::milliseconds kDrainQuiet{200};
constexpr std::chrono::milliseconds kLongestDrain{3000};
constexpr std::size_t kReceiveBytes = std::size_t{1} << 16;
constexpr unsigned kDenseDataCommand = 0x20;

// Looks the name up and dereferences it unchecked, so only field names known to exist may be
// passed here.
unsigned fieldOf(const RegisterImage& registers, const char* name) { return readField(*lookupField(name), registers); }

std::string isoTime(std::chrono::system_clock::time_point when) {
  const std::time_t seconds = std::chrono::system_clock::to_time_t(when);
  std::tm utc{};
  // gmtime_r gives UTC, matching the trailing Z in the format.
  gmtime_r(&seconds, &utc);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &utc);
  return text;
}

std::int64_t nanosecondsSinceEpoch() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

std::string runFileName(int runNumber) {
  char name[32];
  // Zero-pads to six digits; for example, run 42 becomes "run_000042.h5".
  std::snprintf(name, sizeof name, "run_%06d.h5", runNumber);
  return name;
}

// The host's trigger schedule: the time of the next LV1 after each one.
class TriggerSchedule {
 public:
  // The exponential distribution takes rateHz as its rate, so its mean gap is 1/rateHz, the same
  // as the fixed periodic gap.
  TriggerSchedule(TriggerSource source, double rateHz, std::uint64_t seed)
      : mRandom(source == TriggerSource::kRandom), mMeanGapS(1.0 / rateHz), mEngine(seed), mGap(rateHz) {}
  // Seconds from the previous LV1 to the next.
  double nextGapS() {
    // For example, at 1000 Hz a random gap averages 1 ms. Any draw below 400 ns (16 × 25 ns) is
    // raised to 400 ns.
    const double gap = mRandom ? mGap(mEngine) : mMeanGapS;
    // Two LV1s closer than one window would read the same crossings twice.
    return std::max(gap, kShortestTriggerGapBits * kBunchCrossingS);
  }

 private:
  bool mRandom;
  double mMeanGapS;
  std::mt19937_64 mEngine;
  std::exponential_distribution<double> mGap;
};

// The LV1s due now, each followed by idle bits up to the next one's time
// when that is in the same message.
std::vector<link::Payload> dueTriggerMessages(const std::vector<double>& gapsBits) {
  std::vector<link::Payload> messages;
  CommandStream stream;
  for (std::size_t i = 0; i < gapsBits.size(); ++i) {
    // An LV1 that would overflow the message's bit budget closes the current message and starts a
    // new one.
    if (stream.bitCount() + link::kLv1Bits > static_cast<std::size_t>(8 * kMaxMessagePayload)) {
      messages.push_back(stream.bytes());
      stream = CommandStream();
    }
    stream.trigger();
    // The last LV1 gets no trailing idle bits; the host clock times the next burst.
    if (i + 1 == gapsBits.size()) break;
    // gapsBits[i+1] counts crossings from one LV1's start to the next, so the LV1's own bits are
    // subtracted to leave the idle between them. gapsBits[0] is never read.
    const double idle = gapsBits[i + 1] - link::kLv1Bits;
    const std::size_t after = stream.bitCount() + static_cast<std::size_t>(idle) + link::kLv1Bits;
    // A gap that does not fit the message starts the next one instead.
    if (idle > 0 && after <= static_cast<std::size_t>(8 * kMaxMessagePayload)) stream.idle(static_cast<int>(idle));
  }
  if (!stream.empty()) messages.push_back(stream.bytes());
  return messages;
}

Result setDenseData(Board& board, bool on) {
  const std::uint8_t payload = on ? 1 : 0;
  return board.sendCommandId(kDenseDataCommand, {payload}, on ? "switching dense data on" : "switching dense data off");
}

// GateHitOr, and HitBus 0 exactly in the enabled pixels: the pixels that are
// read out drive HitOr, a masked (noisy) pixel never triggers.
Result prepareSelfTrigger(Board& board, RegisterCache& cache, const ChipRef& chip, bool on) {
  // The chip is put in configuration mode before pixel or register writes. With on false, only
  // GateHitOr is cleared and the pixel latches stay as they are.
  if (Result r = board.send(chip, ChipCommand::kConfMode, 0); !r) return r;
  if (on) {
    FEI4B& model = cache.model(chip);
    if (Result r = board.readPixels(chip, model); !r) return r;
    for (unsigned short& word : model.mPixelLatches) {
      const bool enabled = (word >> kEnableLatch) & 1u;
      // HitBus is cleared where Enable is set and set everywhere else, so only enabled pixels
      // drive HitOr.
      word = static_cast<unsigned short>(enabled ? (word & ~(1u << kHitBusLatch)) : (word | (1u << kHitBusLatch)));
    }
    if (Result r = board.writePixels(chip, model); !r) return r;
  }
  return cache.writeField(board, chip, *lookupField("GateHitOr"), on ? 1 : 0);
}

// The records of one receive, split by channel, into the file and the
// builder; then the complete events and their clusters.
class RunChain {
 public:
  RunChain(RunFile& file, const std::vector<ChipRef>& chips) : mFile(file) {
    // Builds a bit mask of the requested channels, used by place to decide which records reach the
    // event builder.
    for (const ChipRef& chip : chips) mChannels |= 1u << chip.channel;
    // With exactly one chip, records that carry no channel can still be attributed to it.
    if (chips.size() == 1) mOnlyChannel = chips.front().channel;
  }
  EventBuilder& builder() { return mBuilder; }

  Result take(const std::uint8_t* bytes, std::size_t size, std::uint64_t& dropped) {
    // Each record takes three bytes, so the buffer holds the framer's worst-case record count for
    // this many input bytes.
    mRecords.resize(RecordFramer::recordRoomFor(size) * 3);
    mChannelOf.resize(RecordFramer::recordRoomFor(size));
    std::size_t taken = 0;
    while (taken < size) {
      std::size_t count = 0;
      const std::size_t used = mFramer.take(bytes + taken, size - taken, mRecords.data(), count, UINT64_MAX,
                                            mChannelOf.data());
      if (Result s = place(count, dropped); !s) return s;
      // The framer used no bytes, which leaves only a partial record; it is kept in the framer for
      // the next receive.
      if (used == 0) break;
      taken += used;
    }
    return events();
  }

  Result finish() {
    // Flushes events the builder still holds, so the last triggers' data reaches the file.
    mBuilder.finish();
    return events();
  }

 private:
  Result place(std::size_t count, std::uint64_t& dropped) {
    const std::int64_t now = nanosecondsSinceEpoch();
    for (std::size_t first = 0; first < count;) {
      std::size_t end = first + 1;
      while (end < count && mChannelOf[end] == mChannelOf[first]) ++end;
      int channel = mChannelOf[first];
      // Records of the one-record format name no channel: with one chip
      // they are its; otherwise they cannot be placed.
      if (channel == RecordFramer::kNoChannel && mOnlyChannel >= 0) channel = mOnlyChannel;
      const std::uint8_t* run = mRecords.data() + 3 * first;
      const RawRecords raw{channel, mMessage++, now, run, end - first};
      // Every group goes to the raw file, including groups whose channel is not among the run's
      // chips.
      if (Result s = mFile.appendRaw(raw); !s) return s;
      if (channel < 8 && ((mChannels >> channel) & 1u))
        mBuilder.add(channel, run, 3 * (end - first));
      else
        dropped += end - first;
      first = end;
    }
    return Result::success();
  }

  Result events() {
    mClusters.clear();
    // Clusters only the events completed so far, then clears the builder's output so no event is
    // appended twice.
    mClusterer.cluster(mBuilder.output(), mClusters);
    if (Result s = mFile.appendEvents(mBuilder.output(), mClusters); !s) return s;
    mBuilder.clearOutput();
    return mFile.flushIfDue();
  }

  RunFile& mFile;
  EventBuilder mBuilder;
  Clusterer mClusterer;
  RecordFramer mFramer;
  std::vector<Cluster> mClusters;
  std::vector<std::uint8_t> mRecords;
  std::vector<std::uint8_t> mChannelOf;
  std::uint64_t mMessage = 0;
  unsigned mChannels = 0;
  int mOnlyChannel = -1;
};

std::string rateText(double hz) {
  std::ostringstream text;
  text.precision(4);
  text << hz;
  return text.str();
}

std::string chipsText(const std::vector<ChipRef>& chips) {
  std::string text;
  for (const ChipRef& chip : chips) text += (text.empty() ? "" : ",") + chipName(chip);
  return text;
}

}  // namespace

const char* triggerSourceName(TriggerSource source) {
  switch (source) {
    case TriggerSource::kSelf: return "self";
    case TriggerSource::kRandom: return "random";
    case TriggerSource::kPeriodic: return "periodic";
  }
  // Reached only for a value outside the three enumerators.
  return "self";
}

bool triggerSourceOfName(const std::string& name, TriggerSource& source) {
  for (TriggerSource s : {TriggerSource::kSelf, TriggerSource::kRandom, TriggerSource::kPeriodic}) {
    if (name == triggerSourceName(s)) {
      source = s;
      return true;
    }
  }
  return false;
}

Result checkDataRun(const DataRunRequest& request) {
  if (request.chips.empty()) return Result::usage("a run needs at least one chip");
  // The negated range test also rejects NaN, which fails both comparisons.
  if (request.trigger != TriggerSource::kSelf && !(request.rateHz > 0 && request.rateHz <= kHighestRateHz))
    return Result::usage("a " + std::string(triggerSourceName(request.trigger)) + " trigger needs --rate between 0 and " +
                         rateText(kHighestRateHz) + " Hz (LV1s at least 16 bunch crossings apart), not " +
                         rateText(request.rateHz));
  // !(x >= 0) rejects negatives and NaN; isfinite rejects infinity.
  if (!(request.durationS >= 0) || !std::isfinite(request.durationS))
    return Result::usage("duration " + rateText(request.durationS) + " is not a number of seconds");
  return Result::success();
}

Result takeData(Board& board, RegisterCache& cache, const DataRunRequest& request, const std::atomic<bool>* stop,
                const ProgressSink& progress, DataRunSummary& summary) {
  summary = DataRunSummary();
  if (Result r = checkDataRun(request); !r) return r;
  ByteSource* source = board.dataSource();
  // Without a data source there is no run number, no run file and no log line; the board's own
  // result is returned.
  if (source == nullptr) return board.dataPath(DataUse::kPixelsAndTriggers, "a data run");

  RunLog log(request.outputFolder);
  std::string error;
  const int runNumber = log.nextRunNumber(error);
  // A failure here returns before any chip is touched, so takeData leaves no log line.
  if (runNumber < 0) return Result::usage("no run number in " + request.outputFolder + ": " + error);
  summary.totals.runNumber = runNumber;
  summary.file = request.outputFolder + "/" + runFileName(runNumber);
  const bool self = request.trigger == TriggerSource::kSelf;

  // The chips: registers known, self-trigger set or cleared, dense data on.
  RunStart start;
  start.runNumber = static_cast<std::uint64_t>(runNumber);
  start.settings = {{"trigger_source", triggerSourceName(request.trigger)},
                    {"rate_hz", rateText(request.rateHz)},
                    {"duration_s", rateText(request.durationS)},
                    {"events", std::to_string(request.events)},
                    {"triggers", std::to_string(request.triggers)},
                    {"chips", chipsText(request.chips)}};
  Result prepared = Result::success();
  for (const ChipRef& chip : request.chips) {
    // After the first failure, the remaining steps and chips are skipped. The restore loop at the
    // end still visits every chip.
    if (prepared) prepared = cache.knowAll(board, chip);
    if (prepared) prepared = prepareSelfTrigger(board, cache, chip, self);
    if (!prepared) break;
    ChipStart chipStart;
    chipStart.channel = chip.channel;
    chipStart.name = chipName(chip);
    const RegisterImage registers = cache.image(chip);
    chipStart.configuration.globalRegisters.assign(registers.begin(), registers.end());
    start.chips.push_back(std::move(chipStart));
  }
  if (prepared) prepared = setDenseData(board, true);

  std::unique_ptr<RunFile> file;
  if (prepared) {
    file = RunFile::create(summary.file, start, RunFileOptions(), error);
    // A failed create leaves file null, so the run loop is skipped and the outcome becomes
    // "failed: ...".
    if (!file) prepared = Result::usage("the run file: " + error);
  }
  const auto startWall = std::chrono::system_clock::now();
  summary.startTime = isoTime(startWall);
  Result outcome = prepared;
  bool stopped = false;
  DataRunProgress& totals = summary.totals;
  if (file) {
    RunChain chain(*file, request.chips);
    for (const ChipRef& chip : request.chips) {
      const RegisterImage registers = cache.image(chip);
      chain.builder().setChannel(chip.channel,
                                 ChannelSetup{static_cast<int>(fieldOf(registers, "HitDiscCnfg")),
                                              static_cast<int>(fieldOf(registers, "Trig_Count")) == 0
                                                  ? 16
                                                  : static_cast<int>(fieldOf(registers, "Trig_Count")),
                                              nullptr});
    }
    // Lives to the end of this block, covering the run-mode commands, all trigger writes and the
    // drain.
    IncomingDataKept kept(board);
    for (const ChipRef& chip : request.chips) {
      if (outcome) outcome = board.send(chip, ChipCommand::kRunMode, 0);
    }
    if (outcome) outcome = board.send(request.chips.front(), ChipCommand::kEventCounterReset, 0);

    // Self-trigger passes 1.0 so that 1/rateHz stays finite; the loop never asks the schedule for
    // a gap in that mode.
    TriggerSchedule schedule(request.trigger, self ? 1.0 : request.rateHz, request.seed);
    const Clock::time_point begin = Clock::now();
    Clock::time_point nextTrigger = begin;
    Clock::time_point nextProgress = begin;
    Clock::time_point stopAt{};
    Clock::time_point lastData = begin;
    bool stopping = false;
    std::vector<std::uint8_t> buffer(kReceiveBytes);
    std::uint64_t selfEvents = 0;
    auto report = [&](Clock::time_point now) {
      totals.elapsedS = std::chrono::duration<double>(now - begin).count();
      totals.records = file->counts().records;
      totals.events = file->counts().events;
      totals.hits = file->counts().hits;
      totals.clusters = file->counts().clusters;
      // Rates over the time triggers could come, without the final drain.
      const double seconds = std::max(std::chrono::duration<double>((stopping ? stopAt : now) - begin).count(), 1e-9);
      // With self-trigger, the chips' events stand in for triggers, since the host sends none.
      totals.triggerRateHz = static_cast<double>(self ? totals.events : totals.triggersSent) / seconds;
      totals.eventRateHz = static_cast<double>(totals.events) / seconds;
      totals.hitRateHz = static_cast<double>(totals.hits) / seconds;
    };
    while (outcome) {
      const Clock::time_point now = Clock::now();
      if (!stopping) {
        const double elapsed = std::chrono::duration<double>(now - begin).count();
        selfEvents = file->counts().events;
        const bool limitReached =
            (request.durationS > 0 && elapsed >= request.durationS) ||
            (request.events > 0 && file->counts().events >= request.events) ||
            (request.triggers > 0 && (self ? selfEvents : totals.triggersSent) >= request.triggers);
        const bool signalled = stop != nullptr && stop->load();
        if (limitReached || signalled) {
          stopping = true;
          // "Stopped" is reported only when the signal came and no limit was reached at the same
          // check.
          stopped = signalled && !limitReached;
          stopAt = now;
          // The drain timers start here: the run ends after kDrainQuiet with no data, or
          // kLongestDrain after the stop.
          lastData = now;
          // Self-triggering ends with the run mode: no window opens after this.
          if (self) {
            // The results of these sends are ignored, so the drain runs even if a chip does not
            // answer.
            for (const ChipRef& chip : request.chips) board.send(chip, ChipCommand::kConfMode, 0);
          }
        }
      }
      if (!stopping && !self && now >= nextTrigger) {
        std::vector<double> gapsBits;  // gapsBits[i]: crossings from LV1 i-1 to LV1 i
        Clock::time_point at = nextTrigger;
        double gapBits = 0;
        // Collects every trigger time already passed, capped by the trigger limit. For example,
        // periodic at 1 kHz with nextTrigger 2.5 ms ago gives three LV1s with gaps [0, 40000,
        // 40000] crossings. nextTrigger then lands 0.5 ms ahead.
        while (at <= now && (request.triggers == 0 || totals.triggersSent + gapsBits.size() < request.triggers)) {
          gapsBits.push_back(gapBits);
          const double gapS = schedule.nextGapS();
          gapBits = gapS / kBunchCrossingS;
          at += std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(gapS));
        }
        nextTrigger = at;
        for (const link::Payload& message : dueTriggerMessages(gapsBits)) {
          outcome = board.sendCommands({message}, "the run's triggers");
          if (!outcome) break;
        }
        // Counted only when every message of the burst was sent.
        if (outcome) totals.triggersSent += gapsBits.size();
      }
      if (!outcome) break;
      // Self-trigger sends nothing, so it can wait longer per receive. Draining returns to 1 ms so
      // the quiet and longest-drain checks stay close to their times.
      std::chrono::milliseconds wait = self ? kSelfTriggerWait : kLongestWait;
      if (stopping) wait = kLongestWait;
      const long got = source->receive(buffer.data(), buffer.size(), wait);
      if (got == ByteSource::kClosed || got == ByteSource::kFailed) {
        outcome = Result::board(got == ByteSource::kClosed ? "the board closed the command link during the run"
                                                           : "reading the command link failed during the run");
        break;
      }
      const Clock::time_point after = Clock::now();
      if (got > 0) {
        lastData = after;
        const Result taken = chain.take(buffer.data(), static_cast<std::size_t>(got), totals.recordsDropped);
        if (!taken) {
          outcome = Result::board("writing the run file " + summary.file + ": " + taken.message);
          break;
        }
      }
      // Checked after each receive, so a receive that brought data pushes the quiet deadline back.
      if (stopping && (after - lastData >= kDrainQuiet || after - stopAt >= kLongestDrain)) break;
      if (progress && after >= nextProgress) {
        report(after);
        progress(totals);
        nextProgress = after + std::chrono::duration_cast<Clock::duration>(
                                   std::chrono::duration<double>(request.progressIntervalS));
      }
    }
    if (outcome) {
      // Skipped after a failure; events still in the builder are then not written.
      if (Result s = chain.finish(); !s) outcome = Result::board("writing the run file " + summary.file + ": " + s.message);
    }
    report(Clock::now());
    summary.outcome = !outcome ? "failed: " + outcome.message : stopped ? "stopped" : "completed";
    // The file is closed with the outcome text in every case, but a close error replaces the
    // outcome only when the run had succeeded.
    if (Result s = file->close(summary.outcome); !s && outcome)
      outcome = Result::board("closing the run file " + summary.file + ": " + s.message);
  } else {
    summary.outcome = "failed: " + outcome.message;
  }
  summary.stopTime = isoTime(std::chrono::system_clock::now());

  // The chips as before the run: no self-trigger, one record per message.
  for (const ChipRef& chip : request.chips) {
    // Runs for every chip even after a failure, and the first restore error counts only when
    // nothing failed before.
    Result restored = prepareSelfTrigger(board, cache, chip, false);
    if (!restored && outcome) outcome = restored;
  }
  if (Result r = setDenseData(board, false); !r && outcome) outcome = r;

  std::ostringstream line;
  line << "run " << runNumber << "\tstart " << summary.startTime << "\tstop " << summary.stopTime << "\ttrigger "
       << triggerSourceName(request.trigger) << "\tchips " << chipsText(request.chips) << "\tevents "
       << totals.events << "\ttrigger_rate_hz " << rateText(totals.triggerRateHz) << "\thit_rate_hz "
       << rateText(totals.hitRateHz) << "\toutcome " << summary.outcome << "\tfile "
       << (file ? summary.file : std::string("none"));
  summary.runLogLine = line.str();
  // Appended whatever the outcome, once a run number was drawn. "none" stands in the file field
  // when no run file was created.
  if (!log.append(summary.runLogLine, error) && outcome)
    outcome = Result::usage("the run log " + log.logPath() + ": " + error);
  return outcome;
}

}  // namespace fei4
