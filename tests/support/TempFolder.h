#ifndef TESTS_SUPPORT_TEMPFOLDER_H
#define TESTS_SUPPORT_TEMPFOLDER_H

#include <string>
#include <vector>

namespace testsupport {

// A fresh folder under the system's temporary directory, removed with
// everything in it when the object goes.
class TempFolder {
 public:
  TempFolder();
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;
  ~TempFolder();

  const std::string& path() const { return mPath; }
  // Writes content byte for byte (no newline added) to name inside the
  // folder and returns the file's full path.
  std::string write(const std::string& name, const std::string& content) const;
  // The names in the folder (not in its sub-folders), sorted: what a test
  // expects to find left there.
  std::vector<std::string> names() const;

 private:
  std::string mPath;
};

}  // namespace testsupport

#endif
