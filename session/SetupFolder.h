#ifndef SESSION_SETUPFOLDER_H
#define SESSION_SETUPFOLDER_H

#include <string>
#include <utility>
#include <vector>

#include "session/HolderLock.h"

namespace fei4 {

// A chip of a setup, as the layout names it.
struct SetupChip {
  int module = 1;
  int chipId = 0;
};

// What a new setup folder starts with.
struct SetupContent {
  std::string address = "127.0.0.1";
  int tcpPort = 24;
  int udpPort = 4660;
  bool registerLink = false;  // Firmware_Type 2: the board is driven over UDP
  std::string layoutText;     // system configuration file's text
  std::vector<SetupChip> chips;
  // Per chip, in the order of chips: the global and pixel configuration
  // files' and the calibration file's text.
  std::vector<std::string> globalTexts;
  std::vector<std::string> pixelTexts;
  std::vector<std::string> calibrationTexts;
};

// One earlier state of some of a setup's files.
struct SetupHistoryEntry {
  int number = 0;
  std::string time;    // UTC, ISO 8601
  std::string reason;  // what replaced them ("scan tune-threshold", ...)
  std::vector<std::string> files;  // paths relative to the setup folder
};

// A setup folder holds the wanted configuration of one board and its chips:
//
//   operation.par            board address, ports and link
//   system.cfg               the layout
//   chips/M-C/global.cfg     chip C of module M: global configuration file
//   chips/M-C/pixels.cfg     its pixel configuration file
//   chips/M-C/calibration.cfg  its charge calibration
//   history/NNNN/...         earlier versions of replaced files, with ENTRY
//   .lock                    held by whoever updates the folder
//
// Every change replaces files atomically and first keeps the versions it
// replaces in a new history entry, so that any earlier state can be listed
// and restored.
class SetupFolder {
 public:
  // waitMs: how long an update waits for another process's update to end.
  explicit SetupFolder(std::string folder, int waitMs = 10000);

  // Creates the folder (which must not exist, or be empty) with its files.
  static bool create(const std::string& folder, const SetupContent& content, std::string& error);

  // Whether the folder holds a setup (its two board files); error says what
  // is missing.
  bool check(std::string& error) const;

  const std::string& folder() const { return mFolder; }
  std::string path(const std::string& relative) const { return mFolder + "/" + relative; }
  static std::string chipFolder(int module, int chipId);
  static std::string globalFile(int module, int chipId) { return chipFolder(module, chipId) + "/global.cfg"; }
  static std::string pixelFile(int module, int chipId) { return chipFolder(module, chipId) + "/pixels.cfg"; }
  static std::string calibrationFile(int module, int chipId) {
    return chipFolder(module, chipId) + "/calibration.cfg";
  }
  static constexpr const char* kOperationFile = "operation.par";
  static constexpr const char* kLayoutFile = "system.cfg";

  // Replaces files (relative path, new content) as one change: under the
  // folder's lock, the present versions go to a new history entry, then
  // each file is replaced atomically. A file whose content is unchanged is
  // left alone; nothing changed, no history entry.
  bool update(const std::vector<std::pair<std::string, std::string>>& files, const std::string& reason,
              std::string& error);

  std::vector<SetupHistoryEntry> history() const;
  // Puts back the files of a history entry (itself an update, so that the
  // restore can be undone).
  bool restore(int number, std::string& error);

 private:
  std::string mFolder;
  int mWaitMs;
  HolderLock mLock;
};

}  // namespace fei4

#endif
