// fei4readout.Board: the operator's session (the one behind fei4ctl) with a
// readout board, for Python.
#include "python/Board.h"

#include <pybind11/numpy.h>
#include <pybind11/stl.h>

#include <algorithm>
#include <cmath>
#include <climits>
#include <memory>
#include <stdexcept>

#include <string>
#include <utility>
#include <vector>

#include "python/Scan.h"
#include "scan/Interrupt.h"
#include "scan/ScanTarget.h"
#include "session/LinkScanTarget.h"
#include "session/MonitoredScanTarget.h"
#include "session/Publisher.h"
#include "session/PulserCharge.h"
#include "session/ScanPreparation.h"
#include "session/SetupStore.h"

namespace fei4py {

namespace {

// The name of Python's logging level for a session line: errors and
// warnings as such, progress and the lines printed at every verbosity as
// information, the controllers' operations, transport and trace as debug.
const char* loggingLevelName(int level) {
  // kAlways is tested before the ordered comparisons, so lines printed at every verbosity go out
  // as INFO wherever that level sits among the others. Below it, a smaller level is more severe,
  // and each threshold catches every level at or under it: a level above kWarnings but not above
  // kProgress maps to INFO, and anything above kProgress maps to DEBUG.
  if (level == VerbosityLevel::kAlways) return "INFO";
  if (level <= VerbosityLevel::kErrors) return "ERROR";
  if (level <= VerbosityLevel::kWarnings) return "WARNING";
  if (level <= VerbosityLevel::kProgress) return "INFO";
  return "DEBUG";
}

// A verbosity as Python gives it: a level's name or an int.
int verbosityOf(const py::object& verbosity) {
  // Out parameter for parseVerbosity; it is read only when the parse succeeds.
  int level = 0;
  // Python's bool is a subclass of int, so it is excluded by hand; otherwise True would quietly
  // become level 1.
  if (py::isinstance<py::int_>(verbosity) && !py::isinstance<py::bool_>(verbosity)) {
    const long long number = verbosity.cast<long long>();
    // An int outside the C++ int range does not return here and falls through to the usage error
    // rather than being truncated.
    if (number >= INT_MIN && number <= INT_MAX) return static_cast<int>(number);
  } else if (py::isinstance<py::str>(verbosity) && fei4::parseVerbosity(verbosity.cast<std::string>(), level)) {
    return level;
  }
  // Reached for any other type, an out-of-range int or an unknown level name. The function has no
  // return after this call, so throwUsage must end it.
  throwUsage("verbosity " + py::repr(verbosity).cast<std::string>() + " is not a level (" + fei4::verbosityNames() +
             ", or an int)");
}

// Names and values as the session takes them; a register number as its text.
std::string registerName(const py::handle& name) {
  // A str passes through untouched, whether it is a field name or a number written as text; the
  // session resolves both.
  if (py::isinstance<py::str>(name)) return name.cast<std::string>();
  // An int becomes its decimal text, for example 29 gives "29". Bools are refused as they are in
  // verbosityOf.
  if (py::isinstance<py::int_>(name) && !py::isinstance<py::bool_>(name)) return py::str(name);
  throw py::type_error("a register is a field name (str) or a register number (int)");
}

// An int argument as Python code expects it checked: TypeError for another
// type (bool included), OverflowError beyond what a C++ long long holds,
// each naming the argument.
long long intArgument(const std::string& what, const py::handle& value) {
  // The TypeError names the argument and the actual type, for example "chip ... must be an int,
  // not float".
  if (!py::isinstance<py::int_>(value) || py::isinstance<py::bool_>(value))
    throw py::type_error(what + " must be an int, not " + std::string(py::str(py::type::of(value).attr("__name__"))));
  // PyLong_AsLongLongAndOverflow sets overflow to +1 or -1 for a value that does not fit a long
  // long, rather than raising.
  int overflow = 0;
  const long long number = PyLong_AsLongLongAndOverflow(value.ptr(), &overflow);
  if (overflow != 0) {
    // Any pending error is cleared before the OverflowError is set, so Python sees only the
    // message built here. For 2**64 the message ends "18446744073709551616 is out of range".
    // error_already_set carries the error back into Python.
    PyErr_Clear();
    PyErr_SetString(PyExc_OverflowError, (what + " " + std::string(py::str(value)) + " is out of range").c_str());
    throw py::error_already_set();
  }
  return number;
}

unsigned registerValue(const std::string& name, const py::handle& value) {
  // The value must first be a real int; a bool or float raises TypeError here.
  const long long number = intArgument("the value of " + name, value);
  // Only 0 to 0xFFFFFFFF passes, enough for any register. Whether the value fits the named field
  // is left to checkFits in write(). For example, -1 gives "value -1 does not fit" followed by the
  // name.
  if (number < 0 || number > 0xFFFFFFFFLL)
    throwUsage("value " + std::to_string(number) + " does not fit " + name);
  // Safe after the range check: every value that reaches this cast fits in 32 bits.
  return static_cast<unsigned>(number);
}

// A chip command by the name fei4ctl's send takes (the width apart).
fei4::ChipCommand chipCommandOf(const std::string& name) {
  fei4::ChipCommand command{};
  // chipCommandOf also fills in a width, which is dropped; send passes its own width argument.
  int width = 0;
  // A name the library does not know yields a false Result, and its message becomes the usage
  // error before anything is sent.
  if (const fei4::Result known = fei4::chipCommandOf(name, false, command, width); !known) throwUsage(known.message);
  return command;
}

// The same three keys are used by bringup(), status() and the chips property, so each describes a
// chip in one shape.
py::dict chipDict(const fei4::ChipRef& chip) {
  py::dict out;
  out["module"] = chip.module;
  out["chip"] = chip.chipId;
  out["channel"] = chip.channel;
  return out;
}

}  // namespace

ChipName chipNameOf(const py::object& chip) {
  // None means no chip was named; Board::findChip then picks the layout's only chip.
  if (chip.is_none()) return std::nullopt;
  // A str is passed on as written, either a chip number or 'MODULE:CHIP'.
  if (py::isinstance<py::str>(chip)) return chip.cast<std::string>();
  // An int becomes its decimal text, for example 3 gives "3", so the session resolves every form
  // from text. Any other type raises TypeError through intArgument.
  return std::to_string(intArgument("chip (a chip number or 'MODULE:CHIP')", chip));
}

// The session reports each line it lets through by calling back into this Board. The callback only
// appends (level, line) to mLines; logPendingLines later hands the lines to Python logging. The
// lambda captures this, and the Board owns the session through mSession, so the callback never
// outlives its Board.
Board::Board(fei4::SessionSettings settings, std::string setup)
    : mSession(std::make_unique<fei4::Session>(
          std::move(settings),
          [this](int level, const std::string& line) { mLines.emplace_back(level, line); })),
      mSetup(std::move(setup)) {}

const fei4::Session& Board::session() const {
  // Once close() has reset mSession, every property that goes through session() raises a usage
  // error instead of dereferencing null.
  if (!mSession) throwUsage(closedResult().message);
  return *mSession;
}

fei4::Result Board::closedResult() { return fei4::Result::usage("the board's session is closed"); }

fei4::Result Board::scanRunningResult() {
  return fei4::Result::usage("a scan is running on this board in another thread; wait for it to end");
}

// ended stays true unless the wait times out with a scan still counted.
void Board::close() {
  bool ended = true;
  {
    // The GIL is dropped before the wait, so a scanning thread that still needs Python, for
    // progress callbacks or logging, can run on and finish.
    py::gil_scoped_release release;
    std::unique_lock<std::mutex> lock(mMutex);
    // wait_for releases mMutex while it sleeps and is woken by the notify_all in ScanRunning. It
    // returns the predicate, so ended is false only when scans are still running after
    // kCloseWaitForScan.
    ended = mScanEnded.wait_for(lock, kCloseWaitForScan, [this] { return mScansRunning == 0; });
    // The session is freed under mMutex, right after the count was seen to be zero, so no scan's
    // end() can slip in between the check and the reset.
    if (ended) mSession.reset();
  }
  // The error is raised after the scope ends, once the GIL is back, because raising into Python
  // needs it.
  if (!ended)
    throwUsage("close(): a scan is still running on this board after " + std::to_string(kCloseWaitForScan.count()) +
               " s; the board stays open");
}

void Board::ScanRunning::begin() {
  // Every locker of mMutex shown here drops the GIL first, so no thread holds the mutex while
  // waiting for the GIL. That keeps the two locks from deadlocking against each other.
  py::gil_scoped_release release;
  std::lock_guard<std::mutex> lock(mBoard.mMutex);
  ++mBoard.mScansRunning;
  // mCounted records that this object added to the count, so exactly one decrement follows, from
  // end() or from the destructor.
  mCounted = true;
}

void Board::ScanRunning::end() {
  py::gil_scoped_release release;
  std::lock_guard<std::mutex> lock(mBoard.mMutex);
  // The hold goes first: once the scan no longer counts, close() may free
  // the session that owns the lock.
  mHold.reset();
  // Clearing mCounted makes the destructor, which still runs when scan() returns, skip a second
  // decrement.
  if (mCounted) --mBoard.mScansRunning;
  mCounted = false;
  // Wakes any close() waiting on mScanEnded so that it checks the count again.
  mBoard.mScanEnded.notify_all();
}

// On a normal return end() has already run and this only repeats the wake-up. When an exception
// skips end(), this is where the count drops and the hold is released.
Board::ScanRunning::~ScanRunning() {
  // No Python here: this may run while an exception unwinds, with or
  // without the GIL; the mutex is never held by a thread waiting for it.
  std::lock_guard<std::mutex> lock(mBoard.mMutex);
  mHold.reset();
  if (mCounted) --mBoard.mScansRunning;
  mBoard.mScanEnded.notify_all();
}

void Board::logPendingLines() {
  // The lines are swapped out under mMutex in one step. Lines the session adds afterwards stay for
  // the next call, and the logging itself runs with the mutex free.
  std::vector<std::pair<int, std::string>> lines;
  {
    py::gil_scoped_release release;
    std::lock_guard<std::mutex> lock(mMutex);
    lines.swap(mLines);
  }
  // Logging runs back under the GIL, which calls into Python need.
  logLines(lines);
}

void Board::logLines(const std::vector<std::pair<int, std::string>>& lines) {
  // With no lines the logging module is never imported or called.
  if (lines.empty()) return;
  const py::module_ logging = py::module_::import("logging");
  const py::object logger = logging.attr("getLogger")("fei4readout");
  // The level's name is looked up on the logging module, for example a warnings-level line becomes
  // logging.WARNING. Only this Board's lines pass here, so another Board's lines never mix in.
  for (const auto& [level, line] : lines) logger.attr("log")(logging.attr(loggingLevelName(level)), line);
}

fei4::Result Board::findChip(const fei4::Session& session, const ChipName& name, fei4::ChipRef& chip) {
  // A named chip is resolved by the session from its text form.
  if (name) return session.findChip(*name, chip);
  // With no name, only a layout of exactly one chip gives an answer.
  if (session.chips().size() == 1) {
    chip = session.chips().front();
    return fei4::Result::success();
  }
  // Zero or several chips need a name; for example a two-chip layout gives "the layout holds 2
  // chips: name one ...".
  return fei4::Result::usage("the layout holds " + std::to_string(session.chips().size()) +
                             " chips: name one (chip=CHIP or chip='MODULE:CHIP')");
}

namespace {

// Collects the constructor's keyword arguments into SessionSettings, checking link and verbosity
// before any connection is tried. config and layout are set only when given, so an empty string in
// settings stands for "not given"; openBoard relies on that.
fei4::SessionSettings settingsOf(const std::optional<std::string>& board, std::optional<int> tcpPort,
                                 std::optional<int> udpPort, const std::optional<std::string>& link,
                                 int timeoutMs, int retries, const py::object& verbosity, const py::object& config,
                                 const py::object& layout, bool verify) {
  fei4::SessionSettings settings;
  settings.verify = verify;
  settings.board = board;
  settings.tcpPort = tcpPort;
  settings.udpPort = udpPort;
  if (link) {
    fei4::LinkKind kind{};
    // An unknown link name is a usage error; a None link leaves settings.link unset for the
    // session to choose.
    if (!fei4::linkOfName(*link, kind)) throwUsage("link '" + *link + "' is neither command nor register");
    settings.link = kind;
  }
  settings.timeoutMs = timeoutMs;
  settings.retries = retries;
  settings.verbosity = verbosityOf(verbosity);
  if (!config.is_none()) settings.configFile = pathText(config);
  if (!layout.is_none()) settings.layoutFile = pathText(layout);
  return settings;
}

std::unique_ptr<Board> openBoard(const std::optional<std::string>& board, std::optional<int> tcpPort,
                                 std::optional<int> udpPort, const std::optional<std::string>& link,
                                 int timeoutMs, int retries, const py::object& verbosity, const py::object& config,
                                 const py::object& layout, bool verify, const py::object& setup) {
  // The arguments are checked first, so a bad verbosity or link fails before the setup folder is
  // read.
  fei4::SessionSettings settings =
      settingsOf(board, tcpPort, udpPort, link, timeoutMs, retries, verbosity, config, layout, verify);
  std::string folder;
  if (!setup.is_none()) {
    folder = pathText(setup);
    // The folder names board and layout; config= and layout= given beside it win.
    const std::string configFile = settings.configFile;
    const std::string layoutFile = settings.layoutFile;
    if (const fei4::Result used = fei4::useSetupFolder(folder, settings); !used) throwUsage(used.message);
    if (!configFile.empty()) settings.configFile = configFile;
    if (!layoutFile.empty()) settings.layoutFile = layoutFile;
  }
  // The Board, holding the setup folder, exists before it connects. If the open raises from
  // call(), the unique_ptr frees the Board and its session before the exception reaches Python.
  auto opened = std::make_unique<Board>(std::move(settings), folder);
  opened->call([](fei4::Session& s) { return s.open(); });
  return opened;
}

py::list bringup(Board& board) {
  // Filled by the session even when bring-up fails, so the handler below can report each chip.
  std::vector<fei4::ChipBringup> chips;
  try {
    board.call([&](fei4::Session& s) { return s.bringup(chips); });
  } catch (const Failure& failure) {
    // Each chip that is not ready says why, after the summary line.
    std::string message = failure.what();
    for (const fei4::ChipBringup& chip : chips) {
      if (!chip.ready) message += "\nchip " + fei4::chipName(chip.chip) + ": " + chip.message;
    }
    // The new Failure keeps the original kind and adds one line per chip that is not ready.
    throw Failure(failure.kind(), message);
  }
  py::list out;
  // On success the list describes each chip the bring-up reported, in its order.
  for (const fei4::ChipBringup& chip : chips) out.append(chipDict(chip.chip));
  return out;
}

// One value for a name, a dict for a list of names.
py::object read(Board& board, const py::object& names, const py::object& chip) {
  // A str or an int is one name and returns one value. Anything else is iterated as a sequence of
  // names, and each item must again be a str or an int.
  const bool one = py::isinstance<py::str>(names) || py::isinstance<py::int_>(names);
  std::vector<std::string> wanted;
  if (one) {
    wanted.push_back(registerName(names));
  } else {
    for (const py::handle& name : names) wanted.push_back(registerName(name));
  }
  std::vector<fei4::NamedValue> values(wanted.size());
  // All names are resolved before the first read, so a misspelt name fails before any register is
  // read.
  board.callOnChip(chipNameOf(chip), [&](fei4::Session& s, const fei4::ChipRef& ref) {
    for (std::size_t i = 0; i < wanted.size(); ++i) {
      if (fei4::Result r = s.resolveName(wanted[i], values[i]); !r) return r;
    }
    for (fei4::NamedValue& value : values) {
      if (fei4::Result r = s.read(ref, value); !r) return r;
    }
    return fei4::Result::success();
  });
  // A single name returns a plain int rather than a dict.
  if (one) return py::int_(values.front().value);
  py::dict out;
  // Each entry is keyed by the name resolveName stored in the value.
  for (const fei4::NamedValue& value : values) out[py::str(value.name)] = value.value;
  return out;
}

// write(name, value) or write({name: value, ...}); every value is checked
// before the first is sent.
void write(Board& board, const py::object& names, const py::object& value, const py::object& chip) {
  std::vector<std::pair<std::string, unsigned>> wanted;
  // The dict form takes no separate value; giving both raises TypeError.
  if (py::isinstance<py::dict>(names)) {
    if (!value.is_none())
      throw py::type_error("write takes a dict of values or one name and its value, not both");
    for (const auto& [name, v] : py::reinterpret_borrow<py::dict>(names)) {
      const std::string text = registerName(name);
      // registerValue range-checks each value while the arguments are gathered, so a negative
      // value raises before the board is touched.
      wanted.emplace_back(text, registerValue(text, v));
    }
  } else {
    const std::string text = registerName(names);
    if (value.is_none()) throw py::type_error("write(" + text + ") needs a value");
    wanted.emplace_back(text, registerValue(text, value));
  }
  board.callOnChip(chipNameOf(chip), [&](fei4::Session& s, const fei4::ChipRef& ref) {
    // Every name is resolved and every value checked by checkFits before the first write. For
    // example, with {'A': 1, 'B': 99999} and B too wide for its field, A is not written either.
    std::vector<fei4::NamedValue> values(wanted.size());
    for (std::size_t i = 0; i < wanted.size(); ++i) {
      if (fei4::Result r = s.resolveName(wanted[i].first, values[i]); !r) return r;
      values[i].value = wanted[i].second;
      if (fei4::Result r = s.checkFits(values[i]); !r) return r;
    }
    for (const fei4::NamedValue& v : values) {
      if (fei4::Result r = s.write(ref, v); !r) return r;
    }
    return fei4::Result::success();
  });
}

fei4::RegisterImage dump(Board& board, const py::object& chip) {
  // Zero-initialised, then filled by the session's dump of the 36 global registers.
  fei4::RegisterImage registers{};
  board.callOnChip(chipNameOf(chip),
                   [&](fei4::Session& s, const fei4::ChipRef& ref) { return s.dump(ref, registers); });
  return registers;
}

py::dict readFields(Board& board, const py::object& chip) {
  const fei4::RegisterImage registers = dump(board, chip);
  py::dict out;
  // Fields are decoded from the single dump without further board reads; only those isSetting
  // accepts are returned.
  for (const fei4::RegisterField& field : fei4::sessionFields()) {
    if (fei4::isSetting(field)) out[py::str(std::string(field.name))] = fei4::readField(field, registers);
  }
  return out;
}

py::dict status(Board& board) {
  fei4::BoardStatus status;
  board.call([&](fei4::Session& s) { return s.status(status); });
  py::list channels;
  for (const fei4::ChipRef& chip : board.session().chips()) {
    py::dict entry = chipDict(chip);
    // readiness and chipMask are bit masks indexed by board channel. For example, readiness 0b101
    // marks channels 0 and 2 as ready.
    entry["ready"] = ((status.readiness >> chip.channel) & 1u) != 0;
    entry["enabled"] = ((status.chipMask >> chip.channel) & 1u) != 0;
    channels.append(entry);
  }
  py::dict out;
  out["readiness"] = status.readiness;
  out["chip_mask"] = status.chipMask;
  out["channels"] = channels;
  return out;
}

// load_config or save_config: a session operation on a chip and a file.
auto chipFileCall(fei4::Result (fei4::Session::*op)(const fei4::ChipRef&, const std::string&)) {
  // The returned lambda keeps the member pointer, so load_config and save_config share one body.
  // The path is converted before the chip is looked up, so a wrong path type fails without
  // touching the board.
  return [op](Board& board, const py::object& path, const py::object& chip) {
    const std::string file = pathText(path);
    board.callOnChip(chipNameOf(chip),
                     [&](fei4::Session& s, const fei4::ChipRef& ref) { return (s.*op)(ref, file); });
  };
}

// The hits of a trigger read-out as a NumPy structured array; a read-out
// that did not bring every data header it waited for is a board failure.
fei4::Result completeReadout(const fei4::Session& session, const fei4::TriggerReadout& readout) {
  // An incomplete read-out becomes a board failure naming how the data ended and the link
  // endpoint.
  if (readout.complete) return fei4::Result::success();
  return fei4::Result::board("trigger data " + readout.end + " (" + session.linkEndpoint() + ")");
}

py::array hitArray(const fei4::TriggerReadout& readout) {
  // The array's dtype comes from the PYBIND11_NUMPY_DTYPE registration in bindBoard, which runs
  // before any Board method can be called.
  py::array_t<fei4::DataHit> out(static_cast<py::ssize_t>(readout.hits.size()));
  std::copy(readout.hits.begin(), readout.hits.end(), out.mutable_data());
  return std::move(out);
}

py::array trigger(Board& board, int count, const py::object& chip) {
  fei4::TriggerReadout readout;
  board.callOnChip(chipNameOf(chip), [&](fei4::Session& s, const fei4::ChipRef& ref) {
    const fei4::Result sent = s.trigger(ref, count, readout);
    // Completeness is checked only after a successful trigger; a failed send returns its own
    // Result instead.
    return sent ? completeReadout(s, readout) : sent;
  });
  return hitArray(readout);
}

py::array inject(Board& board, const std::string& kind, const py::object& charge, const py::object& pulserDac,
                 int count, const py::object& chip) {
  if (kind != "digital" && kind != "analog")
    throwUsage("inject: kind must be 'digital' or 'analog', not '" + kind + "'");
  // Equality of the two is_none() tests is true when both are given or both are missing, so an
  // analog injection needs exactly one of them.
  if (kind == "analog" && charge.is_none() == pulserDac.is_none())
    throwUsage("inject: an analog injection needs charge= (electrons) or pulser_dac= (PlsrDAC, 0-1023)");
  long long asked = 0;
  // A PlsrDAC given directly is checked for type here and for range below.
  if (!pulserDac.is_none()) asked = intArgument("inject: pulser_dac", pulserDac);
  if (!charge.is_none()) {
    if (!py::isinstance<py::int_>(charge) && !py::isinstance<py::float_>(charge))
      throw py::type_error("inject: charge must be a number of electrons, not " +
                           std::string(py::str(py::type::of(charge).attr("__name__"))));
    const double electrons = charge.cast<double>();
    // !(electrons > 0) also catches NaN, and isfinite catches infinity.
    if (!(electrons > 0) || !std::isfinite(electrons))
      throwUsage("inject: charge " + std::to_string(electrons) + " is not a positive number of electrons");
    // Capping at 1e9 electrons keeps the converted DAC value within a long long; so large a charge
    // is then refused by the range check.
    asked = fei4::pulserDacOfCharge(std::min(electrons, 1e9));
  }
  if (asked < 0 || asked > 1023)
    throwUsage("inject: the charge is PlsrDAC " + std::to_string(asked) + ", outside the pulser's 0-1023 (at most " +
               std::to_string(static_cast<long>(1023 * fei4::electronsPerPulserStep())) + " e)");
  const int dac = static_cast<int>(asked);
  const fei4::Injection which = kind == "digital" ? fei4::Injection::kDigital : fei4::Injection::kAnalog;
  fei4::TriggerReadout readout;
  board.callOnChip(chipNameOf(chip), [&](fei4::Session& s, const fei4::ChipRef& ref) {
    const fei4::Result sent = s.inject(ref, which, dac, count, readout);
    return sent ? completeReadout(s, readout) : sent;
  });
  return hitArray(readout);
}

// A scan of one chip over the command link, of the chip as it is (bring it
// up before; its configuration is read back), then the scan runs
// as run_scan() runs it, without the GIL.
py::object scan(Board& board, const std::string& name, const py::object& chip, const py::object& progress,
                const py::object& publish, const py::kwargs& settings) {
  // Declared first, so that it ends last, after the target.
  Board::ScanRunning running(board);
  std::unique_ptr<fei4::LinkScanTarget> target;
  std::unique_ptr<fei4::Publisher> publisher;
  std::unique_ptr<fei4::MonitoredScanTarget> monitored;
  fei4::ScanStart start;
  board.callOnChip(chipNameOf(chip), [&](fei4::Session& s, const fei4::ChipRef& ref) {
    // The hold lives in running, not in this callback, so the board stays held after callOnChip
    // returns, for the whole scan, until end() or the destructor releases it.
    if (fei4::Result held = s.holdBoard(running.hold()); !held) return held;
    if (!publish.is_none()) {
      try {
        publisher = std::make_unique<fei4::Publisher>(publish.cast<std::string>());
      } catch (const std::invalid_argument& error) {
        // A malformed publish address becomes a usage error, so the call raises before the scan
        // starts.
        return fei4::Result::usage(error.what());
      }
    }
    // kLeftToCaller makes prepareScan skip bring-up; the chip must already have been brought up.
    if (fei4::Result made = fei4::prepareScan(s, ref, fei4::ScanBringup::kLeftToCaller, target, start); !made)
      return made;
    if (!board.setup().empty()) {
      // With a setup folder, the stored chip files are applied to the target before the scan
      // starts.
      if (fei4::Result stored = fei4::applyStoredChipToScan(s, board.setup(), ref, *target); !stored) return stored;
    }
    if (publisher) {
      // The monitor tells chips apart by board address and TCP port, module and chip number.
      const fei4::MonitoredChip watched{s.boardAddress() + ":" + std::to_string(s.tcpPort()), ref.module,
                                        ref.chipId};
      monitored = std::make_unique<fei4::MonitoredScanTarget>(*target, *publisher, watched);
    }
    return fei4::Result::success();
  });
  // Counted only after preparation succeeded; had callOnChip raised, the destructor would have
  // found nothing to decrement.
  running.begin();
  py::dict named;
  // The keyword arguments are copied into a plain dict for runScan.
  for (const auto& item : settings) named[item.first] = item.second;
  // The scan reaches the board through the target, outside call(): its
  // lines are handed to logging once it ends, however it ends.
  py::object result;
  try {
    result = runScan(*target, name, progress, named, monitored.get());
  } catch (...) {
    // Lines from a failed scan are logged before the exception goes on; running's destructor then
    // drops the count and the hold.
    board.logPendingLines();
    throw;
  }
  board.logPendingLines();
  // The scan stops counting and its hold is released before the store, which takes the board again
  // through callOnChip.
  running.end();
  // The chip as the tuning or noise scan left it becomes the setup's.
  if (!board.setup().empty() && fei4::scanChangesChip(name)) {
    board.callOnChip(chipNameOf(chip), [&](fei4::Session& s, const fei4::ChipRef& ref) {
      return fei4::storeChip(s, board.setup(), ref, true, "scan " + name);
    });
  }
  return result;
}

// A data-taking run (fei4ctl run): Ctrl-C ends it as a limit does, since the
// run goes without the GIL, where Python's own handler cannot act.
py::dict run(Board& board, const std::string& trigger, const py::object& chip, double rate, double duration,
             unsigned long long events, unsigned long long triggers, const std::string& output,
             unsigned long long seed) {
  fei4::DataRunRequest request;
  if (!fei4::triggerSourceOfName(trigger, request.trigger))
    throwUsage("run: trigger must be 'self', 'random' or 'periodic', not '" + trigger + "'");
  request.rateHz = rate;
  request.durationS = duration;
  request.events = events;
  request.triggers = triggers;
  request.outputFolder = output;
  request.seed = seed;
  // With all three limits zero only an interrupt could end the run, so it is refused.
  if (duration == 0 && events == 0 && triggers == 0)
    throwUsage("run: give duration=, events= or triggers= (a run from Python has no Ctrl-C of its own to wait for)");
  fei4::DataRunSummary summary;
  const auto take = [&](fei4::Session& s) {
    // The interrupt guard exists only while takeData runs, so Ctrl-C cancels the run only for that
    // span.
    const fei4::CancelOnInterrupt interrupt;
    return s.takeData(request, interrupt.flag(), {}, summary);
  };
  // None or 'all' loads the session and runs every chip in the layout; any other value names one
  // chip.
  if (chip.is_none() || (py::isinstance<py::str>(chip) && chip.cast<std::string>() == "all")) {
    board.call([&](fei4::Session& s) {
      if (fei4::Result loaded = s.load(); !loaded) return loaded;
      request.chips = s.chips();
      return take(s);
    });
  } else {
    board.callOnChip(chipNameOf(chip), [&](fei4::Session& s, const fei4::ChipRef& ref) {
      request.chips = {ref};
      return take(s);
    });
  }
  const fei4::DataRunProgress& t = summary.totals;
  py::dict out;
  // The totals are returned under snake_case keys, with the file, outcome and times from the
  // summary.
  out["run_number"] = t.runNumber;
  out["file"] = summary.file;
  out["outcome"] = summary.outcome;
  out["start"] = summary.startTime;
  out["stop"] = summary.stopTime;
  out["elapsed_s"] = t.elapsedS;
  out["triggers_sent"] = t.triggersSent;
  out["records"] = t.records;
  out["events"] = t.events;
  out["hits"] = t.hits;
  out["clusters"] = t.clusters;
  out["records_dropped"] = t.recordsDropped;
  out["trigger_rate_hz"] = t.triggerRateHz;
  out["hit_rate_hz"] = t.hitRateHz;
  return out;
}

}  // namespace

void bindBoard(py::module_& m) {
  // Registered before any Board exists; this field order fixes the order of fields in the
  // structured arrays that trigger() and inject() return.
  PYBIND11_NUMPY_DTYPE(fei4::DataHit, column, row, tot, lv1id, bcid, channel);
  // pybind11 keeps the pointer: the text must outlive the module.
  static const std::string scanDoc =
      "Runs a scan (" + scanNamesQuoted() +
      ") on a chip over the command link, settings by their result-file names (mask_steps=4, "
      "first_column=1, ...); returns a ScanResult with 336 x 80 maps. publish='tcp://HOST:PORT' sends "
      "live data to fei4monitor there (never waiting for it). Bring the chip up first; "
      "other calls on this Board from another thread are refused while it runs, and close() waits for it.";
  // The constructor goes through openBoard, so a Board exists only after it has connected.
  py::class_<Board>(m, "Board", R"(A readout board and its FE-I4B chips, reached as fei4ctl reaches them.

Board(board=None, tcp_port=None, udp_port=None, link=None, timeout_ms=1000, retries=3,
      verbosity="warnings", config=None, layout=None, verify=True, setup=None)

board: IPv4 address or host name (default 127.0.0.1); link: 'command' (TCP) or 'register'
(UDP; default: register when the config file's Firmware_Type is 2); config: operation
parameter file; layout: system configuration file (default: module 1 with chip 0). A value
given here wins over the config file. setup: a setup folder (fei4ctl setup init makes one): its
board and layout, its chip's files written before each scan and the chip stored after a tuning
or noise scan. Connects at once; use it as a context manager or
call close(). chip arguments: a chip number, 'MODULE:CHIP', or None for the layout's only
chip. Failures raise UsageError (nothing sent) or BoardError (with the board's address and
port). verbosity: the session's own level, a name (errors, warnings, progress, operations,
transport, trace) or a number; the lines it lets through, the libraries' and the session's,
go to the logger 'fei4readout' (errors as ERROR, warnings as WARNING, progress as INFO, the
controllers' detail as DEBUG), never those of another Board, whatever thread it runs on.
verify: every change to a chip (writes, loads, pixels, a scan's set-up and restore) is read
back and compared, a difference raising BoardError; False skips the read-back. Each call
takes the board's host-wide lock for its duration (a scan for its whole run): a second
client of the same board gets BoardError naming the holder's program and process id.)")
      .def(py::init(&openBoard), py::kw_only(), py::arg("board") = py::none(),
           py::arg("tcp_port") = py::none(), py::arg("udp_port") = py::none(), py::arg("link") = py::none(),
           py::arg("timeout_ms") = 1000, py::arg("retries") = 3, py::arg("verbosity") = "warnings",
           py::arg("config") = py::none(), py::arg("layout") = py::none(), py::arg("verify") = true,
           py::arg("setup") = py::none())
      .def("close", &Board::close,
           "Closes both links; later calls raise UsageError. A scan running in another thread is waited for "
           "(up to 30 s, then UsageError and the board stays open).")
      .def_property_readonly("closed", &Board::closed)
      .def(
          "__enter__", [](Board& board) -> Board& { return board; }, py::return_value_policy::reference)
      .def("__exit__", [](Board& board, const py::args&) { board.close(); })
      .def_property_readonly("address", [](const Board& b) { return b.session().boardAddress(); })
      .def_property_readonly("tcp_port", [](const Board& b) { return b.session().tcpPort(); })
      .def_property_readonly("udp_port", [](const Board& b) { return b.session().udpPort(); })
      .def_property_readonly("link", [](const Board& b) { return fei4::linkName(b.session().link()); })
      .def_property_readonly(
          "endpoint", [](const Board& b) { return b.session().linkEndpoint(); },
          "the address and port requests go to, and the link")
      .def_property_readonly(
          "chips",
          [](const Board& b) {
            py::list out;
            // The chips are read from the session on each access, so a closed board raises
            // UsageError here.
            for (const fei4::ChipRef& chip : b.session().chips()) out.append(chipDict(chip));
            return out;
          },
          "the layout's chips: module, chip number, board channel")
      .def("bringup", &bringup,
           "Initialises, configures and loads the start-up registers of every chip; raises BoardError "
           "naming each chip that is not ready.")
      .def("read", &read, py::arg("name"), py::arg("chip") = py::none(),
           "Reads a field or register (name or number) from the chip; a list of names gives a dict.")
      .def("write", &write, py::arg("name"), py::arg("value") = py::none(), py::arg("chip") = py::none(),
           "Writes a field (only its bits change) or a whole register; or a dict of them, all checked first.")
      .def(
          "read_registers", [](Board& b, const py::object& chip) { return registerArray(dump(b, chip)); },
          py::arg("chip") = py::none(), "All 36 global registers read from the chip, as a uint16 array.")
      .def("read_fields", &readFields, py::arg("chip") = py::none(),
           "Every setting of the chip, read from it, as a dict name -> value.")
      .def("load_config", chipFileCall(&fei4::Session::loadChipConfig), py::arg("path"),
           py::arg("chip") = py::none(),
           "Writes a chip configuration file (FieldName value pairs); a file with an error writes nothing.")
      .def("save_config", chipFileCall(&fei4::Session::saveChipConfig), py::arg("path"),
           py::arg("chip") = py::none(), "Reads the chip's registers into a configuration file.")
      .def(
          "send",
          [](Board& b, const std::string& command, const py::object& chip, int width) {
            // The command name is checked before the chip is looked up, so an unknown command
            // fails before the board is reached.
            const fei4::ChipCommand which = chipCommandOf(command);
            b.callOnChip(chipNameOf(chip), [&](fei4::Session& s, const fei4::ChipRef& ref) {
              return s.send(ref, which, width);
            });
          },
          py::arg("command"), py::arg("chip") = py::none(), py::arg("width") = 0,
          "Sends a chip command: 'run', 'conf', 'reset', 'pulse' (width 0-63), 'bcr', 'ecr', 'cal'.")
      .def("status", &status, "The board's readiness register and chip mask, decoded per channel.")
      .def("trigger", &trigger, py::arg("count") = 1, py::arg("chip") = py::none(),
           "Sends count level-1 triggers over the command link and returns the hits they brought as a "
           "structured array (column, row, tot, lv1id, bcid, channel; tot is the ToT in 25 ns units, "
           "derived from the record's code with the chip's HitDiscCnfg); BoardError when data went missing.")
      .def("inject", &inject, py::arg("kind") = "digital", py::arg("charge") = py::none(),
           py::arg("pulser_dac") = py::none(), py::arg("count") = 1, py::arg("chip") = py::none(),
           "Injects ('digital', or 'analog' with charge= in electrons or pulser_dac= PlsrDAC) every enabled "
           "pixel count times, each followed by a trigger, and returns the hits as trigger() does.")
      .def("run", &run, py::kw_only(), py::arg("trigger") = "self", py::arg("chip") = py::none(),
           py::arg("rate") = 0.0, py::arg("duration") = 0.0, py::arg("events") = 0, py::arg("triggers") = 0,
           py::arg("output") = ".", py::arg("seed") = 1,
           "A data-taking run into output/run_NNNNNN.h5 with a line in output/runs.log, as fei4ctl run: "
           "trigger 'self' (HitOr), 'random' or 'periodic' (host LV1s at rate Hz; the board has no external "
           "trigger input); chip a chip or None/'all' for every chip; until duration s, events or triggers, "
           "or Ctrl-C. Returns the run's numbers, outcome and file.")
      .def("scan", &scan, py::arg("name"), py::kw_only(), py::arg("chip") = py::none(),
           py::arg("progress") = py::none(), py::arg("publish") = py::none(), scanDoc.c_str())
      .def("__repr__", [](const Board& b) {
        // closed() is checked first, because session() would raise on a closed board.
        if (b.closed()) return std::string("<fei4readout.Board, closed>");
        const std::size_t chips = b.session().chips().size();
        // The noun follows the count: "1 chip", otherwise "N chips".
        return "<fei4readout.Board " + b.session().linkEndpoint() + ", " + std::to_string(chips) +
               (chips == 1 ? " chip>" : " chips>");
      });
}

}  // namespace fei4py
