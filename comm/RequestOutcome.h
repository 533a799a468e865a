#ifndef COMM_REQUESTOUTCOME_H
#define COMM_REQUESTOUTCOME_H

#include "comm/CommunicationMgr.h"

// How a controller's last request to the board ended. The controllers'
// command operations return 0 whatever happened below them; a caller that
// must know (a bring-up that stops at the first dead chip) asks this.
enum class RequestOutcome {
  kNone,        // no request yet
  kDone,        // sent, and the reply it waits for (if any) came and fitted
  kNotSent,     // refused before sending, or the packet did not go out whole
  kNoReply,     // no reply within the time-out, after every resend
  kLinkClosed,  // the peer closed the link or its port is closed
  kWrongReply,  // a reply came but was not the one asked for
};

// The retry setting and the outcome of the last request of one controller.
struct RequestRecord {
  int retries = 0;   // resends of a request whose reply did not come in time
  int attempts = 0;  // sends of the last request
  RequestOutcome outcome = RequestOutcome::kNone;
  // Requests that did not end kDone over the record's life, counted by
  // note(): the register link's requests and read-backs. A sequence of
  // operations that each answer 0 checks it once at its end.
  int failures = 0;

  void note(RequestOutcome how) {
    outcome = how;
    if (how != RequestOutcome::kDone) ++failures;
  }
};

// A short text for messages: "no reply", "link closed", ...
const char* describe(RequestOutcome outcome);

// What the last packet read on the manager came to when it failed: no
// reply in time (worth a resend) or a closed link/port.
RequestOutcome failedReadOutcome(const CommunicationMgr& link);

#endif
