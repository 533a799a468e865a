#ifndef SESSION_CHIPFILE_H
#define SESSION_CHIPFILE_H

#include <string>
#include <vector>

#include "session/Fields.h"
#include "chip/Result.h"

namespace fei4 {

// What a chip configuration file sets: per register the bits it names
// (mask) and their values (bits). Registers the file leaves alone have an
// empty mask, so that a load writes only what the file names.
struct ChipFileBits {
  RegisterImage bits{};
  RegisterImage mask{};
};

// Reads "FieldName value" pairs ("##" starts a comment). Every problem is one
// line naming file, line and token (the first 20, then a count); none means
// bits holds the file. Anything but a regular file of at most
// kMaxChipFileBytes (text/SetupFile.h) is refused unread.
std::vector<std::string> readChipFile(const std::string& fileName, ChipFileBits& bits);
// The text that readChipFile reads back to the same register values.
std::string formatChipFile(const RegisterImage& registers);

// Writes the registers as a chip configuration file under a "## " heading
// line; a file that cannot be written is a usage failure.
Result writeChipFile(const std::string& fileName, const std::string& heading, const RegisterImage& registers);

}  // namespace fei4

#endif
