/*
 * Builds and runs the run subcommand: addRunCommand binds the command-line options into a
 * RunOptions, and runRunCommand turns them into one data-taking request to
 * fei4::Session::takeData. The chips are resolved first, either one chip or all of the layout. A
 * CancelOnInterrupt flag lets a signal end the run, and a progress callback prints either JSON
 * lines or a line redrawn in place. After the run, one JSON document or a text summary is printed,
 * and the exit status is chosen from the signal, the result and its failure kind.
 */
#include "apps/RunCommand.h"

#include <unistd.h>

#include <CLI/CLI.hpp>
#include <cstdio>
#include <iostream>
#include <nlohmann/json.hpp>

#include "scan/Interrupt.h"

namespace fei4ctl {
namespace {

using json = nlohmann::json;

// Exit statuses shared with the other commands; a run stopped by a signal returns 128 plus the
// signal's number instead.
constexpr int kExitOk = 0;
constexpr int kExitFailed = 1;
constexpr int kExitUsage = 2;

// The same keys serve the live progress lines and the final document's run object, so a reader can
// parse both alike.
json progressJson(const fei4::DataRunProgress& p) {
  return {{"run_number", p.runNumber},     {"elapsed_s", p.elapsedS},         {"triggers_sent", p.triggersSent},
          {"records", p.records},          {"events", p.events},              {"hits", p.hits},
          {"clusters", p.clusters},        {"records_dropped", p.recordsDropped},
          {"trigger_rate_hz", p.triggerRateHz}, {"event_rate_hz", p.eventRateHz}, {"hit_rate_hz", p.hitRateHz}};
}

// A fixed 200-byte buffer: snprintf cuts a longer line short rather than overrunning it. The
// counters are cast to unsigned long long to match %llu whatever their declared type.
std::string progressText(const fei4::DataRunProgress& p) {
  char line[200];
  std::snprintf(line, sizeof line, "run %d  %7.1f s  %10llu events  %11llu hits  trigger %9.1f Hz  hits %10.1f Hz",
                p.runNumber, p.elapsedS, static_cast<unsigned long long>(p.events),
                static_cast<unsigned long long>(p.hits), p.triggerRateHz, p.hitRateHz);
  return line;
}

// With the text all, fills chips with every chip of the layout; otherwise with the one chip
// findChip resolves. A failed load returns before chips is touched, and a failed lookup leaves
// chips empty.
fei4::Result chipsOf(fei4::Session& session, const std::string& text, std::vector<fei4::ChipRef>& chips) {
  if (fei4::Result loaded = session.load(); !loaded) return loaded;
  chips.clear();
  if (text == "all") {
    chips = session.chips();
    return fei4::Result::success();
  }
  fei4::ChipRef chip;
  if (fei4::Result found = session.findChip(text, chip); !found) return found;
  chips.push_back(chip);
  return fei4::Result::success();
}

}  // namespace

// The limits, rate, folder and seed go straight into options.request, so a field whose option is
// not given keeps the value a DataRunRequest starts with.
CLI::App* addRunCommand(CLI::App& app, RunOptions& options) {
  CLI::App* run = app.add_subcommand(
      "run",
      "take data into a run file until a limit or Ctrl-C: the chips trigger themselves from their HitOr bus "
      "(self, for a source) or the host sends LV1s (random or periodic); the board has no external trigger "
      "input, so a beam or scintillator trigger cannot be taken (needs the command link)");
  run->add_option("--chip", options.chip, "chip number, MODULE:CHIP or all (default all)")->type_name("N|all");
  run->add_option("--trigger", options.trigger,
                  "self: GateHitOr with HitBus 0 in the enabled pixels; random: host LV1s at random times of "
                  "mean --rate; periodic: host LV1s at --rate (default self)")
      ->check(CLI::IsMember({"self", "random", "periodic"}))
      ->type_name("SOURCE");
  run->add_option("--rate", options.request.rateHz,
                  "LV1s per second of random and periodic triggers, up to 2.5 MHz; gaps within one host "
                  "wake-up (1 ms) are idle bits of 25 ns in a message, longer ones the host's clock")
      ->type_name("HZ");
  run->add_option("--duration", options.request.durationS, "stop after this many seconds")->type_name("S");
  run->add_option("--events", options.request.events, "stop after this many events")->type_name("N");
  run->add_option("--triggers", options.request.triggers, "stop after this many triggers (self: the chips' events)")
      ->type_name("N");
  run->add_option("--output", options.request.outputFolder,
                  "folder of the run file run_NNNNNN.h5, the run numbers and the run log runs.log (default .)")
      ->type_name("DIR");
  run->add_option("--seed", options.request.seed, "seed of the random trigger times (default 1)")->type_name("N");
  run->footer(
      "Ctrl-C, SIGTERM and SIGHUP end the run; the file is then closed with outcome \"stopped\" (a run killed "
      "outright leaves a readable file marked incomplete).\n"
      "Exit status: 0 completed, 1 a failure, 2 bad usage, 128 + the signal when stopped by one.\n\n"
      "Example:\n  fei4ctl run --chip all --trigger self --duration 60 --output runs");
  return run;
}

int runRunCommand(fei4::Session& session, const RunOptions& options) {
  fei4::DataRunRequest request = options.request;
  // The returned status is not looked at: --trigger defaults to self and is limited to self,
  // random and periodic when the command line is read.
  fei4::triggerSourceOfName(options.trigger, request.trigger);

  fei4::CancelOnInterrupt interrupt;
  // A redrawn progress line needs a terminal; with output piped and no --json, no progress is
  // printed at all, only the summary.
  const bool terminal = !options.json && isatty(STDOUT_FILENO) == 1;
  const fei4::ProgressSink progress = [&](const fei4::DataRunProgress& p) {
    if (options.json)
      std::cout << json{{"progress", progressJson(p)}}.dump() << std::endl;
    else if (terminal)
      std::cout << "\r" << progressText(p) << std::flush;
  };
  fei4::DataRunSummary summary;
  fei4::Result result = chipsOf(session, options.chip, request.chips);
  // takeData runs only when the chips were found; otherwise summary stays as constructed and the
  // run number stays unset.
  if (result) result = session.takeData(request, interrupt.flag(), progress, summary);
  // A run number above zero means a run was started, so a redrawn progress line may be on screen
  // and needs its newline before the summary.
  if (terminal && summary.totals.runNumber > 0) std::cout << std::endl;

  json document = {{"command", "run"}, {"ok", result.ok}};
  // The run's details go into the document only for a run that got a number; a failure before the
  // start leaves only command, ok and error.
  if (summary.totals.runNumber > 0) {
    document["run"] = progressJson(summary.totals);
    document["file"] = summary.file;
    document["outcome"] = summary.outcome;
    document["start"] = summary.startTime;
    document["stop"] = summary.stopTime;
    document["trigger"] = options.trigger;
  }
  if (!result.ok) {
    document["error"] = result.message;
    std::cerr << "fei4ctl: " << result.message << std::endl;
  }
  if (options.json) {
    std::cout << document.dump() << std::endl;
  } else if (summary.totals.runNumber > 0) {
    const fei4::DataRunProgress& t = summary.totals;
    std::cout << "run " << t.runNumber << " " << summary.outcome << ": " << t.events << " events, " << t.hits
              << " hits, " << t.clusters << " clusters, " << t.records << " records in " << t.elapsedS << " s; "
              << (options.trigger == "self" ? "self-trigger rate " : "achieved trigger rate ") << t.triggerRateHz
              << " Hz" << (options.trigger == "self" ? "" : " (asked " + json(request.rateHz).dump() + " Hz)")
              << "; records dropped " << t.recordsDropped << std::endl
              << "file " << summary.file << std::endl;
  }
  // A signal counts only when the run ended as stopped: Ctrl-C (signal 2) gives 130 and SIGTERM
  // (15) gives 143, even though result may be ok.
  if (interrupt.interrupted() && summary.outcome == "stopped") return 128 + interrupt.signalNumber();
  if (result.ok) return kExitOk;
  return result.failure == fei4::Failure::kUsage ? kExitUsage : kExitFailed;
}

}  // namespace fei4ctl
