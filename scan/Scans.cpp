/*
 * Runs one scan from start to end. It stamps the start time, validates the settings, reads the
 * chip's configuration and checks that it is whole, then runs the scan's own routine from the scan
 * table. Around that routine sit a ScanRun and a RestoreOnExit, both built on the same result.
 * Afterwards the outcome is settled as failed, cancelled or not converged. The configuration is
 * then written back, and any exception becomes a Failed outcome instead of leaving the function.
 */
#include "scan/Scans.h"

#include <chrono>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <exception>

#include "scan/RestoreOnExit.h"
#include "scan/ScanRun.h"
#include "scan/ScanTable.h"

namespace fei4 {

// The fallback after the switch covers a value outside the four enumerators, since the switch has
// no default.
const char* outcomeName(ScanOutcome outcome) {
  switch (outcome) {
    case ScanOutcome::Complete:
      return "complete";
    case ScanOutcome::Cancelled:
      return "cancelled";
    case ScanOutcome::Failed:
      return "failed";
    case ScanOutcome::DidNotConverge:
      return "did not converge";
  }
  return "unknown";
}

namespace {

// ISO 8601 UTC with milliseconds: the millisecond count since the epoch modulo 1000 gives the
// fraction, so 1234567 ms ends in ".567Z"; gmtime_r is the POSIX reentrant form.
std::string utcNow() {
  const auto now = std::chrono::system_clock::now();
  const std::time_t seconds = std::chrono::system_clock::to_time_t(now);
  const auto millis =
      std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
  std::tm parts{};
  gmtime_r(&seconds, &parts);
  char text[40];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &parts);
  char withMillis[48];
  std::snprintf(withMillis, sizeof withMillis, "%s.%03dZ", text, static_cast<int>(millis));
  return withMillis;
}

// Every latch listed in kConfigurationLatches must be whole in the snapshot; the first one that is
// not stops the check, with its message prefixed.
Result checkSnapshot(const ChipConfiguration& c) {
  for (const ConfigurationLatch& latch : kConfigurationLatches) {
    Result status = checkWhole(c.*latch.map, latch.what, true);
    if (!status) return Result::failed("configuration snapshot: " + status.message);
  }
  return Result::success();
}

Result execute(ScanRun& run, RestoreOnExit& restore) {
  const ScanDefinition& scan = scanDefinition(run.settings().kind);
  ScanTarget& target = run.target();
  const bool analog = scan.injection == ScanInjection::Analog;
  // Charge per step that is zero, negative, NaN (NaN > 0 is false) or infinite is refused before
  // any pixel is enabled.
  if (analog &&
      !(run.result().electronsPerPulserStep > 0 && std::isfinite(run.result().electronsPerPulserStep))) {
    return Result::failed("the chip reports no charge per pulser step; analog scans need it");
  }
  Result status = run.enablePixels();
  if (!status) return status;
  // Only scans that inject set the injection mode, and only after the pixels are enabled; the
  // scan's own run comes last.
  if (scan.injection != ScanInjection::None) {
    status = target.setInjectionMode(analog ? InjectionMode::Analog : InjectionMode::Digital);
    if (!status) return status;
  }
  return scan.run(run, restore);
}

// Messages are joined with "; " so that a scan error followed by a restore error both survive.
void fail(ScanResult& result, const std::string& message) {
  result.outcome = ScanOutcome::Failed;
  result.message = result.message.empty() ? message : result.message + "; " + message;
}

}  // namespace

ScanResult runScan(ScanTarget& target, const ScanSettings& settings, const ScanControl& control) {
  ScanResult result;
  result.settings = settings;
  result.startTime = utcNow();
  const auto started = std::chrono::steady_clock::now();
  // Called on every return path; the start and end stamps use the wall clock, but the duration
  // uses the steady clock so clock changes cannot distort it.
  const auto finish = [&] {
    result.endTime = utcNow();
    result.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  };
  try {
    Result status = validate(settings);
    // Each step runs only if the one before succeeded, so the first failure's message is the one
    // reported.
    if (status) status = target.readConfiguration(result.configuration);
    if (status) status = checkSnapshot(result.configuration);
    if (!status) {
      fail(result, status.message);
      finish();
      return result;
    }
    // Stored before ScanRun is built so that execute can check it for analog scans.
    result.electronsPerPulserStep = target.electronsPerPulserStep();
    ScanRun run(target, control, result);
    RestoreOnExit restore(target, result.configuration);
    status = execute(run, restore);
    if (!status) {
      fail(result, status.message);
      // After a failure the scan's product is dropped, so only the configuration read at the start
      // goes back.
      restore.forgetProduct();
    }
    // A cancel outranks a missed convergence but never a failure, and its message replaces any
    // earlier one.
    if (run.cancelled() && result.outcome != ScanOutcome::Failed) {
      result.outcome = ScanOutcome::Cancelled;
      result.message = "cancelled after " + std::to_string(result.stepsDone) + " of " +
                       std::to_string(result.stepsTotal) + " steps";
    } else if (status && !run.convergence().empty()) {
      // A tuning that missed its target leaves the chip as it found it: its
      // best try is in the result, not on the chip.
      result.outcome = ScanOutcome::DidNotConverge;
      result.message = run.convergence();
      restore.forgetProduct();
    }
    // Reached on every path past the snapshot check, including cancellation; a failed restore also
    // fails the scan.
    const Result restored = restore.restore();
    result.chipRestore = restored ? "restored" : restored.message;
    if (!restored) fail(result, restored.message);
  } catch (const std::exception& e) {
    fail(result, std::string("scan stopped: ") + e.what());
  }
  finish();
  return result;
}

}  // namespace fei4
