/*
 * Implements the Session facade. Each operation first makes sure the settings and layout are
 * loaded (load) and the link is connected (open). Most operations also take the board's lock for
 * the length of the call through openHeld, set the session's log scope, and pass the board and
 * register cache to a helper. load and open return at once after their first success, so any
 * operation can be the first one called. Checks that need no board (output paths, pulse width,
 * trigger counts, chip files, values that must fit) run before any connection, so a bad argument
 * sends nothing.
 */
#include "session/Session.h"

#include "session/BoardFactory.h"
#include "session/ChipFile.h"
#include "session/LinkScanTarget.h"
#include "session/PixelFiles.h"
#include "text/OutputFile.h"

namespace fei4 {

Session::Session(SessionSettings settings, LineSink sink)
    : mSettings(std::move(settings)), mLog(mSettings.verbosity, std::move(sink)) {}

Session::~Session() = default;

void Session::say(int level, const std::string& line) const { mLog.say(level, line); }

Result Session::load() {
  // A failure below leaves mLoaded false, so the next call retries every step. The board object is
  // made here but connects only in open.
  if (mLoaded) return Result::success();
  // While the scope lives, library lines on this thread go to this session's sink at its
  // verbosity; it ends when the function returns.
  const SessionLog::Scope logScope(&mLog);
  if (Result r = readSettings(mSettings, mAddress); !r) return r;
  if (Result r = mLayout.read(mSettings.layoutFile, mCache.system()); !r) return r;
  mCache.forget(mLayout.chips().size());
  mCache.verifyWrites(mSettings.verify);
  mBoard = makeBoard(mAddress);
  mLoaded = true;
  return Result::success();
}

Result Session::open() {
  if (mOpen) return Result::success();
  if (Result loaded = load(); !loaded) return loaded;
  const SessionLog::Scope logScope(&mLog);
  if (Result r = resolveBoardName(mAddress); !r) return r;
  // The lock is made once, after resolveBoardName, so it uses the resolved address and ports;
  // later opens reuse it.
  if (!mLock) mLock = std::make_unique<BoardLock>(mAddress.address, mAddress.tcpPort, mAddress.udpPort);
  // A second command-link connection would take the holder's read-backs:
  // it is made only under the lock. The register link's datagrams go to
  // this client alone.
  LockHold connecting(*mLock);
  if (mAddress.link == LinkKind::kCommand) {
    std::string refused;
    // When another client holds the board, refused names the holder, and the failure comes back as
    // a board failure.
    if (!connecting.take(refused)) return Result::board(refused);
  }
  std::string warning;
  if (Result r = mBoard->connect(mAddress, warning); !r) return r;
  // A connection warning does not fail open; it only goes to the sink.
  if (!warning.empty()) say(VerbosityLevel::kWarnings, warning);
  mOpen = true;
  return Result::success();
}

Result Session::openDataPath(const std::string& what, std::unique_ptr<LockHold>& hold) {
  if (Result loaded = load(); !loaded) return loaded;
  // The data-path check runs after load, which made mBoard, but before open, so a board without a
  // data path is refused without connecting.
  if (Result r = mBoard->dataPath(DataUse::kPixelsAndTriggers, what); !r) return r;
  return openHeld(hold);
}

Result Session::openHeld(std::unique_ptr<LockHold>& hold) {
  if (Result opened = open(); !opened) return opened;
  hold = std::make_unique<LockHold>(*mLock);
  std::string refused;
  // On success the lock stays taken until the caller drops hold, usually at the end of the calling
  // operation.
  if (hold->take(refused)) return Result::success();
  // A refused hold is discarded, so the caller never keeps a LockHold that did not take the lock.
  hold.reset();
  return Result::board(refused);
}

// The caller keeps the hold, so the lock spans every operation until the hold is dropped.
Result Session::holdBoard(std::unique_ptr<LockHold>& hold) { return openHeld(hold); }

Result Session::bringup(std::vector<ChipBringup>& chips) {
  chips.clear();
  std::unique_ptr<LockHold> hold;
  if (Result opened = openHeld(hold); !opened) return opened;
  const SessionLog::Scope logScope(&mLog);
  return bringUp(*mBoard, mCache, mLayout.chips(), linkEndpoint(), chips);
}

Result Session::bringup(const std::vector<ChipRef>& which, std::vector<ChipBringup>& chips) {
  chips.clear();
  std::unique_ptr<LockHold> hold;
  if (Result opened = openHeld(hold); !opened) return opened;
  const SessionLog::Scope logScope(&mLog);
  if (Result up = bringUp(*mBoard, mCache, which, linkEndpoint(), chips); !up) return up;
  // Without a data path the chips are only brought up; their latches are left alone.
  if (!hasDataPath()) return Result::success();
  for (const ChipRef& chip : which) {
    // This runs after every chip in which is up. A failed latch write stops at that chip, and the
    // chips after it keep their latches.
    if (Result r = writeStartupLatches(*mBoard, mCache, chip); !r) return r;
  }
  return Result::success();
}

Result Session::chipIsUp(const ChipRef& chip, bool& up) {
  up = false;
  std::unique_ptr<LockHold> hold;
  if (Result opened = openHeld(hold); !opened) return opened;
  unsigned readiness = 0;
  {
    const SessionLog::Scope logScope(&mLog);
    if (Result r = mBoard->readStatus(kReadinessRegister, readiness); !r) return r;
  }
  // This tests the chip's channel bit. With readiness 0x5, channel 2 gives (5 >> 2) & 1 = 1 and
  // goes on to the dump; channel 1 gives 0, and up stays false without reading the chip.
  if (((readiness >> chip.channel) & 1u) == 0) return Result::success();
  RegisterImage registers{};
  if (Result r = dump(chip, registers); !r) return r;
  // Any nonzero register makes up true. A chip whose registers all read zero counts as not up,
  // even with its readiness bit set.
  for (const auto value : registers) up = up || value != 0;
  return Result::success();
}

Result Session::readPixelLatches(const ChipRef& chip, bool& fromChip) {
  fromChip = false;
  std::unique_ptr<LockHold> hold;
  if (Result r = openDataPath("reading the pixel latches", hold); !r) return r;
  const SessionLog::Scope logScope(&mLog);
  if (Result r = readLatches(*mBoard, mCache, chip, fromChip); !r) return r;
  // A failed read-back still returns success; fromChip false tells the caller that the image keeps
  // what this session wrote.
  if (!fromChip)
    say(VerbosityLevel::kWarnings, "warning: the pixel read-back of chip " + chipName(chip) + " from " +
                                       linkEndpoint() + " failed; using the session's pixel image instead");
  return Result::success();
}

Result Session::read(const ChipRef& chip, NamedValue& target) {
  std::unique_ptr<LockHold> hold;
  if (Result opened = openHeld(hold); !opened) return opened;
  const SessionLog::Scope logScope(&mLog);
  unsigned reg = 0;
  if (Result r = mCache.read(*mBoard, chip, target.address, reg); !r) return r;
  // A field is taken from the image that the cache read has just refreshed; a whole register
  // returns the value as read.
  target.value = target.field ? readField(*target.field, image(chip)) : reg;
  return Result::success();
}

Result Session::write(const ChipRef& chip, const NamedValue& target) {
  // An oversized value is refused before the board is touched.
  if (Result fits = checkFits(target); !fits) return fits;
  std::unique_ptr<LockHold> hold;
  if (Result opened = openHeld(hold); !opened) return opened;
  const SessionLog::Scope logScope(&mLog);
  const Result written = target.field == nullptr ? mCache.write(*mBoard, chip, target.address, target.value)
                                                 : mCache.writeField(*mBoard, chip, *target.field, target.value);
  // This runs whether or not the write succeeded; the write's own Result is still what is
  // returned.
  warnUnverified();
  return written;
}

void Session::warnUnverified() {
  const std::string registers = mCache.takeUnverified();
  // An empty list means every write was read back or none was made.
  if (!registers.empty())
    say(VerbosityLevel::kWarnings, "warning: not verified: " + registers + " (" + linkEndpoint() +
                                       " has no read-back; the command link reads registers back)");
}

Result Session::dump(const ChipRef& chip, RegisterImage& registers) {
  std::unique_ptr<LockHold> hold;
  if (Result opened = openHeld(hold); !opened) return opened;
  const SessionLog::Scope logScope(&mLog);
  // Each read goes through the cache, so it updates the image. The values read are discarded here,
  // and the image is copied after the loop. A failure at any address returns with registers left
  // as they were.
  for (int address = 0; address < kGlobalRegisterCount; ++address) {
    unsigned value = 0;
    if (Result r = mCache.read(*mBoard, chip, address, value); !r) return r;
  }
  registers = image(chip);
  return Result::success();
}

Result Session::loadChipConfig(const ChipRef& chip, const std::string& fileName) {
  ChipFileBits file;
  const std::vector<std::string> problems = readChipFile(fileName, file);
  if (!problems.empty()) {
    std::string message = "bad chip configuration file, nothing was written:";
    // Every problem goes into one message, one per line, before any connection is made.
    for (const std::string& problem : problems) message += "\n" + problem;
    return Result::usage(message);
  }
  std::unique_ptr<LockHold> hold;
  if (Result opened = openHeld(hold); !opened) return opened;
  const SessionLog::Scope logScope(&mLog);
  const Result written = mCache.writeMasked(*mBoard, chip, file.bits, file.mask);
  warnUnverified();
  return written;
}

Result Session::saveChipConfig(const ChipRef& chip, const std::string& fileName) {
  // The destination is checked before any register is read, so an unusable path costs no board
  // traffic.
  if (const OutputCheck place = checkOutputPath(fileName, ExistingFile::kReplace); !place)
    return Result::usage(place.message + "; nothing was read");
  RegisterImage registers{};
  if (Result r = dump(chip, registers); !r) return r;
  return writeChipFile(fileName, "FE-I4B chip configuration of chip " + chipName(chip) + ", read from " + boardName(),
                       registers);
}

Result Session::send(const ChipRef& chip, ChipCommand command, int width) {
  // Width is checked only for a global pulse; for other commands it is passed on unchecked.
  if (command == ChipCommand::kGlobalPulse && (width < 0 || width > kMaxPulseWidth))
    return Result::usage("pulse width " + std::to_string(width) + " is not in 0-" + std::to_string(kMaxPulseWidth));
  std::unique_ptr<LockHold> hold;
  if (Result opened = openHeld(hold); !opened) return opened;
  const SessionLog::Scope logScope(&mLog);
  if (Result r = mBoard->send(chip, command, width); !r) return r;
  // After a global reset the cache is told that the chip's registers were cleared, so the image
  // matches the chip again.
  if (command == ChipCommand::kGlobalReset) mCache.cleared(chip);
  return Result::success();
}

Result Session::status(BoardStatus& status) {
  // Over the register link the status reads reach this client alone: they
  // may run beside the board's holder.
  if (Result loaded = load(); !loaded) return loaded;
  std::unique_ptr<LockHold> hold;
  // Over the register link the status reads only connect, without the lock, so they work while
  // another client holds the board; other links lock as usual.
  if (Result opened = link() == LinkKind::kRegister ? open() : openHeld(hold); !opened) return opened;
  const SessionLog::Scope logScope(&mLog);
  if (Result r = mBoard->readStatus(kReadinessRegister, status.readiness); !r) return r;
  return mBoard->readStatus(kChipMaskRegister, status.chipMask);
}

// Nothing is loaded, opened or locked here. The data-path failure takes precedence over "not
// open", which needs an earlier open().
Result Session::scanTarget(const ChipRef& chip, std::unique_ptr<LinkScanTarget>& target) {
  target.reset();
  if (mBoard) {
    if (Result r = mBoard->dataPath(DataUse::kScans, "scans"); !r) return r;
  }
  if (!mOpen) return Result::usage("the session is not open");
  const auto module = mCache.system().mModules.find(chip.module);
  if (module == mCache.system().mModules.end())
    return Result::usage("module " + std::to_string(chip.module) + " is not in the layout");
  const auto found = module->second->mChips.find(chip.position);
  // A position whose chip entry is null counts as not in the layout.
  if (found == module->second->mChips.end() || !found->second)
    return Result::usage("chip " + std::to_string(chip.chipId) + " is not in the layout");
  // The target refers to mBoard and to the layout's chip, and its reply timeout comes from the
  // address's timeoutMs.
  target = std::make_unique<LinkScanTarget>(*mBoard, chip, *found->second,
                                            std::chrono::milliseconds(mAddress.timeoutMs));
  target->logTo(&mLog);
  // The target copies the cache's write-verification setting as it is now.
  target->verifyWrites(mCache.verifying());
  return Result::success();
}

Result Session::loadPixelFiles(const ChipRef& chip, const std::vector<std::string>& files) {
  std::unique_ptr<LockHold> hold;
  if (Result r = openDataPath("pixels load", hold); !r) return r;
  const SessionLog::Scope logScope(&mLog);
  return fei4::loadPixelFiles(*mBoard, mCache, chip, files);
}

Result Session::savePixelFile(const ChipRef& chip, const std::string& file, bool& fromChip) {
  fromChip = false;
  if (const OutputCheck place = checkOutputPath(file, ExistingFile::kReplace); !place)
    return Result::usage(place.message + "; nothing was read");
  std::unique_ptr<LockHold> hold;
  if (Result r = openDataPath("pixels save", hold); !r) return r;
  const SessionLog::Scope logScope(&mLog);
  const Result saved = fei4::savePixelFile(*mBoard, mCache, chip, file, fromChip);
  // A board failure returns without this warning; the warning covers a failed read-back while the
  // image was still saved.
  if (!fromChip && saved.failure != Failure::kBoard)
    say(VerbosityLevel::kWarnings, "warning: the pixel read-back of chip " + chipName(chip) + " from " + linkEndpoint() +
                           " failed; saving the session's pixel image instead");
  return saved;
}

std::string Session::pixelText(const ChipRef& chip) { return pixelImageText(mCache, chip); }

std::string Session::startupPixelText() { return startupPixelImageText(); }

Result Session::maskPixels(const ChipRef& chip, const std::string& pattern, int& enabled) {
  std::vector<bool> enable;
  if (Result r = pixelPattern(pattern, enable); !r) return r;
  std::unique_ptr<LockHold> hold;
  if (Result r = openDataPath("pixels mask", hold); !r) return r;
  const SessionLog::Scope logScope(&mLog);
  return fei4::maskPixels(*mBoard, mCache, chip, enable, enabled);
}

Result Session::trigger(const ChipRef& chip, int count, TriggerReadout& readout) {
  // The count is checked before any connection.
  if (Result r = checkTriggerCount("trigger", count); !r) return r;
  std::unique_ptr<LockHold> hold;
  if (Result r = openDataPath("trigger", hold); !r) return r;
  const SessionLog::Scope logScope(&mLog);
  return fei4::trigger(*mBoard, mCache, chip, count, mAddress, readout);
}

Result Session::inject(const ChipRef& chip, Injection kind, int pulserDac, int count, TriggerReadout& readout) {
  if (Result r = checkTriggerCount("injection", count); !r) return r;
  // PlsrDAC is checked only for analog injection; other kinds pass it on unchecked.
  if (kind == Injection::kAnalog) {
    if (Result r = checkPulserDac(pulserDac); !r) return r;
  }
  std::unique_ptr<LockHold> hold;
  if (Result r = openDataPath("inject", hold); !r) return r;
  const SessionLog::Scope logScope(&mLog);
  return fei4::inject(*mBoard, mCache, chip, kind, pulserDac, count, mAddress, readout);
}

Result Session::takeData(const DataRunRequest& request, const std::atomic<bool>* stop, const ProgressSink& progress,
                         DataRunSummary& summary) {
  // The request is checked before the board is opened, so an invalid run takes no lock.
  if (Result r = checkDataRun(request); !r) return r;
  std::unique_ptr<LockHold> hold;  // the board is the run's for its whole length
  if (Result r = openDataPath("run", hold); !r) return r;
  const SessionLog::Scope logScope(&mLog);
  return fei4::takeData(*mBoard, mCache, request, stop, progress, summary);
}

}  // namespace fei4
