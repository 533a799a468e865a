#include "tests/support/MountNamespace.h"

#include <sched.h>
#include <sys/mount.h>

#include <cerrno>
#include <cstring>

namespace testsupport {

namespace {

bool failed(std::string* whyNot, const std::string& what) {
  if (whyNot != nullptr) *whyNot = what + ": " + std::strerror(errno);
  return false;
}

}  // namespace

bool enterPrivateMountNamespace(std::string* whyNot) {
  if (unshare(CLONE_NEWNS) != 0) return failed(whyNot, "unshare(CLONE_NEWNS)");
  // Without this, a mount made here could propagate to the machine's own
  // tree through a shared mount.
  if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
    return failed(whyNot, "making / private");
  return true;
}

bool mountTmpfs(const std::string& folder, long bytes, std::string* whyNot) {
  const std::string options = "size=" + std::to_string(bytes) + ",mode=0755";
  if (mount("tmpfs", folder.c_str(), "tmpfs", MS_NOSUID, options.c_str()) != 0)
    return failed(whyNot, "mounting a tmpfs at " + folder);
  return true;
}

}  // namespace testsupport
