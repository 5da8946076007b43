/*
 * Changes the mounts or the file-system identity that a test runs under, for the life of an
 * object. Failures are not thrown but kept for the test to query through mounted(), error() or
 * active().
 */
#include "support/sandbox.h"

#include <sys/fsuid.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace testing_support {

ScopedTmpfs::ScopedTmpfs(const std::string& dir, const std::string& options) : dir_(dir) {
  if (::mkdir(dir_.c_str(), 0755) != 0 && errno != EEXIST) {
    error_ = "mkdir " + dir_ + ": " + std::strerror(errno);
    return;
  }
  if (::mount("tmpfs", dir_.c_str(), "tmpfs", 0, options.c_str()) != 0) {
    error_ = "mount tmpfs (" + options + ") on " + dir_ + ": " + std::strerror(errno);
    return;
  }
  mounted_ = true;
}

ScopedTmpfs::~ScopedTmpfs() {
  if (mounted_) ::umount2(dir_.c_str(), MNT_DETACH);
  ::rmdir(dir_.c_str());
}

ScopedFsUser::ScopedFsUser(uid_t uid, gid_t gid) {
  if (::geteuid() != 0) return;
  // Each call returns the identity before it; the group goes first, while root may.
  old_gid_ = static_cast<gid_t>(::setfsgid(gid));
  old_uid_ = static_cast<uid_t>(::setfsuid(uid));
  // setfsuid reports no error. An id of -1 is invalid, so this call changes nothing and returns
  // the current id, which shows whether the switch took effect.
  active_ = static_cast<uid_t>(::setfsuid(static_cast<uid_t>(-1))) == uid;
}

ScopedFsUser::~ScopedFsUser() {
  if (::geteuid() != 0) return;
  ::setfsuid(old_uid_);
  ::setfsgid(old_gid_);
}

}  // namespace testing_support
