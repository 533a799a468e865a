// The libraries' log sink: the default prints each line on its stream at its
// level, whatever the caller's thread; a sink installed on a thread takes
// that thread's lines, and only those.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <thread>
#include <vector>

#include "comm/CommunicationMgr.h"
#include "comm/GlobalConfig.h"
#include "comm/LogSink.h"
#include "daq/Decoder.h"
#include "daq/Operation.h"
#include "tests/support/OutputCapture.h"

namespace {

using testsupport::printedBy;
using testsupport::VerbosityScope;

// Keeps every line of the levels up to its verbosity.
class RecordingSink final : public LogSink {
 public:
  explicit RecordingSink(int verbosity) : mVerbosity(verbosity) {}
  bool accepts(int level) const override { return level <= mVerbosity; }
  void write(int, const std::string& line, LogStream) override { lines.push_back(line); }

  std::vector<std::string> lines;

 private:
  int mVerbosity;
};

void decodeRecord(unsigned char b0, unsigned char b1, unsigned char b2) {
  const char record[3] = {static_cast<char>(b0), static_cast<char>(b1), static_cast<char>(b2)};
  Decoder decoder;
  decoder.decode(record);
}

// A non-hit record of an undefined type (0, 3, 5 or 6) in bits 18-16.
void decodeUndefinedRecord(int type) { decodeRecord(static_cast<unsigned char>(0xE8 | type), 0, 0); }

TEST(LogSink, DefaultPrintsEachLineOnItsStreamFromItsLevelOn) {
  const std::string undefined = "<<< Decode Error! >>> field2 = 3 : This Recode Word is not defined.\n";
  struct Case {
    const char* what;
    int verbosity;
    void (*action)();
    std::string out;
    std::string err;
  };
  const std::vector<Case> cases = {
      {"buffer creation, at every level", VerbosityLevel::kErrors - 1,
       [] { CommunicationMgr manager("TCP", 64); }, "Create communication buffer (TCP) size=64\n", ""},
      {"an unreadable file, on standard error at every level", VerbosityLevel::kErrors - 1,
       [] { Operation().readOperationPar("/nonexistent/operation.par"); }, "",
       "Error in readOperationPar(...) : unable to open input file:/nonexistent/operation.par\n"},
      {"call order, on standard output at every level", VerbosityLevel::kErrors - 1,
       [] { Operation().configure(); }, "Operation::configure() : Retry AFTER calling Operation::initialize()\n", ""},
      {"an undefined record, an error on standard output", VerbosityLevel::kErrors, [] { decodeUndefinedRecord(3); },
       undefined, ""},
      {"an undefined record below the error level", VerbosityLevel::kErrors - 1, [] { decodeUndefinedRecord(3); }, "",
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    VerbosityScope level(c.verbosity);
    const testsupport::Printed printed = printedBy(c.action);
    EXPECT_EQ(printed.out, c.out);
    EXPECT_EQ(printed.err, c.err);
  }
}

// Two threads print at once, each into its own sink: neither sees the
// other's lines and nothing reaches the standard streams, though the
// process-wide level would print all of them.
TEST(LogSink, EachThreadsSinkTakesThatThreadsLinesOnly) {
  VerbosityScope level(VerbosityLevel::kTrace);
  struct Worker {
    int undefinedType;
    unsigned bufferSize;
    RecordingSink sink{VerbosityLevel::kErrors};
  };
  Worker workers[2] = {{3, 111}, {5, 222}};
  const testsupport::Printed printed = printedBy([&] {
    std::vector<std::thread> threads;
    for (Worker& worker : workers) {
      threads.emplace_back([&worker] {
        const ScopedLogSink installed(worker.sink);
        for (int i = 0; i < 200; ++i) {
          decodeUndefinedRecord(worker.undefinedType);
          CommunicationMgr manager("UDP", worker.bufferSize);
        }
      });
    }
    for (std::thread& thread : threads) thread.join();
  });
  EXPECT_EQ(printed.out, "");
  EXPECT_EQ(printed.err, "");
  for (const Worker& worker : workers) {
    const std::string ownError = "field2 = " + std::to_string(worker.undefinedType) + " ";
    const std::string ownBuffer = "size=" + std::to_string(worker.bufferSize);
    int errors = 0;
    int buffers = 0;
    for (const std::string& line : worker.sink.lines) {
      if (line.find(ownError) != std::string::npos) ++errors;
      else if (line.find(ownBuffer) != std::string::npos) ++buffers;
      else ADD_FAILURE() << "a line of the other thread: " << line;
    }
    EXPECT_EQ(errors, 200);
    EXPECT_EQ(buffers, 200);
  }
}

// At the default level the record decoder takes a path that reads the level
// directly; a sink installed on the thread must still get the trace it asks
// for, and the standard streams nothing.
TEST(LogSink, DecoderTracesIntoTheThreadsSinkAtTheDefaultLevel) {
  VerbosityScope level(VerbosityLevel::kProgress);
  RecordingSink sink(VerbosityLevel::kTrace);
  const testsupport::Printed printed = printedBy([&] {
    const ScopedLogSink installed(sink);
    decodeRecord(0x02, 0x03, 0x45);  // a hit: column 1, row 3, ToT 4 and 5
  });
  EXPECT_EQ(printed.out, "");
  ASSERT_FALSE(sink.lines.empty());
  EXPECT_EQ(sink.lines.front(), "bs_data = 000000100000001101000101");
  EXPECT_NE(std::find(sink.lines.begin(), sink.lines.end(), "ToT top    : 4"), sink.lines.end());
}

TEST(LogSink, GuardsNestAndGiveTheThreadItsPreviousSinkBack) {
  VerbosityScope level(VerbosityLevel::kErrors - 1);
  RecordingSink outer(VerbosityLevel::kTrace);
  RecordingSink inner(VerbosityLevel::kTrace);
  const testsupport::Printed printed = printedBy([&] {
    const ScopedLogSink outerGuard(outer);
    {
      const ScopedLogSink innerGuard(inner);
      CommunicationMgr manager("TCP", 1);
    }
    CommunicationMgr manager("TCP", 2);
  });
  EXPECT_EQ(inner.lines, std::vector<std::string>{"Create communication buffer (TCP) size=1"});
  EXPECT_EQ(outer.lines, std::vector<std::string>{"Create communication buffer (TCP) size=2"});
  EXPECT_EQ(printed.out, "");
  EXPECT_EQ(printedBy([] { CommunicationMgr manager("TCP", 3); }).out, "Create communication buffer (TCP) size=3\n");
}

}  // namespace
