#ifndef SESSION_SESSION_H
#define SESSION_SESSION_H

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "chip/Internal.h"
#include "comm/RequestOutcome.h"
#include "daq/System.h"
#include "session/Fields.h"
#include "session/SessionLog.h"

class DaqController;
class DaqControllerH;
class DaqControllerN;

namespace fei4 {

class LinkScanTarget;

// Which controller drives the board: DaqControllerN over the TCP command
// link or DaqControllerH over the UDP register link.
enum class LinkKind { kCommand, kRegister };

// The largest reply time-out and resend count a session takes.
constexpr int kMaxTimeoutMs = 3600000;
constexpr int kMaxRetries = 100;

// How a session reaches the board. The optional members have a key in the
// operation parameter file (IP_Address:, TCP_Port:, UDP_Port:,
// Firmware_Type:); a value set here wins over the file, the file over the
// built-in default.
struct SessionSettings {
  std::optional<std::string> board;  // IPv4 address or host name; default 127.0.0.1
  std::optional<int> tcpPort;        // default 24
  std::optional<int> udpPort;        // default 4660
  std::optional<LinkKind> link;      // default: register link for firmware type 2, else command link
  int timeoutMs = 1000;              // reply time-out on both links, 1..kMaxTimeoutMs
  int retries = 3;                   // resends of a request whose reply did not come, 0..kMaxRetries
  int verbosity = kDefaultSessionVerbosity;  // lines up to this level reach the sink (SessionLog.h)
  std::string configFile;            // operation parameter file; empty: built-in defaults
  std::string layoutFile;            // system configuration file; empty: module 1 with chip 0
};

// What went wrong, so that a caller can tell its user's mistakes from the
// board's.
enum class Failure {
  kNone,
  kUsage,  // bad argument, bad file or bad value: nothing was sent
  kBoard,  // the board could not be reached or a request failed
};

// The result of a session operation: ok, or what failed, naming the board's
// address and port where the board was involved.
struct Result {
  bool ok = true;
  Failure failure = Failure::kNone;
  std::string message;

  static Result success() { return {}; }
  static Result usage(std::string message) { return {false, Failure::kUsage, std::move(message)}; }
  static Result board(std::string message) { return {false, Failure::kBoard, std::move(message)}; }
  explicit operator bool() const { return ok; }
};

// One chip of the layout: module and chip number as written in the layout
// file, its position in the module (the detector model's key) and the
// board channel it sits on (channels are taken in the order of the file).
struct ChipRef {
  int module = 0;
  int chipId = 0;
  int position = 0;
  int channel = 0;
};

struct ChipBringup {
  ChipRef chip;
  bool ready = false;
  std::string message;  // why not, when not ready
};

// A named field or a whole register (name is the text the caller gave).
// Hidden like the chip layer's field it points at.
struct FEI4_INTERNAL NamedValue {
  std::string name;
  const RegisterField* field = nullptr;  // null for a whole register
  int address = 0;
  unsigned value = 0;
};

// Single chip commands.
enum class ChipCommand {
  kRunMode,
  kConfMode,
  kGlobalReset,
  kGlobalPulse,
  kBunchCounterReset,
  kEventCounterReset,
  kCalibrationPulse
};

struct BoardStatus {
  unsigned readiness = 0;  // firmware register 32: bit i, channel i ready
  unsigned chipMask = 0;   // firmware register 33: bit i, channel i enabled
};

// The pixel and trigger data path (command link only).

enum class Injection { kDigital, kAnalog };

// One hit of a trigger read-out with its event's header fields.
struct TriggerHit {
  int column = 0;
  int row = 0;
  int tot = 0;
  int lv1id = 0;
  int bcid = 0;
};

// What the data reader made of the records of some triggers.
struct TriggerReadout {
  std::vector<TriggerHit> hits;
  std::uint64_t expectedHeaders = 0;
  std::uint64_t dataHeaders = 0;
  std::uint64_t records = 0;
  std::uint64_t serviceRecords = 0;
  bool complete = false;
  std::string end;  // "complete", "timed out", ... with where when not complete
};

// Pixel patterns of `pixels mask`: "all", "none", "every:N" (pixel numbers
// (column - 1) * 336 + row - 1 divisible by N), "dc:D" (double column D,
// 0-39), "cols:A-B" and "rows:A-B" (inclusive ranges). Fills enable
// (80 x 336, column-major as FEI4B::mPixelLatches) or says what is wrong.
Result pixelPattern(const std::string& pattern, std::vector<bool>& enable);

// An operator's session with one readout board: the detector layout, the
// controller of the chosen link (owned), and the register image of every
// chip. Operations report success or failure as a Result value; the
// controllers' trace and error lines go to the sink.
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

  // The effective settings once loaded.
  const std::string& boardAddress() const { return mAddress; }
  const std::string& boardName() const { return mBoardName; }
  int tcpPort() const { return mTcpPort; }
  int udpPort() const { return mUdpPort; }
  LinkKind link() const { return mLink; }
  // "127.0.0.1:4660 (register link)": the address and port a request uses.
  std::string linkEndpoint() const;

  const std::vector<ChipRef>& chips() const { return mChips; }
  // A chip by "MODULE:CHIP" or, when only one module holds it, "CHIP".
  Result findChip(const std::string& text, ChipRef& chip) const;

  // Every chip: initialise, configure, load the start-up registers and
  // check its readiness. A chip whose request stays unanswered after the
  // retries gets no more of its sequence. ok only when every chip is ready.
  Result bringup(std::vector<ChipBringup>& chips);

  // A register number (0-35) or field name; a usage failure when neither.
  Result resolveName(const std::string& name, NamedValue& target) const;
  // A usage failure when the value does not fit the field or register; where
  // goes in front of the message ("file:line: ").
  Result checkFits(const NamedValue& target, const std::string& where = "") const;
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
  RegisterImage image(const ChipRef& chip) const;

  // The chip as the scans drive it (scan/ScanTarget.h), over the open
  // command link; it works on the session's image of the chip and must not
  // outlive the session. Scans need the command link: on the register link
  // this is a usage failure saying so.
  Result scanTarget(const ChipRef& chip, std::unique_ptr<LinkScanTarget>& target);
  // Pixel configuration files read over the chip's pixel image one after
  // the other, then written to the chip (configuration mode first). A file
  // with an error changes nothing (usage failure naming file:line:column).
  Result loadPixelFiles(const ChipRef& chip, const std::vector<std::string>& files);
  // Writes the chip's pixel configuration: read back through the shift
  // registers (fromChip true), or the session's image when the read-back
  // failed (fromChip false; the reason goes to the sink as a warning).
  Result savePixelFile(const ChipRef& chip, const std::string& file, bool& fromChip);
  // Sets the Enable latch by pattern (see pixelPattern) and writes the
  // pixels; enabled gets the count of enabled pixels.
  Result maskPixels(const ChipRef& chip, const std::string& pattern, int& enabled);
  // count level-1 triggers and the records they bring.
  Result trigger(const ChipRef& chip, int count, TriggerReadout& readout);
  // count injections (CAL, idle bits, LV1) of every pixel the shift
  // register and Enable latch select; charge is PlsrDAC for analog.
  Result inject(const ChipRef& chip, Injection kind, int charge, int count, TriggerReadout& readout);

 private:
  Result readLayout();
  Result readRegister(const ChipRef& chip, int address, unsigned& value);
  Result writeRegister(const ChipRef& chip, int address, unsigned value);
  Result readStatusRegister(int reg, unsigned& value);
  // What the controller's last request came to: a failure names what
  // failed and where ("127.0.0.2:4660 (register link)").
  Result lastRequest(const std::string& what, const std::string& where) const;
  Result bringupChip(const ChipRef& chip);
  Result checkReady(const ChipRef& chip);
  Result boardSetup();
  int wireChip(const ChipRef& chip) const;
  void clearImage(const ChipRef& chip);
  DaqController& controller() const;
  const RequestRecord& requestRecord() const;
  // Where requests go: the register link's UDP port or the command link's TCP port.
  std::string requestEndpoint() const { return linkEndpoint(); }
  std::string endpoint(int port) const;
  void say(int level, const std::string& line) const;
  // The pixel and trigger operations' common steps.
  Result openCommandLink(const std::string& what);
  FEI4B& model(const ChipRef& chip);
  Result knowAllRegisters(const ChipRef& chip);
  Result writeRegisterField(const ChipRef& chip, const char* field, unsigned value);
  Result writePixels(const ChipRef& chip);
  Result sendBits(const std::vector<std::vector<unsigned char>>& messages, const std::string& what);
  Result readTriggers(const ChipRef& chip, int triggers, TriggerReadout& readout);

  SessionSettings mSettings;
  SessionLog mLog;
  bool mLoaded = false;
  bool mOpen = false;
  std::string mBoardName;
  std::string mAddress;
  int mTcpPort = 24;
  int mUdpPort = 4660;
  LinkKind mLink = LinkKind::kCommand;
  System mSystem;
  std::vector<ChipRef> mChips;
  // Registers of each chip (index in mChips) read or written by this session.
  std::vector<std::array<bool, kGlobalRegisterCount>> mKnown;
  std::unique_ptr<DaqControllerN> mCommand;
  std::unique_ptr<DaqControllerH> mRegister;
};

const char* linkName(LinkKind link);

}  // namespace fei4

#endif
