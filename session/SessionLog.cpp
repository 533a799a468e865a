/*
 * Turns a user's verbosity text into a level, and filters one session's lines by that level.
 * parseVerbosity tries the named levels first and then a base-10 integer; verbosityNames lists the
 * same table for help texts. A SessionLog decides in accepts whether a line passes: it needs a
 * receiver, and the line's level must be at or below its verbosity, with the always-printed level
 * counted as progress. UnconditionalLines keeps every line written to it.
 */
#include "session/SessionLog.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <utility>

namespace fei4 {

namespace {

struct NamedLevel {
  const char* name;
  int level;
};

// The one table read by both parseVerbosity and verbosityNames, so the names a user may type are
// the names help lists.
constexpr NamedLevel kNamedLevels[] = {
    {"errors", VerbosityLevel::kErrors},         {"warnings", VerbosityLevel::kWarnings},
    {"progress", VerbosityLevel::kProgress},     {"operations", VerbosityLevel::kOperations},
    {"transport", VerbosityLevel::kTransport},   {"trace", VerbosityLevel::kTrace},
};

// The level a session filters a line by.
int filteredAs(int level) { return level == VerbosityLevel::kAlways ? VerbosityLevel::kProgress : level; }

}  // namespace

bool parseVerbosity(const std::string& text, int& level) {
  for (const NamedLevel& named : kNamedLevels) {
    if (text == named.name) {
      level = named.level;
      return true;
    }
  }
  // strtol on empty text reads no digits but leaves end at the terminator, so without this check
  // "" would parse as level 0.
  if (text.empty()) return false;
  errno = 0;
  char* end = nullptr;
  const long number = std::strtol(text.c_str(), &end, 10);
  // errno catches overflow of long, *end rejects trailing text ("3x" stops at 'x'), and the INT
  // bounds matter where long is wider than int.
  if (errno != 0 || *end != '\0' || number < INT_MIN || number > INT_MAX) return false;
  level = static_cast<int>(number);
  return true;
}

std::string verbosityNames() {
  std::string text;
  for (const NamedLevel& named : kNamedLevels) {
    if (!text.empty()) text += ", ";
    text += std::string(named.name) + " (" + std::to_string(named.level) + ")";
  }
  return text;
}

SessionLog::SessionLog(int verbosity, LineSink receiver) : mVerbosity(verbosity), mReceiver(std::move(receiver)) {}

// Without a receiver every line is refused.
bool SessionLog::accepts(int level) const { return mReceiver && filteredAs(level) <= mVerbosity; }

// No level check here: filtering is done in accepts, and every line that reaches write goes to the
// receiver.
void SessionLog::write(int level, const std::string& line, LogStream) { mReceiver(level, line); }

void SessionLog::say(int level, const std::string& line) const {
  if (accepts(level)) mReceiver(level, line);
}

// Level and stream are ignored; accepts in the header limits the lines that arrive to the
// always-printed ones.
void UnconditionalLines::write(int, const std::string& line, LogStream) { mLines.push_back(line); }

}  // namespace fei4
