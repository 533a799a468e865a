/*
 * Parses a system configuration text into a BoardLayout. LayoutReader takes one tokenised line at
 * a time, collects the Module entries in file order, and finish() flattens them into the chips
 * list, whose order sets the board channels. Problems it can get past become warnings. A chip
 * number outside 0-15 sets error and stops reading, and then no chips are returned.
 * readBoardLayout drives the reader over the output of splitTokenLines, and readBoardLayoutFile
 * adds reading the file and puts the file name in front of the error.
 */
#include "emulator/BoardLayout.h"

#include <algorithm>
#include <utility>

#include "text/TokenLines.h"

using fei4::LeadingInt;
using fei4::readLeadingInt;
using fei4::readTextFile;
using fei4::splitTokenLines;

namespace {

// Chip IDs have four bits, so the range is 0-15.
constexpr int kMaxChipId = 15;

// Reads the number at the start of token; rest gets what follows it.
bool leadingNumber(const std::string& token, int& number, std::string& rest) {
  if (readLeadingInt(token, number) != LeadingInt::kRead) return false;
  // rest starts after the first run of digits: '1:' gives 1 and ':', while '12' gives 12 and an
  // empty rest.
  const std::size_t digits = token.find_first_of("0123456789");
  const std::size_t after = token.find_first_not_of("0123456789", digits);
  rest = after == std::string::npos ? "" : token.substr(after);
  return true;
}

// One Module entry: its number and its accepted chip IDs in the order they were given.
struct Module {
  int number;
  std::vector<int> chips;
};

class LayoutReader {
 public:
  explicit LayoutReader(BoardLayout& layout) : mLayout(layout) {}

  void line(const std::vector<std::string>& tokens, int lineNumber) {
    // Tokens are read as key/value pairs, so only tokens at even positions are tested as keys, and
    // a lone last token never is. A '##' in a key position ends the line. The first 'Module' key
    // passes the rest of the line to moduleEntry.
    for (std::size_t i = 0; i + 1 < tokens.size(); i += 2) {
      if (tokens[i] == "##") return;
      if (tokens[i] == "Module") return moduleEntry(tokens, i + 1, lineNumber);
    }
  }

  // Must run after the last line, because only then are repeated modules settled. The chips take
  // their channels in module order.
  void finish() {
    for (const Module& module : mModules)
      for (int chip : module.chips) mLayout.chips.push_back({module.number, chip});
    warnAboutSharedIds();
  }

 private:
  // tokens[at] is the module number, the chip numbers follow.
  void moduleEntry(const std::vector<std::string>& tokens, std::size_t at, int lineNumber) {
    const std::string& numberToken = tokens[at];
    const std::string where = "line " + std::to_string(lineNumber) + ": ";
    int number = 0;
    std::string rest;
    if (!leadingNumber(numberToken, number, rest)) {
      mLayout.warnings.push_back(where + "module number '" + numberToken +
                                 "' is not a number: entry ignored");
      return;
    }
    // 'Module 1:' and 'Module 1' are accepted silently; '1x' keeps 1 and adds a warning.
    if (!rest.empty() && rest != ":")
      mLayout.warnings.push_back(where + "text after the module number in '" + numberToken + "' ignored");
    Module module{number, {}};
    for (std::size_t i = at + 1; i < tokens.size() && tokens[i] != "##"; ++i) {
      const std::string& token = tokens[i];
      int chip = 0;
      // Chip tokens must be plain numbers, so '2,' or '2:' is skipped with a warning rather than
      // read as 2.
      if (!leadingNumber(token, chip, rest) || !rest.empty()) {
        mLayout.warnings.push_back(where + "chip number '" + token + "' is not a number: ignored");
        continue;
      }
      // An out-of-range chip is fatal. error is set, the module is not stored, and readBoardLayout
      // stops after this line.
      if (chip < 0 || chip > kMaxChipId) {
        mLayout.error = where + "chip number " + std::to_string(chip) + " of module " +
                        std::to_string(number) + " does not fit the 4-bit FE-I4B chip ID (0-15)";
        return;
      }
      // The fifth and later chips of a module are dropped with a warning; the first four are kept.
      if (static_cast<int>(module.chips.size()) == kMaxChipsPerModule) {
        mLayout.warnings.push_back(where + "module " + std::to_string(number) + " holds at most " +
                                   std::to_string(kMaxChipsPerModule) + " chips: chip " +
                                   std::to_string(chip) + " ignored");
        continue;
      }
      module.chips.push_back(chip);
    }
    store(std::move(module), where);
  }

  // A repeated module number keeps the first entry's place, and so its channels, but its chips are
  // replaced completely by the new list.
  void store(Module module, const std::string& where) {
    auto same = std::find_if(mModules.begin(), mModules.end(),
                             [&](const Module& m) { return m.number == module.number; });
    if (same == mModules.end()) {
      mModules.push_back(std::move(module));
      return;
    }
    mLayout.warnings.push_back(where + "module " + std::to_string(module.number) +
                               " given again: its chips are replaced");
    *same = std::move(module);
  }

  // Reports only IDs shared between different modules, with one warning for each pair of chips;
  // the pairwise loop grows with the square of the chip count.
  void warnAboutSharedIds() {
    const auto& chips = mLayout.chips;
    for (std::size_t i = 0; i < chips.size(); ++i)
      for (std::size_t j = i + 1; j < chips.size(); ++j)
        if (chips[i].chipId == chips[j].chipId && chips[i].module != chips[j].module)
          mLayout.warnings.push_back("chip ID " + std::to_string(chips[i].chipId) + " is used in modules " +
                                     std::to_string(chips[i].module) + " and " +
                                     std::to_string(chips[j].module) +
                                     ": both take the commands of the command link addressed to it");
  }

  BoardLayout& mLayout;
  std::vector<Module> mModules;
};

}  // namespace

BoardLayout defaultBoardLayout() {
  BoardLayout layout;
  layout.chips.push_back({1, 0});
  return layout;
}

BoardLayout readBoardLayout(const std::string& text) {
  BoardLayout layout;
  LayoutReader reader(layout);
  int lineNumber = 0;
  for (const std::vector<std::string>& tokens : splitTokenLines(text)) {
    reader.line(tokens, ++lineNumber);
    // Stops at the first error, so later lines are not read.
    if (!layout.ok()) break;
  }
  // On error finish is skipped, so the returned layout holds no chips, only the error and any
  // earlier warnings.
  if (!layout.ok()) return layout;
  reader.finish();
  // An empty layout is a warning, not an error; the caller decides whether it can be used.
  if (layout.chips.empty()) layout.warnings.push_back("the layout holds no chip");
  return layout;
}

BoardLayout readBoardLayoutFile(const std::string& fileName) {
  std::string text;
  if (!readTextFile(fileName, text)) {
    BoardLayout layout;
    layout.error = "cannot read layout file " + fileName;
    return layout;
  }
  BoardLayout layout = readBoardLayout(text);
  // The reader's error already begins with "line N: ", so the result reads "file, line N: ...".
  if (!layout.ok()) layout.error = fileName + ", " + layout.error;
  return layout;
}
