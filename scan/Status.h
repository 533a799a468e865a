#ifndef SCAN_STATUS_H
#define SCAN_STATUS_H

#include <string>
#include <utility>

namespace fei4 {

// Outcome of an operation that can fail: success, or a failure with a
// message for the operator. Nothing else crosses the scan interfaces to
// report an error (no exceptions, no numeric codes).
class Status {
 public:
  static Status success() { return Status(); }
  static Status failure(std::string message) { return Status(std::move(message)); }

  bool ok() const { return mOk; }
  explicit operator bool() const { return mOk; }
  const std::string& message() const { return mMessage; }

 private:
  Status() = default;
  explicit Status(std::string message) : mOk(false), mMessage(std::move(message)) {}

  bool mOk = true;
  std::string mMessage;
};

}  // namespace fei4

#endif
