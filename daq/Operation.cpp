#include "daq/Operation.h"

#include <map>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "chip/ChipLimits.h"
#include "chip/StartupSequence.h"
#include "comm/GlobalConfig.h"
#include "comm/LogSink.h"
#include "text/TokenLines.h"

using fei4::LeadingInt;
using fei4::readLeadingInt;
using fei4::readTextFile;
using fei4::splitTokenLines;

namespace {

// A board with this firmware is also reached over UDP.
constexpr int kUdpFirmwareType = 2;

bool progressEnabled() { return logAccepts(VerbosityLevel::kProgress); }

// Failures of the set-up files and of the call order print whatever the
// verbosity: the file errors on standard error, the rest on standard output.
void reportAlways(const std::string& line, LogStream stream) { logLine(VerbosityLevel::kAlways, line, stream); }

// The pointer handed to setDaqController may be null: the operations that
// reach the controller refuse instead of calling through it.
int refuseWithoutController() {
  reportAlways("DaqController& mDaq is not defined.", LogStream::kOutput);
  return -1;
}

using TokenLines = std::vector<std::vector<std::string>>;

// Announces the file (from the progress level on) and splits it into token
// lines; false, with the error line of the calling reader, when the file
// cannot be read.
bool loadSetupFile(const char* title, const char* reader, const std::string& fileName, TokenLines& lines) {
  if (progressEnabled()) {
    logLine(VerbosityLevel::kProgress, title);
    logLine(VerbosityLevel::kProgress, "  ...reading filename : " + fileName);
  }
  std::string text;
  if (!readTextFile(fileName, text)) {
    reportAlways(std::string("Error in ") + reader + "(...) : unable to open input file:" + fileName, LogStream::kError);
    return false;
  }
  lines = splitTokenLines(text);
  return true;
}

// One "Module" entry of the layout file: its module number and chip numbers.
struct ModuleEntry {
  int module = 0;
  std::vector<int> chips;
};

// Reads the layout file line by line; malformed tokens are reported with
// the file name and line number and left out of the result.
class LayoutReader {
 public:
  explicit LayoutReader(const std::string& fileName) : mFileName(fileName) {}

  std::vector<ModuleEntry> entries(const TokenLines& lines) {
    std::vector<ModuleEntry> result;
    for (std::size_t i = 0; i < lines.size(); ++i) {
      ModuleEntry entry;
      if (readLine(lines[i], static_cast<int>(i) + 1, entry)) result.push_back(std::move(entry));
    }
    return result;
  }

 private:
  // True when the line holds a valid "Module" entry, stored in entry.
  bool readLine(const std::vector<std::string>& tokens, int lineNumber, ModuleEntry& entry) {
    for (std::size_t key = 0; key + 1 < tokens.size(); key += 2) {
      if (tokens[key] == "##") return false;
      if (tokens[key] != "Module") continue;
      if (!readModuleNumber(tokens[key + 1], lineNumber, entry.module)) return false;
      readChips(tokens, key + 2, lineNumber, entry.chips);
      return true;
    }
    return false;
  }

  bool readModuleNumber(const std::string& token, int lineNumber, int& module) {
    // The customary form is "3:"; whatever follows the number is ignored.
    const LeadingInt read = readLeadingInt(token, module);
    if (read == LeadingInt::kRead) return true;
    report(lineNumber, "module number", token, read, "the entry is skipped");
    return false;
  }

  void readChips(const std::vector<std::string>& tokens, std::size_t first, int lineNumber,
                 std::vector<int>& chips) {
    for (std::size_t i = first; i < tokens.size() && tokens[i] != "##"; ++i) {
      int chip = 0;
      const LeadingInt read = readLeadingInt(tokens[i], chip);
      if (read != LeadingInt::kRead) {
        report(lineNumber, "chip number", tokens[i], read, "the token is skipped");
      } else if (chips.size() == static_cast<std::size_t>(fei4::kMaxChipsPerModule)) {
        reportLine(lineNumber, "a module holds at most four chips, chip number \"" + tokens[i] + "\" is ignored");
      } else {
        chips.push_back(chip);
      }
    }
  }

  void report(int lineNumber, const char* what, const std::string& token, LeadingInt read,
              const char* consequence) {
    const char* problem = read == LeadingInt::kOutOfRange ? "is out of range" : "is not a number";
    reportLine(lineNumber, std::string(what) + " \"" + token + "\" " + problem + ", " + consequence);
  }

  void reportLine(int lineNumber, const std::string& text) {
    reportAlways("Error in readSystemConfig(...) : " + mFileName + ":" + std::to_string(lineNumber) + ": " + text,
                 LogStream::kError);
  }

  const std::string& mFileName;
};

// Builds the layout through the registry: all modules at once, then the
// chips of each. A repeated module number keeps its last entry.
void buildSystem(System& system, const std::vector<ModuleEntry>& entries) {
  std::vector<int> modules;
  std::map<int, std::vector<int>> chipsOf;
  for (const ModuleEntry& entry : entries) {
    if (chipsOf.count(entry.module) == 0) modules.push_back(entry.module);
    chipsOf[entry.module] = entry.chips;
  }
  system.createModules(modules.data(), static_cast<int>(modules.size()));
  for (auto& [module, chips] : chipsOf) {
    if (!chips.empty()) system.createChips(module, chips.data(), static_cast<int>(chips.size()));
  }
}

}  // namespace

Operation::Operation() : mDaq(nullptr), mTCPPort(0), mUDPPort(0), mFirmwareType(0), mStatus(0) {}

Operation::~Operation() = default;

void Operation::setDaqController(DaqController* daq) {
  mDaq = daq;
  mStatus |= kControllerSet;
}

int Operation::initialize() {
  if ((mStatus & kControllerSet) == 0 || mDaq == nullptr) return refuseWithoutController();
  logLine(VerbosityLevel::kProgress, " >> Operation Initialize");
  mDaq->initialize();
  mStatus |= kInitialized;
  return 0;
}

int Operation::readOperationPar(const std::string& fileName) {
  TokenLines lines;
  if (!loadSetupFile(" >> Read Operation Parameters", "readOperationPar", fileName, lines)) return -1;
  for (std::vector<std::string>& tokens : lines) {
    for (std::size_t key = 0; key + 1 < tokens.size(); key += 2) {
      std::string& name = tokens[key];
      std::string& value = tokens[key + 1];
      if (name == "##") break;
      if (name == "IP_Address:") mIPAddress = value;
      setParameter(name, value, mTCPPort, "TCP_Port:");
      setParameter(name, value, mUDPPort, "UDP_Port:");
      setParameter(name, value, mFirmwareType, "Firmware_Type:");
    }
  }
  if (progressEnabled()) {
    std::ostringstream block;
    printOperationPar(block);
    logText(VerbosityLevel::kProgress, block.str());
  }
  mStatus |= kParametersRead;
  return 0;
}

void Operation::printOperationPar(std::ostream& os) {
  os << std::endl;
  os << " *-------------------------------*" << std::endl;
  os << "      Operation Parameters" << std::endl;
  os << "  -------------------------------" << std::endl;
  os << "   IP Address    : " << mIPAddress << std::endl;
  os << "   TCP Port      : " << mTCPPort << std::endl;
  if (mFirmwareType == kUdpFirmwareType) os << "   UDP Port      : " << mUDPPort << std::endl;
  os << "   Firmware Type : " << mFirmwareType << std::endl;
  os << " *-------------------------------*" << std::endl;
  os << std::endl;
}

int Operation::readSystemConfig(const std::string& fileName) {
  TokenLines lines;
  if (!loadSetupFile(" >> Read System Configuration", "readSystemConfig", fileName, lines)) return -1;
  const std::vector<ModuleEntry> entries = LayoutReader(fileName).entries(lines);
  if (!entries.empty()) buildSystem(mSystem, entries);
  if (progressEnabled()) {
    std::ostringstream layout;
    mSystem.print(layout);
    logText(VerbosityLevel::kProgress, layout.str());
  }
  mStatus |= kSystemDefined;
  return 0;
}

int Operation::configure() {
  if ((mStatus & kInitialized) == 0) {
    reportAlways("Operation::configure() : Retry AFTER calling Operation::initialize()", LogStream::kOutput);
    return -1;
  }
  if ((mStatus & kParametersRead) == 0) {
    reportAlways("Operation::configure() : Retry AFTER calling Operation::readOperationPar(...)", LogStream::kOutput);
    return -1;
  }
  if (mDaq == nullptr) return refuseWithoutController();
  mDaq->mTcpComm.setIPAddressPort(mIPAddress, mTCPPort);
  if (mFirmwareType == kUdpFirmwareType) mDaq->mUdpComm.setIPAddressPort(mIPAddress, mUDPPort);
  if ((mStatus & kSystemDefined) == 0) reportAlways("WARNING : System is not defined.", LogStream::kOutput);
  return mDaq->configure();
}

int Operation::enableDout(int chip) {
  if (mDaq == nullptr) return refuseWithoutController();
  constexpr fei4::StartupSequence kSequence = fei4::StartupSequence::kThresholdFirstEncodingOn;
  for (int i = 0; i < fei4::startupWriteCount(kSequence); ++i) {
    const fei4::RegisterValue write = fei4::startupWrite(kSequence, i);
    mDaq->writeRegister(chip, write.address, write.value);
  }
  return 0;
}

int Operation::finalize() { return 0; }

void setParameter(std::string& key, std::string& value, int& target, const std::string& name) {
  if (key != name) return;
  if (readLeadingInt(value, target) == LeadingInt::kOutOfRange) {
    reportAlways("Error in setParameter(...) : value of " + name + " out of range: " + value, LogStream::kError);
  }
}
