/*
 * Maps a controller's request outcome to a Result whose message names the request and the
 * endpoint.
 */
#include "session/RequestOutcomes.h"

namespace fei4 {

Result requestResult(const RequestRecord& record, const std::string& what, const std::string& where, int timeoutMs) {
  switch (record.outcome) {
    case RequestOutcome::kDone:
    // A request that was never recorded counts as a success.
    case RequestOutcome::kNone:
      return Result::success();
    case RequestOutcome::kNoReply:
      // Reads, for example, "...: no reply within 500 ms (1 attempt) from ..."; the count chooses
      // between singular and plural.
      return Result::board(what + ": no reply within " + std::to_string(timeoutMs) + " ms (" +
                           std::to_string(record.attempts) + (record.attempts == 1 ? " attempt" : " attempts") +
                           ") from " + where);
    case RequestOutcome::kLinkClosed:
      return Result::board(what + ": " + where + " is closed or refuses the request");
    case RequestOutcome::kWrongReply:
      return Result::board(what + ": " + where + " answered with something else than the reply asked for");
    case RequestOutcome::kNotSent:
      // kNotSent, and any value outside the listed ones, falls through to the final failure.
      break;
  }
  return Result::board(what + ": the request could not be sent to " + where);
}

}  // namespace fei4
