#ifndef PYTHON_BOARD_H
#define PYTHON_BOARD_H

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "python/Bindings.h"
#include "python/Errors.h"
#include "session/Session.h"

namespace fei4py {

// A chip as Python names it: None (the layout's only chip), a chip number or
// "MODULE:CHIP".
using ChipName = std::optional<std::string>;
ChipName chipNameOf(const py::object& chip);

// fei4readout.Board: a session with one readout board. Every operation runs
// through call() or callOnChip(): without the GIL, one at a time, the lines
// the layers printed handed to Python's logging afterwards, and a failed
// Result raised as UsageError or BoardError with its message. A new method
// is a member that calls one of them and a .def line in Board.cpp.
class Board {
 public:
  // setup: the setup folder the settings came from (empty: none).
  explicit Board(fei4::SessionSettings settings, std::string setup = "");
  Board(const Board&) = delete;
  Board& operator=(const Board&) = delete;

  template <typename Op>
  void call(Op&& op) {
    fei4::Result result;
    std::vector<std::pair<int, std::string>> lines;
    {
      py::gil_scoped_release release;
      std::lock_guard<std::mutex> lock(mMutex);
      result = !mSession ? closedResult() : mScansRunning > 0 ? scanRunningResult() : op(*mSession);
      lines.swap(mLines);
    }
    logLines(lines);
    check(result);
  }

  template <typename Op>
  void callOnChip(const ChipName& name, Op&& op) {
    call([&](fei4::Session& s) {
      fei4::ChipRef chip;
      fei4::Result found = findChip(s, name, chip);
      return found ? op(s, chip) : found;
    });
  }

  // Hands the lines printed since the last call to logging (with the GIL).
  void logPendingLines();

  // Waits (bounded, kCloseWaitForScan) for a scan running in another thread
  // to end, then closes; refuses when it does not end in time.
  void close();
  bool closed() const { return mSession == nullptr; }

  // A scan uses the session outside call(), from its preparation to its
  // restore: while one runs, close() waits and other calls are refused.
  // The board's lock is held for the whole run.
  class ScanRunning {
   public:
    explicit ScanRunning(Board& board) : mBoard(board) {}
    ScanRunning(const ScanRunning&) = delete;
    ScanRunning& operator=(const ScanRunning&) = delete;
    ~ScanRunning();
    // Filled under the board's mutex (in call()) while the scan is prepared.
    std::unique_ptr<fei4::LockHold>& hold() { return mHold; }
    // Counts the scan as running, once prepared.
    void begin();
    // Gives the board back and counts the scan as ended: the board's other
    // calls are allowed again.
    void end();

   private:
    Board& mBoard;
    std::unique_ptr<fei4::LockHold> mHold;
    bool mCounted = false;
  };
  const std::string& setup() const { return mSetup; }
  // The session's settings and layout (no request is sent).
  const fei4::Session& session() const;

 private:
  static fei4::Result closedResult();
  static fei4::Result scanRunningResult();
  static fei4::Result findChip(const fei4::Session& session, const ChipName& name, fei4::ChipRef& chip);
  static void logLines(const std::vector<std::pair<int, std::string>>& lines);

  std::unique_ptr<fei4::Session> mSession;
  std::string mSetup;
  std::mutex mMutex;
  std::vector<std::pair<int, std::string>> mLines;  // printed during the running call (under mMutex)
  int mScansRunning = 0;                             // under mMutex
  std::condition_variable mScanEnded;
};

// How long close() waits for a scan running in another thread.
constexpr std::chrono::seconds kCloseWaitForScan{30};

}  // namespace fei4py

#endif
