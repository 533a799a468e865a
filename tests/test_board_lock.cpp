// One operating client per board: the lock refuses a second holder, in
// another process or another session of this one, names the holder, and
// is given back when its holder ends by any means.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "session/HolderLock.h"
#include "tests/support/TempFolder.h"

namespace {

class BoardLockTest : public ::testing::Test {
 protected:
  void SetUp() override { ::setenv("FEI4_LOCK_DIR", mFolder.path().c_str(), 1); }
  void TearDown() override { ::unsetenv("FEI4_LOCK_DIR"); }
  testsupport::TempFolder mFolder;
};

// A child process that takes the lock, says so on a pipe and waits to be
// killed.
pid_t holdInChild(int& readyFd) {
  int pipeFds[2];
  if (::pipe(pipeFds) != 0) return -1;
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(pipeFds[0]);
    fei4::HolderLock::setProgramName("holder-test");
    fei4::BoardLock lock("127.0.0.1", 24, 4660);
    std::string message;
    const char answer = lock.acquire(message) ? 'y' : 'n';
    [[maybe_unused]] const ssize_t written = ::write(pipeFds[1], &answer, 1);
    for (int i = 0; i < 300; ++i) ::usleep(100 * 1000);  // killed long before
    ::_exit(0);
  }
  ::close(pipeFds[1]);
  readyFd = pipeFds[0];
  return pid;
}

TEST_F(BoardLockTest, SecondProcessIsRefusedNamingTheHolderUntilItDies) {
  int ready = -1;
  const pid_t holder = holdInChild(ready);
  ASSERT_GT(holder, 0);
  char answer = 0;
  ASSERT_EQ(::read(ready, &answer, 1), 1);
  ::close(ready);
  ASSERT_EQ(answer, 'y');

  fei4::BoardLock mine("127.0.0.1", 24, 4660);
  std::string message;
  EXPECT_FALSE(mine.acquire(message));
  EXPECT_EQ(message, "board 127.0.0.1 (ports 24/4660) is in use by holder-test, process " + std::to_string(holder));

  // Another board (other ports) is free.
  fei4::BoardLock other("127.0.0.1", 25, 4660);
  EXPECT_TRUE(other.acquire(message)) << message;

  // SIGKILL gives the lock back: the kernel drops the holder's flock.
  ::kill(holder, SIGKILL);
  int status = 0;
  ASSERT_EQ(::waitpid(holder, &status, 0), holder);
  EXPECT_TRUE(mine.acquire(message)) << message;
}

TEST_F(BoardLockTest, ReentrantForItsOwnerExclusiveAgainstAnotherSession) {
  fei4::BoardLock first("localhost", 24, 4660);
  fei4::BoardLock second("localhost", 24, 4660);
  std::string message;
  ASSERT_TRUE(first.acquire(message));
  {
    fei4::LockHold inner(first);
    EXPECT_TRUE(inner.take(message));  // an operation inside a scan
  }
  EXPECT_TRUE(first.held());
  EXPECT_FALSE(second.acquire(message));  // another session of this process
  EXPECT_NE(message.find("process " + std::to_string(::getpid())), std::string::npos) << message;
  first.release();
  EXPECT_FALSE(first.held());
  EXPECT_TRUE(second.acquire(message)) << message;
}

TEST_F(BoardLockTest, LinkOrOtherFileAtTheLockNameIsRefusedAndLeftAlone) {
  const std::string target = mFolder.write("precious.txt", "keep me\n");
  fei4::BoardLock lock("10.0.0.7", 24, 4660);
  ASSERT_EQ(::symlink(target.c_str(), lock.path().c_str()), 0);
  std::string message;
  EXPECT_FALSE(lock.acquire(message));
  EXPECT_NE(message.find(lock.path()), std::string::npos) << message;
  struct stat info {};
  ASSERT_EQ(::stat(target.c_str(), &info), 0);
  EXPECT_EQ(info.st_size, 8);

  ASSERT_EQ(::unlink(lock.path().c_str()), 0);
  ASSERT_EQ(::mkfifo(lock.path().c_str(), 0600), 0);
  EXPECT_FALSE(lock.acquire(message));  // O_NONBLOCK: no hang on a FIFO
  EXPECT_NE(message.find("not a regular file"), std::string::npos) << message;
}

TEST_F(BoardLockTest, AddressTextCannotLeaveTheLockFolder) {
  fei4::BoardLock lock("../../etc/x", 24, 4660);
  EXPECT_EQ(lock.path().find("/../"), std::string::npos) << lock.path();
  EXPECT_EQ(lock.path().rfind(mFolder.path() + "/fei4-board-", 0), 0u) << lock.path();
}

}  // namespace
