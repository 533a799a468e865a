#ifndef CHIP_RESULT_H
#define CHIP_RESULT_H

#include <string>
#include <utility>

namespace fei4 {

// What went wrong, so that a caller can tell its user's mistakes from the
// board's.
enum class Failure {
  kNone,
  kUsage,      // bad argument, bad file or bad value: nothing was sent
  kBoard,      // the board could not be reached or a request failed
  kOperation,  // a step of the work itself failed (a file, a plot, a scan's own check)
};

// The result of a session, board, data or scan operation: ok, or what
// failed, naming the board's address and port where the board was involved.
// Lives this low so that every layer above reports through the one type.
struct Result {
  bool ok = true;
  Failure failure = Failure::kNone;
  std::string message;

  static Result success() { return {}; }
  static Result usage(std::string message) { return {false, Failure::kUsage, std::move(message)}; }
  static Result board(std::string message) { return {false, Failure::kBoard, std::move(message)}; }
  static Result failed(std::string message) { return {false, Failure::kOperation, std::move(message)}; }
  explicit operator bool() const { return ok; }
};

}  // namespace fei4

#endif
