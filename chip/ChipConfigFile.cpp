/*
 * Reads and writes the text form of the chip's global configuration. Parsing splits the text into
 * lines of placed tokens and reads them as key-value pairs, applied over a copy of a base register
 * image. It records which line set each register bit and collects every error with its file, line
 * and column; the image is returned only when no error was found. Formatting writes every non-view
 * field under its register's heading, between a first line carrying the end promise and the end
 * line, so reading a saved file back checks that it is whole.
 */
#include "chip/ChipConfigFile.h"

#include <algorithm>
#include <climits>
#include <iomanip>
#include <sstream>
#include <string_view>

#include "text/TokenLines.h"

namespace fei4 {

namespace {

// A "##" token where a key would stand ends the line's pairs. Where a value would stand, it leaves
// its key without a value.
constexpr std::string_view kCommentKey = "##";
// The last line of a saved file, and the words of its first line that
// promise it: a file that makes the promise and lacks the line was cut
// short (a full disk, a copy stopped half-way), whatever its last number
// looks like.
constexpr std::string_view kEndLine = "## end of configuration";
// The promise is searched for anywhere in the text, not just on the first line.
constexpr std::string_view kEndPromise = "the last line is \"## end of configuration\"";
// A UTF-8 byte-order mark, which some editors put before the first line.
constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";
// Longer tokens are cut in messages; the error keeps the whole token.
constexpr std::size_t kShownTokenLength = 64;

// kNegative and kTooLarge are kept apart from kNotNumber so that the message can say what is wrong
// and name the limit.
enum class Number { kRead, kNegative, kNotNumber, kTooLarge };

bool digitValue(char c, unsigned base, unsigned& digit) {
  if (c >= '0' && c <= '9') {
    digit = static_cast<unsigned>(c - '0');
  } else if (base == 16 && c >= 'a' && c <= 'f') {
    digit = static_cast<unsigned>(c - 'a' + 10);
  } else if (base == 16 && c >= 'A' && c <= 'F') {
    digit = static_cast<unsigned>(c - 'A' + 10);
  } else {
    return false;
  }
  // In base 10 letters never get here; this check keeps the digit below the base.
  return digit < base;
}

// A decimal or 0x-hexadecimal number filling the whole token. A number
// beyond the range of value is kTooLarge: it fits no field anyway.
Number readNumber(std::string_view text, unsigned long long& value) {
  // The sign is removed, but the digits after it are still checked: "-5" is kNegative, while "-x"
  // and "-" are kNotNumber.
  const bool negative = !text.empty() && text.front() == '-';
  if (negative) text.remove_prefix(1);
  unsigned base = 10;
  // A digit must follow the prefix: "0x" alone stays decimal and then fails on the x.
  if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
    base = 16;
    text.remove_prefix(2);
  }
  if (text.empty()) return Number::kNotNumber;
  unsigned long long number = 0;
  bool tooLarge = false;
  for (const char c : text) {
    unsigned digit = 0;
    if (!digitValue(c, base, digit)) return Number::kNotNumber;
    // Overflow is noted but the scan goes on, so a bad digit later still makes the token
    // kNotNumber.
    if (number > (ULLONG_MAX - digit) / base)
      tooLarge = true;
    else
      number = number * base + digit;
  }
  // A negative sign takes precedence over size. value is left untouched unless the result is
  // kRead.
  if (negative) return Number::kNegative;
  if (tooLarge) return Number::kTooLarge;
  value = number;
  return Number::kRead;
}

// Reads one file's pairs over a base image, remembering which pair set
// each register bit so that a second setting of a bit is caught.
class ConfigReader {
 public:
  // mFileName is a reference, so the reader must not outlive the file name it was given.
  ConfigReader(const std::string& fileName, const RegisterImage& base) : mFileName(fileName), mImage(base) {}

  ChipConfigRead read(std::string_view whole) {
    // The mark is dropped before splitting; otherwise the first key would carry it and be reported
    // as an unknown field.
    if (whole.substr(0, kByteOrderMark.size()) == kByteOrderMark) whole.remove_prefix(kByteOrderMark.size());
    const std::string text(whole);
    const std::vector<std::vector<PlacedToken>> lines = splitPlacedTokenLines(text);
    for (std::size_t i = 0; i < lines.size(); ++i) readLine(lines[i], i + 1);
    // A file without the promise is not checked for the end line, so hand-written files need not
    // end with it.
    if (text.find(kEndPromise) != std::string::npos) checkEndLine(lines);
    ChipConfigRead result;
    // The result holds either the image or the errors, never both.
    if (mErrors.empty())
      result.registers = mImage;
    else
      result.errors = std::move(mErrors);
    return result;
  }

 private:
  struct Claim {
    std::size_t line = 0;  // 0: bit not set by this file
    std::string key;
  };

  void readLine(const std::vector<PlacedToken>& tokens, std::size_t line) {
    // Tokens are taken in pairs. "A 1 B 2 ## x" sets A and B and ignores the rest, while "A 1 B"
    // sets A and reports that B has no value.
    for (std::size_t k = 0; k < tokens.size(); k += 2) {
      const PlacedToken& key = tokens[k];
      if (key.text == kCommentKey) return;
      const bool hasValue = k + 1 < tokens.size() && tokens[k + 1].text != kCommentKey;
      readPair(key, hasValue ? &tokens[k + 1] : nullptr, line);
      if (!hasValue) return;
    }
  }

  void readPair(const PlacedToken& key, const PlacedToken* value, std::size_t line) {
    const RegisterField* field = findRegisterField(key.text);
    // An unknown key is reported before a missing value. Either error stops only this pair, and
    // later lines are still read so that every error is collected.
    if (field == nullptr) return report(line, key, "unknown field " + quotedToken(key.text));
    if (value == nullptr) return report(line, key, "field " + quotedToken(key.text) + " has no value");
    unsigned long long number = 0;
    const Number read = readNumber(value->text, number);
    if (read != Number::kRead) return reportValue(line, key, *value, read, *field);
    // A number too wide for the field gets the same too-large message as one beyond 64 bits.
    if (!fieldFits(*field, number)) return reportValue(line, key, *value, Number::kTooLarge, *field);
    // The claim comes before the write, so a pair that overlaps an earlier one leaves the earlier
    // value in place.
    if (!claim(*field, key, line)) return;
    setFieldValue(*field, mImage.data(), static_cast<unsigned>(number));
  }

  void checkEndLine(const std::vector<std::vector<PlacedToken>>& lines) {
    std::size_t last = lines.size();
    while (last > 0 && lines[last - 1].empty()) --last;
    std::string words;
    if (last > 0) {
      for (const PlacedToken& token : lines[last - 1]) words += (words.empty() ? "" : " ") + token.text;
    }
    if (words == kEndLine) return;
    const PlacedToken where = last > 0 ? lines[last - 1].front() : PlacedToken{"", 1};
    report(last > 0 ? last : 1, where,
           "the file ends before its last line \"" + std::string(kEndLine) +
               "\": it was cut short, nothing of it is used");
  }

  // False, with an error, when a bit of the field was set before.
  bool claim(const RegisterField& field, const PlacedToken& key, std::size_t line) {
    // Every bit is checked before any bit is claimed, so a rejected field claims nothing. Only the
    // first clashing bit is reported.
    for (const FieldPart& part : field.parts) {
      for (int bit = part.lowBit; bit < part.lowBit + part.width; ++bit) {
        const Claim& earlier = mClaims[part.address][bit];
        if (earlier.line == 0) continue;
        report(line, key,
               "field " + quotedToken(key.text) + " sets bits already set on line " +
                   std::to_string(earlier.line) + " by " + quotedToken(earlier.key));
        return false;
      }
    }
    for (const FieldPart& part : field.parts) {
      for (int bit = part.lowBit; bit < part.lowBit + part.width; ++bit)
        mClaims[part.address][bit] = Claim{line, key.text};
    }
    return true;
  }

  void reportValue(std::size_t line, const PlacedToken& key, const PlacedToken& value, Number read,
                   const RegisterField& field) {
    // The error points at the value token, not at the key.
    std::string message = "value " + quotedToken(value.text) + " of field " + quotedToken(key.text);
    switch (read) {
      case Number::kNegative:
        message += " is negative";
        break;
      case Number::kTooLarge:
        message += " is too large: at most " + std::to_string(fieldMaximum(field)) + " (" +
                   std::to_string(field.width) + " bits)";
        break;
      // This case is kNotNumber; kRead never reaches here.
      default:
        message += " is not a number (decimal, or hexadecimal after 0x)";
        break;
    }
    report(line, value, message);
  }

  void report(std::size_t line, const PlacedToken& token, std::string message) {
    mErrors.push_back({mFileName, line, token.column, token.text, std::move(message)});
  }

  const std::string& mFileName;
  RegisterImage mImage;
  std::vector<ChipConfigError> mErrors;
  // Indexed directly by each part's register address and bit number.
  Claim mClaims[kRegisterCount][kRegisterWidth];
};

std::string formatValue(const RegisterField& field, unsigned value) {
  // Fields without a mask print in decimal. Masked fields print in hexadecimal, padded to their
  // width: 13 bits give (13 + 3) / 4 = 4 digits, as in 0x0ABC.
  if (!field.mask) return std::to_string(value);
  std::ostringstream out;
  out << "0x" << std::hex << std::uppercase << std::setw((field.width + 3) / 4) << std::setfill('0') << value;
  return out.str();
}

// View fields are neither written nor named in a heading.
bool written(const RegisterField& field) { return field.kind != FieldKind::kView; }

std::string bitsText(const FieldPart& part) {
  // Low bit 4 with width 3 gives "bits 6:4"; width 1 gives a single bit number.
  const int high = part.lowBit + part.width - 1;
  if (part.width == 1) return "bit " + std::to_string(high);
  return "bits " + std::to_string(high) + ":" + std::to_string(part.lowBit);
}

// The comment line of a register; it names bits that belong to a field
// written under an earlier register.
std::string registerHeading(int address) {
  std::string heading = "## Register " + std::to_string(address);
  for (const RegisterField& field : registerFields()) {
    if (!written(field)) continue;
    // A field is written only under field.address, so its parts after the first are noted in the
    // heading of the register they lie in.
    for (std::size_t i = 1; i < field.parts.size(); ++i) {
      if (field.parts[i].address != address) continue;
      heading += " (" + bitsText(field.parts[i]) + ": part of " + std::string(field.name) +
                 ", under register " + std::to_string(field.address) + ")";
    }
  }
  return heading;
}

}  // namespace

std::string quotedToken(const std::string& token) {
  std::ostringstream out;
  out << '"';
  const std::size_t shown = std::min(token.size(), kShownTokenLength);
  for (std::size_t i = 0; i < shown; ++i) {
    const auto byte = static_cast<unsigned char>(token[i]);
    // Control bytes, DEL, the quote and the backslash are shown as \xNN so that the message stays
    // one readable line. Tokens longer than 64 bytes are cut there and end with "...".
    if (byte < 0x20 || byte == 0x7F || byte == '"' || byte == '\\') {
      out << "\\x" << std::hex << std::uppercase << std::setw(2) << std::setfill('0') << unsigned{byte}
          << std::dec;
    } else {
      out << token[i];
    }
  }
  if (shown < token.size()) out << "...";
  out << '"';
  return out.str();
}

std::string ChipConfigError::text() const {
  if (line == 0) return file + ": " + message;
  return file + ":" + std::to_string(line) + ":" + std::to_string(column) + ": " + message;
}

ChipConfigRead parseChipConfig(const std::string& text, const std::string& fileName,
                               const RegisterImage& base) {
  return ConfigReader(fileName, base).read(text);
}

ChipConfigRead readChipConfig(const std::string& fileName, const RegisterImage& base) {
  std::string text;
  // An unreadable file gives one error and no registers.
  if (!readTextFile(fileName, text)) {
    ChipConfigRead result;
    result.errors.push_back({fileName, 0, 0, "", "cannot be read"});
    return result;
  }
  return parseChipConfig(text, fileName, base);
}

std::string formatChipConfig(const RegisterImage& registers) {
  std::size_t nameWidth = 0;
  // The widest written name sets the column where values start, so the values line up.
  for (const RegisterField& field : registerFields()) {
    if (written(field)) nameWidth = std::max(nameWidth, field.name.size());
  }
  std::ostringstream out;
  // The first line carries kEndPromise and kEndLine closes the file, so a saved file that was cut
  // short gives an error when read back.
  out << "## FE-I4B global configuration, registers 1 to 35: \"field value\", value in decimal or 0x hex; "
      << kEndPromise << "\n";
  for (int address = kFirstFieldRegister; address <= kLastFieldRegister; ++address) {
    out << registerHeading(address) << '\n';
    for (const RegisterField& field : registerFields()) {
      if (!written(field) || field.address != address) continue;
      out << std::left << std::setw(static_cast<int>(nameWidth)) << field.name << ' '
          << formatValue(field, fieldValue(field, registers.data())) << '\n';
    }
  }
  // This line is compared word for word by checkEndLine.
  out << kEndLine << '\n';
  return out.str();
}

bool saveChipConfig(const std::string& fileName, const RegisterImage& registers, std::string& error) {
  // Formats the image, then writes it; the result and the error are those that writeTextFile
  // gives.
  return writeTextFile(fileName, formatChipConfig(registers), error);
}

}  // namespace fei4
