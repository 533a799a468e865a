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

  Result readConfiguration(ChipConfiguration& out) override;
  Result writeConfiguration(const ChipConfiguration& configuration) override;
  Result readPixels(PixelValue which, PixelMap<std::uint8_t>& out) override;
  Result writePixels(PixelValue which, const PixelMap<std::uint8_t>& values) override;
  Result setInjectionMode(InjectionMode mode) override;
  Result setPulserDac(int dac) override;
  Result selectMaskStep(const MaskStep& step) override;
  Result inject(int count, Readout& out) override;
  Result trigger(int count, Readout& out) override;
  double electronsPerPulserStep() const override;

  // The libraries' lines during the calls that reach the board go to log
  // (the session's); without one, to the thread's sink.
  void logTo(SessionLog* log) { mLog = log; }
  // Whether a configuration written (the scan's set-up and its restore) is
  // read back and compared: global registers and pixel latches (on by
  // default).
  void verifyWrites(bool on) { mVerify = on; }
  // The charge of one PlsrDAC step through both capacitors, from the chip's
  // own calibration (default: the nominal constants, session/PulserCharge.h).
  void setElectronsPerPulserStep(double electrons) { mElectronsPerStep = electrons; }
  // Keep the raw records in Readout::records (off by default).
  void keepRecords(bool keep) { mKeepRecords = keep; }
  const LinkScanTiming& timing() const { return mTiming; }

 private:
  enum class Mode { Unknown, Configuration, Run };

  Result enterMode(Mode mode);
  Result send(const std::vector<link::Payload>& messages, const char* what);
  Result writeRegisters(const link::Registers& wanted, const char* what);
  Result loadMaskStep();
  // Sends the messages, at most a few ahead of the data read back, and
  // reads headersPerTrigger data headers per LV1 into out.
  Result sendAndRead(const std::vector<link::Payload>& messages, const std::vector<int>& triggersPerMessage,
                     Readout& out);
  link::Registers image() const;
  void setImage(const link::Registers& registers);
  unsigned field(const char* name) const;
  // The chip's registers and latches read back against the image.
  Result verifyConfiguration();

  Board& mBoard;
  ChipRef mRef;
  FEI4B& mChip;
  std::chrono::milliseconds mReplyTimeout;
  Mode mMode = Mode::Unknown;
  bool mVerify = true;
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
