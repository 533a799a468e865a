/*
 * checkOutputPath validates a target name before any work is done. OutputFile::open() repeats that
 * check and creates an exclusive temporary named "<target>.<eight letters>.part". write() and
 * reserve() act on the temporary's descriptor. commit() syncs it, copies an existing target's
 * permissions, gives it the target's name (by link for kKeep, rename for kReplace) and syncs the
 * folder. The destructor deletes the temporary unless commit() or keep() set mDone, so calls go
 * open, then write or reserve, then commit or keep.
 */
#include "text/OutputFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <utility>

namespace fei4 {

namespace {

// For example, "scan.h5" gives ".", "/scan.h5" gives "/", and "a/b/scan.h5" gives "a/b".
std::string folderOf(const std::string& path) {
  const std::size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

std::string reason(int error) { return std::strerror(error); }

// Callers pass lstat results, so a symbolic link at the name is reported as a link rather than as
// whatever it points to.
const char* kindOf(mode_t mode) {
  if (S_ISLNK(mode)) return "a symbolic link (name the file it points to)";
  if (S_ISDIR(mode)) return "a folder";
  if (S_ISCHR(mode) || S_ISBLK(mode)) return "a device";
  if (S_ISFIFO(mode)) return "a FIFO (named pipe)";
  if (S_ISSOCK(mode)) return "a socket";
  return "not a regular file";
}

OutputCheck problem(OutputCheck::Problem what, std::string message) {
  OutputCheck check;
  check.problem = what;
  check.message = std::move(message);
  return check;
}

// A suffix no other writer in this or another process picks at the same
// moment; the exclusive create catches the rare clash anyway.
std::string uniqueSuffix() {
  static std::atomic<unsigned> counter{0};
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  // Process id, nanoseconds and a per-process counter shifted by 40 are each multiplied and
  // combined by xor. The counter makes two calls in the same nanosecond differ.
  unsigned long long mix = static_cast<unsigned long long>(getpid()) * 0x9E3779B97F4A7C15ull ^
                           static_cast<unsigned long long>(now.tv_nsec) * 0xBF58476D1CE4E5B9ull ^
                           (static_cast<unsigned long long>(counter.fetch_add(1)) << 40);
  static const char kLetters[] = "abcdefghijklmnopqrstuvwxyz0123456789";
  std::string suffix;
  // Eight base-36 digits are taken from the low end of mix, giving 36^8 (about 2.8e12) possible
  // names.
  for (int i = 0; i < 8; ++i) {
    suffix += kLetters[mix % 36];
    mix /= 36;
  }
  return suffix;
}

// Permission bits an existing file hands on to its replacement; set-id
// bits are dropped, the new content is not the program that earned them.
constexpr mode_t kKeptModeBits = 0777 | S_ISVTX;

}  // namespace

OutputCheck checkOutputPath(const std::string& path, ExistingFile existing) {
  using P = OutputCheck::Problem;
  // An empty name is reported as kNoFolder, like the folder problems below.
  if (path.empty()) return problem(P::kNoFolder, "no file name given");
  if (path.back() == '/') return problem(P::kNotAFile, path + ": is a folder name, not a file name");
  struct stat st {};
  // lstat does not follow a link at the last component, so a link there is refused as not a file.
  // ENOENT means a new name, which is allowed; any other error is reported with its reason.
  if (lstat(path.c_str(), &st) == 0) {
    if (!S_ISREG(st.st_mode)) return problem(P::kNotAFile, path + ": is " + kindOf(st.st_mode) + ", not a file to write");
    if (existing == ExistingFile::kKeep) return problem(P::kExists, path + ": already exists");
  } else if (errno != ENOENT) {
    return problem(P::kNoFolder, path + ": " + reason(errno));
  }
  const std::string folder = folderOf(path);
  struct stat folderStat {};
  // stat follows links here, so the folder itself may be a link to a folder.
  if (stat(folder.c_str(), &folderStat) != 0)
    return problem(P::kNoFolder, path + ": the folder " + folder + " " +
                                     (errno == ENOENT ? std::string("does not exist") : reason(errno)));
  if (!S_ISDIR(folderStat.st_mode)) return problem(P::kNoFolder, path + ": " + folder + " is not a folder");
  // The temporary is created in the folder, so it must be writable even when
  // the file itself is.
  if (access(folder.c_str(), W_OK | X_OK) != 0)
    return problem(P::kNoFolder, path + ": the folder " + folder + " is not writable");
  // A default OutputCheck has kNone and an empty message, so it converts to true.
  return {};
}

OutputFile::OutputFile(std::string target, ExistingFile existing)
    : mTarget(std::move(target)), mExisting(existing) {}

OutputFile::~OutputFile() {
  closeDescriptor();
  if (!mDone && !mTemporary.empty()) unlink(mTemporary.c_str());
}

void OutputFile::closeDescriptor() {
  if (mDescriptor >= 0) close(mDescriptor);
  mDescriptor = -1;
}

// Builds "target: what: reason", leaving out the reason when error is 0. It always returns false,
// so callers can write `return fail(...)`.
bool OutputFile::fail(const std::string& what, int error) {
  mError = mTarget + ": " + what + (error != 0 ? ": " + reason(error) : std::string());
  return false;
}

bool OutputFile::open() {
  const OutputCheck check = checkOutputPath(mTarget, mExisting);
  if (!check) {
    mError = check.message;
    return false;
  }
  const std::string stem = mTarget + ".";
  // Up to 100 names are tried. Only EEXIST moves on to another suffix; any other error ends the
  // attempt at once.
  for (int attempt = 0; attempt < 100; ++attempt) {
    const std::string name = stem + uniqueSuffix() + ".part";
    // O_EXCL with O_NOFOLLOW never opens an existing file or a link at the temporary name. The
    // 0666 mode is still reduced by the umask.
    const int fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd < 0) {
      if (errno == EEXIST) continue;
      return fail("cannot create the temporary file " + name, errno);
    }
    struct stat st {};
    fstat(fd, &st);
    mDescriptor = fd;
    mTemporary = name;
    // Device and inode are recorded for sameFile().
    mDevice = st.st_dev;
    mInode = st.st_ino;
    return true;
  }
  return fail("cannot find a free temporary name beside it", 0);
}

bool OutputFile::sameFile(int otherDescriptor) const {
  struct stat st {};
  return fstat(otherDescriptor, &st) == 0 && st.st_dev == mDevice && st.st_ino == mInode;
}

bool OutputFile::write(const std::string& text) {
  if (mDescriptor < 0) return fail("the file is not open", 0);
  std::size_t done = 0;
  // The loop resumes after partial writes and retries on EINTR. A write of zero bytes is reported
  // as ENOSPC.
  while (done < text.size()) {
    const ssize_t wrote = ::write(mDescriptor, text.data() + done, text.size() - done);
    if (wrote < 0 && errno == EINTR) continue;
    if (wrote <= 0) return fail("cannot write " + mTemporary, wrote < 0 ? errno : ENOSPC);
    done += static_cast<std::size_t>(wrote);
  }
  return true;
}

bool OutputFile::reserve(unsigned long long bytes) {
  if (mDescriptor < 0) return fail("the file is not open", 0);
  struct stat st {};
  if (fstat(mDescriptor, &st) != 0) return fail("cannot read the size of " + mTemporary, errno);
  // The request is measured from the present size. At size 1000, reserve(500) asks for 1500; a
  // later reserve(300) at size 1200 also needs 1500, which is already reserved, so nothing is
  // called.
  const off_t wanted = st.st_size + static_cast<off_t>(bytes);
  if (wanted <= mReservedTo) return true;
#ifdef __linux__
  // Blocks beyond the end: the size HDF5 and readers see stays the same.
  if (fallocate(mDescriptor, FALLOC_FL_KEEP_SIZE, 0, wanted) != 0) {
    // If the file system cannot reserve, this returns true and leaves mReservedTo unchanged.
    if (errno == EOPNOTSUPP || errno == ENOSYS) return true;
    return fail("no room for " + std::to_string(bytes) + " more bytes in " + mTemporary, errno);
  }
  mReservedTo = wanted;
#endif
  return true;
}

bool OutputFile::commit() {
  if (mDescriptor < 0) return fail("the file is not open", 0);
#ifdef __linux__
  struct stat written {};
  // Reserved room past the written size is given back by punching a hole from the file's end to
  // mReservedTo. KEEP_SIZE leaves the length as written.
  if (mReservedTo > 0 && fstat(mDescriptor, &written) == 0 && written.st_size < mReservedTo)
    fallocate(mDescriptor, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, written.st_size,
              mReservedTo - written.st_size);
#endif
  struct stat old {};
  // The target is checked again because something may have taken the name during writing. On
  // failure mDone stays false, so the destructor removes the temporary.
  const bool exists = lstat(mTarget.c_str(), &old) == 0;
  if (exists && !S_ISREG(old.st_mode))
    return fail(std::string("became ") + kindOf(old.st_mode) + " while it was written; it was left alone", 0);
  if (exists && mExisting == ExistingFile::kKeep) return fail("appeared while it was written; it was kept", 0);
  if (exists) {
    fchmod(mDescriptor, old.st_mode & kKeptModeBits);
    // Only root may hand a file to another owner; for anyone else the
    // call fails and the file stays theirs.
    const bool handedOver = geteuid() == 0 && fchown(mDescriptor, old.st_uid, old.st_gid) == 0;
    static_cast<void>(handedOver);
  }
  if (fsync(mDescriptor) != 0) return fail("cannot write " + mTemporary + " to the disk", errno);
  // The descriptor is cleared before close's result is checked, so the destructor never closes it
  // a second time.
  const int closed = close(mDescriptor);
  mDescriptor = -1;
  if (closed != 0) return fail("cannot write " + mTemporary + " to the disk", errno);
  if (mExisting == ExistingFile::kKeep) {
    // link() never replaces a name someone took meanwhile; file systems
    // without hard links fall back to rename after the check above.
    if (link(mTemporary.c_str(), mTarget.c_str()) == 0) {
      unlink(mTemporary.c_str());
    } else if (errno == EEXIST) {
      return fail("appeared while it was written; it was kept", 0);
    } else if (rename(mTemporary.c_str(), mTarget.c_str()) != 0) {
      return fail("cannot rename " + mTemporary + " to it", errno);
    }
  } else if (rename(mTemporary.c_str(), mTarget.c_str()) != 0) {
    return fail("cannot rename " + mTemporary + " to it", errno);
  }
  // Once the target name holds the content, mDone stops the destructor from unlinking the
  // temporary path.
  mDone = true;
  // The new name lasts through a power cut only once the folder is synced.
  const int folder = ::open(folderOf(mTarget).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (folder >= 0) {
    fsync(folder);
    close(folder);
  }
  return true;
}

void OutputFile::keep() {
  // The descriptor is closed and mDone is set, so the temporary stays on disk at temporaryPath().
  closeDescriptor();
  mDone = true;
}

}  // namespace fei4
