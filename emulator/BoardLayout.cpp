#include "emulator/BoardLayout.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <utility>

namespace {

constexpr int kMaxChipId = 15;

// The decimal number at the start of token (optional sign), with what
// follows it; false when the token does not begin with one.
bool leadingNumber(const std::string& token, int& number, std::string& rest) {
  const char* begin = token.c_str();
  char* end = nullptr;
  errno = 0;
  const long value = std::strtol(begin, &end, 10);
  if (end == begin || errno == ERANGE || value < -2147483647L || value > 2147483647L) return false;
  number = static_cast<int>(value);
  rest = end;
  return true;
}

struct Module {
  int number;
  std::vector<int> chips;
};

class LayoutReader {
 public:
  explicit LayoutReader(BoardLayout& layout) : mLayout(layout) {}

  void line(const std::string& text, int lineNumber) {
    std::istringstream tokens(text);
    std::string key;
    std::string value;
    while (tokens >> key) {
      if (key == "##") return;
      if (!(tokens >> value)) return;
      if (key == "Module") return moduleEntry(value, tokens, lineNumber);
    }
  }

  void finish() {
    for (const Module& module : mModules)
      for (int chip : module.chips) mLayout.chips.push_back({module.number, chip});
    warnAboutSharedIds();
  }

 private:
  void moduleEntry(const std::string& numberToken, std::istringstream& tokens, int lineNumber) {
    const std::string where = "line " + std::to_string(lineNumber) + ": ";
    int number = 0;
    std::string rest;
    if (!leadingNumber(numberToken, number, rest)) {
      mLayout.warnings.push_back(where + "module number '" + numberToken + "' is not a number: entry ignored");
      return;
    }
    if (!rest.empty() && rest != ":")
      mLayout.warnings.push_back(where + "text after the module number in '" + numberToken + "' ignored");
    Module module{number, {}};
    std::string token;
    while (tokens >> token && token != "##") {
      int chip = 0;
      if (!leadingNumber(token, chip, rest) || !rest.empty()) {
        mLayout.warnings.push_back(where + "chip number '" + token + "' is not a number: ignored");
        continue;
      }
      if (chip < 0 || chip > kMaxChipId) {
        mLayout.error = where + "chip number " + std::to_string(chip) + " of module " + std::to_string(number) +
                        " does not fit the 4-bit FE-I4B chip ID (0-15)";
        return;
      }
      if (static_cast<int>(module.chips.size()) == kMaxChipsPerModule) {
        mLayout.warnings.push_back(where + "module " + std::to_string(number) + " holds at most " +
                                   std::to_string(kMaxChipsPerModule) + " chips: chip " + std::to_string(chip) +
                                   " ignored");
        continue;
      }
      module.chips.push_back(chip);
    }
    store(std::move(module), where);
  }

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

  void warnAboutSharedIds() {
    const auto& chips = mLayout.chips;
    for (std::size_t i = 0; i < chips.size(); ++i)
      for (std::size_t j = i + 1; j < chips.size(); ++j)
        if (chips[i].chipId == chips[j].chipId && chips[i].module != chips[j].module)
          mLayout.warnings.push_back("chip ID " + std::to_string(chips[i].chipId) + " is used in modules " +
                                     std::to_string(chips[i].module) + " and " + std::to_string(chips[j].module) +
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

BoardLayout readBoardLayout(std::istream& in) {
  BoardLayout layout;
  LayoutReader reader(layout);
  std::string text;
  int lineNumber = 0;
  while (layout.ok() && std::getline(in, text)) reader.line(text, ++lineNumber);
  if (!layout.ok()) return layout;
  reader.finish();
  if (layout.chips.empty()) layout.warnings.push_back("the layout holds no chip");
  return layout;
}

BoardLayout readBoardLayoutFile(const std::string& fileName) {
  std::ifstream in(fileName);
  if (!in) {
    BoardLayout layout;
    layout.error = "cannot open layout file " + fileName;
    return layout;
  }
  BoardLayout layout = readBoardLayout(in);
  if (!layout.ok()) layout.error = fileName + ", " + layout.error;
  return layout;
}
