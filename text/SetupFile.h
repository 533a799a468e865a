#ifndef TEXT_SETUPFILE_H
#define TEXT_SETUPFILE_H

#include <cstddef>
#include <string>

namespace fei4 {

// Guards for reading a set-up file a user named (layout, chip and pixel
// configuration): a file far larger than any real one, or a device such as
// /dev/zero that never ends, would take the machine's memory and print
// without end instead of being refused.

// Sizes past which a set-up file is refused: far above what any real file
// of its kind holds (a saved chip configuration is about 3 kB, a saved
// pixel configuration about 400 kB).
constexpr std::size_t kMaxLayoutFileBytes = 1 << 20;
constexpr std::size_t kMaxChipFileBytes = 1 << 20;
constexpr std::size_t kMaxPixelFileBytes = 16 << 20;

// Whether fileName is a regular file of at most maxBytes; false with
// "<file>: <why>" in error otherwise.
bool checkSetupFile(const std::string& fileName, std::size_t maxBytes, std::string& error);
// checkSetupFile, then the whole content; never reads more than maxBytes.
bool readSetupFile(const std::string& fileName, std::size_t maxBytes, std::string& text, std::string& error);

// Lines (separated by "\n") past the first `shown` are replaced by one line
// counting them: a file full of errors gets a screenful, not one line each.
std::string firstLines(const std::string& lines, std::size_t shown);
// How many error lines of a bad set-up file are shown before the count.
constexpr std::size_t kErrorLinesShown = 20;

}  // namespace fei4

#endif
