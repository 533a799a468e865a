#ifndef RUN_RUNFILE_H
#define RUN_RUNFILE_H

// The run file: one HDF5 file per data-taking run, written as the run goes
// (layout in run/README.md).
//
// Everything appended is held in memory until the next flush, which writes
// it to the file's extendible tables, rewrites the histograms and the
// counts, and has HDF5 write all it holds (H5Fflush). Between flushes the
// writer does not touch the file, so a run stopped by any means (a signal,
// SIGKILL, a crash, a lost board) leaves the file as the last flush left
// it: readable, with every record up to that flush, and marked incomplete
// (root attribute `complete` 0, `outcome` "incomplete"). close() marks it
// complete with the run's outcome.
//
// Flushes come when the flush interval has passed (checked at each append)
// and whenever a table's buffer reaches its limit, so memory stays bounded
// whatever the rate and the run's length.
//
// The file is written in HDF5's oldest compatible format: a file whose
// writer died opens without h5clear (the newer format marks a file open
// for writing and refuses to open it after a crash).

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "data/Clusterer.h"
#include "data/EventBuilder.h"
#include "data/RunHistograms.h"
#include "scan/ScanTarget.h"
#include "chip/Result.h"

namespace fei4 {

// Records as the host received them: all from one board message, so from
// one channel and at one host time.
struct RawRecords {
  int channel = 0;
  std::uint64_t message = 0;   // the board message's index in the run
  std::int64_t hostTimeNs = 0; // when the host received it (ns since the Unix epoch)
  const std::uint8_t* bytes = nullptr;
  std::size_t records = 0;     // bytes holds 3 * records bytes
};

// A chip's configuration when the run started, fed by the caller.
struct ChipStart {
  int channel = 0;
  std::string name;            // the layout's name of the chip, e.g. "0:0"
  ChipConfiguration configuration;  // empty maps are left out of the file
};

struct RunStart {
  std::uint64_t runNumber = 0;
  std::vector<ChipStart> chips;
  std::map<std::string, std::string> settings;  // trigger source, rates, limits, ...
};

struct RunFileOptions {
  std::chrono::milliseconds flushInterval{1000};
  // Rows a table holds in memory before a flush comes early.
  std::size_t bufferRows = std::size_t{1} << 20;
  int deflateLevel = 1;  // 0..9; 1 keeps up with a chip's full link rate
};

struct RunFileCounts {
  std::uint64_t records = 0;
  std::uint64_t messages = 0;
  std::uint64_t hits = 0;
  std::uint64_t events = 0;
  std::uint64_t clusters = 0;
  std::uint64_t flushes = 0;
};

class RunFile {
 public:
  // Creates a new file at `path` (an existing file is never replaced) and
  // writes the start: run number, times, version, settings, chips. Null
  // and `error` set when that fails.
  static std::unique_ptr<RunFile> create(const std::string& path, const RunStart& start,
                                         const RunFileOptions& options, std::string& error);
  RunFile(const RunFile&) = delete;
  RunFile& operator=(const RunFile&) = delete;
  // Without close(): flushes what is held and leaves the file incomplete.
  ~RunFile();

  Result appendRaw(const RawRecords& records);
  // The builder's complete events with their hits and the block's
  // clusters; they also fill the file's histograms.
  Result appendEvents(const EventBlock& block, const std::vector<Cluster>& clusters);
  // The run's histograms so far, written at every flush.
  const RunHistograms& histograms() const { return mHistograms; }
  // Flushes when the interval has passed.
  Result flushIfDue();
  Result flush();
  // Last flush, then `outcome` ("completed", "stopped", "failed: ...") and
  // the stop time; the file is complete.
  Result close(const std::string& outcome);

  // Everything appended so far, and what the last successful flush put
  // into the file (what a reader finds there if the run ends now).
  const RunFileCounts& counts() const { return mCounts; }
  const RunFileCounts& written() const { return mWritten; }
  const std::string& path() const { return mPath; }

  struct Tables;  // the file's HDF5 objects, in RunFile.cpp

 private:
  RunFile(std::string path, const RunFileOptions& options);
  Result fail(const std::string& what);
  void closeTables();

  std::string mPath;
  RunFileOptions mOptions;
  std::unique_ptr<Tables> mTables;
  RunHistograms mHistograms;
  RunFileCounts mCounts;
  RunFileCounts mWritten;
  std::chrono::steady_clock::time_point mLastFlush;
  Result mFailure = Result::success();

  // Rows waiting for the next flush.
  struct RawRow {
    std::uint8_t record[3];
    std::uint8_t channel;
    std::uint64_t message;
  };
  struct MessageRow {
    std::uint64_t message;
    std::uint64_t firstRecord;
    std::int64_t hostTimeNs;
    std::uint32_t records;
    std::uint8_t channel;
  };
  std::vector<RawRow> mRaw;
  std::vector<MessageRow> mMessages;
  std::vector<EventHit> mHits;
  std::vector<BuiltEvent> mEvents;
  std::vector<Cluster> mClusters;
};

}  // namespace fei4

#endif
