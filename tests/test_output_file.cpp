// Writing a user's file: what may stand at the name, what is left beside
// it, and an earlier file surviving a write that fails half-way.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/TempFolder.h"
#include "text/OutputFile.h"
#include "text/TokenLines.h"

namespace {

using fei4::ExistingFile;
using Problem = fei4::OutputCheck::Problem;

// Reads the file byte for byte, so that trailing newlines count in the comparisons.
std::string content(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// lstat describes the entry itself, so the link shows as a link and not as earlier.txt. st starts
// zeroed, so a missing path gives mode 0 and every S_IS test on it is false.
mode_t modeOf(const std::string& path) {
  struct stat st {};
  lstat(path.c_str(), &st);
  return st.st_mode;
}

class OutputFileTest : public testing::Test {
 protected:
  // Each test starts from the same four names: a regular file with known text, a FIFO, a symbolic
  // link to that file and an empty subfolder, one for each kind of name the checks must handle.
  void SetUp() override {
    earlier = folder.write("earlier.txt", "earlier result\n");
    ASSERT_EQ(mkfifo((folder.path() + "/fifo").c_str(), 0600), 0);
    ASSERT_EQ(symlink(earlier.c_str(), (folder.path() + "/link").c_str()), 0);
    ASSERT_EQ(mkdir((folder.path() + "/sub").c_str(), 0700), 0);
  }

  testsupport::TempFolder folder;
  std::string earlier;
};

// Each name, what the check says, and that nothing at the name changed.
TEST_F(OutputFileTest, TheNameIsCheckedBeforeAnythingIsWritten) {
  struct Case {
    std::string name;
    ExistingFile existing;
    Problem problem;
    const char* says;
  };
  const std::string f = folder.path();
  // earlier.txt appears twice so that only kKeep turns an existing file into kExists. The trailing
  // slash on sub tests a folder name, and the path under earlier.txt tests a file used as a
  // folder.
  const Case cases[] = {
      {f + "/new.txt", ExistingFile::kKeep, Problem::kNone, ""},
      {f + "/earlier.txt", ExistingFile::kReplace, Problem::kNone, ""},
      {f + "/earlier.txt", ExistingFile::kKeep, Problem::kExists, "already exists"},
      {f + "/fifo", ExistingFile::kReplace, Problem::kNotAFile, "is a FIFO"},
      {f + "/link", ExistingFile::kReplace, Problem::kNotAFile, "is a symbolic link"},
      {f + "/sub", ExistingFile::kReplace, Problem::kNotAFile, "is a folder"},
      {f + "/sub/", ExistingFile::kReplace, Problem::kNotAFile, "is a folder name"},
      {f + "/missing/x.txt", ExistingFile::kReplace, Problem::kNoFolder, "does not exist"},
      {f + "/earlier.txt/x.txt", ExistingFile::kReplace, Problem::kNoFolder, "Not a directory"},
      {"", ExistingFile::kReplace, Problem::kNoFolder, "no file name"},
  };
  // A snapshot of the listing, compared at the end to show that neither the checks nor the refused
  // opens created anything.
  const std::vector<std::string> before = folder.names();
  for (const Case& c : cases) {
    const fei4::OutputCheck check = fei4::checkOutputPath(c.name, c.existing);
    EXPECT_EQ(check.problem, c.problem) << c.name << ": " << check.message;
    EXPECT_NE(check.message.find(c.says), std::string::npos) << check.message;
    if (c.problem != Problem::kNone) {
      // A position of 0 means the message begins with the path itself.
      EXPECT_EQ(check.message.find(c.name), 0u) << "names the path: " << check.message;
      // Each refused name must also fail to open, with exactly the text the check gave, so the two
      // ways of checking agree.
      fei4::OutputFile out(c.name, c.existing);
      EXPECT_FALSE(out.open()) << c.name;
      EXPECT_EQ(out.error(), check.message);
    }
  }
  EXPECT_EQ(folder.names(), before) << "nothing created";
  EXPECT_TRUE(S_ISFIFO(modeOf(f + "/fifo")));
  EXPECT_TRUE(S_ISLNK(modeOf(f + "/link")));
  EXPECT_EQ(content(earlier), "earlier result\n");
}

TEST_F(OutputFileTest, TheTemporaryIsNewAndTakesTheNameOnlyWhenComplete) {
  // A link planted where a predictable temporary would go is not followed.
  const std::string victim = folder.write("victim.txt", "not yours\n");
  // The link stands at target + ".part". A writer that opened that name and followed the link
  // would put the new text into victim.txt, which the later check on victim.txt rules out.
  ASSERT_EQ(symlink(victim.c_str(), (folder.path() + "/result.txt.part").c_str()), 0);
  const std::string target = folder.path() + "/result.txt";
  {
    fei4::OutputFile out(target, ExistingFile::kKeep);
    ASSERT_TRUE(out.open()) << out.error();
    // The temporary must begin with the target name and a dot, so it lies in the same folder. The
    // planted link also has that prefix, hence the lstat check that the temporary is a regular
    // file.
    EXPECT_EQ(out.temporaryPath().find(target + "."), 0u) << out.temporaryPath();
    EXPECT_TRUE(S_ISREG(modeOf(out.temporaryPath())));
    ASSERT_TRUE(out.write("new result\n"));
    // Before the commit only the temporary exists, so result.txt is absent.
    EXPECT_NE(access(target.c_str(), F_OK), 0) << "no name before the commit";
    ASSERT_TRUE(out.commit()) << out.error();
  }
  EXPECT_EQ(content(target), "new result\n");
  EXPECT_EQ(content(victim), "not yours\n");
  // result.txt.part here is the planted link, still in place; a leftover temporary would add a
  // name and make the lists differ.
  const std::vector<std::string> expected = {"earlier.txt", "fifo",       "link",      "result.txt",
                                             "result.txt.part", "sub", "victim.txt"};
  EXPECT_EQ(folder.names(), expected) << "no temporary left";

  // Abandoned without a commit: the temporary goes, the name stays free.
  {
    // Leaving the scope destroys out without a commit; the unchanged listing afterwards shows that
    // neither dropped.txt nor its temporary remains.
    fei4::OutputFile out(folder.path() + "/dropped.txt", ExistingFile::kKeep);
    ASSERT_TRUE(out.open());
    ASSERT_TRUE(out.write("half"));
  }
  EXPECT_EQ(folder.names(), expected);

  // A name taken while the file was written is kept, not replaced.
  fei4::OutputFile late(folder.path() + "/late.txt", ExistingFile::kKeep);
  ASSERT_TRUE(late.open());
  // The name is taken between open and commit, so with kKeep the commit must fail and leave the
  // other file's text.
  folder.write("late.txt", "first\n");
  EXPECT_FALSE(late.commit());
  EXPECT_NE(late.error().find("it was kept"), std::string::npos) << late.error();
  EXPECT_EQ(content(folder.path() + "/late.txt"), "first\n");
}

TEST_F(OutputFileTest, AReplacedFileKeepsItsPermissions) {
  // The mask 07777 keeps the permission bits together with the setuid, setgid and sticky bits, so
  // the file-type bits stay out of the comparison.
  ASSERT_EQ(chmod(earlier.c_str(), 0640), 0);
  std::string error;
  ASSERT_TRUE(fei4::writeTextFile(earlier, "second\n", error)) << error;
  EXPECT_EQ(content(earlier), "second\n");
  EXPECT_EQ(modeOf(earlier) & 07777, 0640u);
}

// The earlier file survives a write cut short by a file size limit (as a
// full disk would cut it): the child process writes under the limit.
TEST_F(OutputFileTest, AWriteThatFailsHalfWayLeavesTheEarlierFileWhole) {
  // 64 KiB is sixteen times the 4096-byte limit set in the child, so the write must stop part-way.
  const std::string big(64 * 1024, 'x');
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  // Only the forked child lowers its limit; the parent's later reads and listings run without it.
  if (child == 0) {
    // With SIGXFSZ ignored, writing past the limit makes write fail with EFBIG instead of ending
    // the process, so the writer sees the error.
    signal(SIGXFSZ, SIG_IGN);
    const rlimit limit{4096, 4096};
    setrlimit(RLIMIT_FSIZE, &limit);
    std::string error;
    const bool written = fei4::writeTextFile(earlier, big, error);
    // The exit status carries the result: 0 only if the write failed and the message begins with
    // the path. _exit skips the child's copies of exit handlers and buffered output.
    _exit(!written && error.find(earlier) == 0 ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  // A child ended by a signal fails here rather than having its status read as an exit code.
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "the write failed and said which file";
  // The earlier text is whole and only the four names from SetUp remain, so the partial temporary
  // is gone.
  EXPECT_EQ(content(earlier), "earlier result\n");
  const std::vector<std::string> expected = {"earlier.txt", "fifo", "link", "sub"};
  EXPECT_EQ(folder.names(), expected) << "no temporary left";
}

}  // namespace
