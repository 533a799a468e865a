#ifndef SESSION_BRINGUP_H
#define SESSION_BRINGUP_H

#include <string>
#include <vector>

#include "session/Board.h"
#include "session/RegisterCache.h"

namespace fei4 {

struct ChipBringup {
  ChipRef chip;
  bool ready = false;
  std::string message;  // why not, when not ready
};

// Every chip: initialise, configure, load the start-up registers and check
// its readiness. A chip whose request stays unanswered after the retries
// gets no more of its sequence; once the board itself did not answer, its
// chips are not asked. ok only when every chip is ready; linkEndpoint names
// the board in the summary.
Result bringUp(Board& board, RegisterCache& cache, const std::vector<ChipRef>& layout,
               const std::string& linkEndpoint, std::vector<ChipBringup>& chips);

}  // namespace fei4

#endif
