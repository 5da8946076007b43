#include "vendrel/runlock.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/listing.h"
#include "support/run.h"
#include "support/sandbox.h"
#include "vendrel/logging.h"

namespace {

using testing_support::Exists;
using testing_support::SortedNames;
using testing_support::StripLogDates;
using testing_support::TempDir;
using testing_support::WriteFile;

// Whether some open file description holds the lock of the file now named `path`.
bool LockedByAnother(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool locked = ::flock(fd, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK;
  ::close(fd);
  return locked;
}

// Acquires on a thread of its own, so the test can watch it wait.
class Waiter {
 public:
  explicit Waiter(std::string path)
      : thread_([this, path] {
          ok_ = lock_.Acquire(path, &err_);
          done_.store(true);
        }) {}
  ~Waiter() { Join(); }
  bool done() const { return done_.load(); }
  void Join() {
    if (thread_.joinable()) thread_.join();
  }
  vendrel::RunLock& lock() { return lock_; }
  bool ok() const { return ok_; }
  const std::string& err() const { return err_; }

 private:
  vendrel::RunLock lock_;
  bool ok_ = false;
  std::string err_;
  std::atomic<bool> done_{false};
  std::thread thread_;
};

// A run that holds the lock of `out` and a second that waits for it, for the tests of the
// wait. Start takes the lock and then, with stderr captured, starts the waiter; false (with
// `err`) when the lock could not be taken, and then no waiter is started.
struct HeldAndAwaited {
  TempDir dir;
  const std::string out = dir / "out.json";
  vendrel::RunLock first;
  std::string err;
  std::optional<Waiter> second;

  bool Start() {
    if (!first.Acquire(out, &err)) return false;
    testing::internal::CaptureStderr();
    second.emplace(out);
    return true;
  }
};

TEST(RunLockTest, LockFileBesideTheResolvedOutputForTheLengthOfTheHold) {
  TempDir dir;
  std::filesystem::create_directories(dir / "real");
  ASSERT_EQ(::symlink("real/out.json", (dir / "link.json").c_str()), 0);
  vendrel::RunLock lock;
  std::string err;
  ASSERT_TRUE(lock.Acquire(dir / "link.json", &err)) << err;
  EXPECT_TRUE(lock.held());
  EXPECT_EQ(SortedNames(dir / "real"), std::vector<std::string>{".out.json.vendrel-lock"});
  EXPECT_TRUE(LockedByAnother(dir / "real/.out.json.vendrel-lock"));
  lock.Release();
  EXPECT_FALSE(lock.held());
  EXPECT_TRUE(SortedNames(dir / "real").empty());
  lock.Release();  // nothing held: nothing happens
}

TEST(RunLockTest, ASecondHolderWaitsThenHoldsTheFileThatIsNamed) {
  HeldAndAwaited run;
  ASSERT_TRUE(run.Start()) << run.err;
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_FALSE(run.second->done()) << "did not wait";
  // Released: the first removes the lock file while holding it, so the waiter wakes up on a
  // file no name leads to and must lock the one that is named now.
  run.first.Release();
  run.second->Join();
  const std::string log = testing::internal::GetCapturedStderr();
  ASSERT_TRUE(run.second->ok()) << run.second->err();
  EXPECT_TRUE(LockedByAnother(run.dir / ".out.json.vendrel-lock"));
  EXPECT_EQ(log, "") << "a wait under a second is not reported";
  run.second->lock().Release();
  EXPECT_EQ(SortedNames(run.dir.path()), std::vector<std::string>{});
}

TEST(RunLockTest, AWaitOfMoreThanASecondIsReportedOnce) {
  HeldAndAwaited run;
  ASSERT_TRUE(run.Start()) << run.err;
  std::this_thread::sleep_for(std::chrono::milliseconds(2500));
  EXPECT_FALSE(run.second->done());
  run.first.Release();
  run.second->Join();
  const std::string log = StripLogDates(testing::internal::GetCapturedStderr());
  EXPECT_TRUE(run.second->ok()) << run.second->err();
  EXPECT_EQ(log, "Waiting for another run on '" + run.out + "'\n");
}

TEST(RunLockTest, DifferentOutputsNeverWaitForEachOther) {
  TempDir dir;
  vendrel::RunLock a, b, c;
  std::string err;
  ASSERT_TRUE(a.Acquire(dir / "a.json", &err)) << err;
  const auto start = std::chrono::steady_clock::now();
  // Names that share their first 222 bytes are still different outputs.
  const std::string long_a = std::string(240, 'x') + "a", long_b = std::string(240, 'x') + "b";
  EXPECT_TRUE(b.Acquire(dir / long_a, &err)) << err;
  EXPECT_TRUE(c.Acquire(dir / long_b, &err)) << err;
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(500));
  EXPECT_EQ(SortedNames(dir.path()).size(), 3u);
  for (const std::string& name : SortedNames(dir.path())) EXPECT_LE(name.size(), 255u) << name;
}

TEST(RunLockTest, TemporaryFilesOfKilledRunsGoOnceTheLockIsHeld) {
  TempDir dir;
  WriteFile(dir / "out.json", "{}");
  WriteFile(dir / ".out.json.vendrel-Ab12Cd", "left by kill -9");
  WriteFile(dir / ".other.json.vendrel-Ab12Cd", "another output's");
  vendrel::RunLock lock;
  std::string err;
  testing::internal::CaptureStderr();
  ASSERT_TRUE(lock.Acquire(dir / "out.json", &err)) << err;
  const std::string log = StripLogDates(testing::internal::GetCapturedStderr());
  EXPECT_EQ(SortedNames(dir.path()), (std::vector<std::string>{".other.json.vendrel-Ab12Cd",
                                                               ".out.json.vendrel-lock",
                                                               "out.json"}));
  EXPECT_EQ(log, "Removed '" + (dir / ".out.json.vendrel-Ab12Cd") +
                     "', left by a run that was stopped\n");
}

TEST(RunLockTest, NoLockWithoutAPlaceForIt) {
  TempDir dir;
  WriteFile(dir / "file", "x");
  ASSERT_EQ(::symlink("loop", (dir / "loop").c_str()), 0);
  // A lock file that is a link is not followed.
  ASSERT_EQ(::symlink("elsewhere", (dir / ".planted.json.vendrel-lock").c_str()), 0);
  const struct {
    std::string output, err;
  } rows[] = {
      {dir / "gone/out.json",
       "cannot create files in '" + (dir / "gone") + "': No such file or directory"},
      {dir / "file/out.json",
       "cannot create files in '" + (dir / "file") + "': Not a directory"},
      {dir / "loop", "open " + (dir / "loop") + ": Too many levels of symbolic links"},
      {dir / "planted.json",
       "open " + (dir / ".planted.json.vendrel-lock") + ": Too many levels of symbolic links"},
  };
  for (const auto& row : rows) {
    vendrel::RunLock lock;
    std::string err;
    EXPECT_FALSE(lock.Acquire(row.output, &err)) << row.output;
    EXPECT_EQ(err, row.err);
    EXPECT_FALSE(lock.held());
  }
  EXPECT_FALSE(Exists(dir / "elsewhere"));
}

// Where the directory refuses the lock file (the output is written in place), the output
// itself is locked, and is never removed.
TEST(RunLockTest, ReadOnlyDirectoryLocksTheOutputItself) {
  TempDir holder;
  ASSERT_EQ(::chmod(holder.path().c_str(), 0755), 0);
  const std::string dir = holder / "ro";
  WriteFile(dir + "/out.json", "{}");
  ASSERT_EQ(::chmod((dir + "/out.json").c_str(), 0666), 0);
  ASSERT_EQ(::chmod(dir.c_str(), 0555), 0);
  // Root passes over the directory's mode; nobody does not (any other user runs as itself).
  std::optional<testing_support::ScopedFsUser> nobody;
  if (::geteuid() == 0) {
    nobody.emplace(testing_support::kNobody, testing_support::kNoGroup);
    ASSERT_TRUE(nobody->active());
  }
  vendrel::RunLock lock;
  std::string err;
  ASSERT_TRUE(lock.Acquire(dir + "/out.json", &err)) << err;
  EXPECT_TRUE(LockedByAnother(dir + "/out.json"));
  EXPECT_EQ(SortedNames(dir), std::vector<std::string>{"out.json"});
  lock.Release();
  EXPECT_FALSE(LockedByAnother(dir + "/out.json"));
  EXPECT_EQ(SortedNames(dir), std::vector<std::string>{"out.json"});
  // With no output to lock, there is no lock.
  EXPECT_FALSE(lock.Acquire(dir + "/new.json", &err));
  EXPECT_EQ(err, "cannot create files in '" + dir + "': Permission denied");
}

TEST(RunLockTest, AFatalReportRemovesTheLockFile) {
  TempDir dir;
  EXPECT_EXIT(
      {
        vendrel::RunLock lock;
        std::string err;
        if (!lock.Acquire(dir / "out.json", &err)) ::_exit(3);
        vendrel::Panic("stop");
      },
      testing::ExitedWithCode(2), "panic: stop");
  EXPECT_EQ(SortedNames(dir.path()), std::vector<std::string>{});
}

}  // namespace
