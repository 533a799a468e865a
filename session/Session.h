#ifndef SESSION_SESSION_H
#define SESSION_SESSION_H

// An operator's session with one readout board: a thin facade over the
// pieces that do the work, each in its own file: settings
// (session/Settings), layout (session/Layout), the board interface and its
// factory (session/Board, session/BoardFactory), the register cache
// (session/RegisterCache), bring-up (session/Bringup), named fields
// (session/Fields), chip files (session/ChipFile), chip commands
// (session/ChipCommands), pixel patterns and files (session/PixelPattern,
// session/PixelFiles) and the data path (session/DataPath).
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "session/Board.h"
#include "session/BoardFactory.h"
#include "session/Bringup.h"
#include "session/ChipCommands.h"
#include "session/DataPath.h"
#include "session/DataRun.h"
#include "session/Fields.h"
#include "session/HolderLock.h"
#include "session/Layout.h"
#include "session/PixelPattern.h"
#include "session/RegisterCache.h"
#include "chip/Result.h"
#include "session/SessionLog.h"
#include "session/Settings.h"

namespace fei4 {

class LinkScanTarget;

// An operator's session with one readout board: the detector layout, the
// board (owned), and the register image of every chip. Operations report
// success or failure as a Result value; the controllers' trace and error
// lines go to the sink.
//
// The verbosity is the session's own: while one of its operations runs, the
// libraries' lines on that thread go to its sink (session/SessionLog.h), and
// the process-wide level of GlobalConfig is left alone.
class Session {
 public:
  explicit Session(SessionSettings settings, LineSink sink = {});
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // Reads the files (nothing connects yet); a bad file is a usage failure.
  Result load();
  // load() if not done, resolves the board's name and connects the link.
  Result open();

  // Holds the board for a run of operations (a whole scan): every
  // operation takes the board's lock (session/HolderLock.h) for its own
  // duration, and hold keeps it taken in between until it ends. open() and
  // a failure naming the holder when another client has the board.
  Result holdBoard(std::unique_ptr<LockHold>& hold);

  // The effective settings once loaded.
  const std::string& boardAddress() const { return mAddress.address; }
  const std::string& boardName() const { return mAddress.name; }
  int tcpPort() const { return mAddress.tcpPort; }
  int udpPort() const { return mAddress.udpPort; }
  LinkKind link() const { return mAddress.link; }
  // "127.0.0.1:4660 (register link)": the address and port a request uses.
  std::string linkEndpoint() const { return mAddress.linkEndpoint(); }

  const std::vector<ChipRef>& chips() const { return mLayout.chips(); }
  // A chip by "MODULE:CHIP" or, when only one module holds it, "CHIP".
  Result findChip(const std::string& text, ChipRef& chip) const { return mLayout.findChip(text, chip); }

  // Every chip brought up (session/Bringup.h); ok only when every chip is
  // ready.
  Result bringup(std::vector<ChipBringup>& chips);
  // Only the chips given brought up, their pixel latches given the start-up
  // image too: a scan of one chip leaves the others as they are.
  Result bringup(const std::vector<ChipRef>& which, std::vector<ChipBringup>& chips);
  // Whether the chip is up: its bit of the board's readiness register set
  // and its registers, read back into the image, not all the power-up zeros.
  Result chipIsUp(const ChipRef& chip, bool& up);
  // The chip's pixel latches read back into the image (fromChip true); when
  // the read-back fails the image keeps what this session last wrote
  // (fromChip false, a warning to the sink).
  Result readPixelLatches(const ChipRef& chip, bool& fromChip);

  // A register number (0-35) or field name; a usage failure when neither.
  Result resolveName(const std::string& name, NamedValue& target) const { return fei4::resolveName(name, target); }
  // A usage failure when the value does not fit the field or register; where
  // goes in front of the message ("file:line: ").
  Result checkFits(const NamedValue& target, const std::string& where = "") const {
    return fei4::checkFits(target, where);
  }
  // Reads the register from the chip, updates the image, and fills value.
  Result read(const ChipRef& chip, NamedValue& target);
  // A field write changes only the field's bits: a register that the
  // session has not read or written yet is read from the chip first. A value
  // that does not fit is refused before anything is sent.
  Result write(const ChipRef& chip, const NamedValue& target);
  // All global registers, read from the chip.
  Result dump(const ChipRef& chip, RegisterImage& registers);

  // Chip configuration file: "FieldName value" pairs, "##" comments. The
  // whole file is checked before anything is written.
  Result loadChipConfig(const ChipRef& chip, const std::string& fileName);
  // Reads every register from the chip and writes every field.
  Result saveChipConfig(const ChipRef& chip, const std::string& fileName);

  Result send(const ChipRef& chip, ChipCommand command, int width = 0);
  Result status(BoardStatus& status);

  // The register image the session holds for the chip.
  RegisterImage image(const ChipRef& chip) const { return mCache.image(chip); }

  // Whether the board (once loaded) has a data path: pixel latches, trigger
  // data and calibration pulses.
  bool hasDataPath() const { return mBoard && mBoard->dataPath(DataUse::kScans, "").ok; }

  // The chip as the scans drive it (scan/ScanTarget.h), over the open
  // board's data path; it works on the session's image of the chip and must
  // not outlive the session. A board without a data path is a usage failure
  // saying so.
  Result scanTarget(const ChipRef& chip, std::unique_ptr<LinkScanTarget>& target);
  // Pixel configuration files read over the chip's pixel image one after
  // the other, then written to the chip (configuration mode first). A file
  // with an error changes nothing (usage failure naming file:line:column).
  Result loadPixelFiles(const ChipRef& chip, const std::vector<std::string>& files);
  // Writes the chip's pixel configuration: read back through the shift
  // registers (fromChip true), or the session's image when the read-back
  // failed (fromChip false; the reason goes to the sink as a warning).
  Result savePixelFile(const ChipRef& chip, const std::string& file, bool& fromChip);
  // The session's pixel image of the chip as a pixel configuration file's
  // text, and the start-up latches' text.
  std::string pixelText(const ChipRef& chip);
  static std::string startupPixelText();
  // Sets the Enable latch by pattern (see pixelPattern) and writes the
  // pixels; enabled gets the count of enabled pixels.
  Result maskPixels(const ChipRef& chip, const std::string& pattern, int& enabled);
  // count level-1 triggers and the records they bring.
  Result trigger(const ChipRef& chip, int count, TriggerReadout& readout);
  // count injections (CAL, idle bits, LV1) of every pixel the shift
  // register and Enable latch select; pulserDac is PlsrDAC for analog.
  Result inject(const ChipRef& chip, Injection kind, int pulserDac, int count, TriggerReadout& readout);
  // A data-taking run of the request's chips into a run file
  // (session/DataRun.h); stop ends it early.
  Result takeData(const DataRunRequest& request, const std::atomic<bool>* stop, const ProgressSink& progress,
                  DataRunSummary& summary);

 private:
  void say(int level, const std::string& line) const;
  // The warning for the writes the board could not read back, if any.
  void warnUnverified();
  // load() and a usage failure when the board has no data path; then
  // open() and the board's lock.
  Result openDataPath(const std::string& what, std::unique_ptr<LockHold>& hold);
  // open() and the board's lock for one operation.
  Result openHeld(std::unique_ptr<LockHold>& hold);

  SessionSettings mSettings;
  mutable SessionLog mLog;
  bool mLoaded = false;
  bool mOpen = false;
  BoardAddress mAddress;
  Layout mLayout;
  RegisterCache mCache;
  std::unique_ptr<Board> mBoard;
  // One operating client per board on this host; made once the board's
  // address is resolved.
  std::unique_ptr<BoardLock> mLock;
};

}  // namespace fei4

#endif
