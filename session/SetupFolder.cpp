/*
 * Keeps a setup folder's files and their history on disk. create fills a new or empty folder with
 * the board, layout and per-chip files and an empty history folder. update, under the folder's
 * lock, compares each given file with what is on disk. It copies the present versions of the
 * changed ones into the next numbered history entry, with an ENTRY listing, and only then writes
 * the new contents. restore reads an entry back through history and passes its kept files to
 * update, so a restore is itself recorded as an entry.
 */
#include "session/SetupFolder.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "text/OutputFile.h"
#include "text/TokenLines.h"

namespace fei4 {

namespace {

constexpr const char* kHistoryFolder = "history";
constexpr const char* kEntryFile = "ENTRY";

// lstat does not follow links, so a link to a folder counts as no folder; the same holds for
// isFile.
bool isFolder(const std::string& path) {
  struct stat info {};
  return ::lstat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

bool isFile(const std::string& path) {
  struct stat info {};
  return ::lstat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

// Creates every missing folder of relative below root (never through a
// link: lstat refuses one).
bool makeFolders(const std::string& root, const std::string& relative, std::string& error) {
  std::string path = root;
  std::size_t start = 0;
  // Creates one component at a time: root "s" and relative "chips/1-0" make "s/chips", then
  // "s/chips/1-0". An empty relative, the parent of a top-level file, creates nothing. A component
  // that exists as a file or link makes mkdir fail, which is reported.
  while (start < relative.size()) {
    const std::size_t slash = relative.find('/', start);
    const std::size_t end = slash == std::string::npos ? relative.size() : slash;
    path += "/" + relative.substr(start, end - start);
    if (!isFolder(path) && ::mkdir(path.c_str(), 0777) != 0) {
      error = "cannot create the folder " + path + ": " + std::strerror(errno);
      return false;
    }
    start = end + 1;
  }
  return true;
}

std::string parentOf(const std::string& relative) {
  const std::size_t slash = relative.rfind('/');
  // "chips/1-0/global.cfg" gives "chips/1-0"; "system.cfg" gives "", for which makeFolders does
  // nothing.
  return slash == std::string::npos ? std::string() : relative.substr(0, slash);
}

bool replaceFile(const std::string& path, const std::string& content, std::string& error) {
  OutputFile file(path, ExistingFile::kReplace);
  // Stops at the first failing step; the message is OutputFile's.
  if (!file.open() || !file.write(content) || !file.commit()) {
    error = file.error();
    return false;
  }
  return true;
}

std::string utcNow() {
  const std::time_t now = std::time(nullptr);
  std::tm parts{};
  ::gmtime_r(&now, &parts);
  char text[32];
  // The fixed format is 20 characters plus the terminator, well inside the 32-byte buffer.
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &parts);
  return text;
}

std::vector<int> entryNumbers(const std::string& historyFolder) {
  std::vector<int> numbers;
  DIR* dir = ::opendir(historyFolder.c_str());
  if (dir == nullptr) return numbers;
  while (const dirent* item = ::readdir(dir)) {
    int number = 0;
    const std::string name = item->d_name;
    // Only four-digit names count, the form entryName writes; readLeadingInt turns "0012" into 12,
    // and other names in the folder are ignored.
    if (name.size() == 4 && std::all_of(name.begin(), name.end(), ::isdigit) &&
        readLeadingInt(name, number) == LeadingInt::kRead)
      numbers.push_back(number);
  }
  ::closedir(dir);
  // Ascending order lets update take back() as the highest number and lets history list the
  // entries oldest first.
  std::sort(numbers.begin(), numbers.end());
  return numbers;
}

std::string entryName(int number) {
  char name[16];
  // 7 becomes "0007", the name entryNumbers recognises.
  std::snprintf(name, sizeof name, "%04d", number);
  return name;
}

// A relative path that stays inside the folder: no empty, "." or ".."
// component and no leading slash.
bool insideFolder(const std::string& relative) {
  if (relative.empty() || relative.front() == '/') return false;
  std::size_t start = 0;
  // The <= also checks the part after a final slash, so "a/" fails on its empty last part; "a//b"
  // and "chips/../x" fail too.
  while (start <= relative.size()) {
    const std::size_t slash = relative.find('/', start);
    const std::size_t end = slash == std::string::npos ? relative.size() : slash;
    const std::string part = relative.substr(start, end - start);
    if (part.empty() || part == "." || part == "..") return false;
    start = end + 1;
  }
  return true;
}

}  // namespace

// The lock file lives inside the folder it guards.
SetupFolder::SetupFolder(std::string folder, int waitMs)
    : mFolder(std::move(folder)), mWaitMs(waitMs), mLock(mFolder + "/.lock", "the setup folder " + mFolder) {}

std::string SetupFolder::chipFolder(int module, int chipId) {
  return "chips/" + std::to_string(module) + "-" + std::to_string(chipId);
}

bool SetupFolder::create(const std::string& folder, const SetupContent& content, std::string& error) {
  // All four vectors must have the same length, because entry i of each text vector belongs to
  // chips[i].
  if (content.chips.size() != content.globalTexts.size() || content.chips.size() != content.pixelTexts.size() ||
      content.chips.size() != content.calibrationTexts.size()) {
    error = "internal: a setup needs the three files of every chip";
    return false;
  }
  struct stat info {};
  // lstat here means a link at folder is refused as "not a folder" rather than followed.
  if (::lstat(folder.c_str(), &info) == 0) {
    if (!S_ISDIR(info.st_mode)) {
      error = folder + " exists and is not a folder";
      return false;
    }
    DIR* dir = ::opendir(folder.c_str());
    bool empty = dir != nullptr;
    // Stops at the first name other than "." and ".."; a folder that cannot be opened counts as
    // not empty.
    while (dir != nullptr && empty) {
      const dirent* item = ::readdir(dir);
      if (item == nullptr) break;
      const std::string name = item->d_name;
      if (name != "." && name != "..") empty = false;
    }
    if (dir != nullptr) ::closedir(dir);
    if (!empty) {
      error = folder + " is not empty: a new setup needs a new or empty folder";
      return false;
    }
  } else if (::mkdir(folder.c_str(), 0777) != 0) {
    error = "cannot create the folder " + folder + ": " + std::strerror(errno);
    return false;
  }
  // Written with the keys the operation parameter file uses, so a session sent here by
  // useSetupFolder reads the board back; type 2 is the value readSettings maps to the register
  // link.
  const std::string operation = std::string("## Board of this setup (fei4ctl setup init)\nIP_Address: ") +
                                content.address + "\nTCP_Port: " + std::to_string(content.tcpPort) +
                                " UDP_Port: " + std::to_string(content.udpPort) + "\nFirmware_Type: " +
                                (content.registerLink ? "2 ## the register link" : "1 ## the command link") + "\n";
  std::vector<std::pair<std::string, std::string>> files = {{kOperationFile, operation},
                                                            {kLayoutFile, content.layoutText}};
  for (std::size_t i = 0; i < content.chips.size(); ++i) {
    const SetupChip& chip = content.chips[i];
    files.emplace_back(globalFile(chip.module, chip.chipId), content.globalTexts[i]);
    files.emplace_back(pixelFile(chip.module, chip.chipId), content.pixelTexts[i]);
    files.emplace_back(calibrationFile(chip.module, chip.chipId), content.calibrationTexts[i]);
  }
  // Each file's parent folders are made before it is written; if one fails, files already written
  // stay.
  for (const auto& [relative, text] : files) {
    if (!makeFolders(folder, parentOf(relative), error)) return false;
    if (!replaceFile(folder + "/" + relative, text, error)) return false;
  }
  // The history folder is made last, even when there are no chips.
  return makeFolders(folder, kHistoryFolder, error);
}

bool SetupFolder::check(std::string& error) const {
  if (!isFolder(mFolder)) {
    error = "setup folder " + mFolder + " does not exist (fei4ctl setup init " + mFolder + " creates one)";
    return false;
  }
  // Only the two board files are required; chip files are not checked here.
  for (const char* name : {kOperationFile, kLayoutFile}) {
    if (!isFile(path(name))) {
      error = mFolder + " is not a setup folder: it holds no " + name;
      return false;
    }
  }
  return true;
}

bool SetupFolder::update(const std::vector<std::pair<std::string, std::string>>& files, const std::string& reason,
                         std::string& error) {
  for (const auto& file : files) {
    // Paths are checked before the lock is taken, so one bad path changes nothing.
    if (!insideFolder(file.first)) {
      error = "internal: " + file.first + " is not a path inside the setup folder";
      return false;
    }
  }
  LockHold hold(mLock);
  // Gives up with error when the lock cannot be taken within mWaitMs.
  if (!hold.takeWithin(mWaitMs, error)) return false;
  std::vector<std::pair<std::string, std::string>> changed;
  for (const auto& [relative, text] : files) {
    std::string present;
    // A file that is absent or cannot be read counts as changed.
    const bool exists = isFile(path(relative)) && readTextFile(path(relative), present);
    if (!exists || present != text) changed.emplace_back(relative, text);
  }
  // When nothing differs, no history entry is made and nothing is written.
  if (changed.empty()) return true;

  const std::vector<int> numbers = entryNumbers(path(kHistoryFolder));
  // With entries 0001 and 0003 the next is 0004; with none it is 0001.
  const int number = numbers.empty() ? 1 : numbers.back() + 1;
  const std::string entry = std::string(kHistoryFolder) + "/" + entryName(number);
  if (!makeFolders(mFolder, entry, error)) return false;
  std::string listing = "time " + utcNow() + "\nreason " + reason + "\n";
  for (const auto& change : changed) {
    std::string present;
    // A file absent now gets a "new" line and no kept copy; history only lists "file" lines, so
    // restoring this entry leaves such a file in place.
    if (!isFile(path(change.first)) || !readTextFile(path(change.first), present)) {
      listing += "new " + change.first + "\n";
      continue;
    }
    if (!makeFolders(mFolder, entry + "/" + parentOf(change.first), error)) return false;
    if (!replaceFile(path(entry + "/" + change.first), present, error)) return false;
    listing += "file " + change.first + "\n";
  }
  // ENTRY is written after the copies, so history, which skips entries without a readable ENTRY,
  // never lists an entry whose listing was not written.
  if (!replaceFile(path(entry + "/" + kEntryFile), listing, error)) return false;
  // New contents are written only after the history entry is complete.
  for (const auto& [relative, text] : changed) {
    if (!makeFolders(mFolder, parentOf(relative), error)) return false;
    if (!replaceFile(path(relative), text, error)) return false;
  }
  return true;
}

std::vector<SetupHistoryEntry> SetupFolder::history() const {
  std::vector<SetupHistoryEntry> entries;
  for (int number : entryNumbers(path(kHistoryFolder))) {
    std::string listing;
    // An entry whose ENTRY cannot be read is left out.
    if (!readTextFile(path(std::string(kHistoryFolder) + "/" + entryName(number) + "/" + kEntryFile), listing))
      continue;
    SetupHistoryEntry entry;
    entry.number = number;
    std::size_t start = 0;
    while (start < listing.size()) {
      std::size_t end = listing.find('\n', start);
      if (end == std::string::npos) end = listing.size();
      const std::string line = listing.substr(start, end - start);
      // Each line splits at its first space: "reason scan tune-threshold" gives key "reason" with
      // the rest whole as value; a line without a space gets an empty value.
      const std::size_t space = line.find(' ');
      const std::string key = line.substr(0, space);
      const std::string value = space == std::string::npos ? "" : line.substr(space + 1);
      if (key == "time") entry.time = value;
      if (key == "reason") entry.reason = value;
      if (key == "file") entry.files.push_back(value);
      start = end + 1;
    }
    entries.push_back(entry);
  }
  return entries;
}

bool SetupFolder::restore(int number, std::string& error) {
  for (const SetupHistoryEntry& entry : history()) {
    if (entry.number != number) continue;
    std::vector<std::pair<std::string, std::string>> files;
    for (const std::string& relative : entry.files) {
      // A listed path that would leave the folder is skipped, not reported.
      if (!insideFolder(relative)) continue;
      std::string text;
      const std::string kept = std::string(kHistoryFolder) + "/" + entryName(number) + "/" + relative;
      if (!readTextFile(path(kept), text)) {
        error = "cannot read " + path(kept);
        return false;
      }
      files.emplace_back(relative, text);
    }
    // Going through update keeps the current versions as a new entry, so the restore can be
    // undone; files already equal to the kept copies are left alone.
    return update(files, "restore of history entry " + std::to_string(number), error);
  }
  // Reached both when no entry has this number and when its ENTRY cannot be read, since history
  // drops such entries.
  error = "the setup folder " + mFolder + " has no history entry " + std::to_string(number);
  return false;
}

}  // namespace fei4
