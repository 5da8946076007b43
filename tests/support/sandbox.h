// Test fixtures that need root: a tmpfs of a chosen size and inode count, and file-system
// checks made as another user. Each reports why it could not be had, so a test can skip.
#pragma once

#include <sys/types.h>

#include <string>

namespace testing_support {

// A tmpfs mounted on the new directory `dir` (mount options such as "size=64k,nr_inodes=3")
// for the life of the object; unmounted (lazily, so an open file does not keep it) and the
// directory removed on destruction.
class ScopedTmpfs {
 public:
  ScopedTmpfs(const std::string& dir, const std::string& options);
  ~ScopedTmpfs();
  ScopedTmpfs(const ScopedTmpfs&) = delete;
  ScopedTmpfs& operator=(const ScopedTmpfs&) = delete;

  bool mounted() const { return mounted_; }
  const std::string& error() const { return error_; }  // why it is not mounted
  const std::string& path() const { return dir_; }

 private:
  std::string dir_;
  bool mounted_ = false;
  std::string error_;
};

// The calling thread's file-system identity becomes `uid`/`gid` (setfsuid, setfsgid), which
// also drops root's power to pass over permissions, until destruction. Only this thread.
class ScopedFsUser {
 public:
  ScopedFsUser(uid_t uid, gid_t gid);
  ~ScopedFsUser();
  ScopedFsUser(const ScopedFsUser&) = delete;
  ScopedFsUser& operator=(const ScopedFsUser&) = delete;

  bool active() const { return active_; }

 private:
  uid_t old_uid_ = 0;
  gid_t old_gid_ = 0;
  bool active_ = false;
};

// The user and group "nobody" stand for here.
constexpr uid_t kNobody = 65534;
constexpr gid_t kNoGroup = 65534;

}  // namespace testing_support
