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

// Mounts a fresh tmpfs of `bytes` at `folder` (inside the private
// namespace); false and the reason when it cannot.
bool mountTmpfs(const std::string& folder, long bytes, std::string* whyNot);

}  // namespace testsupport

#endif
