/*
 * Runs the decode-check program as a child process and requires its exact output: five decoded
 * records (a data header, a hit, an address, a value and a service record) on stdout, nothing on
 * stderr, and exit status 0.
 */
#include <gtest/gtest.h>

#include <string>

#include "tests/support/Process.h"

namespace {

TEST(DecodeCheckProgram, PrintsTheFiveDecodedRecordsAndExitsZero) {
  const char* expected =
      ">>> decode_test\n"
      "----- Decoder Information -----\n"
      "Chip ID    : 0\n"
      "Trigger ID : 15\n"
      "BC ID      : 3\n"
      "\n"
      "----- Decoder Information -----\n"
      "Chip ID    : 0\n"
      "Column     : 120\n"
      "Row        : 257\n"
      "ToT top    : 4\n"
      "ToT bot    : 15\n"
      "\n"
      "----- Decoder Information -----\n"
      "Chip ID    : 0\n"
      "Reg Type   : 1\n"
      "Address    : 16513\n"
      "\n"
      "----- Decoder Information -----\n"
      "Chip ID    : 0\n"
      "Value      : 1\n"
      "\n"
      "----- Decoder Information -----\n"
      "Chip ID    : 0\n"
      "Service Recode : 17\n"
      "Error Counter  : 1023\n"
      "\n";
  // Arguments are ignored.
  for (const auto& args : {std::vector<std::string>{}, std::vector<std::string>{"-x", "extra"}}) {
    // Each run must start, finish before the helper's time-out and exit normally, so a crash fails
    // on `exited` with the signal shown rather than on the text comparison.
    const testsupport::ProcessResult r = testsupport::runProcess(FEI4_DECODE_CHECK_PATH, args);
    ASSERT_TRUE(r.started);
    ASSERT_FALSE(r.timedOut);
    ASSERT_TRUE(r.exited) << "signal " << r.signal;
    EXPECT_EQ(r.exitStatus, 0);
    EXPECT_EQ(r.out, expected);
    EXPECT_EQ(r.err, "");
  }
}

}  // namespace
