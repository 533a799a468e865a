/*
 * Writes the emulator's log lines with a fixed prefix. Problems go to the error stream, sampled
 * after the first hundred. Other text goes to the output stream only when the chosen level reaches
 * the line's level.
 */
#include "emulator/EmulatorLog.h"

#include <cstdio>

namespace {
const char kPrefix[] = "board-emulator: ";
}

void EmulatorLog::problem(const std::string& text) const {
  ++mProblems;
  // Problems 1 to 100 are printed, then only the 1000th, 2000th and so on. The notice below
  // appears once, right after the 100th.
  if (mProblems <= kProblemsShown || mProblems % kProblemSampling == 0) {
    mErr << kPrefix << text << std::endl;
  }
  if (mProblems == kProblemsShown) {
    mErr << kPrefix << "from here on only every " << kProblemSampling << "th problem is shown" << std::endl;
  }
}

void EmulatorLog::print(int level, const std::string& text) const {
  if (mLevel >= level) mOut << kPrefix << text << std::endl;
}

void EmulatorLog::bytes(const std::string& what, const unsigned char* data, std::size_t size) const {
  if (mLevel >= kBytes) mOut << kPrefix << "  " << what << ": " << hexBytes(data, size, 300) << std::endl;
}

std::string hexByte(unsigned int value) {
  char text[8];
  std::snprintf(text, sizeof text, "0x%02x", value & 0xFFu);
  return text;
}

std::string hexBytes(const unsigned char* data, std::size_t size, std::size_t limit) {
  std::string text;
  char one[4];
  for (std::size_t i = 0; i < size && i < limit; ++i) {
    std::snprintf(one, sizeof one, "%02x", data[i]);
    if (i > 0) text += ' ';
    text += one;
  }
  if (size > limit) text += " ...";
  return text;
}
