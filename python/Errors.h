#ifndef PYTHON_ERRORS_H
#define PYTHON_ERRORS_H

#include <stdexcept>
#include <string>

#include "chip/Result.h"
#include "session/Session.h"

// The module's exceptions. Python sees
//   fei4readout.Error       (RuntimeError)      base of all below
//   fei4readout.UsageError  (Error, ValueError)  bad argument, file or value: nothing was sent
//   fei4readout.BoardError  (Error, ConnectionError)  the board was not reached or a request failed
//   fei4readout.ScanError   (Error)             a scan failed; .result holds what it measured
// each carrying the message the C++ side returned.
namespace fei4py {

// Thrown by the binding code (with or without the GIL) and turned into the
// Python exception of its kind when it leaves the module.
class Failure : public std::runtime_error {
 public:
  Failure(fei4::Failure kind, const std::string& message) : std::runtime_error(message), mKind(kind) {}
  fei4::Failure kind() const { return mKind; }

 private:
  fei4::Failure mKind;
};

[[noreturn]] inline void throwUsage(const std::string& message) {
  throw Failure(fei4::Failure::kUsage, message);
}

// Nothing when ok; otherwise throws the failure with the result's message.
inline void check(const fei4::Result& result) {
  if (!result) throw Failure(result.failure, result.message);
}
// A scan-layer status: a failed one is a usage failure (settings, files).
inline void checkUsage(const fei4::Result& status) {
  if (!status) throwUsage(status.message);
}

}  // namespace fei4py

#endif
