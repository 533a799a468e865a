/*
 * Turns request outcomes into short texts for messages, and maps a failed packet read to an
 * outcome using the failure its link's buffer recorded.
 */
#include "comm/RequestOutcome.h"

const char* describe(RequestOutcome outcome) {
  switch (outcome) {
    case RequestOutcome::kNone:
      return "no request";
    case RequestOutcome::kDone:
      return "done";
    case RequestOutcome::kNotSent:
      return "not sent";
    case RequestOutcome::kNoReply:
      return "no reply";
    case RequestOutcome::kLinkClosed:
      return "link closed";
    case RequestOutcome::kWrongReply:
      return "wrong reply";
  }
  return "unknown";
}

RequestOutcome failedReadOutcome(const CommunicationMgr& link) {
  // A manager without a buffer has nothing to send with.
  if (!link.mBuffer) return RequestOutcome::kNotSent;
  switch (link.mBuffer->lastReceiveFailure()) {
    case CommBuffer::ReceiveFailure::kRefused:
    case CommBuffer::ReceiveFailure::kClosed:
      return RequestOutcome::kLinkClosed;
    case CommBuffer::ReceiveFailure::kTimedOut:
    // A time-out, or a failure with no recorded cause, counts as a missing reply, which callers
    // may resend.
    case CommBuffer::ReceiveFailure::kNone:
      break;
  }
  return RequestOutcome::kNoReply;
}
