/*
 * Connects a Session to a setup folder. useSetupFolder points the settings at the folder's board
 * and layout files. createSetupFolder fills a new folder from a loaded session with start-up
 * registers, start-up pixels and a default calibration for each chip. Before a scan,
 * applyStoredChipToScan reads the chip's calibration and then writes its stored registers and
 * pixels to the chip. After a change, storeChip reads the chip back and records its files through
 * SetupFolder::update, which keeps the replaced versions in history.
 */
#include "session/SetupStore.h"

#include <fstream>
#include <sstream>
#include <vector>

#include "chip/StartupSequence.h"
#include "session/ChargeCalibration.h"
#include "session/ChipFile.h"
#include "session/SetupFolder.h"

namespace fei4 {
namespace {

// The layout a session without a layout file uses.
constexpr const char* kDefaultLayout = "## Module 1 holding chip 0\nModule 1: 0\n";

// Binary mode keeps the bytes as they are; an empty file gives empty text and success.
bool readText(const std::string& path, std::string& text) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  std::ostringstream content;
  content << in.rdbuf();
  text = content.str();
  return !in.bad();
}

}  // namespace

Result useSetupFolder(const std::string& folder, SessionSettings& settings) {
  const SetupFolder setup(folder);
  std::string error;
  // A folder missing either board file fails here, with a message from check.
  if (!setup.check(error)) return Result::usage(error);
  settings.configFile = setup.path(SetupFolder::kOperationFile);
  settings.layoutFile = setup.path(SetupFolder::kLayoutFile);
  return Result::success();
}

Result createSetupFolder(Session& session, const std::string& layoutFile, const std::string& folder) {
  // The session must load first: board name, ports, link and chip list are all taken from it.
  if (Result loaded = session.load(); !loaded) return loaded;
  SetupContent content;
  content.address = session.boardName();
  content.tcpPort = session.tcpPort();
  content.udpPort = session.udpPort();
  content.registerLink = session.link() == LinkKind::kRegister;
  content.layoutText = kDefaultLayout;
  // The default layout stays when no layout file is given; a given file that cannot be read is a
  // usage failure.
  if (!layoutFile.empty() && !readText(layoutFile, content.layoutText))
    return Result::usage("cannot read the layout " + layoutFile);
  RegisterImage startup{};
  // Starts from an all-zero image and sets each start-up register at its address; registers
  // missing from kStartupImage stay 0.
  for (const RegisterValue& reg : kStartupImage) startup[static_cast<std::size_t>(reg.address)] = reg.value;
  // The same pixel text serves every chip, so it is computed once.
  const std::string pixels = Session::startupPixelText();
  for (const ChipRef& chip : session.chips()) {
    content.chips.push_back({chip.module, chip.chipId});
    content.globalTexts.push_back(formatChipFile(startup));
    content.pixelTexts.push_back(pixels);
    content.calibrationTexts.push_back(formatChargeCalibration(ChargeCalibration{}));
  }
  std::string error;
  if (!SetupFolder::create(folder, content, error)) return Result::usage(error);
  return Result::success();
}

Result loadStoredChip(Session& session, const std::string& folder, const ChipRef& chip) {
  const SetupFolder setup(folder);
  if (Result r = session.loadChipConfig(chip, setup.path(SetupFolder::globalFile(chip.module, chip.chipId))); !r)
    return r;
  // Without a data path only the global configuration is written, and that counts as success.
  if (!session.hasDataPath()) return Result::success();
  return session.loadPixelFiles(chip, {setup.path(SetupFolder::pixelFile(chip.module, chip.chipId))});
}

Result storedCalibration(const std::string& folder, const ChipRef& chip, ChargeCalibration& calibration) {
  // The SetupFolder is built only to form the path; no lock is taken for a read.
  const std::string path = SetupFolder(folder).path(SetupFolder::calibrationFile(chip.module, chip.chipId));
  std::string text;
  if (!readText(path, text)) return Result::usage("cannot read the calibration " + path);
  std::vector<std::string> problems;
  calibration = parseChargeCalibration(text, path, problems);
  if (problems.empty()) return Result::success();
  std::string message = "bad calibration file:";
  for (const std::string& problem : problems) message += "\n" + problem;
  return Result::usage(message);
}

Result applyStoredChipToScan(Session& session, const std::string& folder, const ChipRef& chip,
                             LinkScanTarget& target) {
  ChargeCalibration calibration;
  // The calibration is read before the chip is touched, so a bad calibration file leaves the chip
  // as it was.
  if (Result read = storedCalibration(folder, chip, calibration); !read) return read;
  if (Result loaded = loadStoredChip(session, folder, chip); !loaded) return loaded;
  // One pulser step in electrons is the difference between steps 1 and 0 with both capacitors, so
  // any constant offset in the calibration cancels.
  target.setElectronsPerPulserStep(calibration.electrons(1, Capacitors::kBoth) -
                                   calibration.electrons(0, Capacitors::kBoth));
  return Result::success();
}

// rfind at position 0 tests the prefix: "tune-threshold" matches, "noise" matches only exactly, so
// "noise-map" does not.
bool scanChangesChip(const std::string& scanName) { return scanName.rfind("tune", 0) == 0 || scanName == "noise"; }

Result storeChip(Session& session, const std::string& folder, const ChipRef& chip, bool pixels,
                 const std::string& reason) {
  RegisterImage registers{};
  // The stored global file is formatted from the registers dumped from the chip.
  if (Result r = session.dump(chip, registers); !r) return r;
  std::vector<std::pair<std::string, std::string>> files = {
      {SetupFolder::globalFile(chip.module, chip.chipId), formatChipFile(registers)}};
  if (pixels) files.emplace_back(SetupFolder::pixelFile(chip.module, chip.chipId), session.pixelText(chip));
  SetupFolder setup(folder);
  std::string error;
  // This is a board failure: the chip already holds the change, and the message says that the
  // folder does not.
  if (!setup.update(files, reason, error))
    return Result::board("the chip was changed but its setup in " + folder + " was not updated: " + error);
  return Result::success();
}

}  // namespace fei4
