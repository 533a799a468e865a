/*
 * Puts the process into a private mount namespace and mounts a tmpfs for the lifetime of a
 * TmpfsMount, each step reporting the failed call with errno's text.
 */
#include "tests/support/MountNamespace.h"

#include <sched.h>
#include <sys/mount.h>

#include <cerrno>
#include <cstring>
#include <utility>

namespace testsupport {

namespace {

// Always false, so callers can return its result; errno must still hold the failing call's value.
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

TmpfsMount::TmpfsMount(std::string folder, long bytes) : mFolder(std::move(folder)) {
  const std::string options = "size=" + std::to_string(bytes) + ",mode=0755";
  // failed returns false, so mMounted is true only when mount succeeded, and mWhyNot is filled in
  // otherwise.
  mMounted = mount("tmpfs", mFolder.c_str(), "tmpfs", MS_NOSUID, options.c_str()) == 0 ||
             failed(&mWhyNot, "mounting a tmpfs at " + mFolder);
}

TmpfsMount::~TmpfsMount() {
  // MNT_DETACH unmounts lazily, so files still open under mFolder do not make the unmount fail.
  if (mMounted) umount2(mFolder.c_str(), MNT_DETACH);
}

}  // namespace testsupport
