// libVantor's exported face of the chip layer's command encoding
// (chip/CommandEncoding.h): the same words and bytes under the names this
// library has always exported.
#include "daq/FEI4Command.h"

#include "chip/CommandEncoding.h"

static_assert(kFastCommandBits == fei4::kFastCommandBits && kFastCommandHeader == fei4::kFastCommandPrefix &&
                  kFastCommandBytes == fei4::kFastCommandByteCount,
              "the public fast-command constants are the chip layer's");
static_assert(kSlowCommandBits == fei4::kSlowCommandBits && kSlowCommandHeader == fei4::kSlowCommandPrefix &&
                  kSlowCommandBytes == fei4::kSlowCommandByteCount,
              "the public slow-command constants are the chip layer's");

FastCommand fastCommandWord(int code) { return fei4::encodeFastCommand(code); }

SlowCommand slowCommandWord(int code, int chip, int field, unsigned short data) {
  return fei4::encodeSlowCommand(code, chip, field, data);
}

void bitset2chararray(char* out, const SlowCommand& command) { fei4::packSlowCommand(out, command); }

void fastCommandBytes(char* out, const FastCommand& command) { fei4::packFastCommand(out, command); }
