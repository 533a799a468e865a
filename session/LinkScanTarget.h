#ifndef SESSION_LINKSCANTARGET_H
#define SESSION_LINKSCANTARGET_H

#include <chrono>
#include <cstdint>
#include <optional>
#include <vector>

#include "scan/ScanTarget.h"
#include "session/Board.h"
#include "session/LinkCommands.h"
#include "session/SessionLog.h"
#include "session/TrainReadout.h"

class FEI4B;

namespace fei4 {

// Where a link-backed scan spends its time, summed over its calls (wall
// clock, seconds): the trains' share and the configuration's.
struct LinkScanTiming : link::TrainTiming {
  double configuration = 0;  // register and latch writes, mode changes
};

// One chip driven over a board's data path: the scan interface on top of the
// board interface, the detector model's image of the chip (registers and
// pixel latches, which this target keeps equal to what it sent) and the one
// reader of trigger data. The board and the chip image must outlive it.
//
// Latch and register writes go in configuration mode, injections and
// triggers in run mode. A mask step is loaded into every double column's
// shift register (digital injection, DIGHITIN_SEL = 1) or strobed into the
// capacitor latches (analog, PlsrDAC). Each injection is a CAL, idle bits
// and an LV1 placed so that the CAL's hits fall in the first crossing read
// out: the gap follows Trig_Lat and CalPulseDelay of the chip's image. Many
// injections go into each message and a few messages are in flight while the
// data of earlier ones is read.
class LinkScanTarget final : public ScanTarget {
 public:
  LinkScanTarget(Board& board, const ChipRef& chip, FEI4B& model, std::chrono::milliseconds replyTimeout);

  Status readConfiguration(ChipConfiguration& out) override;
  Status writeConfiguration(const ChipConfiguration& configuration) override;
  Status readPixels(PixelValue which, PixelMap<std::uint8_t>& out) override;
  Status writePixels(PixelValue which, const PixelMap<std::uint8_t>& values) override;
  Status setInjectionMode(InjectionMode mode) override;
  Status setPulserDac(int dac) override;
  Status selectMaskStep(const MaskStep& step) override;
  Status inject(int count, Readout& out) override;
  Status trigger(int count, Readout& out) override;
  double electronsPerPulserStep() const override;

  // The libraries' lines during the calls that reach the board go to log
  // (the session's); without one, to the thread's sink.
  void logTo(SessionLog* log) { mLog = log; }
  // The charge of one PlsrDAC step through both capacitors, from the chip's
  // own calibration (default: the nominal constants, session/PulserCharge.h).
  void setElectronsPerPulserStep(double electrons) { mElectronsPerStep = electrons; }
  // Keep the raw records in Readout::records (off by default).
  void keepRecords(bool keep) { mKeepRecords = keep; }
  const LinkScanTiming& timing() const { return mTiming; }

 private:
  enum class Mode { Unknown, Configuration, Run };

  Status enterMode(Mode mode);
  Status send(const std::vector<link::Payload>& messages, const char* what);
  Status writeRegisters(const link::Registers& wanted, const char* what);
  Status loadMaskStep();
  // Sends the messages, at most a few ahead of the data read back, and
  // reads headersPerTrigger data headers per LV1 into out.
  Status sendAndRead(const std::vector<link::Payload>& messages, const std::vector<int>& triggersPerMessage,
                     Readout& out);
  link::Registers image() const;
  void setImage(const link::Registers& registers);
  unsigned field(const char* name) const;

  Board& mBoard;
  ChipRef mRef;
  FEI4B& mChip;
  std::chrono::milliseconds mReplyTimeout;
  Mode mMode = Mode::Unknown;
  InjectionMode mInjection = InjectionMode::Digital;
  std::optional<MaskStep> mStep;
  bool mStepLoaded = false;
  bool mKeepRecords = false;
  LinkScanTiming mTiming;
  SessionLog* mLog = nullptr;
  double mElectronsPerStep;
};

}  // namespace fei4

#endif
