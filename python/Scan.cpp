// Scans from Python: run_scan(target, name, **settings) on any ScanTarget,
// the in-memory chip SimulatedChip for offline use, and the result with its
// maps as 336 x 80 NumPy arrays ([row - 1, column - 1]).
#include "python/Scan.h"

#include <pybind11/numpy.h>
#include <pybind11/stl.h>

#include <atomic>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "python/Bindings.h"
#include "python/Errors.h"
#include "scan/FakeScanTarget.h"
#include "scan/ResultFile.h"
#include "scan/ScanTable.h"
#include "scan/Scans.h"
#include "scan/Summary.h"
#include "session/MonitoredScanTarget.h"

namespace fei4py {

namespace {

// Copies `values` in order into a new array of `shape`; the product of `shape` has to equal
// `values.size()`. An empty vector gives None, so a quantity a scan did not measure reads as None
// in Python.
template <typename T>
py::object arrayOf(const std::vector<T>& values, std::vector<py::ssize_t> shape) {
  if (values.empty()) return py::none();
  py::array_t<T> out(shape);
  std::copy(values.begin(), values.end(), out.mutable_data());
  return std::move(out);
}

// Shape rows x columns, so consecutive values fill one row after another.
template <typename T>
py::object mapOf(const fei4::PixelMap<T>& map) {
  return arrayOf(map.values(), {fei4::kRows, fei4::kColumns});
}

// The "scan" key holds the scan's name; each setting field holds a pointer into `settings`, and
// the visitor casts the value it points to.
py::dict settingsDict(const fei4::ScanSettings& settings) {
  py::dict out;
  out["scan"] = fei4::scanName(settings.kind);
  for (const fei4::SettingField& field : fei4::settingFields(settings))
    out[field.name] = std::visit([](auto* value) { return py::cast(*value); }, field.value);
  return out;
}

// A Python value as the text setSetting reads: bool first (a bool is an int).
std::string settingTextOf(const std::string& name, const py::handle& value) {
  if (py::isinstance<py::bool_>(value)) return value.cast<bool>() ? "true" : "false";
  if (py::isinstance<py::int_>(value) || py::isinstance<py::float_>(value)) return py::str(value);
  throw py::type_error("scan setting " + name + " takes a number or a bool, not " +
                       py::str(py::type::handle_of(value).attr("__name__")).cast<std::string>());
}

// The name is resolved first; an unknown one raises a usage error listing every known scan,
// comma-separated. Each keyword is then converted to text and applied in the order it was given,
// and any one setSetting refusal raises at once. `validate` then checks the settings as a whole.
// An empty dict gives the scan's defaults, which is how scan_settings lists them.
fei4::ScanSettings settingsOf(const std::string& name, const py::dict& given) {
  fei4::ScanSettings settings;
  const std::optional<fei4::ScanKind> kind = fei4::scanKindFromName(name);
  if (!kind) {
    std::string known;
    for (fei4::ScanKind k : fei4::allScanKinds())
      known += std::string(known.empty() ? "" : ", ") + fei4::scanName(k);
    throwUsage("unknown scan '" + name + "'; known: " + known);
  }
  settings.kind = *kind;
  for (const auto& [key, value] : given) {
    const std::string setting = py::str(key);
    checkUsage(fei4::setSetting(settings, setting, settingTextOf(setting, value)));
  }
  checkUsage(fei4::validate(settings));
  return settings;
}

// The Python side of a running scan: the progress callback and Ctrl-C. Both
// are looked at between the scan's steps with the GIL taken back; an
// exception from either cancels the scan (the chip's configuration is
// restored) and is raised once the scan has ended.
class ScanWatch {
 public:
  explicit ScanWatch(py::object progress) : mProgress(std::move(progress)) {}

  // The progress callback holds `this`, so the ScanWatch has to outlive every use of the returned
  // control; runScan keeps it alive until after the scan.
  fei4::ScanControl control() {
    fei4::ScanControl control;
    control.cancel = &mCancel;
    control.progress = [this](double fraction, const std::string& text) { step(fraction, text); };
    return control;
  }
  // Puts the saved Python exception back as the current error and raises it in the caller with the
  // GIL held; does nothing when the scan ran undisturbed.
  void raisePending() {
    if (!mPending) return;
    mPending->restore();
    throw py::error_already_set();
  }

 private:
  // Runs on the scan's side while the GIL is released, so the GIL is taken back first. After the
  // first error nothing more is called, so progress is not invoked on a scan that is stopping.
  void step(double fraction, const std::string& text) {
    py::gil_scoped_acquire gil;
    if (mPending) return;
    try {
      // Runs any pending Python signal handlers; a Ctrl-C then surfaces as KeyboardInterrupt and
      // is kept like an exception from progress.
      if (PyErr_CheckSignals() != 0) throw py::error_already_set();
      if (!mProgress.is_none()) mProgress(fraction, text);
    } catch (py::error_already_set& error) {
      mPending.emplace(std::move(error));
      // Setting the flag that control.cancel points to asks the scan to stop at its next check.
      mCancel = true;
    }
  }

  py::object mProgress;
  // Read by the scan through control.cancel while step sets it, hence atomic.
  std::atomic<bool> mCancel{false};
  // Holds only the first error; later steps return before they could replace it.
  std::optional<py::error_already_set> mPending;
};

// One scan at a time on a target: the interface's calls come from one thread.
class TargetInUse {
 public:
  // Registers the target's address in a process-wide set under a mutex; a second registration of
  // the same address fails with a usage error before anything touches the chip. The destructor
  // removes the entry, so the target is free again even when the scan throws.
  explicit TargetInUse(const fei4::ScanTarget& target) : mTarget(&target) {
    std::lock_guard<std::mutex> lock(busyMutex());
    if (!busy().insert(mTarget).second) throwUsage("this chip is already running a scan");
  }
  ~TargetInUse() {
    std::lock_guard<std::mutex> lock(busyMutex());
    busy().erase(mTarget);
  }
  TargetInUse(const TargetInUse&) = delete;
  TargetInUse& operator=(const TargetInUse&) = delete;

 private:
  // Function-local statics shared by every TargetInUse in the process.
  static std::mutex& busyMutex() {
    static std::mutex mutex;
    return mutex;
  }
  static std::set<const fei4::ScanTarget*>& busy() {
    static std::set<const fei4::ScanTarget*> targets;
    return targets;
  }
  const fei4::ScanTarget* mTarget;
};

}  // namespace

// Each name is wrapped in single quotes and joined with ", ", e.g. names a and b give "'a', 'b'".
std::string scanNamesQuoted() {
  std::string text;
  for (const fei4::ScanDefinition& scan : fei4::scanTable())
    text += std::string(text.empty() ? "'" : ", '") + scan.name + "'";
  return text;
}

// Settings are parsed before the target is claimed, so a bad keyword raises without touching the
// chip. With `monitored`, the scan runs on the wrapper and its control, while the busy check still
// uses `target`. The inner scope releases the target before any Python error is raised. A pending
// progress or Ctrl-C error is raised in preference to a failed outcome.
py::object runScan(fei4::ScanTarget& target, const std::string& name, const py::object& progress,
                   const py::dict& settings, fei4::MonitoredScanTarget* monitored) {
  const fei4::ScanSettings parsed = settingsOf(name, settings);
  ScanWatch watch(progress);
  fei4::ScanControl control = watch.control();
  fei4::ScanResult result;
  {
    TargetInUse inUse(target);
    fei4::ScanTarget& scanned = monitored ? static_cast<fei4::ScanTarget&>(*monitored) : target;
    if (monitored) {
      monitored->begin(parsed);
      control = monitored->control(control);
    }
    // The scan runs with the GIL released; only ScanWatch::step takes it back, between steps.
    result = withoutGil([&] { return fei4::runScan(scanned, parsed, control); });
    if (monitored) monitored->finish(result);
  }
  watch.raisePending();
  const bool failed = result.outcome == fei4::ScanOutcome::Failed;
  // The message is copied before `result` is moved into the ScanOutput below.
  const std::string message = result.message;
  py::object out = py::cast(ScanOutput{std::move(result)});
  if (failed) {
    // The ScanError carries the whole result as its `result` attribute and is raised with this
    // very instance, so Python code catching it can read what was measured.
    py::object error = py::module_::import("fei4readout").attr("ScanError")(message);
    error.attr("result") = out;
    PyErr_SetObject(py::type::handle_of(error).ptr(), error.ptr());
    throw py::error_already_set();
  }
  return out;
}

void bindScan(py::module_& m) {
  // Registers StoredHit as a NumPy structured type, so the `hits` array has named fields.
  PYBIND11_NUMPY_DTYPE_EX(fei4::StoredHit, maskStep, "mask_step", pulserDac, "pulser_dac", column, "column",
                          row, "row", tot, "tot");
  py::class_<fei4::ScanTarget>(m, "ScanTarget",
                               "A chip that scans can drive (SimulatedChip, or a board's chip).");

  py::class_<fei4::FakeScanTarget, fei4::ScanTarget>(
      m, "SimulatedChip",
      R"(An FE-I4B in memory for running scans offline: per-pixel thresholds
(threshold_mean +- threshold_sigma electrons at TDAC 16), Gaussian noise, ToT, noisy
pixels on request; deterministic for a seed.)")
      .def(py::init([](std::uint64_t seed, double thresholdMean, double thresholdSigma, double noiseMean,
                       double noiseSigma, const std::vector<std::pair<int, int>>& noisyPixels,
                       int failingCall) {
             // Each keyword goes into the model field of the same meaning; the chip is built from
             // that model.
             fei4::FakeChipModel model;
             model.seed = seed;
             model.thresholdMean = thresholdMean;
             model.thresholdSigma = thresholdSigma;
             model.noiseMean = noiseMean;
             model.noiseSigma = noiseSigma;
             model.noisyPixels = noisyPixels;
             model.failingCall = failingCall;
             return fei4::FakeScanTarget(model);
           }),
           py::arg("seed") = 1, py::arg("threshold_mean") = 3200.0, py::arg("threshold_sigma") = 250.0,
           py::arg("noise_mean") = 120.0, py::arg("noise_sigma") = 15.0,
           py::arg("noisy_pixels") = std::vector<std::pair<int, int>>{}, py::arg("failing_call") = 0,
           "noisy_pixels: (column, row) pairs that fire on random triggers; failing_call: the injection or "
           "trigger call (counting from 1) that fails, as a broken link would.")
      .def(
          "threshold",
          [](const fei4::FakeScanTarget& chip, int column, int row) { return chip.threshold(column, row); },
          py::arg("column"), py::arg("row"),
          "The pixel's true threshold in electrons with its present TDAC.");

  py::class_<ScanOutput>(m, "ScanResult",
                         "What a scan measured; maps are 336 x 80 arrays indexed [row - 1, column - 1].")
      .def_property_readonly("scan",
                             [](const ScanOutput& r) { return fei4::scanName(r.result.settings.kind); })
      .def_property_readonly(
          "outcome", [](const ScanOutput& r) { return fei4::outcomeName(r.result.outcome); },
          "'complete', 'cancelled', 'failed' or 'did not converge' (a tuning that missed its target; the chip "
          "is left as it was and message says how far it got)")
      .def_property_readonly("message", [](const ScanOutput& r) { return r.result.message; })
      .def_property_readonly("settings", [](const ScanOutput& r) { return settingsDict(r.result.settings); })
      .def_property_readonly("seconds", [](const ScanOutput& r) { return r.result.seconds; })
      .def_property_readonly("electrons_per_pulser_step",
                             [](const ScanOutput& r) { return r.result.electronsPerPulserStep; })
      .def_property_readonly("steps_done", [](const ScanOutput& r) { return r.result.stepsDone; })
      .def_property_readonly("steps_total", [](const ScanOutput& r) { return r.result.stepsTotal; })
      .def_property_readonly("total_hits", [](const ScanOutput& r) { return r.result.totalHits; })
      .def_property_readonly("stray_hits", [](const ScanOutput& r) { return r.result.strayHits; })
      .def_property_readonly("occupancy", [](const ScanOutput& r) { return mapOf(r.result.occupancy); })
      .def_property_readonly("scanned", [](const ScanOutput& r) { return mapOf(r.result.scanned); })
      .def_property_readonly(
          "threshold", [](const ScanOutput& r) { return mapOf(r.result.threshold); },
          "electrons; NaN where not fitted")
      .def_property_readonly("noise", [](const ScanOutput& r) { return mapOf(r.result.noise); })
      .def_property_readonly("threshold_dac",
                             [](const ScanOutput& r) { return mapOf(r.result.thresholdDac); })
      .def_property_readonly("noise_dac", [](const ScanOutput& r) { return mapOf(r.result.noiseDac); })
      .def_property_readonly("tot_mean", [](const ScanOutput& r) { return mapOf(r.result.totMean); })
      .def_property_readonly("tot_sigma", [](const ScanOutput& r) { return mapOf(r.result.totSigma); })
      .def_property_readonly("tdac_before", [](const ScanOutput& r) { return mapOf(r.result.tdacBefore); })
      .def_property_readonly("tdac_after", [](const ScanOutput& r) { return mapOf(r.result.tdacAfter); })
      .def_property_readonly("fdac_before", [](const ScanOutput& r) { return mapOf(r.result.fdacBefore); })
      .def_property_readonly("fdac_after", [](const ScanOutput& r) { return mapOf(r.result.fdacAfter); })
      .def_property_readonly(
          "failed", [](const ScanOutput& r) { return mapOf(r.result.failed); },
          "tunings: 1 where the pixel stays off target")
      .def_property_readonly("enable_after", [](const ScanOutput& r) { return mapOf(r.result.enableAfter); })
      .def_property_readonly(
          "global_registers_after",
          [](const ScanOutput& r) {
            // A 1-D array as long as the stored register list; None when the scan left it empty.
            const auto& registers = r.result.globalRegistersAfter;
            return arrayOf(registers, {static_cast<py::ssize_t>(registers.size())});
          },
          "global tunings and tune-chain: the 36 global registers they arrived at (index = address)")
      .def_property_readonly(
          "rounds",
          [](const ScanOutput& r) {
            // One dict per tuning round; the `prmp_vbpf` key carries the round's `feedback` value.
            py::list out;
            for (const fei4::TuningRound& round : r.result.rounds) {
              py::dict row;
              row["threshold_mean"] = round.thresholdMean;
              row["threshold_sigma"] = round.thresholdSigma;
              row["tot_mean"] = round.totMean;
              row["tot_sigma"] = round.totSigma;
              row["gdac"] = round.gdac;
              row["prmp_vbpf"] = round.feedback;
              out.append(row);
            }
            return out;
          },
          "tune-chain: each round as measured at its end")
      .def_property_readonly("pulser_dacs",
                             [](const ScanOutput& r) {
                               return arrayOf(r.result.pulserDacs,
                                              {static_cast<py::ssize_t>(r.result.pulserDacs.size())});
                             })
      .def_property_readonly(
          "scurves",
          [](const ScanOutput& r) {
            // Three dimensions: hits per pixel for each pulser setting, so the pulser DAC list
            // sets the last axis.
            const auto settings = static_cast<py::ssize_t>(r.result.pulserDacs.size());
            return arrayOf(r.result.scurves, {fei4::kRows, fei4::kColumns, settings});
          },
          "threshold scan: hits per pixel and pulser setting, 336 x 80 x settings")
      .def_property_readonly(
          "hits",
          [](const ScanOutput& r) {
            // A structured array with one element per hit; unlike the maps, no hits gives a
            // zero-length array instead of None.
            return py::array_t<fei4::StoredHit>(static_cast<py::ssize_t>(r.result.hits.size()),
                                                r.result.hits.data());
          },
          "hits as read out: mask_step, pulser_dac, column, row, tot")
      .def_property_readonly(
          "noisy_pixels",
          [](const ScanOutput& r) {
            py::list out;
            for (const fei4::NoisyPixel& p : r.result.noisyPixels)
              out.append(py::make_tuple(p.column, p.row, p.hits));
            return out;
          },
          "noise scan: (column, row, hits)")
      .def("summary", [](const ScanOutput& r) { return fei4::summaryText(r.result); })
      .def(
          "write",
          [](const ScanOutput& r, const py::object& path, bool overwrite) {
            // Bad destinations are refused before anything is written; only the write itself runs
            // without the GIL, and a failed write becomes OSError carrying the writer's message.
            const std::string file = pathText(path);
            const fei4::ExistingFile existing =
                overwrite ? fei4::ExistingFile::kReplace : fei4::ExistingFile::kKeep;
            // A name that cannot take the file is the caller's to mend; a
            // write that fails on the way (a full disk) is the system's.
            if (const fei4::OutputCheck place = fei4::checkOutputPath(file, existing); !place)
              throwUsage(place.message);
            const fei4::Result written = withoutGil([&] { return fei4::writeResultFile(r.result, file, existing); });
            if (!written) {
              PyErr_SetString(PyExc_OSError, written.message.c_str());
              throw py::error_already_set();
            }
          },
          py::arg("path"), py::kw_only(), py::arg("overwrite") = false,
          "Writes the HDF5 result file (layout in scan/README.md). An existing file is kept and UsageError "
          "raised unless overwrite=True; a name that is a device, FIFO, folder or symbolic link raises "
          "UsageError; a write that fails (a full disk) raises OSError and leaves no partial file.")
      .def("__repr__", [](const ScanOutput& r) {
        // e.g. "<ScanResult NAME OUTCOME, 1200 hits>", with the scan's name and outcome name.
        return "<ScanResult " + std::string(fei4::scanName(r.result.settings.kind)) + " " +
               fei4::outcomeName(r.result.outcome) + ", " + std::to_string(r.result.totalHits) + " hits>";
      });

  // pybind11 keeps the pointer: the text must outlive the module.
  static const std::string runScanDoc = "Runs one scan (" + scanNamesQuoted() + R"() on the target and returns its ScanResult.

Settings as keywords, by their names in the result files: first_column, last_column,
first_row, last_row, mask_steps, injections, pulser_start, ... (scan_settings() lists
them with their defaults). progress(fraction, text) is called after each step. Ctrl-C
or an exception from progress stops the scan (the chip's configuration is restored) and
is raised. A failed scan raises ScanError, whose result holds what was measured. A tuning that
cannot reach its target returns with outcome 'did not converge'.)";
  // Every keyword other than progress becomes a scan setting, passed to runScan without a
  // monitored wrapper.
  m.def(
      "run_scan",
      [](fei4::ScanTarget& target, const std::string& name, const py::object& progress,
         const py::kwargs& settings) { return runScan(target, name, progress, settings); },
      py::arg("target"), py::arg("name"), py::kw_only(), py::arg("progress") = py::none(), runScanDoc.c_str());
  // Returns settingsDict of the defaults; an unknown name raises the same usage error as run_scan.
  m.def(
      "scan_settings", [](const std::string& name) { return settingsDict(settingsOf(name, {})); },
      py::arg("name") = "digital", "The settings of a scan with their defaults.");
}

}  // namespace fei4py
