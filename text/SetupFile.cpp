#include "text/SetupFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace fei4 {

namespace {

// Returns false so a caller can either return it directly or assign it to good in one expression.
bool refuse(const std::string& fileName, const std::string& why, std::string& error) {
  error = fileName + ": " + why;
  return false;
}

bool checkStat(const std::string& fileName, const struct stat& st, std::size_t maxBytes, std::string& error) {
  if (!S_ISREG(st.st_mode)) return refuse(fileName, "is not a regular file", error);
  // The signed st_size is cast to unsigned long long so that it and the size_t limit are compared
  // in one type.
  if (static_cast<unsigned long long>(st.st_size) > maxBytes)
    return refuse(fileName,
                  "is " + std::to_string(st.st_size) + " bytes, more than the " + std::to_string(maxBytes) +
                      " bytes a set-up file of its kind may have",
                  error);
  return true;
}

}  // namespace

bool checkSetupFile(const std::string& fileName, std::size_t maxBytes, std::string& error) {
  struct stat st {};
  if (stat(fileName.c_str(), &st) != 0) return refuse(fileName, std::strerror(errno), error);
  return checkStat(fileName, st, maxBytes, error);
}

bool readSetupFile(const std::string& fileName, std::size_t maxBytes, std::string& text, std::string& error) {
  // Opened without waiting, so that a FIFO with no writer cannot hold the
  // program before the check below refuses it.
  const int fd = open(fileName.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return refuse(fileName, std::strerror(errno), error);
  struct stat st {};
  // fstat on the open descriptor checks the very file that will be read, not whatever the name
  // points to later.
  bool good = fstat(fd, &st) == 0 ? checkStat(fileName, st, maxBytes, error) : refuse(fileName, std::strerror(errno), error);
  std::string content;
  char chunk[65536];
  while (good) {
    const ssize_t got = read(fd, chunk, sizeof chunk);
    // A read interrupted by a signal is retried rather than treated as a failure.
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) good = refuse(fileName, std::strerror(errno), error);
    // A got of 0 is end of file and stops the loop with good unchanged.
    if (got <= 0) break;
    content.append(chunk, static_cast<std::size_t>(got));
    // A file that grows while it is read is held to the same limit.
    if (content.size() > maxBytes) good = refuse(fileName, "grew past the size a set-up file may have", error);
  }
  close(fd);
  // On any refusal, text keeps its earlier content.
  if (good) text = std::move(content);
  return good;
}

std::string firstLines(const std::string& lines, std::size_t shown) {
  std::size_t end = 0;
  for (std::size_t kept = 0; kept < shown; ++kept) {
    end = lines.find('\n', end);
    // Text with fewer than `shown` line ends is returned whole.
    if (end == std::string::npos) return lines;
    ++end;
  }
  // The shown lines already reach the end, as with "a\nb\n" and shown 2, so nothing is cut.
  if (end >= lines.size()) return lines;
  std::size_t more = 1;
  // A final line end is not counted as another line. For "a\nb\nc\n" with shown 1, end is 2 and
  // more grows from 1 to 2 at the '\n' at 3, then stops at 5. The result is "a\n... and 2 more".
  for (std::size_t at = lines.find('\n', end); at != std::string::npos && at + 1 < lines.size();
       at = lines.find('\n', at + 1))
    ++more;
  return lines.substr(0, end) + "... and " + std::to_string(more) + " more";
}

}  // namespace fei4
