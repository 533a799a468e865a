#include "session/ChipFile.h"

#include <map>
#include <sstream>

#ifdef FEI4_SESSION_HAS_REGISTER_MAP
#include "chip/ChipConfigFile.h"
#else
#include "daq/TokenLines.h"
#endif

namespace fei4 {

#ifdef FEI4_SESSION_HAS_REGISTER_MAP

std::vector<std::string> readChipFile(const std::string& fileName, ChipFileBits& bits) {
  // The reader sets the named fields over a base image: the bits that come
  // out the same over a base of all zeros and one of all ones are the
  // file's.
  RegisterImage zeros{};
  RegisterImage ones{};
  ones.fill(0xFFFFu);
  const ChipConfigRead low = readChipConfig(fileName, zeros);
  std::vector<std::string> problems;
  for (const ChipConfigError& error : low.errors) problems.push_back(error.text());
  if (!problems.empty()) return problems;
  const ChipConfigRead high = readChipConfig(fileName, ones);
  if (!low.registers || !high.registers) return {"cannot read the chip configuration file " + fileName};
  for (std::size_t i = 0; i < bits.mask.size(); ++i) {
    bits.mask[i] = ~((*low.registers)[i] ^ (*high.registers)[i]) & 0xFFFFu;
    bits.bits[i] = (*low.registers)[i] & bits.mask[i];
  }
  return problems;
}

std::string formatChipFile(const RegisterImage& registers) { return formatChipConfig(registers); }

#else

std::vector<std::string> readChipFile(const std::string& fileName, ChipFileBits& bits) {
  std::string text;
  if (!readTextFile(fileName, text)) return {"cannot read the chip configuration file " + fileName};
  std::vector<std::string> problems;
  std::map<const RegisterField*, int> firstLine;
  int lineNumber = 0;
  for (const std::vector<std::string>& tokens : splitTokenLines(text)) {
    ++lineNumber;
    const std::string where = fileName + ":" + std::to_string(lineNumber) + ": ";
    for (std::size_t i = 0; i < tokens.size() && tokens[i] != "##"; i += 2) {
      const std::string& name = tokens[i];
      if (i + 1 >= tokens.size()) {
        problems.push_back(where + "'" + name + "' has no value");
        break;
      }
      const std::string& valueText = tokens[i + 1];
      const RegisterField* field = lookupField(name);
      unsigned long value = 0;
      if (field == nullptr) {
        problems.push_back(where + "unknown field name '" + name + "'");
      } else if (!parseNumber(valueText, value)) {
        problems.push_back(where + "value '" + valueText + "' of " + name + " is not a number");
      } else if (firstLine.count(field) != 0) {
        problems.push_back(where + name + " given again (first on line " + std::to_string(firstLine[field]) +
                           ")");
      } else if (value > largestValue(*field)) {
        problems.push_back(where + "value " + valueText + " does not fit " + name + " (0 to " +
                           std::to_string(largestValue(*field)) + ")");
      } else {
        firstLine[field] = lineNumber;
        putField(*field, bits.bits, static_cast<unsigned>(value));
        putField(*field, bits.mask, largestValue(*field));
      }
    }
  }
  return problems;
}

std::string formatChipFile(const RegisterImage& registers) {
  std::ostringstream text;
  text << "## one field and its value per pair; \"##\" starts a comment\n";
  for (const RegisterField& field : sessionFields())
    text << std::string(field.name) << " " << readField(field, registers) << "\n";
  return text.str();
}

#endif

}  // namespace fei4
