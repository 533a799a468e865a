// The run file writer's refusals: what it says and what it leaves on disk
// when the caller hands it something wrong. (The file's contents as h5py
// reads them, a killed writer and a full disk: run/tests/test_run_file.py.)
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <string>

#include "run/RunFile.h"
#include "tests/support/TempFolder.h"

namespace {

bool exists(const std::string& path) {
  struct stat info{};
  return ::stat(path.c_str(), &info) == 0;
}

TEST(RunFileWriter, AChipMapOfTheWrongSizeIsRefusedAndLeavesNoFile) {
  testsupport::TempFolder folder;
  const std::string path = folder.path() + "/run.h5";
  fei4::RunStart start;
  fei4::ChipStart chip;
  chip.channel = 2;
  chip.name = "0:2";
  chip.configuration.tdac.values().assign(100, 0);
  start.chips.push_back(chip);
  std::string error;
  EXPECT_EQ(fei4::RunFile::create(path, start, {}, error), nullptr);
  EXPECT_NE(error.find("chip 0:2"), std::string::npos) << error;
  EXPECT_NE(error.find("tdac map holds 100 values, not 26880"), std::string::npos) << error;
  EXPECT_FALSE(exists(path));
  EXPECT_FALSE(exists(path + ".partial"));
}

TEST(RunFileWriter, AFolderThatIsNotThereIsNamed) {
  testsupport::TempFolder folder;
  const std::string path = folder.path() + "/missing/run.h5";
  std::string error;
  EXPECT_EQ(fei4::RunFile::create(path, {}, {}, error), nullptr);
  EXPECT_NE(error.find(path + ".partial"), std::string::npos) << error;
  EXPECT_NE(error.find("No such file or directory"), std::string::npos) << error;
}

// Records said to come from a channel the board does not have are refused
// alone: the rest of the run is still written, and the file completes.
TEST(RunFileWriter, AChannelOutsideTheBoardIsRefusedAndTheRunGoesOn) {
  testsupport::TempFolder folder;
  const std::string path = folder.path() + "/run.h5";
  std::string error;
  auto file = fei4::RunFile::create(path, {}, {}, error);
  ASSERT_NE(file, nullptr) << error;
  const std::uint8_t record[3] = {0xE9, 0x00, 0x01};
  ASSERT_TRUE(file->appendRaw({0, 0, 0, record, 1}));
  const fei4::Result refused = file->appendRaw({8, 1, 0, record, 1});
  EXPECT_FALSE(refused);
  EXPECT_NE(refused.message.find("channel 8 is outside 0..7"), std::string::npos) << refused.message;
  EXPECT_TRUE(file->appendRaw({7, 2, 0, record, 1}));
  EXPECT_TRUE(file->close("completed"));
  EXPECT_EQ(file->written().records, 2u);
  EXPECT_EQ(file->written().messages, 2u);
}

TEST(RunFileWriter, ClosingTwiceIsRefused) {
  testsupport::TempFolder folder;
  std::string error;
  auto file = fei4::RunFile::create(folder.path() + "/run.h5", {}, {}, error);
  ASSERT_NE(file, nullptr) << error;
  EXPECT_TRUE(file->close("completed"));
  const fei4::Result again = file->close("completed");
  EXPECT_FALSE(again);
  EXPECT_NE(again.message.find("closed already"), std::string::npos);
  EXPECT_EQ(file->written().records, 0u);
}

}  // namespace
