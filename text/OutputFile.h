#ifndef TEXT_OUTPUTFILE_H
#define TEXT_OUTPUTFILE_H

#include <sys/types.h>

#include <string>

namespace fei4 {

// Writing a file a user named (a scan result, a chip or pixel configuration)
// without harming what is already there: the name is checked before any work,
// the content goes to a temporary beside it that nobody else can have
// prepared, and only a complete file takes the name. POSIX only, so that the
// public libraries can use it.

// What may happen to a regular file already at the name.
enum class ExistingFile {
  kKeep,     // refused: an earlier result is never lost by accident
  kReplace,  // replaced in one step by the new file, its permissions kept
};

struct OutputCheck {
  enum class Problem {
    kNone,
    kNotAFile,   // a device, FIFO, socket, folder or symbolic link at the name
    kExists,     // a regular file at the name and ExistingFile::kKeep
    kNoFolder,   // the folder is missing, not a folder, or not writable
  };
  Problem problem = Problem::kNone;
  std::string message;  // names the path and why; empty when fine
  explicit operator bool() const { return problem == Problem::kNone; }
};

// Whether `path` may receive a new file: a regular file (when existing says
// it may be replaced) or a new name in a writable folder. A symbolic link as
// the last component is refused, since replacing it would write wherever
// it points.
OutputCheck checkOutputPath(const std::string& path, ExistingFile existing);

// A file written under a temporary name beside its target and given the
// target's name only when complete. The temporary is created exclusively
// (never an existing file, never through a link) with a name of its own; it
// is removed when the object goes unless committed or kept.
class OutputFile {
 public:
  OutputFile(std::string target, ExistingFile existing);
  OutputFile(const OutputFile&) = delete;
  OutputFile& operator=(const OutputFile&) = delete;
  ~OutputFile();

  // Checks the target and creates the temporary; false with error() set.
  bool open();
  int descriptor() const { return mDescriptor; }
  const std::string& target() const { return mTarget; }
  const std::string& temporaryPath() const { return mTemporary; }
  // Device and inode of the temporary: a library that opens it again by
  // name can check it reached the same file.
  bool sameFile(int otherDescriptor) const;

  // Writes all of text at the current position.
  bool write(const std::string& text);
  // Makes the disk hold `bytes` more than the file's present size, so that
  // a writer that cannot take back a write (HDF5) learns of a full disk
  // before it starts instead of half-way; false with error() when the room
  // is not there. Where the file system cannot reserve, it says yes. The
  // room not used is given back by commit().
  bool reserve(unsigned long long bytes);
  // Flushes the content to the disk, gives the temporary the target's name
  // (and an existing target's permissions) and syncs the folder.
  bool commit();
  // Leaves the temporary on disk (a partial result that is still worth
  // having) instead of removing it.
  void keep();

  const std::string& error() const { return mError; }

 private:
  bool fail(const std::string& what, int error);
  void closeDescriptor();

  std::string mTarget;
  ExistingFile mExisting;
  std::string mTemporary;
  int mDescriptor = -1;
  dev_t mDevice = 0;
  ino_t mInode = 0;
  off_t mReservedTo = 0;
  bool mDone = false;
  std::string mError;
};

}  // namespace fei4

#endif
