/*
 * Tests that scan results written by writeResultFile read back through the bare HDF5 C API with
 * the expected datasets, shapes and attributes, and that the plot script runs on a written file.
 * The File helper opens read-only and offers existence checks, whole-dataset reads into a vector,
 * and string or numeric attribute reads; each returns an empty or default value when the object is
 * missing. ResultFileTest gives each test an in-memory chip and a temporary folder, and its scan
 * helper fixes a 40 to 80 pulser sweep. Failure cases check the message text and that no extra
 * files remain in the folder.
 */
#include <gtest/gtest.h>
#include <hdf5.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <iterator>
#include <string>
#include <vector>

#include "scan/FakeScanTarget.h"
#include "scan/Plotter.h"
#include "scan/ResultFile.h"
#include "scan/Scans.h"
#include "tests/support/MountNamespace.h"
#include "tests/support/TempFolder.h"

namespace {

using fei4::kColumns;
using fei4::kRows;

// The file's content as a reader without our library sees it: the HDF5 C
// API, nothing else.
class File {
 public:
  // A failed open leaves mId negative; open() reports that and the destructor then skips the
  // close.
  explicit File(const std::string& path) : mId(H5Fopen(path.c_str(), H5F_ACC_RDONLY, H5P_DEFAULT)) {}
  ~File() {
    if (mId >= 0) H5Fclose(mId);
  }
  File(const File&) = delete;
  File& operator=(const File&) = delete;
  bool open() const { return mId >= 0; }
  bool has(const std::string& path) const { return H5Lexists(mId, path.c_str(), H5P_DEFAULT) > 0; }

  template <typename T>
  std::vector<T> read(const std::string& path, hid_t type, std::vector<hsize_t>* dims = nullptr) const {
    const hid_t set = H5Dopen2(mId, path.c_str(), H5P_DEFAULT);
    if (set < 0) return {};
    const hid_t space = H5Dget_space(set);
    const int rank = H5Sget_simple_extent_ndims(space);
    std::vector<hsize_t> shape(static_cast<std::size_t>(rank));
    H5Sget_simple_extent_dims(space, shape.data(), nullptr);
    hsize_t elements = 1;
    for (hsize_t d : shape) elements *= d;
    std::vector<T> data(elements);
    if (elements > 0) H5Dread(set, type, H5S_ALL, H5S_ALL, H5P_DEFAULT, data.data());
    H5Sclose(space);
    H5Dclose(set);
    if (dims) *dims = shape;
    return data;
  }

  // Reads the attribute as a variable-length string: HDF5 allocates the text into value, which is
  // copied and then released with H5free_memory. "<missing>" keeps an absent attribute apart from
  // an empty one.
  std::string text(const std::string& object, const char* name) const {
    const hid_t attr = H5Aopen_by_name(mId, object.c_str(), name, H5P_DEFAULT, H5P_DEFAULT);
    if (attr < 0) return "<missing>";
    const hid_t type = H5Aget_type(attr);
    char* value = nullptr;
    H5Aread(attr, type, &value);
    std::string out = value ? value : "";
    H5free_memory(value);
    H5Tclose(type);
    H5Aclose(attr);
    return out;
  }

  template <typename T>
  T number(const std::string& object, const char* name, hid_t type) const {
    T value{};
    const hid_t attr = H5Aopen_by_name(mId, object.c_str(), name, H5P_DEFAULT, H5P_DEFAULT);
    if (attr < 0) return value;
    H5Aread(attr, type, &value);
    H5Aclose(attr);
    return value;
  }

 private:
  hid_t mId;
};

// Memory layout for reading the hits table. Members are matched to the file's compound fields by
// name, so their order here need not follow the file's.
struct HitRow {
  std::uint16_t maskStep;
  std::uint16_t pulserDac;
  std::uint8_t column;
  std::uint16_t row;
  std::uint8_t tot;
};

class ResultFileTest : public ::testing::Test {
 protected:
  // A sweep of 40 to 80 in steps of 2 gives the 21 pulser values that form the last dimension of
  // the s-curve dataset.
  fei4::ScanResult scan(fei4::ScanKind kind, fei4::PixelRegion region) {
    fei4::ScanSettings s;
    s.kind = kind;
    s.region = region;
    s.pulserStart = 40;
    s.pulserStop = 80;
    s.pulserStep = 2;
    return fei4::runScan(chip, s);
  }

  fei4::FakeScanTarget chip;
  testsupport::TempFolder folder;
};

TEST_F(ResultFileTest, ThresholdScanReadsBackWithItsLayout) {
  const fei4::PixelRegion region{2, 5, 10, 30};
  const auto result = scan(fei4::ScanKind::Threshold, region);
  const std::string path = folder.path() + "/threshold.h5";
  ASSERT_TRUE(fei4::writeResultFile(result, path).ok);
  File f(path);
  ASSERT_TRUE(f.open());

  std::vector<hsize_t> dims;
  const auto threshold = f.read<float>("threshold", H5T_NATIVE_FLOAT, &dims);
  // The shape is the full matrix, rows then columns, whatever region was scanned.
  ASSERT_EQ(dims, (std::vector<hsize_t>{336, 80}));
  // [row][column], row 1 and column 1 at index 0.
  EXPECT_FLOAT_EQ(threshold[(12 - 1) * kColumns + (3 - 1)], result.threshold.at(3, 12));
  // Column 1 row 1 lies outside the region (columns 2-5, rows 10-30), so it has no fit; column 2
  // row 10 is the region's first corner and has one.
  EXPECT_TRUE(std::isnan(threshold[0]));
  EXPECT_FALSE(std::isnan(threshold[(10 - 1) * kColumns + (2 - 1)]));
  // Same values, NaN where there is no fit: compared bit for bit.
  const auto noise = f.read<float>("noise", H5T_NATIVE_FLOAT, &dims);
  ASSERT_EQ(noise.size(), result.noise.values().size());
  // memcmp is used instead of element comparison because NaN never compares equal to itself.
  EXPECT_EQ(std::memcmp(noise.data(), result.noise.values().data(), noise.size() * sizeof(float)), 0);
  EXPECT_TRUE(f.has("threshold_dac") && f.has("noise_dac") && f.has("scanned"));
  // A threshold scan writes no occupancy or ToT mean.
  EXPECT_FALSE(f.has("occupancy"));
  EXPECT_FALSE(f.has("tot_mean"));

  const auto scurves = f.read<std::uint32_t>("histograms/scurves", H5T_NATIVE_UINT32, &dims);
  ASSERT_EQ(dims, (std::vector<hsize_t>{336, 80, 21}));
  EXPECT_EQ(scurves, result.scurves);
  const auto dacs = f.read<int>("histograms/pulser_dac", H5T_NATIVE_INT);
  EXPECT_EQ(dacs, result.pulserDacs);

  EXPECT_EQ(f.text("/", "scan"), "threshold");
  EXPECT_EQ(f.text("/", "outcome"), "complete");
  EXPECT_EQ(f.text("/", "software_version"), fei4::softwareVersion());
  EXPECT_EQ(f.text("/", "start_time"), result.startTime);
  EXPECT_EQ(f.text("/", "end_time").size(), 24u);  // 2026-01-02T03:04:05.678Z
  EXPECT_DOUBLE_EQ(f.number<double>("/", "electrons_per_pulser_step", H5T_NATIVE_DOUBLE), 53.0);
  EXPECT_EQ(f.number<int>("settings", "pulser_step", H5T_NATIVE_INT), 2);
  EXPECT_EQ(f.number<int>("settings", "first_row", H5T_NATIVE_INT), 10);
  EXPECT_EQ(f.text("settings", "scan"), "threshold");

  const auto registers = f.read<std::uint16_t>("configuration/global_registers", H5T_NATIVE_UINT16, &dims);
  EXPECT_EQ(registers, result.configuration.globalRegisters);
  const auto tdac = f.read<std::uint8_t>("configuration/tdac", H5T_NATIVE_UINT8, &dims);
  EXPECT_EQ(dims, (std::vector<hsize_t>{336, 80}));
  EXPECT_EQ(tdac, result.configuration.tdac.values());
  for (const char* latch : {"enable", "fdac", "large_capacitor", "small_capacitor", "hitbus"}) {
    EXPECT_TRUE(f.has(std::string("configuration/") + latch)) << latch;
  }
  // Nothing left beside the file.
  EXPECT_NE(access((path + ".part").c_str(), F_OK), 0);
}

TEST_F(ResultFileTest, HitsAndRecordsReadBackAsCompoundRows) {
  const auto result = scan(fei4::ScanKind::Digital, fei4::PixelRegion{7, 8, 300, 336});
  const std::string path = folder.path() + "/digital.h5";
  ASSERT_TRUE(fei4::writeResultFile(result, path).ok);
  File f(path);
  ASSERT_TRUE(f.open());

  const auto occupancy = f.read<std::uint32_t>("occupancy", H5T_NATIVE_UINT32);
  EXPECT_EQ(occupancy, result.occupancy.values());
  // Column 8 row 336 lies inside the region (columns 7-8, rows 300-336). Each scanned pixel
  // carries 100 hits with the settings left at their defaults.
  EXPECT_EQ(occupancy[(336 - 1) * kColumns + (8 - 1)], 100u);

  // Read with a type of our own: members are found by name.
  const hid_t type = H5Tcreate(H5T_COMPOUND, sizeof(HitRow));
  H5Tinsert(type, "row", HOFFSET(HitRow, row), H5T_NATIVE_UINT16);
  H5Tinsert(type, "column", HOFFSET(HitRow, column), H5T_NATIVE_UINT8);
  H5Tinsert(type, "tot", HOFFSET(HitRow, tot), H5T_NATIVE_UINT8);
  H5Tinsert(type, "mask_step", HOFFSET(HitRow, maskStep), H5T_NATIVE_UINT16);
  H5Tinsert(type, "pulser_dac", HOFFSET(HitRow, pulserDac), H5T_NATIVE_UINT16);
  const auto hits = f.read<HitRow>("hits", type);
  H5Tclose(type);
  ASSERT_EQ(hits.size(), result.hits.size());
  // 2 columns × 37 rows = 74 pixels, each injected 100 times.
  ASSERT_EQ(hits.size(), 74u * 100u);
  // Stepping by 97 samples rows spread over the whole table instead of comparing all 7400.
  for (std::size_t i = 0; i < hits.size(); i += 97) {
    EXPECT_EQ(hits[i].column, result.hits[i].column);
    EXPECT_EQ(hits[i].row, result.hits[i].row);
    EXPECT_EQ(hits[i].tot, result.hits[i].tot);
    EXPECT_EQ(hits[i].maskStep, result.hits[i].maskStep);
  }
  // The hits dataset carries its total as an attribute.
  EXPECT_EQ(f.number<std::uint64_t>("hits", "total", H5T_NATIVE_UINT64), 7400u);
  EXPECT_EQ(f.read<std::uint32_t>("raw_records", H5T_NATIVE_UINT32), result.rawRecords);
}

TEST_F(ResultFileTest, TuningAndNoiseScansWriteTheirOwnParts) {
  fei4::FakeChipModel model;
  // A single noisy pixel, column 1 row 5, inside the region of columns 1-2 and rows 1-20.
  model.noisyPixels = {{1, 5}};
  fei4::FakeScanTarget noisy(model);
  fei4::ScanSettings s;
  s.kind = fei4::ScanKind::Noise;
  s.region = {1, 2, 1, 20};
  s.triggers = 1000;
  const auto noise = fei4::runScan(noisy, s);
  s.kind = fei4::ScanKind::TuneThreshold;
  // The tuning runs on the same chip after the noise scan.
  const auto tuning = fei4::runScan(noisy, s);
  ASSERT_TRUE(fei4::writeResultFile(noise, folder.path() + "/noise.h5").ok);
  ASSERT_TRUE(fei4::writeResultFile(tuning, folder.path() + "/tune.h5").ok);

  File n(folder.path() + "/noise.h5");
  struct Noisy {
    int column, row;
    std::uint32_t hits;
  };
  const hid_t type = H5Tcreate(H5T_COMPOUND, sizeof(Noisy));
  H5Tinsert(type, "column", HOFFSET(Noisy, column), H5T_NATIVE_INT);
  H5Tinsert(type, "row", HOFFSET(Noisy, row), H5T_NATIVE_INT);
  H5Tinsert(type, "hits", HOFFSET(Noisy, hits), H5T_NATIVE_UINT32);
  const auto listed = n.read<Noisy>("noisy_pixels", type);
  H5Tclose(type);
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0].column, 1);
  EXPECT_EQ(listed[0].row, 5);
  // In the row-major layout, index 4 × kColumns is row 5 column 1, the noisy pixel; its enable bit
  // is 0 after the scan.
  EXPECT_EQ(n.read<std::uint8_t>("enable_after", H5T_NATIVE_UINT8)[4 * kColumns], 0);
  EXPECT_EQ(n.number<std::uint64_t>("/", "triggers_sent", H5T_NATIVE_UINT64), 1000u);

  File t(folder.path() + "/tune.h5");
  EXPECT_EQ(t.read<std::uint8_t>("tuning/tdac_before", H5T_NATIVE_UINT8), tuning.tdacBefore.values());
  EXPECT_EQ(t.read<std::uint8_t>("tuning/tdac_after", H5T_NATIVE_UINT8), tuning.tdacAfter.values());
  EXPECT_TRUE(t.has("tuning/failed"));
  // Threshold tuning writes TDAC maps but no FDAC map.
  EXPECT_FALSE(t.has("tuning/fdac_after"));
}

TEST_F(ResultFileTest, AFileThatCannotBeWrittenIsAClearFailure) {
  const auto result = scan(fei4::ScanKind::Digital, fei4::PixelRegion{1, 1, 1, 1});
  struct Case {
    std::string path;
    const char* says;
  };
  // Each case names a phrase the failure message must contain.
  const Case cases[] = {
      {folder.path() + "/no/such/folder/x.h5", "does not exist"},
      {"", "no result file name"},
  };
  for (const Case& c : cases) {
    const fei4::Result status = fei4::writeResultFile(result, c.path);
    EXPECT_FALSE(status.ok) << c.path;
    EXPECT_NE(status.message.find(c.says), std::string::npos) << status.message;
  }
  // A name taken by a folder, or by an earlier result the caller did not
  // ask to replace: refused, and nothing is left beside it.
  const std::string taken = folder.path() + "/taken.h5";
  ASSERT_EQ(mkdir(taken.c_str(), 0700), 0);
  // A folder at the path is refused even with kReplace.
  fei4::Result status = fei4::writeResultFile(result, taken, fei4::ExistingFile::kReplace);
  EXPECT_FALSE(status.ok);
  EXPECT_NE(status.message.find("is a folder"), std::string::npos) << status.message;
  const std::string earlier = folder.write("earlier.h5", "an earlier result");
  // Without kReplace, an existing file is refused.
  status = fei4::writeResultFile(result, earlier);
  EXPECT_NE(status.message.find("already exists"), std::string::npos) << status.message;
  // The earlier file is plain text, so HDF5 failing to open it shows it was not overwritten.
  EXPECT_EQ(File(earlier).open(), false) << "the earlier file is untouched";
  EXPECT_TRUE(fei4::writeResultFile(result, earlier, fei4::ExistingFile::kReplace).ok);
  EXPECT_TRUE(File(earlier).open());
  const std::vector<std::string> left = {"earlier.h5", "taken.h5"};
  // Only the two names the test made remain: no partial file after either refusal or after the
  // replace.
  EXPECT_EQ(folder.names(), left);
}

// A disk that cannot take the file: a failure naming it, nothing left
// behind, and the program ends normally (HDF5 must not be left holding a
// file it could not close, or its exit handler crashes).
TEST_F(ResultFileTest, AFullDiskIsAFailureNotACrash) {
  std::string whyNot;
  // The tmpfs mount needs a private mount namespace; where one cannot be entered, the test is
  // skipped with the reason.
  if (!testsupport::enterPrivateMountNamespace(&whyNot)) GTEST_SKIP() << whyNot;
  const std::string small = folder.path() + "/small";
  ASSERT_EQ(mkdir(small.c_str(), 0700), 0);
  // A 256 KiB tmpfs; the 200 KiB filler leaves about 56 KiB, too little for the file of a
  // full-matrix digital scan.
  const testsupport::TmpfsMount disk(small, 256 << 10);
  ASSERT_TRUE(disk.mounted()) << disk.whyNot();
  folder.write("small/filler", std::string(200 << 10, 'f'));
  const auto result = scan(fei4::ScanKind::Digital, fei4::PixelRegion{1, 80, 1, 336});
  const fei4::Result status = fei4::writeResultFile(result, small + "/digital.h5");
  EXPECT_FALSE(status.ok);
  // The message must begin with the file name and then carry the system's error text.
  EXPECT_EQ(status.message.find("result file " + small + "/digital.h5: "), 0u) << status.message;
  EXPECT_NE(status.message.find("No space left"), std::string::npos) << status.message;
  EXPECT_EQ(std::filesystem::directory_iterator(small)->path().filename(), "filler");
  // Only the filler may remain in the folder afterwards.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(small), {}), 1);
}

TEST_F(ResultFileTest, PlotterDrawsThePicturesBesideTheFile) {
  const auto result = scan(fei4::ScanKind::Digital, fei4::PixelRegion{1, 2, 1, 8});
  // The space in the name checks that the plot command quotes the path.
  const std::string path = folder.path() + "/digital scan.h5";
  ASSERT_TRUE(fei4::writeResultFile(result, path).ok);
  EXPECT_NE(fei4::findPlotScript().find("fei4plot.py"), std::string::npos);
  EXPECT_NE(fei4::plotCommand(path).find("'" + path + "'"), std::string::npos) << fei4::plotCommand(path);
  const fei4::Result plotted = fei4::plotResultFile(path, std::chrono::seconds(120));
  ASSERT_TRUE(plotted.ok) << plotted.message;
  // The picture is named after the file's stem with an _occupancy suffix and is placed beside the
  // file.
  EXPECT_EQ(access((folder.path() + "/digital scan_occupancy.png").c_str(), R_OK), 0);

  // A file the script cannot read: a failure that says how to run it by hand.
  const std::string bad = folder.write("bad.h5", "not a result");
  // 120 seconds bounds how long the plot script may run.
  const fei4::Result refused = fei4::plotResultFile(bad, std::chrono::seconds(120));
  EXPECT_FALSE(refused.ok);
  EXPECT_NE(refused.message.find("plot script failed (exit status 1)"), std::string::npos)
      << refused.message;
  EXPECT_NE(refused.message.find("fei4plot.py"), std::string::npos);
}

}  // namespace
