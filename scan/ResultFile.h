#ifndef SCAN_RESULTFILE_H
#define SCAN_RESULTFILE_H

#include <memory>
#include <string>

#include "scan/ScanResult.h"
#include "chip/Result.h"
#include "text/OutputFile.h"

namespace fei4 {

// The library's version as written into result files: the project version
// and, when the build came from a git checkout, its commit.
const char* softwareVersion();

// A scan's result file, written while the scan runs so that an end of any
// kind (a signal, a crash, SIGKILL, a full disk, a lost board) loses at most
// the step under way. start() checks the name (text/OutputFile.h) and
// creates a temporary beside it holding the settings, with the outcome
// "incomplete"; addStep() appends the hits and raw records each finished
// step added and flushes; finish() writes the maps and the outcome and gives
// the file its name. A temporary left by a process that died opens with
// h5py as it is (HDF5's default file format keeps no open-for-writing mark,
// so no repair step is needed); its outcome says "incomplete". Layout in
// scan/README.md.
class ResultFileWriter {
 public:
  // What becomes of a file that could not be finished: kept under its
  // temporary name (a scan's measurements) or removed.
  enum class PartialFile { kKeep, kRemove };
  ResultFileWriter(std::string path, ExistingFile existing, PartialFile partial = PartialFile::kKeep);
  ResultFileWriter(const ResultFileWriter&) = delete;
  ResultFileWriter& operator=(const ResultFileWriter&) = delete;
  // An unfinished file is closed and left on disk, marked incomplete.
  ~ResultFileWriter();

  Result start(const ScanResult& result);
  // Where the file is until finish() renames it.
  const std::string& temporaryPath() const;
  Result addStep(const ScanResult& result);
  Result finish(const ScanResult& result);

 private:
  struct Open;
  Result failed(const std::string& what, bool keepWhatWasWritten);
  void close();

  OutputFile mOutput;
  PartialFile mPartial;
  std::unique_ptr<Open> mOpen;
};

// A whole result at once: start() and finish() of a ResultFileWriter. By
// default an existing file at the name is kept and the write refused.
Result writeResultFile(const ScanResult& result, const std::string& path,
                       ExistingFile existing = ExistingFile::kKeep);

}  // namespace fei4

#endif
