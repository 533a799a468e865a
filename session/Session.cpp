#include "session/Session.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include "chip/CommandStream.h"
#include "chip/StartupSequence.h"
#include "comm/CommunicationMgr.h"
#include "data/DataReader.h"
#include "daq/DaqControllerH.h"
#include "daq/DaqControllerN.h"
#include "daq/Operation.h"
#include "session/ChipFile.h"
#include "session/LinkCommands.h"
#include "session/LinkScanTarget.h"
#include "session/SessionLog.h"
#include "text/OutputFile.h"
#include "text/SetupFile.h"
#include "text/TokenLines.h"

namespace fei4 {

namespace {

constexpr const char* kDefaultBoard = "127.0.0.1";
constexpr int kDefaultTcpPort = 24;
constexpr int kDefaultUdpPort = 4660;
constexpr int kRegisterLinkFirmware = 2;
constexpr int kFirmwareUnset = -1;
// Error lines of a bad set-up file shown before the rest are only counted.
constexpr std::size_t kErrorLinesShown = 20;
// The firmware's chip mask and readiness register have one bit per channel.
constexpr int kBoardChannels = 4;
constexpr int kReadinessRegister = 32;
constexpr int kChipMaskRegister = 33;
// A chip's data output is normally ready at the first poll after its
// registers were written; a few more give a slow board time to lock.
constexpr int kReadinessPolls = 20;
constexpr auto kReadinessPause = std::chrono::milliseconds(5);
constexpr int kMaxPulseWidth = 63;  // the 6-bit field of the FE-I4B command

std::string chipName(const ChipRef& chip) {
  return std::to_string(chip.module) + ":" + std::to_string(chip.chipId);
}

bool validPort(int port) { return port > 0 && port <= 65535; }

// Module numbers in the order of their first "Module" entry in the layout
// text: the board gives its channels to the chips in the order of the file.
std::vector<int> moduleOrder(const std::string& text) {
  std::vector<int> order;
  for (const std::vector<std::string>& tokens : splitTokenLines(text)) {
    for (std::size_t i = 0; i + 1 < tokens.size(); i += 2) {
      if (tokens[i] == "##") break;
      if (tokens[i] != "Module") continue;
      int module = 0;
      if (readLeadingInt(tokens[i + 1], module) == LeadingInt::kRead &&
          std::find(order.begin(), order.end(), module) == order.end())
        order.push_back(module);
      break;
    }
  }
  return order;
}

// The IPv4 address of a board name; an empty text when it has none.
std::string resolveIPv4(const std::string& name, std::string& why) {
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  const int status = ::getaddrinfo(name.c_str(), nullptr, &hints, &found);
  if (status != 0 || found == nullptr) {
    why = ::gai_strerror(status);
    return "";
  }
  char text[INET_ADDRSTRLEN] = {};
  const auto* address = reinterpret_cast<const sockaddr_in*>(found->ai_addr);
  ::inet_ntop(AF_INET, &address->sin_addr, text, sizeof text);
  ::freeaddrinfo(found);
  return text;
}

}  // namespace

const char* linkName(LinkKind link) { return link == LinkKind::kRegister ? "register" : "command"; }

Session::Session(SessionSettings settings, LineSink sink)
    : mSettings(std::move(settings)), mLog(mSettings.verbosity, std::move(sink)) {}

Session::~Session() = default;

void Session::say(int level, const std::string& line) const { mLog.say(level, line); }

std::string Session::endpoint(int port) const {
  const std::string where = mAddress + ":" + std::to_string(port);
  return mBoardName == mAddress ? where : mBoardName + " (" + where + ")";
}

std::string Session::linkEndpoint() const {
  const bool udp = mLink == LinkKind::kRegister;
  return endpoint(udp ? mUdpPort : mTcpPort) + " (" + linkName(mLink) + " link)";
}

Result Session::load() {
  if (mLoaded) return Result::success();
  const SessionLog::Scope logScope(&mLog);

  Operation setup;
  setup.mIPAddress = kDefaultBoard;
  setup.mTCPPort = kDefaultTcpPort;
  setup.mUDPPort = kDefaultUdpPort;
  setup.mFirmwareType = kFirmwareUnset;
  if (!mSettings.configFile.empty()) {
    std::string text;
    if (!readTextFile(mSettings.configFile, text))
      return Result::usage("cannot read the operation parameter file " + mSettings.configFile);
    setup.readOperationPar(mSettings.configFile);
  }
  mBoardName = mSettings.board.value_or(setup.mIPAddress);
  mTcpPort = mSettings.tcpPort.value_or(setup.mTCPPort);
  mUdpPort = mSettings.udpPort.value_or(setup.mUDPPort);
  const LinkKind fromFile =
      setup.mFirmwareType == kRegisterLinkFirmware ? LinkKind::kRegister : LinkKind::kCommand;
  mLink = mSettings.link.value_or(fromFile);
  if (mBoardName.empty()) return Result::usage("no board address given");
  if (!validPort(mTcpPort))
    return Result::usage("TCP port " + std::to_string(mTcpPort) + " is not in 1-65535");
  if (!validPort(mUdpPort))
    return Result::usage("UDP port " + std::to_string(mUdpPort) + " is not in 1-65535");
  // A wait of more than an hour or more than a hundred resends is a
  // typing slip that would hold the board for days, not a wish.
  if (mSettings.timeoutMs <= 0 || mSettings.timeoutMs > kMaxTimeoutMs)
    return Result::usage("time-out " + std::to_string(mSettings.timeoutMs) + " ms is not in 1-" +
                         std::to_string(kMaxTimeoutMs) + " ms");
  if (mSettings.retries < 0 || mSettings.retries > kMaxRetries)
    return Result::usage("retry count " + std::to_string(mSettings.retries) + " is not in 0-" +
                         std::to_string(kMaxRetries));
  mAddress = mBoardName;

  const Result layout = readLayout();
  if (!layout) return layout;
  mLoaded = true;
  return Result::success();
}

Result Session::readLayout() {
  std::vector<int> order;
  if (mSettings.layoutFile.empty()) {
    int module = 1;
    int chip = 0;
    mSystem.createModules(&module, 1);
    mSystem.createChips(module, &chip, 1);
    order.push_back(module);
  } else {
    const std::string& file = mSettings.layoutFile;
    std::string text;
    std::string unreadable;
    if (!readSetupFile(file, kMaxLayoutFileBytes, text, unreadable))
      return Result::usage("cannot read the layout file " + unreadable);
    Operation setup;
    std::string problems;
    {
      // The reader reports malformed entries, at every verbosity, and goes
      // on; here they make the file unusable.
      UnconditionalLines errors;
      const ScopedLogSink collecting(errors);
      setup.readSystemConfig(file);
      for (const std::string& line : errors.lines()) problems += (problems.empty() ? "" : "\n") + line;
    }
    if (!problems.empty())
      return Result::usage("bad layout file " + file + ":\n" + firstLines(problems, kErrorLinesShown));
    mSystem.mModules = std::move(setup.mSystem.mModules);
    order = moduleOrder(text);
  }
  mChips.clear();
  for (int module : order) {
    const auto found = mSystem.mModules.find(module);
    if (found == mSystem.mModules.end()) continue;
    for (const auto& [position, chip] : found->second->mChips) {
      ChipRef ref;
      ref.module = module;
      ref.chipId = chip->mChipID;
      ref.position = position;
      ref.channel = static_cast<int>(mChips.size());
      mChips.push_back(ref);
    }
  }
  const std::string where = mSettings.layoutFile.empty() ? "the default layout" : mSettings.layoutFile;
  if (mChips.empty()) return Result::usage(where + " holds no chip");
  if (mChips.size() > kBoardChannels)
    return Result::usage(where + " holds " + std::to_string(mChips.size()) + " chips; the board serves " +
                         std::to_string(kBoardChannels) + " (channels 0-3)");
  for (const ChipRef& chip : mChips) {
    if (chip.chipId < 0 || chip.chipId > 15)
      return Result::usage(where + ": chip number " + std::to_string(chip.chipId) +
                           " does not fit the 4-bit FE-I4B chip ID (0-15)");
  }
  mKnown.assign(mChips.size(), {});
  return Result::success();
}

Result Session::open() {
  if (mOpen) return Result::success();
  const Result loaded = load();
  if (!loaded) return loaded;
  const SessionLog::Scope logScope(&mLog);

  std::string why;
  mAddress = resolveIPv4(mBoardName, why);
  if (mAddress.empty()) {
    mAddress = mBoardName;
    return Result::board("cannot resolve the board name '" + mBoardName + "' to an IPv4 address: " + why);
  }
  DaqController* daq = nullptr;
  if (mLink == LinkKind::kCommand) {
    mCommand = std::make_unique<DaqControllerN>();
    mCommand->setRetries(mSettings.retries);
    daq = mCommand.get();
  } else {
    mRegister = std::make_unique<DaqControllerH>();
    mRegister->setRetries(mSettings.retries);
    daq = mRegister.get();
  }
  daq->initialize();
  daq->mTcpComm.setIPAddressPort(mAddress, mTcpPort);
  daq->mTcpComm.setReceiveTimeout(mSettings.timeoutMs);
  daq->mUdpComm.setIPAddressPort(mAddress, mUdpPort);
  daq->mUdpComm.setReceiveTimeout(mSettings.timeoutMs);
  const int configured = daq->configure();
  if (mLink == LinkKind::kCommand && configured != 0)
    return Result::board("cannot connect to the board's command link at " + endpoint(mTcpPort));
  if (mLink == LinkKind::kRegister && configured != 0)
    return Result::board("cannot open the register link to " + endpoint(mUdpPort));
  if (mLink == LinkKind::kRegister && daq->mTcpComm.mSocket <= 0)
    say(VerbosityLevel::kWarnings, "warning: no command link to " + endpoint(mTcpPort) +
                           ": register writes work, register reads (which come back on it) do not");
  mOpen = true;
  return Result::success();
}

Result Session::findChip(const std::string& text, ChipRef& chip) const {
  const std::size_t colon = text.find(':');
  unsigned long module = 0;
  unsigned long number = 0;
  const bool withModule = colon != std::string::npos;
  if ((withModule &&
       (!parseNumber(text.substr(0, colon), module) || !parseNumber(text.substr(colon + 1), number))) ||
      (!withModule && !parseNumber(text, number)))
    return Result::usage("chip '" + text + "' is not a chip number (CHIP or MODULE:CHIP)");
  std::vector<const ChipRef*> matches;
  for (const ChipRef& candidate : mChips) {
    if (static_cast<unsigned long>(candidate.chipId) == number &&
        (!withModule || static_cast<unsigned long>(candidate.module) == module))
      matches.push_back(&candidate);
  }
  if (matches.empty()) return Result::usage("chip " + text + " is not in the layout");
  if (matches.size() > 1)
    return Result::usage("chip " + text + " is in the layout " + std::to_string(matches.size()) +
                         " times; name it MODULE:CHIP");
  chip = *matches.front();
  return Result::success();
}

int Session::wireChip(const ChipRef& chip) const {
  // FE-I4B commands carry the chip ID; the firmware's registers the channel.
  return mLink == LinkKind::kCommand ? chip.chipId : chip.channel;
}

DaqController& Session::controller() const {
  if (mCommand) return *mCommand;
  return *mRegister;
}

const RequestRecord& Session::requestRecord() const {
  return mCommand ? mCommand->lastRequest() : mRegister->lastRequest();
}

Result Session::lastRequest(const std::string& what, const std::string& where) const {
  const RequestRecord& record = requestRecord();
  switch (record.outcome) {
    case RequestOutcome::kDone:
    case RequestOutcome::kNone:
      return Result::success();
    case RequestOutcome::kNoReply:
      return Result::board(what + ": no reply within " + std::to_string(mSettings.timeoutMs) + " ms (" +
                           std::to_string(record.attempts) +
                           (record.attempts == 1 ? " attempt" : " attempts") + ") from " + where);
    case RequestOutcome::kLinkClosed:
      return Result::board(what + ": " + where + " is closed or refuses the request");
    case RequestOutcome::kWrongReply:
      return Result::board(what + ": " + where + " answered with something else than the reply asked for");
    case RequestOutcome::kNotSent:
      break;
  }
  return Result::board(what + ": the request could not be sent to " + where);
}

Result Session::readRegister(const ChipRef& chip, int address, unsigned& value) {
  const std::string what = "reading register " + std::to_string(address) + " of chip " + chipName(chip);
  int read = 0;
  std::string where = requestEndpoint();
  if (mCommand) {
    read = mCommand->readRegister(wireChip(chip), address);
  } else {
    if (mRegister->mTcpComm.mSocket <= 0)
      return Result::board(what + ": the value comes back on the command link, and " + endpoint(mTcpPort) +
                           " is not connected");
    // The request goes out on UDP, the value comes back on TCP.
    where += ", read-back on " + endpoint(mTcpPort);
    read = mRegister->readRegisterValue(wireChip(chip), address);
  }
  const Result outcome = lastRequest(what, where);
  if (!outcome) return outcome;
  value = static_cast<unsigned>(read) & 0xFFFF;
  mSystem.setRegister(chip.module, chip.position, address, value);
  mKnown[static_cast<std::size_t>(chip.channel)][static_cast<std::size_t>(address)] = true;
  return Result::success();
}

Result Session::writeRegister(const ChipRef& chip, int address, unsigned value) {
  controller().writeRegister(wireChip(chip), address, static_cast<unsigned short>(value));
  const Result outcome = lastRequest(
      "writing register " + std::to_string(address) + " of chip " + chipName(chip), requestEndpoint());
  if (!outcome) return outcome;
  mSystem.setRegister(chip.module, chip.position, address, value);
  mKnown[static_cast<std::size_t>(chip.channel)][static_cast<std::size_t>(address)] = true;
  return Result::success();
}

Result Session::readStatusRegister(int reg, unsigned& value) {
  const int read = mCommand ? mCommand->readStatus(reg) : mRegister->readStatus(reg);
  const Result outcome = lastRequest("reading firmware register " + std::to_string(reg), requestEndpoint());
  if (!outcome) return outcome;
  value = static_cast<unsigned>(read) & 0xFF;
  return Result::success();
}

Result Session::boardSetup() {
  if (!mRegister) return Result::success();
  unsigned mask = 0;
  for (const ChipRef& chip : mChips) mask |= 1u << chip.channel;
  mRegister->sendChipMask(static_cast<int>(mask));
  return lastRequest("writing the chip mask", requestEndpoint());
}

Result Session::checkReady(const ChipRef& chip) {
  for (int poll = 0; poll < kReadinessPolls; ++poll) {
    unsigned readiness = 0;
    const Result read = readStatusRegister(kReadinessRegister, readiness);
    if (!read) return read;
    if ((readiness >> chip.channel) & 1u) return Result::success();
    std::this_thread::sleep_for(kReadinessPause);
  }
  return Result::board("chip " + chipName(chip) + " is not ready: bit " + std::to_string(chip.channel) +
                       " of the readiness register of " + requestEndpoint() + " stays clear");
}

Result Session::bringupChip(const ChipRef& chip) {
  const std::string name = "chip " + chipName(chip);
  const int wire = wireChip(chip);
  if (mRegister) {
    mRegister->sendChipID(chip.channel, chip.chipId);
    if (Result r = lastRequest("setting the ID of " + name, requestEndpoint()); !r) return r;
  }
  // Initialise: back to power-up values, in configuration mode.
  controller().globalReset(wire);
  if (Result r = lastRequest("global reset of " + name, requestEndpoint()); !r) return r;
  clearImage(chip);
  controller().setConfMode(wire);
  if (Result r = lastRequest("configuration mode of " + name, requestEndpoint()); !r) return r;
  // Configure: the start-up register values, one acknowledged write each.
  for (const RegisterValue& reg : kStartupImage) {
    if (Result r = writeRegister(chip, reg.address, reg.value); !r) return r;
  }
  return checkReady(chip);
}

Result Session::bringup(std::vector<ChipBringup>& chips) {
  chips.clear();
  const Result opened = open();
  if (!opened) return opened;
  const SessionLog::Scope logScope(&mLog);
  const Result board = boardSetup();
  int notReady = 0;
  for (const ChipRef& chip : mChips) {
    ChipBringup state;
    state.chip = chip;
    // Once the board itself did not answer, its chips are not asked.
    const Result result = board ? bringupChip(chip) : board;
    state.ready = result.ok;
    state.message = result.message;
    if (!state.ready) ++notReady;
    chips.push_back(state);
  }
  if (notReady == 0) return Result::success();
  return Result::board(std::to_string(notReady) + " of " + std::to_string(mChips.size()) +
                       (mChips.size() == 1 ? " chip" : " chips") + " not ready on " + linkEndpoint());
}

Result Session::resolveName(const std::string& name, NamedValue& target) const {
  target = NamedValue();
  target.name = name;
  unsigned long number = 0;
  if (parseNumber(name, number)) {
    if (number >= kGlobalRegisterCount)
      return Result::usage("register " + name + " does not exist: global registers are 0 to 35");
    target.address = static_cast<int>(number);
    return Result::success();
  }
  const RegisterField* field = lookupField(name);
  if (field == nullptr)
    return Result::usage("'" + name + "' is neither a register number (0-35) nor an FE-I4B field name");
  target.field = field;
  target.address = field->address;
  return Result::success();
}

Result Session::read(const ChipRef& chip, NamedValue& target) {
  const Result opened = open();
  if (!opened) return opened;
  const SessionLog::Scope logScope(&mLog);
  unsigned reg = 0;
  if (Result r = readRegister(chip, target.address, reg); !r) return r;
  target.value = target.field ? readField(*target.field, image(chip)) : reg;
  return Result::success();
}

Result Session::checkFits(const NamedValue& target, const std::string& where) const {
  const unsigned largest = target.field ? largestValue(*target.field) : 0xFFFFu;
  if (target.value <= largest) return Result::success();
  return Result::usage(where + "value " + std::to_string(target.value) + " does not fit " + target.name +
                       " (0 to " + std::to_string(largest) + ")");
}

Result Session::write(const ChipRef& chip, const NamedValue& target) {
  if (Result fits = checkFits(target); !fits) return fits;
  const Result opened = open();
  if (!opened) return opened;
  const SessionLog::Scope logScope(&mLog);
  if (target.field == nullptr) return writeRegister(chip, target.address, target.value);
  const std::size_t address = static_cast<std::size_t>(target.address);
  if (!mKnown[static_cast<std::size_t>(chip.channel)][address]) {
    unsigned current = 0;
    if (Result r = readRegister(chip, target.address, current); !r) return r;
  }
  RegisterImage registers = image(chip);
  putField(*target.field, registers, target.value);
  return writeRegister(chip, target.address, registers[address]);
}

Result Session::dump(const ChipRef& chip, RegisterImage& registers) {
  const Result opened = open();
  if (!opened) return opened;
  const SessionLog::Scope logScope(&mLog);
  for (int address = 0; address < kGlobalRegisterCount; ++address) {
    unsigned value = 0;
    if (Result r = readRegister(chip, address, value); !r) return r;
  }
  registers = image(chip);
  return Result::success();
}

void Session::clearImage(const ChipRef& chip) {
  // A global reset leaves every register of the chip at 0: all are known.
  for (int reg = 0; reg < kGlobalRegisterCount; ++reg)
    mSystem.setRegister(chip.module, chip.position, reg, 0);
  auto& known = mKnown[static_cast<std::size_t>(chip.channel)];
  std::fill(known.begin(), known.end(), true);
}

RegisterImage Session::image(const ChipRef& chip) const {
  RegisterImage registers{};
  for (int reg = 0; reg < kGlobalRegisterCount; ++reg)
    registers[static_cast<std::size_t>(reg)] = mSystem.getRegister(chip.module, chip.position, reg) & 0xFFFF;
  return registers;
}

Result Session::scanTarget(const ChipRef& chip, std::unique_ptr<LinkScanTarget>& target) {
  target.reset();
  if (mLink != LinkKind::kCommand)
    return Result::usage("scans need the command link (--link command): the register link carries no trigger "
                         "data and no calibration pulse");
  if (!mOpen || !mCommand) return Result::usage("the session is not open");
  const auto module = mSystem.mModules.find(chip.module);
  if (module == mSystem.mModules.end()) return Result::usage("module " + std::to_string(chip.module) + " is not in the layout");
  const auto found = module->second->mChips.find(chip.position);
  if (found == module->second->mChips.end() || !found->second)
    return Result::usage("chip " + std::to_string(chip.chipId) + " is not in the layout");
  target = std::make_unique<LinkScanTarget>(*mCommand, *found->second, std::chrono::milliseconds(mSettings.timeoutMs));
  target->logTo(&mLog);
  return Result::success();
}

Result Session::loadChipConfig(const ChipRef& chip, const std::string& fileName) {
  ChipFileBits file;
  const std::vector<std::string> problems = readChipFile(fileName, file);
  if (!problems.empty()) {
    std::string message = "bad chip configuration file, nothing was written:";
    for (const std::string& problem : problems) message += "\n" + problem;
    return Result::usage(message);
  }
  const Result opened = open();
  if (!opened) return opened;
  const SessionLog::Scope logScope(&mLog);
  const auto& known = mKnown[static_cast<std::size_t>(chip.channel)];
  for (int address = 0; address < kGlobalRegisterCount; ++address) {
    const unsigned mask = file.mask[static_cast<std::size_t>(address)];
    // Bits the file leaves alone keep the chip's value: read it unless
    // the session knows it or the file sets the whole register.
    if (mask == 0 || (mask & 0xFFFFu) == 0xFFFFu || known[static_cast<std::size_t>(address)]) continue;
    unsigned current = 0;
    if (Result r = readRegister(chip, address, current); !r) return r;
  }
  const RegisterImage registers = image(chip);
  for (int address = 0; address < kGlobalRegisterCount; ++address) {
    const std::size_t i = static_cast<std::size_t>(address);
    if (file.mask[i] == 0) continue;
    const unsigned value = (registers[i] & ~file.mask[i]) | (file.bits[i] & file.mask[i]);
    if (Result r = writeRegister(chip, address, value); !r) return r;
  }
  return Result::success();
}

Result Session::saveChipConfig(const ChipRef& chip, const std::string& fileName) {
  if (const OutputCheck place = checkOutputPath(fileName, ExistingFile::kReplace); !place)
    return Result::usage(place.message + "; nothing was read");
  RegisterImage registers{};
  if (Result r = dump(chip, registers); !r) return r;
  const std::string text = "## FE-I4B chip configuration of chip " + chipName(chip) + ", read from " + mBoardName +
                           "\n" + formatChipFile(registers);
  std::string error;
  if (!writeTextFile(fileName, text, error))
    return Result::usage("cannot write the chip configuration file " + fileName + " (" + error + ")");
  return Result::success();
}

Result Session::send(const ChipRef& chip, ChipCommand command, int width) {
  if (command == ChipCommand::kGlobalPulse && (width < 0 || width > kMaxPulseWidth))
    return Result::usage("pulse width " + std::to_string(width) + " is not in 0-" +
                         std::to_string(kMaxPulseWidth));
  const Result opened = open();
  if (!opened) return opened;
  if (command == ChipCommand::kCalibrationPulse && mRegister)
    return Result::usage(
        "cal needs the command link (--link command): the register link's firmware has no "
        "calibration pulse; nothing was sent");
  const SessionLog::Scope logScope(&mLog);
  const int wire = wireChip(chip);
  DaqController& daq = controller();
  // The register link's counter resets name the channel; the command link's
  // are fast commands that reach every chip behind the board.
  if (mRegister) mRegister->mResetChip = chip.channel;
  std::string what;
  switch (command) {
    case ChipCommand::kRunMode:
      daq.setRunMode(wire);
      what = "run mode";
      break;
    case ChipCommand::kConfMode:
      daq.setConfMode(wire);
      what = "configuration mode";
      break;
    case ChipCommand::kGlobalReset:
      daq.globalReset(wire);
      what = "global reset";
      break;
    case ChipCommand::kGlobalPulse:
      daq.globalPulse(wire, width);
      what = "global pulse";
      break;
    case ChipCommand::kBunchCounterReset:
      daq.BCReset();
      what = "bunch counter reset";
      break;
    case ChipCommand::kEventCounterReset:
      daq.ECReset();
      what = "event counter reset";
      break;
    case ChipCommand::kCalibrationPulse:
      daq.calPulse();
      what = "calibration pulse";
      break;
  }
  if (Result r = lastRequest(what + " of chip " + chipName(chip), requestEndpoint()); !r) return r;
  if (command == ChipCommand::kGlobalReset) clearImage(chip);
  return Result::success();
}

Result Session::status(BoardStatus& status) {
  const Result opened = open();
  if (!opened) return opened;
  const SessionLog::Scope logScope(&mLog);
  if (Result r = readStatusRegister(kReadinessRegister, status.readiness); !r) return r;
  return readStatusRegister(kChipMaskRegister, status.chipMask);
}

}  // namespace fei4

// ---- Pixel configuration and trigger data (command link only) ----

namespace fei4 {

namespace {

constexpr int kCalCode = 4;
constexpr int kLv1Bits = 5;
// The readout window of one LV1 is at most 16 BCs: LV1s this far apart
// never read a BC twice.
constexpr int kTriggerSpacing = 16;
constexpr int kLatencyBase = 255;  // an LV1 at BC t reads from t - (255 - Trig_Lat)
constexpr int kMaxTriggers = 100000;
constexpr unsigned kEnableLatchBit = 1u;

bool parseRange(const std::string& text, int lowest, int highest, int& from, int& to) {
  const std::size_t dash = text.find('-');
  unsigned long a = 0;
  unsigned long b = 0;
  if (dash == std::string::npos) {
    if (!parseNumber(text, a)) return false;
    b = a;
  } else if (!parseNumber(text.substr(0, dash), a) || !parseNumber(text.substr(dash + 1), b)) {
    return false;
  }
  if (a < static_cast<unsigned long>(lowest) || b > static_cast<unsigned long>(highest) || a > b) return false;
  from = static_cast<int>(a);
  to = static_cast<int>(b);
  return true;
}

// With its reply time-out on, the command link drops the input waiting
// before each message it sends: while triggers go out in several messages,
// the data of the first ones would be lost. Off while they are sent.
class DataKeptWhileSending {
 public:
  explicit DataKeptWhileSending(CommunicationMgr& link) : mLink(link), mTimeoutMs(link.receiveTimeout()) {
    mLink.setReceiveTimeout(0);
  }
  ~DataKeptWhileSending() { mLink.setReceiveTimeout(mTimeoutMs); }
  DataKeptWhileSending(const DataKeptWhileSending&) = delete;
  DataKeptWhileSending& operator=(const DataKeptWhileSending&) = delete;

 private:
  CommunicationMgr& mLink;
  int mTimeoutMs;
};

unsigned fieldOf(const RegisterImage& registers, const char* name) {
  return readField(*lookupField(name), registers);
}

}  // namespace

Result pixelPattern(const std::string& pattern, std::vector<bool>& enable) {
  enable.assign(static_cast<std::size_t>(kColumns * kRows), false);
  const auto set = [&](int column, int row) {
    enable[static_cast<std::size_t>((column - 1) * kRows + row - 1)] = true;
  };
  const std::string kind = pattern.substr(0, pattern.find(':'));
  const std::string argument = pattern.find(':') == std::string::npos ? "" : pattern.substr(pattern.find(':') + 1);
  const std::string usage = "pixel pattern '" + pattern +
                            "' is none of all, none, every:N (N 1-26880), dc:D (D 0-39), cols:A-B (1-80), "
                            "rows:A-B (1-336)";
  int from = 0;
  int to = 0;
  if (pattern == "all") {
    enable.assign(enable.size(), true);
  } else if (pattern == "none") {
  } else if (kind == "every" && parseRange(argument, 1, kColumns * kRows, from, to) && from == to) {
    for (std::size_t pixel = 0; pixel < enable.size(); pixel += static_cast<std::size_t>(from)) enable[pixel] = true;
  } else if (kind == "dc" && parseRange(argument, 0, kDoubleColumns - 1, from, to) && from == to) {
    for (int row = 1; row <= kRows; ++row) {
      set(2 * from + 1, row);
      set(2 * from + 2, row);
    }
  } else if (kind == "cols" && parseRange(argument, 1, kColumns, from, to)) {
    for (int column = from; column <= to; ++column)
      for (int row = 1; row <= kRows; ++row) set(column, row);
  } else if (kind == "rows" && parseRange(argument, 1, kRows, from, to)) {
    for (int column = 1; column <= kColumns; ++column)
      for (int row = from; row <= to; ++row) set(column, row);
  } else {
    return Result::usage(usage);
  }
  return Result::success();
}

Result Session::openCommandLink(const std::string& what) {
  if (Result loaded = load(); !loaded) return loaded;
  if (mLink == LinkKind::kRegister)
    return Result::usage(what +
                         " needs the command link (--link command): the register link carries no pixel "
                         "latches and no trigger data; nothing was sent");
  return open();
}

FEI4B& Session::model(const ChipRef& chip) {
  return *mSystem.mModules.at(chip.module)->mChips.at(chip.position);
}

Result Session::knowAllRegisters(const ChipRef& chip) {
  const auto& known = mKnown[static_cast<std::size_t>(chip.channel)];
  for (int address = 0; address < kGlobalRegisterCount; ++address) {
    if (known[static_cast<std::size_t>(address)]) continue;
    unsigned value = 0;
    if (Result r = readRegister(chip, address, value); !r) return r;
  }
  return Result::success();
}

Result Session::writeRegisterField(const ChipRef& chip, const char* field, unsigned value) {
  const RegisterField& target = *lookupField(field);
  RegisterImage registers = image(chip);
  putField(target, registers, value);
  const std::size_t address = static_cast<std::size_t>(target.address);
  return writeRegister(chip, target.address, registers[address]);
}

Result Session::sendBits(const std::vector<std::vector<unsigned char>>& messages, const std::string& what) {
  for (const std::vector<unsigned char>& message : messages) {
    if (mCommand->sendCommandBits(message) != 0)
      return Result::board(what + ": the command link to " + endpoint(mTcpPort) + " refused the commands");
  }
  return Result::success();
}

Result Session::writePixels(const ChipRef& chip) {
  if (Result r = knowAllRegisters(chip); !r) return r;
  mCommand->setConfMode(chip.chipId);
  if (Result r = lastRequest("configuration mode of chip " + chipName(chip), requestEndpoint()); !r) return r;
  if (mCommand->writePixelConfig(chip.chipId, model(chip)) != 0)
    return Result::board("writing the pixel latches of chip " + chipName(chip) + " to " + requestEndpoint() +
                         " failed");
  return Result::success();
}

Result Session::loadPixelFiles(const ChipRef& chip, const std::vector<std::string>& files) {
  if (Result r = openCommandLink("pixels load"); !r) return r;
  const SessionLog::Scope logScope(&mLog);
  FEI4B& chipModel = model(chip);
  std::vector<unsigned short> before(std::begin(chipModel.mPixelLatches), std::end(chipModel.mPixelLatches));
  for (const std::string& file : files) {
    std::string error;
    if (!checkSetupFile(file, kMaxPixelFileBytes, error) || chipModel.loadPixelConfig(file, error) != 0) {
      std::copy(before.begin(), before.end(), chipModel.mPixelLatches);
      return Result::usage("bad pixel configuration file, nothing was written: " +
                           firstLines(error, kErrorLinesShown));
    }
  }
  return writePixels(chip);
}

Result Session::savePixelFile(const ChipRef& chip, const std::string& file, bool& fromChip) {
  fromChip = false;
  if (const OutputCheck place = checkOutputPath(file, ExistingFile::kReplace); !place)
    return Result::usage(place.message + "; nothing was read");
  if (Result r = openCommandLink("pixels save"); !r) return r;
  const SessionLog::Scope logScope(&mLog);
  if (Result r = knowAllRegisters(chip); !r) return r;
  mCommand->setConfMode(chip.chipId);
  if (Result r = lastRequest("configuration mode of chip " + chipName(chip), requestEndpoint()); !r) return r;
  fromChip = mCommand->readPixelConfig(chip.chipId, model(chip)) == 0;
  if (!fromChip)
    say(VerbosityLevel::kWarnings, "warning: the pixel read-back of chip " + chipName(chip) + " from " + requestEndpoint() +
                           " failed; saving the session's pixel image instead");
  std::string error;
  if (model(chip).savePixelConfig(file, error) != 0) return Result::usage(error);
  return Result::success();
}

Result Session::maskPixels(const ChipRef& chip, const std::string& pattern, int& enabled) {
  std::vector<bool> enable;
  if (Result r = pixelPattern(pattern, enable); !r) return r;
  if (Result r = openCommandLink("pixels mask"); !r) return r;
  const SessionLog::Scope logScope(&mLog);
  if (Result r = knowAllRegisters(chip); !r) return r;
  mCommand->setConfMode(chip.chipId);
  if (Result r = lastRequest("configuration mode of chip " + chipName(chip), requestEndpoint()); !r) return r;
  // The other latches keep what the chip holds.
  FEI4B& chipModel = model(chip);
  if (mCommand->readPixelConfig(chip.chipId, chipModel) != 0)
    return Result::board("reading back the pixel latches of chip " + chipName(chip) + " from " +
                         requestEndpoint() + " failed; nothing was written");
  enabled = 0;
  for (std::size_t pixel = 0; pixel < enable.size(); ++pixel) {
    unsigned short& word = chipModel.mPixelLatches[pixel];
    word = static_cast<unsigned short>(enable[pixel] ? (word | kEnableLatchBit) : (word & ~kEnableLatchBit));
    enabled += enable[pixel] ? 1 : 0;
  }
  return writePixels(chip);
}

Result Session::readTriggers(const ChipRef& chip, int triggers, TriggerReadout& readout) {
  const unsigned trigCount = fieldOf(image(chip), "Trig_Count");
  readout = TriggerReadout();
  readout.expectedHeaders = static_cast<std::uint64_t>(triggers) * (trigCount == 0 ? 16u : trigCount);
  CommandLinkSource source(mCommand->mTcpComm);
  ReaderOptions options;
  options.replyTimeout = std::chrono::milliseconds(mSettings.timeoutMs);
  DataReader reader(source, options);
  const CollectedData data = reader.collect(readout.expectedHeaders);
  for (const CollectedHit& hit : data.hits) {
    const EventHeader& event = data.events[hit.event];
    readout.hits.push_back({hit.column, hit.row, hit.tot, event.lv1id, event.bcid});
  }
  const ReadSummary& summary = data.summary;
  readout.dataHeaders = summary.dataHeaders;
  for (std::uint64_t count : summary.counts.records) readout.records += count;
  readout.serviceRecords = summary.counts.of(RecordKind::Service);
  readout.complete = summary.complete();
  if (readout.complete) {
    readout.end = "complete";
    return Result::success();
  }
  readout.end = std::string(summary.end == ReadEnd::TimedOut ? "timed out" : readEndName(summary.end)) +
                " after " + std::to_string(summary.dataHeaders) + " of " +
                std::to_string(readout.expectedHeaders) + " data headers from " + endpoint(mTcpPort) +
                " (command link)";
  // A time-out's own message repeats the counts given already.
  const bool more = !summary.message.empty() && summary.end != ReadEnd::TimedOut;
  return Result::board("reading the trigger data of chip " + chipName(chip) + ": " + readout.end +
                       (more ? ": " + summary.message : ""));
}

Result Session::trigger(const ChipRef& chip, int count, TriggerReadout& readout) {
  if (count < 1 || count > kMaxTriggers)
    return Result::usage("trigger count " + std::to_string(count) + " is not in 1-" + std::to_string(kMaxTriggers));
  if (Result r = openCommandLink("trigger"); !r) return r;
  const SessionLog::Scope logScope(&mLog);
  // Register reads first: a read on the command link drops the data waiting.
  if (Result r = knowAllRegisters(chip); !r) return r;
  if (Result r = send(chip, ChipCommand::kRunMode); !r) return r;
  if (Result r = send(chip, ChipCommand::kEventCounterReset); !r) return r;
  {
    DataKeptWhileSending keep(mCommand->mTcpComm);
    if (mCommand->trigger(count) != 0)
      return Result::board("triggers to " + requestEndpoint() + " were refused");
  }
  return readTriggers(chip, count, readout);
}

Result Session::inject(const ChipRef& chip, Injection kind, int charge, int count, TriggerReadout& readout) {
  if (count < 1 || count > kMaxTriggers)
    return Result::usage("injection count " + std::to_string(count) + " is not in 1-" +
                         std::to_string(kMaxTriggers));
  const unsigned largestCharge = largestValue(*lookupField("PlsrDAC"));
  if (kind == Injection::kAnalog && (charge < 0 || static_cast<unsigned>(charge) > largestCharge))
    return Result::usage("charge " + std::to_string(charge) + " is not a PlsrDAC value 0-" +
                         std::to_string(largestCharge));
  if (Result r = openCommandLink("inject"); !r) return r;
  const SessionLog::Scope logScope(&mLog);
  if (Result r = knowAllRegisters(chip); !r) return r;
  const RegisterImage registers = image(chip);
  const int idle = link::calToTriggerIdleBits(registers);
  if (idle < 0)
    return Result::usage("Trig_Lat " + std::to_string(fieldOf(registers, "Trig_Lat")) + " of chip " +
                         chipName(chip) + " leaves no room between CAL and LV1 (at most " +
                         std::to_string(kLatencyBase - kLv1Bits) + ")");
  mCommand->setConfMode(chip.chipId);
  if (Result r = lastRequest("configuration mode of chip " + chipName(chip), requestEndpoint()); !r) return r;
  // Every DC takes part; the shift registers select the pixels of a
  // digital injection: all of them, so that the Enable latch decides.
  if (Result r = writeRegisterField(chip, "Colpr_Mode", 3); !r) return r;
  if (Result r = writeRegisterField(chip, "DIGHITIN_SEL", kind == Injection::kDigital ? 1 : 0); !r) return r;
  if (kind == Injection::kAnalog) {
    if (Result r = writeRegisterField(chip, "PlsrDAC", static_cast<unsigned>(charge)); !r) return r;
  } else {
    const std::vector<unsigned char> ones(kShiftRegisterBytes, 0xFF);
    if (mCommand->writeFrontEnd(chip.chipId, ones) != 0)
      return Result::board("loading the shift registers of chip " + chipName(chip) + " failed");
  }
  if (Result r = send(chip, ChipCommand::kRunMode); !r) return r;
  if (Result r = send(chip, ChipCommand::kEventCounterReset); !r) return r;
  // One message per injection: a message end adds no idle bits inside.
  CommandStream injection;
  injection.fastCommand(kCalCode);
  // CommandStream::idle puts its bits as one 64-bit word: a long spacing
  // goes in pieces.
  constexpr int kIdlePiece = 32;
  for (int left = idle; left > 0; left -= kIdlePiece) injection.idle(std::min(left, kIdlePiece));
  injection.trigger().idle(kTriggerSpacing);
  const CommandStream::Payload bytes = injection.bytes();
  const std::vector<std::vector<unsigned char>> messages(static_cast<std::size_t>(count),
                                                         std::vector<unsigned char>(bytes.begin(), bytes.end()));
  {
    DataKeptWhileSending keep(mCommand->mTcpComm);
    if (Result r = sendBits(messages, "injecting chip " + chipName(chip)); !r) return r;
  }
  return readTriggers(chip, count, readout);
}

}  // namespace fei4
