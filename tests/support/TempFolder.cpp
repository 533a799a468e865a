/*
 * Creates a uniquely named folder with mkdtemp and deletes it, with everything inside, when the
 * object is destroyed. Tests write files into it and list what it holds, and both of those work
 * from the path that the constructor sets once.
 */
#include "tests/support/TempFolder.h"

#include <stdlib.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <vector>

namespace testsupport {

TempFolder::TempFolder() {
  std::string pattern = (std::filesystem::temp_directory_path() / "fei4test_XXXXXX").string();
  // mkdtemp rewrites the trailing X characters in place, so it needs a writable, NUL-terminated
  // copy of the pattern rather than the string's own buffer.
  std::vector<char> name(pattern.begin(), pattern.end());
  name.push_back('\0');
  if (mkdtemp(name.data()) == nullptr) throw std::runtime_error("mkdtemp failed for " + pattern);
  mPath = name.data();
}

TempFolder::~TempFolder() {
  std::error_code ignored;
  // The error_code overload keeps a failed removal from throwing out of the destructor.
  std::filesystem::remove_all(mPath, ignored);
}

std::string TempFolder::write(const std::string& name, const std::string& content) const {
  const std::string file = mPath + "/" + name;
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  out << content;
  if (!out.flush()) throw std::runtime_error("cannot write " + file);
  return file;
}

std::vector<std::string> TempFolder::names() const {
  std::vector<std::string> found;
  for (const auto& entry : std::filesystem::directory_iterator(mPath)) found.push_back(entry.path().filename().string());
  std::sort(found.begin(), found.end());
  return found;
}

}  // namespace testsupport
