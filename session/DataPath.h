#ifndef SESSION_DATAPATH_H
#define SESSION_DATAPATH_H

// The operator's trigger and inject: a chip's trigger data read back as hits
// with their events' header fields.
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "session/Board.h"
#include "session/LinkReadout.h"
#include "session/RegisterCache.h"

namespace fei4 {

enum class Injection { kDigital, kAnalog };

// What the data reader made of the records of some triggers.
struct TriggerReadout {
  // Where each hit goes as it arrives: when set, hits are handed over one by
  // one and not kept, so that a long read-out holds no more than a block in
  // memory and a caller can show them before the read ends.
  std::function<void(const DataHit&)> onHit;
  std::vector<DataHit> hits;  // the hits, when no onHit was given
  std::uint64_t hitCount = 0;
  std::uint64_t expectedHeaders = 0;
  std::uint64_t dataHeaders = 0;
  std::uint64_t records = 0;
  std::uint64_t serviceRecords = 0;
  bool complete = false;
  std::string end;  // "complete", "timed out", ... with where when not complete
};

// Usage failures of the arguments, before anything is sent: what is
// "trigger" or "injection".
Result checkTriggerCount(const char* what, int count);
Result checkPulserDac(int pulserDac);

// count level-1 triggers and the records they bring. The registers are read
// first (a register read on the command link drops the data waiting).
Result trigger(Board& board, RegisterCache& cache, const ChipRef& chip, int count, const BoardAddress& address,
               TriggerReadout& readout);
// count injections (CAL, idle bits, LV1) of every pixel the shift register
// and Enable latch select; pulserDac is PlsrDAC for analog.
Result inject(Board& board, RegisterCache& cache, const ChipRef& chip, Injection kind, int pulserDac, int count,
              const BoardAddress& address, TriggerReadout& readout);

}  // namespace fei4

#endif
