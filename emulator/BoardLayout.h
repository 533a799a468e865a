#ifndef EMULATOR_BOARDLAYOUT_H
#define EMULATOR_BOARDLAYOUT_H

#include <string>
#include <vector>

// Which FE-I4B chips sit behind the emulated board, read from a system
// configuration file: "Module <n>:" followed by up to four chip numbers on
// one line, "##" starting a comment, other key/value pairs skipped.
//
// Unlike a reader that only keeps the last entry, every "Module" entry adds
// a module, so one file can describe a board with several modules; a module
// number given again replaces that module's chips. Chips take the board's
// channels 0, 1, 2, ... in the order of the file.
struct ChipPlace {
  int module = 0;
  int chipId = 0;
};

struct BoardLayout {
  std::vector<ChipPlace> chips;
  std::vector<std::string> warnings;  // tolerated oddities, one line each
  std::string error;                  // set when the layout cannot be used

  bool ok() const { return error.empty(); }
};

constexpr int kMaxChipsPerModule = 4;

// One module numbered 1 holding chip 0: what the start programs assume.
BoardLayout defaultBoardLayout();
BoardLayout readBoardLayout(const std::string& text);
BoardLayout readBoardLayoutFile(const std::string& fileName);

#endif
