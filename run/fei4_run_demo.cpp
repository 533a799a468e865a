// A synthetic run through the whole chain: records of made-up chips, cut
// into the board's dense messages, through the event builder, the clusterer
// and the histograms into a run file, flushed as it goes.
//
//   fei4_run_demo FILE [--chips N] [--triggers N | --forever] [--particles MEAN]
//                     [--flush-ms MS] [--seed S] [--electrons-per-tot E]
//
// With --electrons-per-tot every chip gets the ToT calibration charge = E x ToT.
//
// After each flush it prints a line "flush K: R records, E events", so a
// test can stop it at a known point and compare the file with that line.

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <iostream>
#include <string>
#include <vector>

#include "data/Clusterer.h"
#include "data/EventBuilder.h"
#include "run/RunFile.h"
#include "run/SyntheticRun.h"

namespace {

// A trigger with more records than this is cut into several messages, each with its own message
// index.
constexpr std::size_t kRecordsPerMessage = 85;  // the dense message's largest payload

int usage(const std::string& problem) {
  std::cerr << "fei4_run_demo: " << problem << "\n"
            << "usage: fei4_run_demo FILE [--chips 1..8] [--triggers N | --forever] [--particles MEAN]\n"
            << "                         [--flush-ms MS] [--seed S] [--electrons-per-tot E]\n";
  return 2;
}

// Accepts text only if strtod consumed all of it and the value lies in [low, high]. "3x" fails
// because end stops at 'x', and an empty string fails because end stays at text.
bool number(const char* text, double low, double high, double& value) {
  char* end = nullptr;
  value = std::strtod(text, &end);
  return end != text && *end == '\0' && value >= low && value <= high;
}

// The wall clock in nanoseconds since the Unix epoch, the unit RawRecords::hostTimeNs expects.
std::int64_t nowNs() {
  timespec t{};
  clock_gettime(CLOCK_REALTIME, &t);
  return static_cast<std::int64_t>(t.tv_sec) * 1000000000 + t.tv_nsec;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return usage("no file given");
  const std::string path = argv[1];
  double chips = 2, triggers = 1000, particles = 1.0, flushMs = 200, seed = 1, electronsPerTot = 0;
  bool forever = false;
  for (int i = 2; i < argc; ++i) {
    const std::string option = argv[i];
    if (option == "--forever") {
      forever = true;
      continue;
    }
    // Every option but --forever takes the following argument as its value. A missing value ends
    // the program with exit code 2, like any other usage error.
    if (i + 1 >= argc) return usage(option + " needs a value");
    const char* value = argv[++i];
    bool good = false;
    if (option == "--chips") good = number(value, 1, 8, chips);
    else if (option == "--triggers") good = number(value, 1, 1e12, triggers);
    else if (option == "--particles") good = number(value, 0, 1000, particles);
    else if (option == "--flush-ms") good = number(value, 1, 3.6e6, flushMs);
    else if (option == "--seed") good = number(value, 0, 4294967295.0, seed);
    else if (option == "--electrons-per-tot") good = number(value, 1, 1e5, electronsPerTot);
    else return usage("unknown option " + option);
    if (!good) return usage(option + " " + value + " is not a number in its range");
  }

  fei4::RunStart start;
  start.runNumber = 1;
  start.settings = {{"trigger_source", "synthetic"}, {"chips", std::to_string(static_cast<int>(chips))}};
  std::vector<fei4::SyntheticChip> sources;
  fei4::TotCalibration::Curve curve{};
  // Entry tot holds E x tot electrons. With the default E = 0 the curve is all zero, and the
  // builder gets no calibration at all.
  for (std::size_t tot = 0; tot < curve.size(); ++tot) curve[tot] = static_cast<float>(electronsPerTot * static_cast<double>(tot));
  const fei4::TotCalibration calibration(curve);
  fei4::EventBuilder builder;
  for (int c = 0; c < static_cast<int>(chips); ++c) {
    // The chip's seed is seed x 8 + chip. With at most 8 chips, seed 1 gives 8 and 9 and seed 2
    // gives 16 and 17, so runs with different seeds use different streams.
    sources.emplace_back(static_cast<std::uint32_t>(seed) * 8u + static_cast<std::uint32_t>(c), 16, particles);
    // calibration is declared before builder, so it is destroyed after the builder that holds its
    // address.
    builder.setChannel(c, fei4::ChannelSetup{0, 16, electronsPerTot > 0 ? &calibration : nullptr});
    fei4::ChipStart chip;
    chip.channel = c;
    chip.name = "0:" + std::to_string(c);
    chip.configuration.globalRegisters.assign(36, 0);
    start.chips.push_back(chip);
  }
  fei4::RunFileOptions options;
  options.flushInterval = std::chrono::milliseconds(static_cast<long>(flushMs));
  std::string error;
  std::unique_ptr<fei4::RunFile> file = fei4::RunFile::create(path, start, options, error);
  if (!file) {
    std::cerr << "fei4_run_demo: " << error << "\n";
    return 1;
  }
  fei4::Clusterer clusterer;
  std::vector<fei4::Cluster> clusters;
  std::vector<std::uint8_t> records;
  std::uint64_t message = 0, flushesSeen = 0;
  fei4::Result status = fei4::Result::success();

  // The builder's output is cleared after each append so that no event is written twice. status
  // keeps the append's result, and every loop below stops when it fails.
  auto takeEvents = [&] {
    clusters.clear();
    clusterer.cluster(builder.output(), clusters);
    status = file->appendEvents(builder.output(), clusters);
    builder.clearOutput();
  };
  // t is a double so that --triggers up to 1e12 can be counted. With --forever, only a failed
  // append ends the loop.
  for (double t = 0; status && (forever || t < triggers); ++t) {
    for (std::size_t c = 0; c < sources.size() && status; ++c) {
      records.clear();
      sources[c].trigger(records);
      // Steps through the trigger's bytes 255 at a time. 200 records (600 bytes) become messages
      // of 85, 85 and 30 records.
      for (std::size_t at = 0; at < records.size() && status; at += 3 * kRecordsPerMessage) {
        const std::size_t count = std::min(kRecordsPerMessage, (records.size() - at) / 3);
        // The message index counts across all channels, one per message, in the order the messages
        // are appended.
        status = file->appendRaw(fei4::RawRecords{static_cast<int>(c), message++, nowNs(), records.data() + at, count});
        builder.add(static_cast<int>(c), records.data() + at, 3 * count);
      }
    }
    if (status) takeEvents();
    // written() changes only when a flush succeeds, so the printed counts are exactly what a
    // reader finds in the file. If several flushes happen in one round, one line with the latest
    // count is printed.
    if (file->written().flushes != flushesSeen) {
      flushesSeen = file->written().flushes;
      std::cout << "flush " << flushesSeen << ": " << file->written().records << " records, "
                << file->written().events << " events" << std::endl;
    }
  }
  // finish() lets the builder complete the events it still holds, so the last takeEvents writes
  // them too.
  builder.finish();
  if (status) takeEvents();
  // close is only reached when every append succeeded. After a failure the file is left to the
  // destructor, which leaves it marked incomplete.
  if (status) status = file->close("completed");
  if (!status) {
    std::cerr << "fei4_run_demo: " << status.message << "\n";
    return 1;
  }
  // The totals come from the builder and the clusterer, not from the run file.
  const fei4::BuilderCounts& counts = builder.counts();
  std::cout << "run file " << path << ": " << counts.records << " records, " << counts.events << " events, "
            << counts.hits << " hits, " << clusterer.clustersMade() << " clusters\n";
  return 0;
}
