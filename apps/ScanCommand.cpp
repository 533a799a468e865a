/*
 * Builds and runs the scan subcommand. settingsOf turns the flags and --set assignments into
 * validated ScanSettings. runScanCommand then checks the result path, holds the board, prepares
 * the chip, rounds the charge to whole pulser steps and runs fei4::runScan. The ScanControl it
 * passes carries the interrupt flag, a progress callback drawing a ProgressDisplay, and a step
 * callback that appends each finished step to the ResultFileWriter; a MonitoredScanTarget may wrap
 * the target to publish live data. Afterwards the file is finished and reported, a changed chip
 * may be stored in the setup folder, and the exit status follows the outcome.
 */
#include "apps/ScanCommand.h"

#include <unistd.h>

#include <CLI/CLI.hpp>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <iostream>
#include <memory>
#include <sstream>
#include <stdexcept>

#include "scan/Interrupt.h"
#include "scan/ResultFile.h"
#include "scan/ScanReport.h"
#include "scan/ScanTable.h"
#include "scan/Scans.h"
#include "session/ScanPreparation.h"
#include "session/SetupStore.h"
#include "text/OutputFile.h"
#include "session/MonitoredScanTarget.h"
#include "session/Publisher.h"

namespace fei4ctl {
namespace {

using Clock = std::chrono::steady_clock;

// Exit statuses of the scan; a scan cancelled by a signal returns 128 plus the signal's number
// instead.
constexpr int kExitOk = 0;
constexpr int kExitFailed = 1;
constexpr int kExitUsage = 2;

// Gives minutes and seconds from the seconds rounded to the nearest whole one, with minutes not
// wrapped into hours: 125.4 gives 2:05 and 3725 gives 62:05. NaN, infinity or a negative value
// give --:--, which is how an unknown remaining time shows.
std::string durationText(double seconds) {
  if (!std::isfinite(seconds) || seconds < 0) return "--:--";
  const long whole = std::lround(seconds);
  char text[32];
  std::snprintf(text, sizeof text, "%ld:%02ld", whole / 60, whole % 60);
  return text;
}

// Progress on standard output: on a terminal one line redrawn in place;
// otherwise a plain line at most once a second or per tenth of the scan.
class ProgressDisplay {
 public:
  // isatty decides once, at construction, between the redrawn line and plain lines; elapsed and
  // remaining times count from this moment.
  ProgressDisplay() : mTerminal(isatty(STDOUT_FILENO) == 1), mStart(Clock::now()) {}

  void update(double fraction, const std::string& text) {
    const auto now = Clock::now();
    const double elapsed = std::chrono::duration<double>(now - mStart).count();
    // The remaining time extrapolates the rate so far: 30 s elapsed at fraction 0.25 gives 30 *
    // 0.75 / 0.25 = 90 s, shown as 1:30. At fraction 0 it is NaN and shows as --:--.
    const double remaining = fraction > 0 ? elapsed * (1 - fraction) / fraction : NAN;
    const int percent = static_cast<int>(std::floor(100 * fraction));
    if (mTerminal) {
      constexpr int kBarWidth = 24;
      // Fraction 0.5 fills 12 of the 24 cells; min keeps a fraction above 1 from drawing past the
      // bar.
      const int filled = std::min(kBarWidth, static_cast<int>(fraction * kBarWidth));
      std::string line = "\r[" + std::string(static_cast<std::size_t>(filled), '#') +
                         std::string(static_cast<std::size_t>(kBarWidth - filled), '.') + "] " +
                         std::to_string(percent) + "%  " + text + "  elapsed " + durationText(elapsed) +
                         "  remaining " + durationText(remaining);
      // Clears what a longer earlier line left.
      const std::size_t width = line.size();
      // mWidth keeps the previous line's length: after a 90-character line, an 80-character one
      // gets 10 spaces, so the carriage return overwrites all of the old text.
      if (width < mWidth) line += std::string(mWidth - width, ' ');
      mWidth = width;
      std::cout << line << std::flush;
      mDrawn = true;
      return;
    }
    const int tenth = percent / 10;
    // A plain line is printed when a second has passed or the tenth has changed. Percent 37 is
    // tenth 3, so 39 half a second later prints nothing, but 40 does. mLastTenth starts at -1, so
    // the first call always prints.
    if (now - mLastLine < std::chrono::seconds(1) && tenth == mLastTenth) return;
    mLastLine = now;
    mLastTenth = tenth;
    std::cout << "progress " << percent << "% " << text << ", elapsed " << durationText(elapsed) << ", remaining "
              << durationText(remaining) << std::endl;
  }

  // Ends the redrawn line.
  void finish() {
    // Only the terminal mode leaves a line without its newline; plain lines end their own.
    if (mDrawn) std::cout << std::endl;
    mDrawn = false;
  }

 private:
  bool mTerminal;
  Clock::time_point mStart;
  // Time of the last plain line; together with mLastTenth it limits how often the non-terminal
  // output prints.
  Clock::time_point mLastLine{};
  int mLastTenth = -1;
  // Length of the previous redrawn line, used for the padding.
  std::size_t mWidth = 0;
  bool mDrawn = false;
};

// Accepts exactly four integers: the trailing %c makes sscanf return 5 when anything follows. So
// 1:8,1:336 passes, while 1:8,1:336x and 1:8 are refused as usage errors. The range check is left
// to PixelRegion::valid.
fei4::Result parseRegion(const std::string& text, fei4::PixelRegion& region) {
  int c1 = 0, c2 = 0, r1 = 0, r2 = 0;
  char end = 0;
  if (std::sscanf(text.c_str(), "%d:%d,%d:%d%c", &c1, &c2, &r1, &r2, &end) != 4)
    return fei4::Result::usage("region '" + text + "' is not COLUMN1:COLUMN2,ROW1:ROW2 (e.g. 1:8,1:336)");
  region = {c1, c2, r1, r2};
  if (!region.valid())
    return fei4::Result::usage("region '" + text + "' is not inside columns 1..80 and rows 1..336, first <= last");
  return fei4::Result::success();
}

// Any refusal of setSetting becomes a usage failure, so a bad name or value ends the command with
// status 2.
fei4::Result set(fei4::ScanSettings& settings, const std::string& name, const std::string& value) {
  const fei4::Result status = fei4::setSetting(settings, name, value);
  return status ? fei4::Result::success() : fei4::Result::usage(status.message);
}

// Uses 17 significant digits by default, enough to give back the same double. Integers print
// without a point, so a mask step count of 8 is passed as 8.
std::string numberText(double value, int digits = 17) {
  std::ostringstream text;
  text.precision(digits);
  text << value;
  return text.str();
}

// The settings from the options: first-class flags first, then --set.
fei4::Result settingsOf(const ScanOptions& options, fei4::ScanSettings& settings) {
  const std::optional<fei4::ScanKind> kind = fei4::scanKindFromName(options.name);
  // An unknown scan name is a usage failure before any other option is looked at.
  if (!kind) return fei4::Result::usage("unknown scan '" + options.name + "'");
  settings.kind = *kind;
  if (!options.region.empty()) {
    if (fei4::Result parsed = parseRegion(options.region, settings.region); !parsed) return parsed;
  }
  std::vector<std::pair<std::string, std::string>> flags;
  // given skips an option left empty and passes any given value, 0 included, as text to the same
  // setter that --set uses.
  const auto given = [&flags](const char* name, const auto& value) {
    if (value) flags.emplace_back(name, numberText(static_cast<double>(*value)));
  };
  given("mask_steps", options.maskSteps);
  given("injections", options.injections);
  // A scan that takes no charge ignores --charge, as it ignores the other flags it does not use.
  const char* chargeSetting = fei4::scanDefinition(*kind).chargeSetting;
  // A scan whose definition names no charge setting still receives --charge, under analog_charge.
  given(*chargeSetting != '\0' ? chargeSetting : "analog_charge", options.charge);
  given("pulser_start", options.pulserStart);
  given("pulser_stop", options.pulserStop);
  given("pulser_step", options.pulserStep);
  given("target_threshold", options.targetThreshold);
  given("target_tot", options.targetTot);
  given("triggers", options.triggers);
  if (options.useChipMask) flags.emplace_back("use_chip_enable_mask", "true");
  if (options.keepChip) flags.emplace_back("apply_result", "false");
  // The flags are applied before the --set assignments, so a --set of the same setting is applied
  // after the flag.
  for (const auto& [name, value] : flags) {
    if (fei4::Result done = set(settings, name, value); !done) return done;
  }
  for (const std::string& assignment : options.assignments) {
    // Splits at the first equals sign: a=b=c gives the name a and the value b=c.
    const std::size_t equals = assignment.find('=');
    if (equals == std::string::npos) return fei4::Result::usage("--set '" + assignment + "' is not NAME=VALUE");
    if (fei4::Result done = set(settings, assignment.substr(0, equals), assignment.substr(equals + 1)); !done)
      return done;
  }
  // validate checks the settings as a whole after every assignment; its refusal is also a usage
  // failure, status 2.
  const fei4::Result valid = fei4::validate(settings);
  return valid ? fei4::Result::success() : fei4::Result::usage(valid.message);
}

// The pulser injects whole steps: a charge the pulser cannot reach is
// refused with the range it can, and one it can is rounded to the step it
// really injects, so that the summary and the file say what was injected.
fei4::Result injectedCharge(fei4::ScanSettings& settings, double electronsPerStep) {
  double* charge = nullptr;
  if (settings.kind == fei4::ScanKind::Analog) charge = &settings.analogCharge;
  if (settings.kind == fei4::ScanKind::Tot || settings.kind == fei4::ScanKind::TuneTot) charge = &settings.totCharge;
  // Only analog, ToT and ToT-tuning scans have a charge to round. A step size that is zero,
  // negative or NaN leaves the charge as given.
  if (charge == nullptr || !(electronsPerStep > 0)) return fei4::Result::success();
  // Worked example at 50 e a step: 1020 e is 20.4 steps, rounds to 20 and becomes 1000 e. 10 e
  // rounds to 0 steps and is refused, as is anything that rounds above kPulserDacMax.
  const double steps = std::round(*charge / electronsPerStep);
  if (steps < 1 || steps > fei4::kPulserDacMax) {
    char range[160];
    std::snprintf(range, sizeof range, "%.0f to %.0f e (PlsrDAC 1 to %d, %.1f e a step)", electronsPerStep,
                  std::floor(fei4::kPulserDacMax * electronsPerStep), fei4::kPulserDacMax, electronsPerStep);
    return fei4::Result::usage("charge " + numberText(*charge) + " e is outside the pulser's range: " + range);
  }
  *charge = steps * electronsPerStep;
  return fei4::Result::success();
}

// Gives the current UTC time as year, month, day, T, hour, minute, second and Z, used in the
// default result file name; gmtime_r converts into the local struct.
std::string timestamp() {
  const std::time_t now = std::time(nullptr);
  std::tm utc{};
  gmtime_r(&now, &utc);
  char text[32];
  std::strftime(text, sizeof text, "%Y%m%dT%H%M%SZ", &utc);
  return text;
}

// Lists every scan of the scan table with its description, for the help footer.
std::string scansHelp() {
  std::string text = "Scans:\n";
  for (const fei4::ScanDefinition& definition : fei4::scanTable())
    text += std::string("  ") + definition.name + ": " + definition.description + "\n";
  return text + "\n";
}

std::string settingsHelp() {
  std::string text = "Settings for --set NAME=VALUE:\n";
  // The values shown are those of a default-constructed ScanSettings, the defaults a scan starts
  // from before the flags and --set.
  const fei4::ScanSettings defaults;
  for (const fei4::SettingField& field : fei4::settingFields(defaults)) {
    // Six digits read better than the round-trip form (0.05, not 0.050000000000000003).
    const auto* number = std::get_if<const double*>(&field.value);
    const std::string value = number ? numberText(**number, 6) : fei4::settingText(field.value);
    text += std::string("  ") + field.name + " (" + value + "): " + field.help + "\n";
  }
  return text;
}

}  // namespace

// The NAME check accepts only names from the scan table. The numeric flags bind to std::optional
// members, which stay empty unless given, so settingsOf passes on only what the user named.
CLI::App* addScanCommand(CLI::App& app, ScanOptions& options) {
  CLI::App* scan = app.add_subcommand(
      "scan",
      "run a scan or tuning on one chip over the command link, as the chip is (its registers and pixel "
      "latches read back; brought up first only when it is not up), then write the result file (HDF5), print the summary and draw the pictures");
  std::vector<std::string> names;
  for (const fei4::ScanDefinition& definition : fei4::scanTable()) names.emplace_back(definition.name);
  scan->add_option("NAME", options.name, fei4::scanNamesText())
      ->required()
      ->check(CLI::IsMember(names));
  scan->add_option("--chip", options.chip, "chip number or MODULE:CHIP (default: the layout's first chip)")
      ->type_name("CHIP");
  scan->add_option("-o,--output", options.output, "result file (default NAME-CHIP-TIMESTAMP.h5 here)")
      ->type_name("FILE.h5");
  scan->add_option("--set", options.assignments, "a scan setting (repeatable), see below")
      ->type_name("NAME=VALUE");
  scan->add_option("--region", options.region, "pixels scanned, columns and rows inclusive (default all)")
      ->type_name("C1:C2,R1:R2");
  scan->add_option("--mask-steps", options.maskSteps, "mask steps, 1..672 (default 8)")->type_name("N");
  scan->add_option("--injections", options.injections, "injections per pixel and setting (default 100)")
      ->type_name("N");
  scan->add_option("--charge", options.charge,
                   "injected charge in electrons (" + fei4::scanNamesWhere(fei4::takesChargeAs, "") + "; 16000)")
      ->type_name("E");
  scan->add_option("--pulser-start", options.pulserStart, "threshold sweep start, pulser steps (0)")->type_name("N");
  scan->add_option("--pulser-stop", options.pulserStop, "threshold sweep end, inclusive (100)")->type_name("N");
  scan->add_option("--pulser-step", options.pulserStep, "threshold sweep step (1)")->type_name("N");
  scan->add_option("--target-threshold", options.targetThreshold,
                   fei4::scanNamesWhere(fei4::readsSetting, "target_threshold") + " target, electrons (3000)")
      ->type_name("E");
  scan->add_option("--target-tot", options.targetTot,
                   fei4::scanNamesWhere(fei4::readsSetting, "target_tot") + " target ToT, 25 ns units (10)")
      ->type_name("TOT");
  scan->add_option("--triggers", options.triggers, "noise scan triggers (100000)")->type_name("N");
  scan->add_flag("--use-chip-mask", options.useChipMask, "keep the chip's enable mask instead of enabling all");
  scan->add_flag("--keep-chip", options.keepChip, "tunings and noise scan leave the chip as it was");
  scan->add_flag("--no-plot", options.noPlot, "print the plot command instead of drawing the pictures");
  scan->add_flag("--overwrite", options.overwrite,
                 "replace an existing result file (without it, an existing file is kept and the scan refused)");
  scan->add_option("--publish", options.publish,
                   "send live data to fei4monitor at this address (e.g. tcp://127.0.0.1:5600); a monitor "
                   "that is absent or slow costs only dropped monitor messages, never scan data")
      ->type_name("ENDPOINT");
  scan->footer(scansHelp() + settingsHelp() +
               "\nThe result file grows while the scan runs, under a temporary name beside it (printed when the "
               "scan starts) that it takes when the scan ends: after a crash or SIGKILL, that temporary holds "
               "every finished step, marked \"incomplete\". Progress goes to standard output: one line redrawn "
               "on a terminal, otherwise a line at most once a second or per 10 %. Ctrl-C, SIGTERM, SIGHUP and "
               "SIGPIPE stop the scan after the current step, restore the chip and write what was measured "
               "(outcome \"cancelled\").\n"
               "Exit status: 0 scan complete, 1 the board failed, a tuning did not converge or the file could not be "
               "written, 2 bad usage "
               "(also a result file name that is a device, FIFO, folder or symbolic link, or an existing file "
               "without --overwrite), 128 + the signal when stopped by one (130 Ctrl-C, 143 SIGTERM, 129 "
               "SIGHUP, 141 SIGPIPE).\n\n"
               "Example:\n  fei4ctl --board 127.0.0.2 --tcp-port 5024 scan threshold --region 1:8,1:336 "
               "--set injections=50");
  return scan;
}

int runScanCommand(fei4::Session& session, const ScanOptions& options) {
  fei4::ScanSettings settings;
  // Settings are checked before anything else, so a bad option touches neither the publisher nor
  // the board.
  if (fei4::Result valid = settingsOf(options, settings); !valid) {
    std::cerr << "fei4ctl: " << valid.message << std::endl;
    return kExitUsage;
  }
  // fail prints the message and maps a usage failure to 2 and any other failure to 1.
  auto fail = [](const fei4::Result& result) {
    std::cerr << "fei4ctl: " << result.message << std::endl;
    return result.failure == fei4::Failure::kUsage ? kExitUsage : kExitFailed;
  };
  // Made first: it connects in the background while the board comes up.
  std::unique_ptr<fei4::Publisher> publisher;
  if (!options.publish.empty()) {
    try {
      // An endpoint that the Publisher constructor refuses with invalid_argument ends the command
      // as bad usage.
      publisher = std::make_unique<fei4::Publisher>(options.publish);
    } catch (const std::invalid_argument& error) {
      return fail(fei4::Result::usage(error.what()));
    }
  }
  if (fei4::Result loaded = session.load(); !loaded) return fail(loaded);
  // Scans need the data path; without it the command stops before the board is held.
  if (!session.hasDataPath())
    return fail(fei4::Result::usage("scans need the command link (--link command)"));
  // Without --chip, the layout's first chip is scanned.
  fei4::ChipRef chip = session.chips().front();
  if (!options.chip.empty()) {
    if (fei4::Result found = session.findChip(options.chip, chip); !found) return fail(found);
  }
  // The default name is the scan name, chip id and UTC timestamp with .h5, in the current folder.
  const std::string path = !options.output.empty()
                               ? options.output
                               : options.name + "-" + std::to_string(chip.chipId) + "-" + timestamp() + ".h5";
  // The same policy goes to the path check and to the writer, so the check before the scan and the
  // final write agree on an existing file.
  const fei4::ExistingFile existing = options.overwrite ? fei4::ExistingFile::kReplace : fei4::ExistingFile::kKeep;
  // Refused before the board is touched: a scan whose result has nowhere to
  // go is time lost, and a device or link at the name must not be written.
  if (const fei4::OutputCheck place = fei4::checkOutputPath(path, existing); !place) {
    std::cerr << "fei4ctl: result file " << place.message
              << (place.problem == fei4::OutputCheck::Problem::kExists ? " (--overwrite replaces it)" : "")
              << "; nothing was done" << std::endl;
    return kExitUsage;
  }
  // The board is this scan's from its preparation to its restore: another
  // client's write in between would be undone or would spoil the steps.
  std::unique_ptr<fei4::LockHold> hold;
  // hold lives until the function returns, so what it holds lasts through the scan and through
  // every early return below.
  if (fei4::Result held = session.holdBoard(hold); !held) return fail(held);
  std::unique_ptr<fei4::LinkScanTarget> target;
  fei4::ScanStart start;
  // kWhenNotUp brings the chip up only when it is not up; start records where the chip's
  // configuration came from.
  if (fei4::Result ready = fei4::prepareScan(session, chip, fei4::ScanBringup::kWhenNotUp, target, start); !ready)
    return fail(ready);
  if (!options.setup.empty()) {
    // The chip is scanned as its setup says, whatever an earlier command
    // left on it.
    if (fei4::Result stored = fei4::applyStoredChipToScan(session, options.setup, chip, *target); !stored)
      return fail(stored);
    start.setup = options.setup;
  }
  // This step needs the prepared target for its electrons per pulser step, so it runs after
  // preparation, yet it can still refuse the charge before any step runs.
  if (fei4::Result charge = injectedCharge(settings, target->electronsPerPulserStep()); !charge) return fail(charge);

  std::unique_ptr<fei4::MonitoredScanTarget> monitored;
  if (publisher) {
    // The monitor identifies the chip by board address with TCP port, module and chip id.
    const fei4::MonitoredChip watched{session.boardAddress() + ":" + std::to_string(session.tcpPort()),
                                      chip.module, chip.chipId};
    monitored = std::make_unique<fei4::MonitoredScanTarget>(*target, *publisher, watched);
  }
  // The scan runs through the monitoring wrapper when there is one, and otherwise straight on the
  // link target.
  fei4::ScanTarget& scanned = monitored ? static_cast<fei4::ScanTarget&>(*monitored) : *target;

  fei4::CancelOnInterrupt interrupt;
  fei4::ResultFileWriter file(path, existing);
  {
    fei4::ScanResult begun;
    begun.settings = settings;
    begun.configurationSource = start.description();
    // The file is started with the settings and configuration source before any step; a failure
    // here ends the command with status 1 before the scan runs.
    if (fei4::Result started = file.start(begun); !started) {
      std::cerr << "fei4ctl: " << started.message << std::endl;
      return kExitFailed;
    }
  }
  std::cout << "measurements go to " << file.temporaryPath() << " while the scan runs" << std::endl;
  ProgressDisplay progress;
  fei4::ScanControl control;
  // A signal sets this flag; as the help footer says, the scan then stops after the current step.
  control.cancel = interrupt.flag();
  control.progress = [&](double fraction, const std::string& text) { progress.update(fraction, text); };
  fei4::Result keeping = fei4::Result::success();
  // Each finished step is appended to the file. Returning false when it could not be kept stops
  // the scan, and keeping holds that failure for the report below.
  control.stepFinished = [&](const fei4::ScanResult& sofar) {
    keeping = file.addStep(sofar);
    return keeping.ok;
  };
  if (monitored) {
    monitored->begin(settings);
    // The wrap comes after the callbacks are set, so the monitor's control receives them, and
    // begin has the settings first.
    control = monitored->control(control);
  }
  fei4::ScanResult result = fei4::runScan(scanned, settings, control);
  // The final result gets the same configuration source that begun carried into the file's start.
  result.configurationSource = start.description();
  // Ends a redrawn progress line before any further output.
  progress.finish();
  if (monitored) {
    monitored->finish(result);
    const fei4::PublisherCounts counts = publisher->counts();
    // With no monitor connected, every message counted, sent or dropped, is reported as
    // undelivered.
    if (counts.connected) {
      std::cout << "monitor " << publisher->endpoint() << ": " << counts.sent << " messages sent, "
                << counts.dropped << " dropped (monitor not keeping up)" << std::endl;
    } else {
      std::cout << "monitor " << publisher->endpoint() << ": no monitor connected, "
                << counts.sent + counts.dropped << " messages not delivered" << std::endl;
    }
  }
  if (!keeping) {
    // The scan stopped because its measurements could not be kept; the
    // chip is restored, and what reached the disk stays where it is.
    std::cerr << "fei4ctl: " << keeping.message << "; the scan was stopped after " << result.stepsDone
              << " of " << result.stepsTotal << " steps" << std::endl;
    return kExitFailed;
  }

  fei4::ReportOptions report;
  report.plot = !options.noPlot;
  // A failure finishing the file or reporting ends with status 1, even for a complete scan.
  if (fei4::Result reported = fei4::finishAndReport(result, file, path, std::cout, report); !reported) {
    std::cerr << "fei4ctl: " << reported.message << std::endl;
    return kExitFailed;
  }
  // A tuning or noise scan that kept its result on the chip makes it the
  // setup's; a scan that changed nothing leaves the files as they are.
  if (!options.setup.empty() && fei4::scanChangesChip(options.name) && result.outcome == fei4::ScanOutcome::Complete &&
      settings.applyResult) {
    // The chip is stored with its pixels (true), and the reason is scan followed by the scan name.
    if (fei4::Result stored = fei4::storeChip(session, options.setup, chip, true, "scan " + options.name); !stored)
      return fail(stored);
  }
  // Checked after the file was finished, so a scan stopped by a signal still leaves its file:
  // SIGINT gives 130, SIGHUP 129, SIGPIPE 141.
  if (result.outcome == fei4::ScanOutcome::Cancelled && interrupt.interrupted())
    return 128 + interrupt.signalNumber();
  // Any other outcome short of complete, such as a tuning that did not converge, is status 1.
  if (result.outcome != fei4::ScanOutcome::Complete) {
    std::cerr << "fei4ctl: scan " << fei4::outcomeName(result.outcome) << ": " << result.message << std::endl;
    return kExitFailed;
  }
  return kExitOk;
}

}  // namespace fei4ctl
