#ifndef TESTS_SUPPORT_MOUNTNAMESPACE_H
#define TESTS_SUPPORT_MOUNTNAMESPACE_H

#include <string>

namespace testsupport {

// Moves this test process (and every process it starts from now on) into a
// mount namespace of its own whose mounts never reach the machine's: there
// a test may put a tmpfs over /dev or fill a small disk. Needs root (or the
// right to unshare); false and the reason otherwise. Call it while the
// process has a single thread.
bool enterPrivateMountNamespace(std::string* whyNot);

// A fresh tmpfs of `bytes` mounted at `folder` (inside the private
// namespace) for the life of the object.
class TmpfsMount {
 public:
  TmpfsMount(std::string folder, long bytes);
  TmpfsMount(const TmpfsMount&) = delete;
  TmpfsMount& operator=(const TmpfsMount&) = delete;
  ~TmpfsMount();

  bool mounted() const { return mMounted; }
  const std::string& whyNot() const { return mWhyNot; }

 private:
  std::string mFolder;
  bool mMounted = false;
  std::string mWhyNot;
};

}  // namespace testsupport

#endif
