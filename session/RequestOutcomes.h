#ifndef SESSION_REQUESTOUTCOMES_H
#define SESSION_REQUESTOUTCOMES_H

#include <string>

#include "comm/RequestOutcome.h"
#include "chip/Result.h"

namespace fei4 {

// What a controller's last request came to: a failure names what failed and
// where ("127.0.0.2:4660 (register link)"), and for a missing reply the
// time-out and the attempts.
Result requestResult(const RequestRecord& record, const std::string& what, const std::string& where, int timeoutMs);

}  // namespace fei4

#endif
