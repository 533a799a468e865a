/*
 * Writes a scan's result as an HDF5 file in stages, into a temporary that is committed to the
 * target at the end. start creates the temporary, writes a description marked incomplete and the
 * settings, and creates the growing hits dataset. addStep reserves disk room, then appends the
 * hits and raw records that came since the previous call. finish adds a last step, writes the
 * final description and every map, closes the file and commits it. Handle owns HDF5 identifiers,
 * QuietErrors stops HDF5 printing during each stage, and Writer keeps the first failure so that
 * later writes do nothing.
 */
#include "scan/ResultFile.h"

#include <hdf5.h>

#include <algorithm>
#include <cstddef>
#include <cstdio>
#include <initializer_list>
#include <string>
#include <utility>
#include <vector>

#include "text/OutputFile.h"
#include "scan/ScanTable.h"

#ifndef FEI4_SCAN_VERSION
// This is the text softwareVersion reports when the build gives no version.
#define FEI4_SCAN_VERSION "unknown"
#endif

namespace fei4 {

namespace {

// One HDF5 identifier and the call that releases it.
class Handle {
 public:
  using Close = herr_t (*)(hid_t);
  Handle(hid_t id, Close close) : mId(id), mClose(close) {}
  // The moved-from handle is set to -1, so only one handle ever closes the identifier.
  Handle(Handle&& other) noexcept : mId(other.mId), mClose(other.mClose) { other.mId = -1; }
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  Handle& operator=(Handle&& other) noexcept {
    if (this != &other) {
      // The identifier held so far is closed before the other one is taken over.
      if (mId >= 0) mClose(mId);
      mId = std::exchange(other.mId, -1);
      mClose = other.mClose;
    }
    return *this;
  }
  ~Handle() {
    if (mId >= 0) mClose(mId);
  }
  hid_t get() const { return mId; }
  bool valid() const { return mId >= 0; }
  // Hands the identifier over to be closed by the caller.
  hid_t release() {
    // After release the destructor closes nothing; finish uses this to call H5Fclose itself and
    // check its status.
    const hid_t id = mId;
    mId = -1;
    return id;
  }

 private:
  hid_t mId;
  Close mClose;
};

// HDF5 prints its error stack by default; the writer reports through its
// Result instead, so printing is off while a file is written.
class QuietErrors {
 public:
  QuietErrors() {
    // The current handler and its data are saved so the destructor can put them back.
    H5Eget_auto2(H5E_DEFAULT, &mFunction, &mData);
    H5Eset_auto2(H5E_DEFAULT, nullptr, nullptr);
  }
  QuietErrors(const QuietErrors&) = delete;
  QuietErrors& operator=(const QuietErrors&) = delete;
  ~QuietErrors() { H5Eset_auto2(H5E_DEFAULT, mFunction, mData); }

 private:
  H5E_auto2_t mFunction = nullptr;
  void* mData = nullptr;
};

// Maps a C++ type to HDF5's native memory type; using a type with no specialization fails at link
// time.
template <typename T>
hid_t nativeType();
template <>
hid_t nativeType<std::uint8_t>() {
  return H5T_NATIVE_UINT8;
}
template <>
hid_t nativeType<std::uint16_t>() {
  return H5T_NATIVE_UINT16;
}
template <>
hid_t nativeType<std::uint32_t>() {
  return H5T_NATIVE_UINT32;
}
template <>
hid_t nativeType<std::uint64_t>() {
  return H5T_NATIVE_UINT64;
}
template <>
hid_t nativeType<int>() {
  return H5T_NATIVE_INT;
}
template <>
hid_t nativeType<float>() {
  return H5T_NATIVE_FLOAT;
}
template <>
hid_t nativeType<double>() {
  return H5T_NATIVE_DOUBLE;
}

// Writes datasets and attributes; the first failure is kept and every later
// call does nothing, so the writing code reads as a plain list.
class Writer {
 public:
  explicit Writer(hid_t file) : mFile(file) {}

  bool ok() const { return mError.empty(); }
  const std::string& error() const { return mError; }

  Handle group(const char* path) {
    // After an earlier failure no group is created; the handle holds -1 and check keeps the first
    // error, not this one.
    Handle g(ok() ? H5Gcreate2(mFile, path, H5P_DEFAULT, H5P_DEFAULT, H5P_DEFAULT) : -1, H5Gclose);
    check(g.valid(), std::string("cannot create group ") + path);
    return g;
  }

  template <typename T>
  void dataset(hid_t where, const char* name, const std::vector<hsize_t>& dims, const T* data) {
    datasetOf(where, name, dims, data, nativeType<T>());
  }

  // A dataset of `type` (in memory and in the file), compressed when large.
  void datasetOf(hid_t where, const char* name, const std::vector<hsize_t>& dims, const void* data,
                 hid_t type) {
    if (!ok()) return;
    Handle space(H5Screate_simple(static_cast<int>(dims.size()), dims.data(), nullptr), H5Sclose);
    Handle properties(H5Pcreate(H5P_DATASET_CREATE), H5Pclose);
    hsize_t elements = 1;
    for (hsize_t d : dims) elements *= d;
    // Datasets under 4096 elements, or with no deflate filter available, are written contiguous
    // and uncompressed.
    if (elements >= kCompressFrom && H5Zfilter_avail(H5Z_FILTER_DEFLATE) > 0) {
      // About 64 k elements per chunk, cut along the first axis.
      std::vector<hsize_t> chunk = dims;
      // Example: a {336, 80} map has 26880 elements, perFirst 80, so 65536/80 = 819 is clamped to
      // 336 and the whole map is one chunk; a {336, 80, 256} histogram has perFirst 20480 and gets
      // 3 rows per chunk. Since elements is at least 4096 here, neither dims[0] nor perFirst is
      // zero.
      const hsize_t perFirst = elements / dims[0];
      chunk[0] = std::max<hsize_t>(1, std::min<hsize_t>(dims[0], kChunkElements / perFirst));
      H5Pset_chunk(properties.get(), static_cast<int>(chunk.size()), chunk.data());
      H5Pset_deflate(properties.get(), 4);
    }
    Handle set(H5Dcreate2(where, name, type, space.get(), H5P_DEFAULT, properties.get(), H5P_DEFAULT),
               H5Dclose);
    check(set.valid(), std::string("cannot create dataset ") + name);
    // A dataset with zero elements is still created, but nothing is written to it.
    if (!ok() || elements == 0) return;
    check(H5Dwrite(set.get(), type, H5S_ALL, H5S_ALL, H5P_DEFAULT, data) >= 0,
          std::string("cannot write dataset ") + name);
  }

  template <typename T>
  void pixelMap(hid_t where, const char* name, const PixelMap<T>& map) {
    // An empty map means not measured and gets no dataset.
    if (map.empty()) return;
    // The row-major [row][column] storage matches the {kRows, kColumns} shape, so the vector is
    // written as it is.
    dataset(where, name, {kRows, kColumns}, map.values().data());
  }

  // A map the scan table lists among the scan's products (by its path, e.g.
  // "tuning/tdac_after"); written when the scan got as far as filling it.
  template <typename T>
  void product(const ScanDefinition& scan, hid_t where, const std::string& path, const PixelMap<T>& map) {
    if (map.empty() || !scan.produces(path)) return;
    const std::size_t slash = path.rfind('/');
    // Only the last part of the path names the dataset inside where: tuning/tdac_after becomes
    // tdac_after.
    const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    dataset(where, name.c_str(), {kRows, kColumns}, map.values().data());
  }

  template <typename T>
  void attribute(hid_t where, const char* name, T value) {
    // An existing attribute of the same name is deleted first, so start's attributes can be
    // written again by finish.
    if (!ok() || !removeAttribute(where, name)) return;
    Handle space(H5Screate(H5S_SCALAR), H5Sclose);
    Handle attr(H5Acreate2(where, name, nativeType<T>(), space.get(), H5P_DEFAULT, H5P_DEFAULT), H5Aclose);
    check(attr.valid() && H5Awrite(attr.get(), nativeType<T>(), &value) >= 0,
          std::string("cannot write attribute ") + name);
  }

  void attribute(hid_t where, const char* name, const std::string& value) {
    if (!ok() || !removeAttribute(where, name)) return;
    Handle type(H5Tcopy(H5T_C_S1), H5Tclose);
    // A variable-length UTF-8 string type; H5Awrite then takes the address of the char pointer,
    // which is why &text is passed.
    H5Tset_size(type.get(), H5T_VARIABLE);
    H5Tset_cset(type.get(), H5T_CSET_UTF8);
    Handle space(H5Screate(H5S_SCALAR), H5Sclose);
    Handle attr(H5Acreate2(where, name, type.get(), space.get(), H5P_DEFAULT, H5P_DEFAULT), H5Aclose);
    const char* text = value.c_str();
    check(attr.valid() && H5Awrite(attr.get(), type.get(), &text) >= 0,
          std::string("cannot write attribute ") + name);
  }

  // An extendible one-dimensional dataset of `type`, grown as a scan goes.
  Handle growingDataset(hid_t where, const char* name, hid_t type) {
    if (!ok()) return Handle(-1, H5Dclose);
    // Starts with zero elements and no upper limit; HDF5 lets only chunked datasets grow, hence
    // the chunk size set below.
    const hsize_t none = 0;
    const hsize_t unlimited = H5S_UNLIMITED;
    Handle space(H5Screate_simple(1, &none, &unlimited), H5Sclose);
    Handle properties(H5Pcreate(H5P_DATASET_CREATE), H5Pclose);
    const hsize_t chunk = kGrowingChunk;
    H5Pset_chunk(properties.get(), 1, &chunk);
    if (H5Zfilter_avail(H5Z_FILTER_DEFLATE) > 0) H5Pset_deflate(properties.get(), 4);
    Handle set(H5Dcreate2(where, name, type, space.get(), H5P_DEFAULT, properties.get(), H5P_DEFAULT),
               H5Dclose);
    check(set.valid(), std::string("cannot create dataset ") + name);
    return set;
  }

  // Appends count elements of `type` to a dataset made by growingDataset.
  void append(hid_t set, const char* name, hid_t type, const void* data, hsize_t count) {
    if (!ok() || count == 0) return;
    Handle before(H5Dget_space(set), H5Sclose);
    hsize_t size = 0;
    // Reads the current length so the new elements go after it.
    H5Sget_simple_extent_dims(before.get(), &size, nullptr);
    const hsize_t grown = size + count;
    bool good = H5Dset_extent(set, &grown) >= 0;
    // The space is read again after the extent changed, since the old one still has the old size.
    Handle space(good ? H5Dget_space(set) : -1, H5Sclose);
    good = good && space.valid() &&
           H5Sselect_hyperslab(space.get(), H5S_SELECT_SET, &size, nullptr, &count, nullptr) >= 0;
    Handle memory(H5Screate_simple(1, &count, nullptr), H5Sclose);
    good = good && H5Dwrite(set, type, memory.get(), space.get(), H5P_DEFAULT, data) >= 0;
    check(good, std::string("cannot write dataset ") + name);
  }

  void fail(const std::string& what) { check(false, what); }


  // A one-dimensional attribute of variable-length UTF-8 strings.
  void stringList(hid_t where, const char* name, const std::vector<std::string>& values) {
    if (!ok()) return;
    Handle type(H5Tcopy(H5T_C_S1), H5Tclose);
    H5Tset_size(type.get(), H5T_VARIABLE);
    H5Tset_cset(type.get(), H5T_CSET_UTF8);
    const hsize_t count = values.size();
    Handle space(H5Screate_simple(1, &count, nullptr), H5Sclose);
    Handle attr(H5Acreate2(where, name, type.get(), space.get(), H5P_DEFAULT, H5P_DEFAULT), H5Aclose);
    std::vector<const char*> texts;
    for (const std::string& value : values) texts.push_back(value.c_str());
    // An empty list creates an attribute of length zero and skips the write.
    check(attr.valid() && (texts.empty() || H5Awrite(attr.get(), type.get(), texts.data()) >= 0),
          std::string("cannot write attribute ") + name);
  }

 private:
  static constexpr hsize_t kCompressFrom = 4096;
  static constexpr hsize_t kGrowingChunk = 16384;

  // Attributes written when the scan starts are written again at its end.
  bool removeAttribute(hid_t where, const char* name) {
    const htri_t exists = H5Aexists(where, name);
    // A negative result from H5Aexists is an error; a present attribute must also be deleted
    // successfully.
    check(exists >= 0 && (exists == 0 || H5Adelete(where, name) >= 0),
          std::string("cannot write attribute ") + name);
    return ok();
  }

  static constexpr hsize_t kChunkElements = 65536;

  void check(bool good, const std::string& what) {
    // Only the first failure is kept; every public call checks ok() and does nothing after it.
    if (!good && mError.empty()) mError = what;
  }

  hid_t mFile;
  std::string mError;
};

// The settings group holds the scan's name and one attribute per setting field.
void writeSettings(Writer& w, const ScanResult& r) {
  Handle g = w.group("settings");
  if (!w.ok()) return;
  w.attribute(g.get(), "scan", std::string(scanName(r.settings.kind)));
  for (const SettingField& field : settingFields(r.settings)) {
    std::visit(
        [&](auto* value) {
          using T = std::remove_const_t<std::remove_pointer_t<decltype(value)>>;
          // bool becomes int and size_t becomes uint64, so each value maps onto a nativeType
          // specialization.
          if constexpr (std::is_same_v<T, bool>) {
            w.attribute(g.get(), field.name, static_cast<int>(*value));
          } else if constexpr (std::is_same_v<T, std::size_t>) {
            w.attribute(g.get(), field.name, static_cast<std::uint64_t>(*value));
          } else {
            w.attribute(g.get(), field.name, *value);
          }
        },
        field.value);
  }
}

void writeConfiguration(Writer& w, const ChipConfiguration& c) {
  Handle g = w.group("configuration");
  if (!w.ok()) return;
  if (!c.globalRegisters.empty()) {
    // The global registers are written only when the configuration has them.
    w.dataset(g.get(), "global_registers", {c.globalRegisters.size()}, c.globalRegisters.data());
  }
  // Each latch's map is reached through its member pointer; empty maps are skipped by pixelMap.
  for (const ConfigurationLatch& latch : kConfigurationLatches) w.pixelMap(g.get(), latch.name, c.*latch.map);
}

void writeHistograms(Writer& w, const ScanDefinition& scan, const ScanResult& r) {
  // A histogram is written only when it was filled and the scan table lists it.
  const bool scurves = !r.scurves.empty() && scan.produces("histograms/scurves");
  const bool tot = !r.totHistogram.empty() && scan.produces("histograms/tot");
  if (!scurves && !tot) return;
  Handle g = w.group("histograms");
  if (!w.ok()) return;
  if (scurves) {
    // The third axis is as long as pulserDacs, which is written next to it as pulser_dac.
    w.dataset(g.get(), "scurves", {kRows, kColumns, r.pulserDacs.size()}, r.scurves.data());
    w.dataset(g.get(), "pulser_dac", {r.pulserDacs.size()}, r.pulserDacs.data());
  }
  if (tot) {
    w.dataset(g.get(), "tot", {kRows, kColumns, static_cast<hsize_t>(kTotBins)}, r.totHistogram.data());
  }
}

// A compound type built member by member; closed with the handle.
Handle compound(std::size_t size,
                std::initializer_list<std::pair<const char*, std::pair<std::size_t, hid_t>>> fields) {
  Handle type(H5Tcreate(H5T_COMPOUND, size), H5Tclose);
  for (const auto& [name, where] : fields) H5Tinsert(type.get(), name, where.first, where.second);
  return type;
}

Handle hitType() {
  // The offsets come from StoredHit itself, so the hits in memory can be written as they are.
  return compound(sizeof(StoredHit), {{"mask_step", {offsetof(StoredHit, maskStep), H5T_NATIVE_UINT16}},
                                      {"pulser_dac", {offsetof(StoredHit, pulserDac), H5T_NATIVE_UINT16}},
                                      {"column", {offsetof(StoredHit, column), H5T_NATIVE_UINT8}},
                                      {"row", {offsetof(StoredHit, row), H5T_NATIVE_UINT16}},
                                      {"tot", {offsetof(StoredHit, tot), H5T_NATIVE_UINT8}}});
}

void writeRounds(Writer& w, hid_t where, const ScanResult& r) {
  Handle type = compound(sizeof(TuningRound),
                         {{"threshold_mean", {offsetof(TuningRound, thresholdMean), H5T_NATIVE_DOUBLE}},
                          {"threshold_sigma", {offsetof(TuningRound, thresholdSigma), H5T_NATIVE_DOUBLE}},
                          {"tot_mean", {offsetof(TuningRound, totMean), H5T_NATIVE_DOUBLE}},
                          {"tot_sigma", {offsetof(TuningRound, totSigma), H5T_NATIVE_DOUBLE}},
                          {"gdac", {offsetof(TuningRound, gdac), H5T_NATIVE_UINT32}},
                          {"prmp_vbpf", {offsetof(TuningRound, feedback), H5T_NATIVE_UINT32}}});
  // Written even with no rounds, as a dataset of length zero.
  w.datasetOf(where, "rounds", {r.rounds.size()}, r.rounds.data(), type.get());
}

void writeTuning(Writer& w, const ScanDefinition& scan, const ScanResult& r) {
  const bool registers = !r.globalRegistersAfter.empty() && scan.produces("tuning/global_registers_after");
  // The tuning group is created only when a trim map or the register product exists.
  if (r.tdacAfter.empty() && r.fdacAfter.empty() && !registers) return;
  Handle g = w.group("tuning");
  if (!w.ok()) return;
  if (registers) {
    w.dataset(g.get(), "global_registers_after", {r.globalRegistersAfter.size()}, r.globalRegistersAfter.data());
  }
  if (scan.produces("tuning/rounds")) writeRounds(w, g.get(), r);
  w.product(scan, g.get(), "tuning/tdac_before", r.tdacBefore);
  w.product(scan, g.get(), "tuning/tdac_after", r.tdacAfter);
  w.product(scan, g.get(), "tuning/fdac_before", r.fdacBefore);
  w.product(scan, g.get(), "tuning/fdac_after", r.fdacAfter);
  w.product(scan, g.get(), "tuning/failed", r.failed);
}

void writeNoise(Writer& w, const ScanDefinition& scan, hid_t root, const ScanResult& r) {
  if (!scan.produces("noisy_pixels")) return;
  Handle type = compound(sizeof(NoisyPixel), {{"column", {offsetof(NoisyPixel, column), H5T_NATIVE_INT}},
                                              {"row", {offsetof(NoisyPixel, row), H5T_NATIVE_INT}},
                                              {"hits", {offsetof(NoisyPixel, hits), H5T_NATIVE_UINT32}}});
  // noisy_pixels, enable_after and triggers_sent are written only for scans whose table lists
  // noisy_pixels.
  w.datasetOf(root, "noisy_pixels", {r.noisyPixels.size()}, r.noisyPixels.data(), type.get());
  w.product(scan, root, "enable_after", r.enableAfter);
  w.attribute(root, "triggers_sent", r.triggersSent);
}

// The root's description of the scan; written when it starts and again,
// with the outcome, at its end.
void writeDescription(Writer& w, hid_t root, const ScanResult& r) {
  w.attribute(root, "scan", std::string(scanDefinition(r.settings.kind).name));
  w.attribute(root, "outcome", std::string(outcomeName(r.outcome)));
  w.attribute(root, "message", r.message);
  // "not reached" stands in when no restore message was recorded.
  w.attribute(root, "chip_restore", r.chipRestore.empty() ? std::string("not reached") : r.chipRestore);
  w.attribute(root, "software_version", std::string(softwareVersion()));
  w.attribute(root, "start_time", r.startTime);
  w.attribute(root, "end_time", r.endTime);
  w.attribute(root, "duration_s", r.seconds);
  w.attribute(root, "electrons_per_pulser_step", r.electronsPerPulserStep);
  // configuration_source is written only when it is known.
  if (!r.configurationSource.empty()) w.attribute(root, "configuration_source", r.configurationSource);
  w.attribute(root, "steps_done", r.stepsDone);
  w.attribute(root, "steps_total", r.stepsTotal);
}

void writeMaps(Writer& w, hid_t root, const ScanResult& r) {
  const ScanDefinition& scan = scanDefinition(r.settings.kind);
  w.stringList(root, "pictures", scan.pictures);
  // scanned is written whenever it is filled, whatever the scan table lists.
  w.pixelMap(root, "scanned", r.scanned);
  w.product(scan, root, "occupancy", r.occupancy);
  w.product(scan, root, "threshold", r.threshold);
  w.product(scan, root, "noise", r.noise);
  w.product(scan, root, "threshold_dac", r.thresholdDac);
  w.product(scan, root, "noise_dac", r.noiseDac);
  w.product(scan, root, "tot_mean", r.totMean);
  w.product(scan, root, "tot_sigma", r.totSigma);
  writeHistograms(w, scan, r);
  writeTuning(w, scan, r);
  writeNoise(w, scan, root, r);
}

// The outcome start writes, which finish replaces; a file abandoned mid-scan keeps it.
const char* const kIncomplete = "incomplete";

// Room kept free beyond the data itself: HDF5's own records (object
// headers, chunk indexes, the free-space and superblock updates of a close).
constexpr std::size_t kRoomBeyondData = 256 << 10;

// What finish() writes besides the hits: every map and histogram, at most
// their size in memory (compression only makes them smaller).
std::size_t mapBytes(const ScanResult& r) {
  // The first list counts one byte per element and the others four; a one-byte 336 x 80 map adds
  // 26880.
  std::size_t bytes = 0;
  for (std::size_t size :
       {r.scanned.values().size(), r.configuration.enable.values().size(), r.configuration.tdac.values().size(),
        r.configuration.fdac.values().size(), r.configuration.largeCapacitor.values().size(),
        r.configuration.smallCapacitor.values().size(), r.configuration.hitBus.values().size(),
        r.tdacBefore.values().size(), r.tdacAfter.values().size(), r.fdacBefore.values().size(),
        r.fdacAfter.values().size(), r.failed.values().size(), r.enableAfter.values().size()})
    bytes += size;
  for (std::size_t size : {r.occupancy.values().size(), r.scurves.size(), r.totHistogram.size()})
    bytes += 4 * size;
  for (std::size_t size : {r.thresholdDac.values().size(), r.noiseDac.values().size(), r.threshold.values().size(),
                           r.noise.values().size(), r.totMean.values().size(), r.totSigma.values().size()})
    bytes += 4 * size;
  // The record lists are counted at their in-memory size.
  return bytes + r.noisyPixels.size() * sizeof(NoisyPixel) + r.rounds.size() * sizeof(TuningRound) +
         r.globalRegistersAfter.size() * sizeof(r.globalRegistersAfter[0]);
}

}  // namespace

struct ResultFileWriter::Open {
  Open(hid_t fileId, hid_t type) : file(fileId, H5Fclose), hitType(type, H5Tclose) {}
  // Declared first, so closed last: HDF5 closes a file whose objects are
  // all closed without leaving work for its exit handler.
  Handle file;
  Handle hitType;
  Handle hits{-1, H5Dclose};
  Handle rawRecords{-1, H5Dclose};
  // How many hits and raw records of the result are already in the file; addStep appends only what
  // lies beyond.
  std::size_t hitsWritten = 0;
  std::size_t recordsWritten = 0;
  // The configuration is written once, at the first step whose configuration has global registers,
  // or in finish.
  bool configurationWritten = false;
};

ResultFileWriter::ResultFileWriter(std::string path, ExistingFile existing, PartialFile partial)
    : mOutput(std::move(path), existing), mPartial(partial) {}

ResultFileWriter::~ResultFileWriter() {
  // mOpen is still set only when neither finish nor a failure closed the file, so the file is
  // closed here and kept only in kKeep mode.
  if (!mOpen) return;
  close();
  if (mPartial == PartialFile::kKeep) mOutput.keep();
}

void ResultFileWriter::close() {
  // Closing can make HDF5 print errors, so printing is off for it.
  QuietErrors quiet;
  mOpen.reset();
}

Result ResultFileWriter::failed(const std::string& problem, bool keepWhatWasWritten) {
  close();
  // OutputFile's messages name the file already.
  const std::string named = mOutput.target() + ": ";
  // Removes a leading "target: " from the problem, so "out.h5: disk full" becomes "disk full" and
  // the file is not named twice.
  const std::string what = problem.rfind(named, 0) == 0 ? problem.substr(named.size()) : problem;
  // The partial file is kept only when the caller says its contents are usable and the mode allows
  // keeping it.
  if (keepWhatWasWritten && mPartial == PartialFile::kKeep) {
    mOutput.keep();
    return Result::failed("result file " + mOutput.target() + ": " + what + "; what was written so far is in " +
                           mOutput.temporaryPath() + ", marked incomplete");
  }
  return Result::failed("result file " + mOutput.target() + ": " + what);
}

Result ResultFileWriter::start(const ScanResult& result) {
  if (mOutput.target().empty()) return Result::failed("no result file name given");
  if (!mOutput.open()) return Result::failed("result file " + mOutput.error());
  QuietErrors quiet;
  Handle access(H5Pcreate(H5P_FILE_ACCESS), H5Pclose);
  // Closing the file closes whatever is still open in it, so a failure on
  // the way never leaves a half-closed file for the library's exit.
  H5Pset_fclose_degree(access.get(), H5F_CLOSE_STRONG);
  const hid_t file = H5Fcreate(mOutput.temporaryPath().c_str(), H5F_ACC_TRUNC, H5P_DEFAULT, access.get());
  // false: nothing useful was written yet, so no partial file is offered.
  if (file < 0) return failed("cannot create " + mOutput.temporaryPath(), false);
  // The hit type is set later, once the hits dataset exists.
  mOpen = std::make_unique<Open>(file, -1);
  // HDF5 opens the temporary again by name: it must be the file created
  // above, not one put in its place meanwhile.
  void* handle = nullptr;
  // With the default file driver the handle points to the file descriptor, which is compared with
  // the file OutputFile opened.
  if (H5Fget_vfd_handle(file, access.get(), &handle) < 0 || handle == nullptr ||
      !mOutput.sameFile(*static_cast<int*>(handle)))
    return failed(mOutput.temporaryPath() + " was replaced while it was opened", false);
  Handle type = hitType();
  Writer w(file);
  ScanResult begun = result;
  // The description is first written with a Failed outcome, and the outcome and message attributes
  // are then replaced.
  begun.outcome = ScanOutcome::Failed;
  writeDescription(w, file, begun);
  w.attribute(file, "outcome", std::string(kIncomplete));
  w.attribute(file, "message",
              std::string("the scan did not end: this file holds the settings and the hits of the steps "
                          "finished before it stopped"));
  writeSettings(w, result);
  mOpen->hits = w.growingDataset(file, "hits", type.get());
  // The type is kept open for the appends of later steps.
  mOpen->hitType = std::move(type);
  // Flushed so what is written so far is complete on disk before the scan goes on.
  if (w.ok() && H5Fflush(file, H5F_SCOPE_GLOBAL) < 0) w.fail("cannot flush");
  if (!w.ok()) return failed(w.error(), false);
  return Result::success();
}

const std::string& ResultFileWriter::temporaryPath() const { return mOutput.temporaryPath(); }

Result ResultFileWriter::addStep(const ScanResult& result) {
  if (!mOpen) return Result::failed("result file " + mOutput.target() + ": not open");
  // HDF5 cannot close a file cleanly once a write of it failed: the room
  // for the step is taken first, and a full disk stops the scan with the
  // file as the last step left it.
  const std::size_t newBytes = (result.hits.size() - std::min(result.hits.size(), mOpen->hitsWritten)) *
                                   sizeof(StoredHit) +
                               (result.rawRecords.size() - std::min(result.rawRecords.size(), mOpen->recordsWritten)) *
                                   sizeof(std::uint32_t);
  // Example: 1000 new hits and 500 new records reserve 1000 * sizeof(StoredHit) + 2000 bytes plus
  // 256 KiB. std::min makes a result with fewer entries than already written count as zero.
  if (!mOutput.reserve(newBytes + kRoomBeyondData)) return failed(mOutput.error(), true);
  QuietErrors quiet;
  const hid_t file = mOpen->file.get();
  Writer w(file);
  if (!mOpen->configurationWritten && !result.configuration.globalRegisters.empty()) {
    writeConfiguration(w, result.configuration);
    mOpen->configurationWritten = true;
  }
  if (result.hits.size() > mOpen->hitsWritten) {
    w.append(mOpen->hits.get(), "hits", mOpen->hitType.get(), result.hits.data() + mOpen->hitsWritten,
             result.hits.size() - mOpen->hitsWritten);
    mOpen->hitsWritten = result.hits.size();
  }
  if (result.rawRecords.size() > mOpen->recordsWritten) {
    // raw_records is created only at the first step that brings records.
    if (!mOpen->rawRecords.valid()) mOpen->rawRecords = w.growingDataset(file, "raw_records", H5T_NATIVE_UINT32);
    w.append(mOpen->rawRecords.get(), "raw_records", H5T_NATIVE_UINT32,
             result.rawRecords.data() + mOpen->recordsWritten, result.rawRecords.size() - mOpen->recordsWritten);
    mOpen->recordsWritten = result.rawRecords.size();
  }
  // steps_done and steps_total are rewritten at each step, so a partial file shows how far the
  // scan got.
  w.attribute(file, "steps_done", result.stepsDone);
  w.attribute(file, "steps_total", result.stepsTotal);
  if (w.ok() && H5Fflush(file, H5F_SCOPE_GLOBAL) < 0) w.fail("cannot flush");
  if (!w.ok()) return failed(w.error(), true);
  return Result::success();
}

Result ResultFileWriter::finish(const ScanResult& result) {
  // A last step first, so every hit and record is in the file before the maps.
  if (Result added = addStep(result); !added) return added;
  if (!mOutput.reserve(mapBytes(result) + kRoomBeyondData)) return failed(mOutput.error(), true);
  QuietErrors quiet;
  const hid_t file = mOpen->file.get();
  Writer w(file);
  // Reached when no step had global registers; the configuration is written now as it is.
  if (!mOpen->configurationWritten) writeConfiguration(w, result.configuration);
  // Overwrites start's incomplete outcome and message with the real ones.
  writeDescription(w, file, result);
  writeMaps(w, file, result);
  w.attribute(mOpen->hits.get(), "total", result.totalHits);
  w.attribute(mOpen->hits.get(), "stray", result.strayHits);
  if (mOpen->rawRecords.valid()) w.attribute(mOpen->rawRecords.get(), "total", result.totalRecords);
  if (w.ok() && H5Fflush(file, H5F_SCOPE_GLOBAL) < 0) w.fail("cannot flush");
  if (!w.ok()) return failed(w.error(), true);
  // The datasets and the type are closed before the file, and the file is released, so H5Fclose's
  // own status can be checked.
  mOpen->hits = Handle(-1, H5Dclose);
  mOpen->rawRecords = Handle(-1, H5Dclose);
  mOpen->hitType = Handle(-1, H5Tclose);
  const hid_t id = mOpen->file.release();
  mOpen.reset();
  if (H5Fclose(id) < 0) return failed("cannot close it", true);
  // The temporary becomes the target only after a clean close.
  if (mOutput.commit()) return Result::success();
  if (mPartial == PartialFile::kRemove) return Result::failed("result file " + mOutput.error());
  mOutput.keep();
  // In kKeep mode the temporary stays, and the message says where the result is.
  return Result::failed("result file " + mOutput.error() + "; the result is in " + mOutput.temporaryPath());
}

const char* softwareVersion() { return FEI4_SCAN_VERSION; }

Result writeResultFile(const ScanResult& result, const std::string& path, ExistingFile existing) {
  // The result is still in memory: a file that failed half-way is of no use.
  ResultFileWriter writer(path, existing, ResultFileWriter::PartialFile::kRemove);
  if (Result started = writer.start(result); !started) return started;
  // finish alone adds every hit and map, as no step was written after start.
  return writer.finish(result);
}

}  // namespace fei4
