#include "session/ChipFile.h"

#include <map>
#include <sstream>

#include "daq/TokenLines.h"

namespace fei4 {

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

}  // namespace fei4
