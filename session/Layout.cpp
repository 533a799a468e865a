/*
 * Reads a layout file into the System model and works out which board channel each chip takes.
 * Layout::read reads the file's text with a size limit, then has the system reader parse the same
 * file while its logged errors are collected, and treats any error line as a usage failure.
 * Channels are then handed out in the order in which modules first appear in the text, and chip
 * count and chip IDs are checked against the board. findChip resolves "CHIP" or "MODULE:CHIP"
 * against the list that read built, so read must run first.
 */
#include "session/Layout.h"

#include <algorithm>

#include "daq/Operation.h"
#include "daq/System.h"
#include "session/Fields.h"
#include "session/SessionLog.h"
#include "text/SetupFile.h"
#include "text/TokenLines.h"

namespace fei4 {

namespace {

// The firmware's chip mask and readiness register have one bit per channel.
constexpr int kBoardChannels = 4;
// The largest ID accepted by Layout::read; any chip above it, or below 0, fails the whole layout.
constexpr int kLargestChipId = 15;  // the FE-I4B chip ID has 4 bits

// Module numbers in the order of their first "Module" entry in the layout
// text: the board gives its channels to the chips in the order of the file.
std::vector<int> moduleOrder(const std::string& text) {
  std::vector<int> order;
  // Each line is walked in key/value pairs, and a "##" key ends the line. Only the first "Module"
  // key of a line counts, and a repeated module number keeps its first place: lines "Module 2",
  // "Module 1", "Module 2" give {2, 1}.
  for (const std::vector<std::string>& tokens : splitTokenLines(text)) {
    for (std::size_t i = 0; i + 1 < tokens.size(); i += 2) {
      if (tokens[i] == "##") break;
      if (tokens[i] != "Module") continue;
      int module = 0;
      if (readLeadingInt(tokens[i + 1], module) == LeadingInt::kRead &&
          std::find(order.begin(), order.end(), module) == order.end())
        order.push_back(module);
      // The line is left after its first "Module" pair, even when its value is not a leading
      // integer.
      break;
    }
  }
  return order;
}

// The reader reports malformed entries, at every verbosity, and goes on;
// here they make the file unusable: its error lines, empty when there were
// none.
std::string readSystemFile(const std::string& file, System& system) {
  Operation setup;
  std::string problems;
  {
    // The sink collects only while `collecting` lives, so the scope ends the capture before the
    // error lines are used.
    UnconditionalLines errors;
    const ScopedLogSink collecting(errors);
    setup.readSystemConfig(file);
    for (const std::string& line : errors.lines()) problems += (problems.empty() ? "" : "\n") + line;
  }
  // The model takes the modules only from a clean read, so a bad file leaves `system` as it was.
  if (problems.empty()) system.mModules = std::move(setup.mSystem.mModules);
  return problems;
}

}  // namespace

std::string chipName(const ChipRef& chip) { return std::to_string(chip.module) + ":" + std::to_string(chip.chipId); }

Result Layout::read(const std::string& layoutFile, System& system) {
  std::vector<int> order;
  // With no file name, a single module 1 holding chip 0 becomes the layout.
  if (layoutFile.empty()) {
    int module = 1;
    int chip = 0;
    system.createModules(&module, 1);
    system.createChips(module, &chip, 1);
    order.push_back(module);
  } else {
    std::string text;
    std::string unreadable;
    if (!readSetupFile(layoutFile, kMaxLayoutFileBytes, text, unreadable))
      return Result::usage("cannot read the layout file " + unreadable);
    const std::string problems = readSystemFile(layoutFile, system);
    if (!problems.empty())
      return Result::usage("bad layout file " + layoutFile + ":\n" + firstLines(problems, kErrorLinesShown));
    order = moduleOrder(text);
  }
  // The earlier returns leave the previous chip list in place; the checks after this line fail
  // with the new list already stored.
  mChips.clear();
  for (int module : order) {
    const auto found = system.mModules.find(module);
    // A module named in the text that the model does not hold adds no chips.
    if (found == system.mModules.end()) continue;
    for (const auto& [position, chip] : found->second->mChips) {
      ChipRef ref;
      ref.module = module;
      ref.chipId = chip->mChipID;
      ref.position = position;
      // Channels count up across modules in file order. For example, module 2 with two chips
      // listed before module 1 with one chip gives channels 0 and 1 to module 2 and channel 2 to
      // module 1.
      ref.channel = static_cast<int>(mChips.size());
      mChips.push_back(ref);
    }
  }
  const std::string where = layoutFile.empty() ? "the default layout" : layoutFile;
  if (mChips.empty()) return Result::usage(where + " holds no chip");
  if (mChips.size() > kBoardChannels)
    return Result::usage(where + " holds " + std::to_string(mChips.size()) + " chips; the board serves " +
                         std::to_string(kBoardChannels) + " (channels 0-3)");
  for (const ChipRef& chip : mChips) {
    if (chip.chipId < 0 || chip.chipId > kLargestChipId)
      return Result::usage(where + ": chip number " + std::to_string(chip.chipId) +
                           " does not fit the 4-bit FE-I4B chip ID (0-15)");
  }
  return Result::success();
}

Result Layout::findChip(const std::string& text, ChipRef& chip) const {
  // Text with a colon must parse on both sides; text without one is a bare chip number matched in
  // every module.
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
  // A bare number held by two modules, such as "3" for chips 1:3 and 2:3, is refused rather than
  // resolved to either one.
  if (matches.size() > 1)
    return Result::usage("chip " + text + " is in the layout " + std::to_string(matches.size()) +
                         " times; name it MODULE:CHIP");
  chip = *matches.front();
  return Result::success();
}

}  // namespace fei4
