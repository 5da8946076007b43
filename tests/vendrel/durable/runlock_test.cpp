#include "vendrel/durable/runlock.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/listing.h"
#include "support/run.h"
#include "support/sandbox.h"
#include "vendrel/base/fatal.h"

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

// This process's stderr (descriptor 2) sent to a file while the object lives (or until
// Restore), so that what is logged can be looked at while a waiter runs.
class StderrToFile {
 public:
  explicit StderrToFile(std::string path) : path_(std::move(path)) {
    std::fflush(stderr);
    saved_ = ::dup(2);
    const int fd = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd >= 0) {
      ::dup2(fd, 2);
      ::close(fd);
    }
  }
  ~StderrToFile() { Restore(); }
  StderrToFile(const StderrToFile&) = delete;
  StderrToFile& operator=(const StderrToFile&) = delete;
  std::string Text() const { return testing_support::ReadFile(path_); }
  void Restore() {
    if (saved_ < 0) return;
    std::fflush(stderr);
    ::dup2(saved_, 2);
    ::close(saved_);
    saved_ = -1;
  }

 private:
  std::string path_;
  int saved_ = -1;
};

// A run that holds the lock of `out` and a second that waits for it, for the tests of the
// wait. Start takes the lock and then, with stderr in a file, starts the waiter; false (with
// `err`) when the lock could not be taken, and then no waiter is started. `started` is the
// moment before the waiter was started.
struct HeldAndAwaited {
  TempDir dir;
  TempDir logs;
  const std::string out = dir / "out.json";
  vendrel::RunLock first;
  std::string err;
  std::optional<StderrToFile> log;
  std::optional<Waiter> second;
  std::chrono::steady_clock::time_point started;

  bool Start() {
    if (!first.Acquire(out, &err)) return false;
    log.emplace(logs / "stderr");
    started = std::chrono::steady_clock::now();
    second.emplace(out);
    return true;
  }
  // What was logged, with stderr given back.
  std::string Log() {
    const std::string text = log->Text();
    log->Restore();
    return text;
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
  const auto waited = std::chrono::steady_clock::now() - run.started;
  const std::string log = run.Log();
  ASSERT_TRUE(run.second->ok()) << run.second->err();
  EXPECT_TRUE(LockedByAnother(run.dir / ".out.json.vendrel-lock"));
  // The waiter's wait is within the time measured here; on a machine too busy to keep it
  // under a second, a report of it is no fault.
  if (waited < std::chrono::seconds(1)) {
    EXPECT_EQ(log, "") << "a wait under a second is not reported";
  }
  run.second->lock().Release();
  EXPECT_EQ(SortedNames(run.dir.path()), std::vector<std::string>{});
}

TEST(RunLockTest, AWaitOfMoreThanASecondIsReportedOnce) {
  HeldAndAwaited run;
  ASSERT_TRUE(run.Start()) << run.err;
  const std::string line = "Waiting for another run on '" + run.out + "'\n";
  // Until the report comes (the harness's deadline for a command at most), and then long
  // enough for it to come again if it were not once.
  const auto deadline =
      run.started + std::chrono::seconds(testing_support::DefaultTimeoutSeconds());
  while (run.log->Text().find(line) == std::string::npos &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  EXPECT_FALSE(run.second->done());
  run.first.Release();
  run.second->Join();
  const std::string log = StripLogDates(run.Log());
  EXPECT_TRUE(run.second->ok()) << run.second->err();
  EXPECT_EQ(log, line);
}

// Were two of these one output, one Acquire would wait for ever: each runs on a thread of its
// own, and when they have not all ended by the harness's deadline the locks held are let go,
// so that the test fails instead of hanging.
TEST(RunLockTest, DifferentOutputsNeverWaitForEachOther) {
  TempDir dir;
  vendrel::RunLock a;
  std::string err;
  ASSERT_TRUE(a.Acquire(dir / "a.json", &err)) << err;
  // Names that share their first 222 bytes are still different outputs.
  const std::string names[] = {std::string(240, 'x') + "a", std::string(240, 'x') + "b"};
  struct Other {
    vendrel::RunLock lock;
    bool ok = false;
    std::string err;
    std::promise<void> done;
    std::future<void> ended = done.get_future();
    std::thread thread;
  } others[2];
  for (int i = 0; i < 2; ++i) {
    Other& o = others[i];
    o.thread = std::thread([&o, path = dir / names[i]] {
      o.ok = o.lock.Acquire(path, &o.err);
      o.done.set_value();
    });
  }
  const auto deadline = std::chrono::steady_clock::now() +
                        std::chrono::seconds(testing_support::DefaultTimeoutSeconds());
  bool in_time = true;
  for (Other& o : others)
    in_time = in_time && o.ended.wait_until(deadline) == std::future_status::ready;
  EXPECT_TRUE(in_time) << "a lock of another output waited";
  if (!in_time) {
    a.Release();
    for (bool all = false; !all;) {
      all = true;
      for (Other& o : others) {
        const bool ended =
            o.ended.wait_for(std::chrono::milliseconds(10)) == std::future_status::ready;
        if (ended && o.lock.held()) o.lock.Release();
        all = all && ended;
      }
    }
  }
  for (Other& o : others) {
    o.thread.join();
    EXPECT_TRUE(o.ok) << o.err;
  }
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
