/*
 * Writes a data-taking run to an HDF5 file that other processes can read while it grows. `create`
 * writes the start of the run (root attributes, settings, each chip's configuration) under a
 * `.partial` name and creates every table and histogram dataset. It then switches the file to
 * single-writer/multiple-reader mode and links it to the run's name. `appendRaw` and
 * `appendEvents` only buffer rows and fill the histograms in memory; `flush` writes the buffered
 * rows in a fixed order, rewrites the histograms whole and syncs the file to disk, and runs once a
 * buffer reaches `bufferRows` or `flushInterval` has passed. `close` flushes, closes every HDF5
 * object, reopens the file to set the end-of-run attributes, and after the first failure every
 * later call returns that same failure.
 */
#include "run/RunFile.h"

#include <hdf5.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstddef>
#include <cstring>
#include <ctime>
#include <initializer_list>
#include <string>
#include <tuple>
#include <utility>

#include "scan/ResultFile.h"

namespace fei4 {

namespace {

// Stored as the root attribute `format_version` of every run file.
constexpr int kFormatVersion = 1;
// Chunk length, in rows, of every growing table; each table is extended and compressed in pieces
// of this many rows.
constexpr hsize_t kChunkRows = 16384;

// Owns one HDF5 identifier; the template argument is the call that ends it.
template <herr_t (*Release)(hid_t)>
class Owned {
 public:
  Owned() = default;
  explicit Owned(hid_t id) : mId(id) {}
  // A moved-from `Owned` holds `H5I_INVALID_HID`, so exactly one object releases the identifier.
  Owned(Owned&& other) noexcept : mId(std::exchange(other.mId, H5I_INVALID_HID)) {}
  Owned& operator=(Owned&& other) noexcept {
    if (this != &other) {
      reset();
      mId = std::exchange(other.mId, H5I_INVALID_HID);
    }
    return *this;
  }
  Owned(const Owned&) = delete;
  Owned& operator=(const Owned&) = delete;
  ~Owned() { reset(); }

  // Negative identifiers, whether the invalid value or a failed HDF5 call's result, are never
  // passed to `Release`, so wrapping a failed create is harmless.
  void reset() {
    if (mId >= 0) Release(mId);
    mId = H5I_INVALID_HID;
  }
  hid_t id() const { return mId; }
  explicit operator bool() const { return mId >= 0; }

 private:
  // Starts invalid, so a default-constructed member tests false until an identifier is moved in.
  hid_t mId = H5I_INVALID_HID;
};

using FileId = Owned<H5Fclose>;
using GroupId = Owned<H5Gclose>;
using DatasetId = Owned<H5Dclose>;
using SpaceId = Owned<H5Sclose>;
using TypeId = Owned<H5Tclose>;
using PropertyId = Owned<H5Pclose>;
using AttributeId = Owned<H5Aclose>;

// The writer reports failures in its Result; HDF5's own printing of its
// error stack stays off for the run file's calls.
template <typename Work>
auto withoutHdf5Printing(Work work) {
  // The current automatic error handler and its data are saved first and put back after `work`, so
  // printing elsewhere in the process is left as it was.
  H5E_auto2_t printer = nullptr;
  void* data = nullptr;
  H5Eget_auto2(H5E_DEFAULT, &printer, &data);
  H5Eset_auto2(H5E_DEFAULT, nullptr, nullptr);
  auto result = work();
  H5Eset_auto2(H5E_DEFAULT, printer, data);
  return result;
}

// Seconds and nanoseconds of the realtime clock joined into one count, e.g. 5 s and 20 ns give
// 5000000020.
std::int64_t unixNanoseconds() {
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  return static_cast<std::int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
}

// Whole seconds only: integer division drops the fraction before the UTC time is formatted.
std::string isoTime(std::int64_t nanoseconds) {
  const std::time_t seconds = static_cast<std::time_t>(nanoseconds / 1000000000);
  std::tm utc{};
  gmtime_r(&seconds, &utc);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &utc);
  return text;
}

// Sets an attribute, replacing one of the same name.
bool setAttribute(hid_t where, const char* name, hid_t type, const void* value) {
  // `H5Acreate2` does not replace an attribute of the same name, so an existing one is deleted
  // first; a failed delete fails the whole set.
  if (H5Aexists(where, name) > 0 && H5Adelete(where, name) < 0) return false;
  SpaceId scalar(H5Screate(H5S_SCALAR));
  AttributeId attribute(H5Acreate2(where, name, type, scalar.id(), H5P_DEFAULT, H5P_DEFAULT));
  return attribute && H5Awrite(attribute.id(), type, value) >= 0;
}
bool setAttribute(hid_t where, const char* name, std::uint64_t value) {
  return setAttribute(where, name, H5T_NATIVE_UINT64, &value);
}
bool setAttribute(hid_t where, const char* name, std::int64_t value) {
  return setAttribute(where, name, H5T_NATIVE_INT64, &value);
}
bool setAttribute(hid_t where, const char* name, const std::string& value) {
  // Variable-length UTF-8 text is written as a pointer to the characters, hence the address of
  // `chars` rather than the characters themselves.
  TypeId text(H5Tcopy(H5T_C_S1));
  H5Tset_size(text.id(), H5T_VARIABLE);
  H5Tset_cset(text.id(), H5T_CSET_UTF8);
  const char* chars = value.c_str();
  return setAttribute(where, name, text.id(), &chars);
}

// A compound type of the given members at their offsets in the C++ row.
struct Member {
  const char* name;
  std::size_t offset;
  hid_t type;
};
// Each member is placed at its byte offset in the C++ struct, so a vector of those structs can be
// written as it lies in memory.
TypeId compoundOf(std::size_t size, std::initializer_list<Member> members) {
  TypeId type(H5Tcreate(H5T_COMPOUND, size));
  for (const Member& m : members) H5Tinsert(type.id(), m.name, m.offset, m.type);
  return type;
}

// A fixed-shape dataset, chunked and compressed where it is large.
DatasetId fixedDataset(hid_t where, const char* name, hid_t type, const std::vector<hsize_t>& dims, int deflate) {
  // Small datasets stay contiguous; one of more than 4096 elements is chunked as a single chunk of
  // its full shape and deflated, e.g. a 336 x 80 map (26880 elements) is compressed whenever
  // `deflate` is above 0.
  SpaceId space(H5Screate_simple(static_cast<int>(dims.size()), dims.data(), nullptr));
  PropertyId create(H5Pcreate(H5P_DATASET_CREATE));
  hsize_t elements = 1;
  for (hsize_t d : dims) elements *= d;
  if (elements > 4096 && deflate > 0) {
    H5Pset_chunk(create.id(), static_cast<int>(dims.size()), dims.data());
    H5Pset_deflate(create.id(), static_cast<unsigned>(deflate));
  }
  return DatasetId(H5Dcreate2(where, name, type, space.id(), H5P_DEFAULT, create.id(), H5P_DEFAULT));
}

bool writeWhole(hid_t dataset, hid_t type, const void* data) {
  return H5Dwrite(dataset, type, H5S_ALL, H5S_ALL, H5P_DEFAULT, data) >= 0;
}

// A table that grows by rows: the memory type of its C++ row, stored packed.
class Table {
 public:
  Table() = default;
  // The file type is a packed copy of the memory type, so the stored rows carry no struct padding;
  // HDF5 converts between the two layouts on each write.
  Table(hid_t where, const char* name, TypeId memoryType, int deflate) : mMemoryType(std::move(memoryType)) {
    TypeId fileType(H5Tcopy(mMemoryType.id()));
    H5Tpack(fileType.id());
    const hsize_t start = 0, unlimited = H5S_UNLIMITED, chunk = kChunkRows;
    // Starts with 0 rows and no upper limit, which chunking requires; rows are added only by
    // `append`.
    SpaceId space(H5Screate_simple(1, &start, &unlimited));
    PropertyId create(H5Pcreate(H5P_DATASET_CREATE));
    H5Pset_chunk(create.id(), 1, &chunk);
    if (deflate > 0) {
      // The shuffle filter is added ahead of deflate only when compression is on.
      H5Pset_shuffle(create.id());
      H5Pset_deflate(create.id(), static_cast<unsigned>(deflate));
    }
    mDataset = DatasetId(H5Dcreate2(where, name, fileType.id(), space.id(), H5P_DEFAULT, create.id(), H5P_DEFAULT));
  }
  // Creation failures are not reported by the constructor; callers test `valid()` after building a
  // table.
  bool valid() const { return static_cast<bool>(mDataset) && static_cast<bool>(mMemoryType); }

  // Grows the dataset, then writes the rows into the new tail: with 100 rows stored and 50 added,
  // the extent becomes 150 and a hyperslab starting at 100 with count 50 receives them.
  template <typename Row>
  bool append(const std::vector<Row>& rows) {
    // An empty vector writes nothing and counts as success, so a flush with no new rows of a kind
    // still goes on.
    if (rows.empty()) return true;
    const hsize_t added = rows.size(), total = mRows + added;
    if (H5Dset_extent(mDataset.id(), &total) < 0) return false;
    SpaceId file(H5Dget_space(mDataset.id()));
    SpaceId memory(H5Screate_simple(1, &added, nullptr));
    if (!file || !memory || H5Sselect_hyperslab(file.id(), H5S_SELECT_SET, &mRows, nullptr, &added, nullptr) < 0 ||
        H5Dwrite(mDataset.id(), mMemoryType.id(), memory.id(), file.id(), H5P_DEFAULT, rows.data()) < 0) {
      return false;
    }
    // `mRows` advances only after a successful write, so a failed append leaves the next one
    // starting at the same offset.
    mRows = total;
    return true;
  }

 private:
  TypeId mMemoryType;
  DatasetId mDataset;
  hsize_t mRows = 0;
};

}  // namespace

// Every HDF5 object of an open run; destroying it closes them all, in reverse order of the
// members, so the file, declared first, closes last.
struct RunFile::Tables {
  FileId file;
  GroupId raw;
  Table records, messages, hits, events, clusters, rates;
  GroupId histograms;
  // Each histogram dataset is paired with the `RunHistograms` getter whose whole vector `flush`
  // writes into it.
  std::vector<std::pair<DatasetId, const std::vector<std::uint64_t>& (RunHistograms::*)() const>> binned;
  DatasetId occupancy;

  // One row per flush: the host time and the running totals of everything appended so far.
  struct RateRow {
    std::int64_t hostTimeNs;
    std::uint64_t records, messages, hits, events, clusters;
  };
};

// `mLastFlush` starts at construction, so the first timed flush comes one `flushInterval` after
// the file is created.
RunFile::RunFile(std::string path, const RunFileOptions& options)
    : mPath(std::move(path)), mOptions(options), mTables(std::make_unique<Tables>()),
      mLastFlush(std::chrono::steady_clock::now()) {}

// Returns the open run file, or `nullptr` with `error` set; nothing is left under the run's name
// or under the partial name when creation fails.
std::unique_ptr<RunFile> RunFile::create(const std::string& path, const RunStart& start,
                                         const RunFileOptions& options, std::string& error) {
  std::unique_ptr<RunFile> run(new RunFile(path, options));
  // The start is written under this name: a process ended before the start
  // is complete leaves this name, never an unreadable file under the run's.
  const std::string partial = path + ".partial";
  // Clamps the compression level to 0..9, e.g. -1 becomes 0 (no compression) and 12 becomes 9.
  const int deflate = options.deflateLevel < 0 ? 0 : options.deflateLevel > 9 ? 9 : options.deflateLevel;
  const std::string made = withoutHdf5Printing([&]() -> std::string {
    Tables& t = *run->mTables;
    // H5F_ACC_EXCL: a run file never replaces an earlier one. The newest
    // format, which single-writer/multiple-reader mode needs.
    PropertyId access(H5Pcreate(H5P_FILE_ACCESS));
    H5Pset_libver_bounds(access.id(), H5F_LIBVER_LATEST, H5F_LIBVER_LATEST);
    // An existing run file is refused before anything is created; the exclusive create below also
    // refuses an existing partial file.
    if (::access(path.c_str(), F_OK) == 0) return "the run file " + path + " exists already; a run never replaces one";
    t.file = FileId(H5Fcreate(partial.c_str(), H5F_ACC_EXCL, H5P_DEFAULT, access.id()));
    if (!t.file) {
      return "cannot create " + partial + " (" + (errno == EEXIST ? "it exists already" : std::strerror(errno)) + ")";
    }
    const hid_t root = t.file.id();
    const std::int64_t now = unixNanoseconds();
    // `complete` stays 0 and `outcome` stays "incomplete" until `close` marks the end, so a file
    // from an interrupted run says so.
    bool good = setAttribute(root, "format", std::string("fei4 run file")) &&
                setAttribute(root, "format_version", std::uint64_t{kFormatVersion}) &&
                setAttribute(root, "software_version", std::string(softwareVersion())) &&
                setAttribute(root, "run_number", start.runNumber) && setAttribute(root, "start_time", isoTime(now)) &&
                setAttribute(root, "start_time_ns", now) &&
                setAttribute(root, "complete", std::uint64_t{0}) &&
                setAttribute(root, "outcome", std::string("incomplete"));

    GroupId settings(H5Gcreate2(root, "settings", H5P_DEFAULT, H5P_DEFAULT, H5P_DEFAULT));
    good = good && settings;
    // Each run setting becomes a string attribute of the settings group, named as in
    // `start.settings`.
    for (const auto& [name, value] : start.settings) good = good && setAttribute(settings.id(), name.c_str(), value);

    GroupId chips(H5Gcreate2(root, "chips", H5P_DEFAULT, H5P_DEFAULT, H5P_DEFAULT));
    good = good && chips;
    for (const ChipStart& chip : start.chips) {
      // One group per chip, named after its channel, e.g. channel 3 gives "channel3".
      const std::string name = "channel" + std::to_string(chip.channel);
      GroupId g(H5Gcreate2(chips.id(), name.c_str(), H5P_DEFAULT, H5P_DEFAULT, H5P_DEFAULT));
      good = good && g && setAttribute(g.id(), "channel", std::uint64_t(static_cast<std::uint64_t>(chip.channel))) &&
             setAttribute(g.id(), "name", chip.name);
      if (!good) break;
      const auto& registers = chip.configuration.globalRegisters;
      // The registers are written uncompressed as a 1-D array indexed by position; an empty
      // register list writes no dataset.
      if (!registers.empty()) {
        DatasetId d = fixedDataset(g.id(), "global_registers", H5T_NATIVE_UINT16, {registers.size()}, 0);
        good = good && d && writeWhole(d.id(), H5T_NATIVE_UINT16, registers.data());
      }
      const std::pair<const char*, const PixelMap<std::uint8_t>*> maps[] = {
          {"enable", &chip.configuration.enable},
          {"tdac", &chip.configuration.tdac},
          {"fdac", &chip.configuration.fdac},
          {"large_capacitor", &chip.configuration.largeCapacitor},
          {"small_capacitor", &chip.configuration.smallCapacitor},
          {"hitbus", &chip.configuration.hitBus}};
      for (const auto& [mapName, map] : maps) {
        // An empty map writes no dataset, but a map of any other size than `kPixels` makes the
        // whole create fail with a message naming the chip and map.
        if (map->empty()) continue;
        if (map->values().size() != static_cast<std::size_t>(kPixels)) {
          return "chip " + chip.name + ": the " + mapName + " map holds " + std::to_string(map->values().size()) +
                 " values, not " + std::to_string(kPixels);
        }
        DatasetId d = fixedDataset(g.id(), mapName, H5T_NATIVE_UINT8, {kRows, kColumns}, deflate);
        good = good && d && writeWhole(d.id(), H5T_NATIVE_UINT8, map->values().data());
      }
    }
    if (!good) return "cannot write the start of the run into " + path;

    // Each raw record is stored as an array of 3 bytes, matching the 3 bytes per record that
    // `appendRaw` copies.
    TypeId record(H5Tarray_create2(H5T_NATIVE_UINT8, 1, std::array<hsize_t, 1>{3}.data()));
    t.raw = GroupId(H5Gcreate2(root, "raw", H5P_DEFAULT, H5P_DEFAULT, H5P_DEFAULT));
    if (!t.raw) return "cannot create the raw group in " + path;
    // The raw records and the messages they came in sit in the raw group; hits, events, clusters
    // and rates sit at the root.
    t.records = Table(t.raw.id(), "records",
                      compoundOf(sizeof(RawRow), {{"record", offsetof(RawRow, record), record.id()},
                                                  {"channel", offsetof(RawRow, channel), H5T_NATIVE_UINT8},
                                                  {"message", offsetof(RawRow, message), H5T_NATIVE_UINT64}}),
                      deflate);
    t.messages = Table(t.raw.id(), "messages",
                       compoundOf(sizeof(MessageRow),
                                  {{"message", offsetof(MessageRow, message), H5T_NATIVE_UINT64},
                                   {"channel", offsetof(MessageRow, channel), H5T_NATIVE_UINT8},
                                   {"first_record", offsetof(MessageRow, firstRecord), H5T_NATIVE_UINT64},
                                   {"records", offsetof(MessageRow, records), H5T_NATIVE_UINT32},
                                   {"host_time_ns", offsetof(MessageRow, hostTimeNs), H5T_NATIVE_INT64}}),
                       deflate);
    t.hits = Table(root, "hits",
                   compoundOf(sizeof(EventHit), {{"event", offsetof(EventHit, event), H5T_NATIVE_UINT64},
                                                 {"trigger", offsetof(EventHit, trigger), H5T_NATIVE_UINT64},
                                                 {"channel", offsetof(EventHit, channel), H5T_NATIVE_UINT8},
                                                 {"column", offsetof(EventHit, column), H5T_NATIVE_UINT8},
                                                 {"row", offsetof(EventHit, row), H5T_NATIVE_UINT16},
                                                 {"tot", offsetof(EventHit, tot), H5T_NATIVE_UINT8},
                                                 {"relative_bcid", offsetof(EventHit, relativeBcid), H5T_NATIVE_UINT8},
                                                 {"lv1id", offsetof(EventHit, lv1id), H5T_NATIVE_UINT8},
                                                 {"charge", offsetof(EventHit, charge), H5T_NATIVE_FLOAT},
                                                 {"cluster", offsetof(EventHit, cluster), H5T_NATIVE_UINT64}}),
                   deflate);
    t.events = Table(root, "events",
                     compoundOf(sizeof(BuiltEvent), {{"event", offsetof(BuiltEvent, event), H5T_NATIVE_UINT64},
                                                     {"trigger", offsetof(BuiltEvent, trigger), H5T_NATIVE_UINT64},
                                                     {"channel", offsetof(BuiltEvent, channel), H5T_NATIVE_UINT8},
                                                     {"lv1id", offsetof(BuiltEvent, lv1id), H5T_NATIVE_UINT8},
                                                     {"first_bcid", offsetof(BuiltEvent, firstBcid), H5T_NATIVE_UINT16},
                                                     {"headers", offsetof(BuiltEvent, headers), H5T_NATIVE_UINT8},
                                                     {"flags", offsetof(BuiltEvent, flags), H5T_NATIVE_UINT8},
                                                     {"first_hit", offsetof(BuiltEvent, firstHit), H5T_NATIVE_UINT64},
                                                     {"hits", offsetof(BuiltEvent, hits), H5T_NATIVE_UINT32}}),
                     deflate);
    t.clusters = Table(root, "clusters",
                       compoundOf(sizeof(Cluster), {{"cluster", offsetof(Cluster, cluster), H5T_NATIVE_UINT64},
                                                    {"event", offsetof(Cluster, event), H5T_NATIVE_UINT64},
                                                    {"trigger", offsetof(Cluster, trigger), H5T_NATIVE_UINT64},
                                                    {"channel", offsetof(Cluster, channel), H5T_NATIVE_UINT8},
                                                    {"size", offsetof(Cluster, size), H5T_NATIVE_UINT16},
                                                    {"columns", offsetof(Cluster, columns), H5T_NATIVE_UINT8},
                                                    {"rows", offsetof(Cluster, rows), H5T_NATIVE_UINT16},
                                                    {"charge", offsetof(Cluster, charge), H5T_NATIVE_FLOAT},
                                                    {"tot_sum", offsetof(Cluster, totSum), H5T_NATIVE_UINT32},
                                                    {"seed_column", offsetof(Cluster, seedColumn), H5T_NATIVE_UINT8},
                                                    {"seed_row", offsetof(Cluster, seedRow), H5T_NATIVE_UINT16},
                                                    {"seed_tot", offsetof(Cluster, seedTot), H5T_NATIVE_UINT8},
                                                    {"centre_column", offsetof(Cluster, centreColumn), H5T_NATIVE_FLOAT},
                                                    {"centre_row", offsetof(Cluster, centreRow), H5T_NATIVE_FLOAT}}),
                       deflate);
    using Rate = Tables::RateRow;
    // Rates are never compressed: level 0 is passed whatever the options say.
    t.rates = Table(root, "rates",
                    compoundOf(sizeof(Rate), {{"host_time_ns", offsetof(Rate, hostTimeNs), H5T_NATIVE_INT64},
                                              {"records", offsetof(Rate, records), H5T_NATIVE_UINT64},
                                              {"messages", offsetof(Rate, messages), H5T_NATIVE_UINT64},
                                              {"hits", offsetof(Rate, hits), H5T_NATIVE_UINT64},
                                              {"events", offsetof(Rate, events), H5T_NATIVE_UINT64},
                                              {"clusters", offsetof(Rate, clusters), H5T_NATIVE_UINT64}}),
                    0);
    // All six tables must exist; a failure in any of them fails the create.
    for (const Table* table : {&t.records, &t.messages, &t.hits, &t.events, &t.clusters, &t.rates}) {
      if (!table->valid()) return "cannot create the tables of " + path;
    }

    t.histograms = GroupId(H5Gcreate2(root, "histograms", H5P_DEFAULT, H5P_DEFAULT, H5P_DEFAULT));
    if (!t.histograms) return "cannot create the histograms of " + path;
    const hid_t h = t.histograms.id();
    const hsize_t channels = kChannels;
    // Occupancy is a 3-D dataset of channels x rows x columns, rewritten whole at every flush.
    t.occupancy = fixedDataset(h, "occupancy", H5T_NATIVE_UINT32, {channels, kRows, kColumns}, deflate);
    const std::tuple<const char*, hsize_t, const std::vector<std::uint64_t>& (RunHistograms::*)() const> binned[] = {
        {"tot", RunHistograms::kTotBins, &RunHistograms::tot},
        {"relative_bcid", RunHistograms::kRelativeBcidBins, &RunHistograms::relativeBcid},
        {"lv1id", RunHistograms::kLv1idBins, &RunHistograms::lv1id},
        {"cluster_size", RunHistograms::kClusterSizeBins, &RunHistograms::clusterSize},
        {"cluster_charge", RunHistograms::kChargeBins, &RunHistograms::clusterCharge},
        {"cluster_tot_sum", RunHistograms::kTotSumBins, &RunHistograms::clusterTotSum}};
    // Each binned histogram is a channels x bins table of 64-bit counts; its getter is kept even
    // when creation failed, since the create is abandoned in that case anyway.
    bool histogramsMade = static_cast<bool>(t.occupancy);
    for (const auto& [name, bins, getter] : binned) {
      DatasetId d = fixedDataset(h, name, H5T_NATIVE_UINT64, {channels, bins}, 0);
      histogramsMade = histogramsMade && d;
      t.binned.emplace_back(std::move(d), getter);
    }
    {
      // The charge histogram is opened again by name only to attach its bin width in electrons.
      DatasetId charge(H5Dopen2(h, "cluster_charge", H5P_DEFAULT));
      histogramsMade = histogramsMade && charge &&
             setAttribute(charge.id(), "bin_width_electrons", std::uint64_t(RunHistograms::kChargeBinWidth));
    }
    // Every group, table and dataset is created and flushed before the switch below, since nothing
    // is created after it.
    if (!histogramsMade || H5Fflush(root, H5F_SCOPE_GLOBAL) < 0) return "cannot write the start of the run into " + path;
    // From here on HDF5 orders its writes so that the file on disk is
    // consistent at every moment: a writer killed even in the middle of a
    // flush leaves the file as the flush before left it.
    if (H5Fstart_swmr_write(root) < 0) return "cannot start writing " + path + " as it goes";
    // Only a file that opens takes the run's name; link() does not replace
    // a file that appeared meanwhile.
    if (::link(partial.c_str(), path.c_str()) != 0) {
      // On failure the partial file is removed by the failure path below, as the file was created.
      return "cannot name the run file " + path + " (" + std::strerror(errno) + ")";
    }
    ::unlink(partial.c_str());
    // An empty text means success; any other text is the error returned to the caller.
    return "";
  });
  // The tables are closed before the partial file is unlinked, so HDF5 holds no open handle to a
  // removed file.
  if (!made.empty()) {
    error = made;
    // A file this call created (exclusively, so no one else's) goes again.
    const bool created = static_cast<bool>(run->mTables->file);
    run->closeTables();
    if (created) ::unlink(partial.c_str());
    return nullptr;
  }
  return run;
}

// After `close` the tables are gone and the destructor does nothing; otherwise it flushes what is
// buffered and closes, ignoring the result.
RunFile::~RunFile() {
  if (!mTables) return;
  flush();
  closeTables();
}

// Resetting `mTables` destroys every HDF5 object of the run; after this `flush` and `close` report
// "closed already".
void RunFile::closeTables() {
  // Closing writes what HDF5 still holds; on a full disk that fails, which
  // the last flush has reported already.
  withoutHdf5Printing([this] {
    mTables.reset();
    return 0;
  });
}

// The failure is kept in `mFailure`, so it is returned by every later append, flush and close.
Result RunFile::fail(const std::string& what) {
  mFailure = Result::failed("run file " + mPath + ": " + what);
  return mFailure;
}

// Buffers one message of raw records; with 10 records counted before it and 4 records in it, the
// message row gets first_record 10 and its records become rows 10 to 13.
Result RunFile::appendRaw(const RawRecords& in) {
  // After a recorded failure nothing more is buffered; the stored failure is returned unchanged.
  if (!mFailure) return mFailure;
  // A caller's mistake is refused alone: the file keeps taking the rest.
  if (in.channel < 0 || in.channel >= kChannels) {
    return Result::failed("run file " + mPath + ": channel " + std::to_string(in.channel) + " is outside 0..7");
  }
  mMessages.push_back(MessageRow{in.message, mCounts.records, in.hostTimeNs, static_cast<std::uint32_t>(in.records),
                                 static_cast<std::uint8_t>(in.channel)});
  for (std::size_t i = 0; i < in.records; ++i) {
    // Records lie back to back in `in.bytes`, 3 bytes each.
    const std::uint8_t* r = in.bytes + 3 * i;
    mRaw.push_back(RawRow{{r[0], r[1], r[2]}, static_cast<std::uint8_t>(in.channel), in.message});
  }
  mCounts.records += in.records;
  ++mCounts.messages;
  // A buffer that reaches `bufferRows` flushes at once; otherwise a flush happens only if the
  // interval has passed.
  if (mRaw.size() >= mOptions.bufferRows || mMessages.size() >= mOptions.bufferRows) return flush();
  return flushIfDue();
}

// Histograms take the block at once and are cumulative for the run; events, hits and clusters wait
// in their buffers until the next flush.
Result RunFile::appendEvents(const EventBlock& block, const std::vector<Cluster>& clusters) {
  if (!mFailure) return mFailure;
  mHistograms.fill(block, clusters);
  mEvents.insert(mEvents.end(), block.events.begin(), block.events.end());
  mHits.insert(mHits.end(), block.hits.begin(), block.hits.end());
  mClusters.insert(mClusters.end(), clusters.begin(), clusters.end());
  mCounts.events += block.events.size();
  mCounts.hits += block.hits.size();
  mCounts.clusters += clusters.size();
  // Any one of the three buffers reaching `bufferRows` triggers a flush.
  if (mHits.size() >= mOptions.bufferRows || mEvents.size() >= mOptions.bufferRows ||
      mClusters.size() >= mOptions.bufferRows) {
    return flush();
  }
  return flushIfDue();
}

// HDF5 reports a failed write without its cause; a folder left without
// room is by far the likeliest one, and worth saying.
static std::string diskFullHint(const std::string& path) {
  // Checks the folder holding the file: "runs/a.h5" gives "runs", "/a.h5" gives "/" and "a.h5"
  // gives ".".
  const std::size_t slash = path.rfind('/');
  const std::string folder = slash == std::string::npos ? "." : (slash == 0 ? "/" : path.substr(0, slash));
  struct statvfs room {};
  if (::statvfs(folder.c_str(), &room) != 0) return "";
  // Free space for unprivileged writers: available blocks times fragment size.
  const unsigned long long freeBytes = static_cast<unsigned long long>(room.f_bavail) * room.f_frsize;
  constexpr unsigned long long kNearlyFull = 1ull << 20;
  // The hint is added only below 1 MiB free; a failed `statvfs` adds nothing.
  return freeBytes < kNearlyFull ? " (is the disk full?)" : "";
}

// When no flush is due the stored result is returned, which is success unless an earlier call
// failed.
Result RunFile::flushIfDue() {
  if (std::chrono::steady_clock::now() - mLastFlush < mOptions.flushInterval) return mFailure;
  return flush();
}

// Writes every buffered row, rewrites the histograms and syncs the file; the rate row records the
// running totals at this flush.
Result RunFile::flush() {
  if (!mFailure) return mFailure;
  // Called after `close` or after a failed create, the flush fails and records that failure.
  if (!mTables) return fail("closed already");
  Tables& t = *mTables;
  const std::int64_t now = unixNanoseconds();
  ++mCounts.flushes;
  const Tables::RateRow rate{now, mCounts.records, mCounts.messages, mCounts.hits, mCounts.events, mCounts.clusters};
  const std::string problem = withoutHdf5Printing([&]() -> std::string {
    // In this order, so that a flush cut short by the end of the process
    // leaves no row naming a row not yet written: a message's records
    // before it, a cluster's and an event's hits before them, the rates row
    // (which holds the counts of the flush) last.
    if (!t.records.append(mRaw) || !t.messages.append(mMessages)) return "cannot write the raw records";
    if (!t.hits.append(mHits) || !t.clusters.append(mClusters) || !t.events.append(mEvents)) {
      return "cannot write events, hits or clusters";
    }
    if (!t.rates.append(std::vector<Tables::RateRow>{rate})) return "cannot write the rates";
    // The histograms are written whole each time, so the file always holds the totals as of its
    // last flush.
    bool good = writeWhole(t.occupancy.id(), H5T_NATIVE_UINT32, mHistograms.occupancy().data());
    for (const auto& [dataset, getter] : t.binned) {
      good = good && writeWhole(dataset.id(), H5T_NATIVE_UINT64, (mHistograms.*getter)().data());
    }
    if (!good) return "cannot write the histograms";
    if (H5Fflush(t.file.id(), H5F_SCOPE_GLOBAL) < 0) return "cannot flush";
    // H5Fflush leaves the bytes in the system's cache, safe from the end of
    // this process but not from a power cut or a crash of the machine.
    void* handle = nullptr;
    // The driver's handle is read as a file descriptor and synced to disk; if no handle is
    // returned, the sync is skipped and the flush still succeeds.
    if (H5Fget_vfd_handle(t.file.id(), H5P_DEFAULT, &handle) >= 0 && handle != nullptr &&
        ::fsync(*static_cast<int*>(handle)) != 0) {
      return std::string("cannot write to the disk (") + std::strerror(errno) + ")";
    }
    return "";
  });
  // Buffers are emptied even when the write failed; since the failure is recorded, nothing is
  // appended after it.
  mRaw.clear();
  mMessages.clear();
  mEvents.clear();
  mHits.clear();
  mClusters.clear();
  mLastFlush = std::chrono::steady_clock::now();
  if (!problem.empty()) return fail(problem + diskFullHint(mPath));
  // `mWritten` advances only on success, so the counts `close` writes are those of the last flush
  // that reached the file.
  mWritten = mCounts;
  return mFailure;
}

// A second call to `close` fails with "closed already".
Result RunFile::close(const std::string& outcome) {
  if (!mTables) return fail("closed already");
  Result flushed = flush();
  closeTables();  // every object, the file last; ends the writing mode
  const std::int64_t now = unixNanoseconds();
  // Attributes cannot change while the file is written as it goes: the
  // end of the run is marked in the file opened once more.
  const bool marked = withoutHdf5Printing([&] {
    // Reopened without the single-writer mode, so the root attributes can be changed.
    FileId file(H5Fopen(mPath.c_str(), H5F_ACC_RDWR, H5P_DEFAULT));
    if (!file) return false;
    const hid_t root = file.id();
    // A failed flush leaves the file incomplete: what it holds is not all
    // the run had.
    if (!flushed) return setAttribute(root, "outcome", "failed: " + flushed.message);
    // Only after a good last flush are the totals, stop time and outcome written and `complete`
    // set to 1.
    return setAttribute(root, "records", mWritten.records) && setAttribute(root, "events", mWritten.events) &&
           setAttribute(root, "hits", mWritten.hits) && setAttribute(root, "clusters", mWritten.clusters) &&
           setAttribute(root, "stop_time", isoTime(now)) && setAttribute(root, "stop_time_ns", now) &&
           setAttribute(root, "outcome", outcome) && setAttribute(root, "complete", std::uint64_t{1});
  });
  // A failed last flush is returned before a failed marking, so the caller sees the first cause.
  if (!flushed) return flushed;
  if (!marked) return fail("cannot mark the run file complete");
  return Result::success();
}

}  // namespace fei4
