#include "session/ChipFile.h"

#include "chip/ChipConfigFile.h"
#include "text/SetupFile.h"
#include "text/TokenLines.h"

namespace fei4 {

std::vector<std::string> readChipFile(const std::string& fileName, ChipFileBits& bits) {
  // The reader sets the named fields over a base image: the bits that come
  // out the same over a base of all zeros and one of all ones are the
  // file's.
  std::string text;
  std::string unreadable;
  if (!readSetupFile(fileName, kMaxChipFileBytes, text, unreadable)) return {unreadable};
  RegisterImage zeros{};
  RegisterImage ones{};
  ones.fill(0xFFFFu);
  const ChipConfigRead low = parseChipConfig(text, fileName, zeros);
  std::vector<std::string> problems;
  for (const ChipConfigError& error : low.errors) {
    // A file full of errors gets a screenful of them and a count.
    if (problems.size() == kErrorLinesShown) {
      problems.push_back("... and " + std::to_string(low.errors.size() - kErrorLinesShown) + " more");
      break;
    }
    problems.push_back(error.text());
  }
  if (!problems.empty()) return problems;
  const ChipConfigRead high = parseChipConfig(text, fileName, ones);
  if (!low.registers || !high.registers) return {"cannot read the chip configuration file " + fileName};
  for (std::size_t i = 0; i < bits.mask.size(); ++i) {
    bits.mask[i] = ~((*low.registers)[i] ^ (*high.registers)[i]) & 0xFFFFu;
    bits.bits[i] = (*low.registers)[i] & bits.mask[i];
  }
  return problems;
}

std::string formatChipFile(const RegisterImage& registers) { return formatChipConfig(registers); }

Result writeChipFile(const std::string& fileName, const std::string& heading, const RegisterImage& registers) {
  std::string error;
  if (!writeTextFile(fileName, "## " + heading + "\n" + formatChipFile(registers), error))
    return Result::usage("cannot write the chip configuration file " + fileName + " (" + error + ")");
  return Result::success();
}

}  // namespace fei4
