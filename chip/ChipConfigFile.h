#ifndef CHIP_CHIPCONFIGFILE_H
#define CHIP_CHIPCONFIGFILE_H

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "chip/RegisterMap.h"

// One chip's global configuration as a text file, in the style of the other
// set-up files: white-space separated pairs "FieldName value" (a name or
// alias of chip/RegisterMap.h, any case), several pairs per line allowed,
// "##" in a key position starts a comment to the end of the line. A value
// is decimal ("130", leading zeros allowed) or hexadecimal after "0x" or
// "0X" ("0xFFFF"); nothing else: no sign, no suffix.
//
// A file sets the fields it names over a base image the caller passes (for
// example the chip's current image or startupRegisters()); every other bit
// keeps the base's value, so are register 0 and anything above bit 15.
// Each bit may be set once per file: a field named twice, under any of its
// names, or a view together with a field it overlaps (ErrorMask with
// ErrorMask0) is an error. A file with any error gives no image at all, so
// that nothing half-read reaches a chip. A file whose text promises its
// last line ('the last line is "## end of configuration"', as every saved
// file does in its first line) must end with that line: one cut short is
// an error, even when the cut left a valid number ("105" cut to "1").
// Files without the promise (written by hand or by older versions) load as
// before. A UTF-8 byte-order mark before the first line is skipped.
namespace fei4 {

struct FEI4_INTERNAL ChipConfigError {
  std::string file;
  std::size_t line;    // 1-based; 0 when the file could not be read
  std::size_t column;  // 1-based byte position of the token; 0 with line 0
  std::string token;   // the offending token as written
  std::string message;
  // "file:line:column: message", or "file: message" for a file that could
  // not be read.
  std::string text() const;
};

// Holds the image exactly when errors is empty.
struct FEI4_INTERNAL ChipConfigRead {
  std::optional<RegisterImage> registers;
  std::vector<ChipConfigError> errors;
};

// A token in double quotes for a message, cut after 64 bytes; control
// bytes are shown as \xNN so that a binary file cannot drive the terminal
// the message lands on.
std::string quotedToken(const std::string& token);

ChipConfigRead readChipConfig(const std::string& fileName, const RegisterImage& base);
// The same from text in memory; fileName is only used in the errors.
ChipConfigRead parseChipConfig(const std::string& text, const std::string& fileName,
                               const RegisterImage& base);

// Every setting and spare of registers 1 to 35, one per line in table order,
// under a "## Register n" line per register; masks in hex, all else in
// decimal; the first line promises the last, "## end of configuration". Reading the text over any base gives back bits 15:0 of
// registers 1 to 35, and formatting that image gives the same text again.
std::string formatChipConfig(const RegisterImage& registers);
// Writes formatChipConfig to the file; false with a message in error when
// it cannot be written whole.
bool saveChipConfig(const std::string& fileName, const RegisterImage& registers, std::string& error);

}  // namespace fei4

#endif
