// End to end, with the built binary: trees deeper than the limit of open descriptors and
// than the longest path the system can name, walked by GEN and VERIFY whatever the threads;
// the same outcome for every thread count where the descriptors do run out; the soft limit
// raised to the hard one at start.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/fixtures.h"
#include "support/run.h"
#include "support/same_text.h"
#include "vendrel/durable/runlock.h"
#include "vendrel/base/sanitizers.h"

namespace {

using testing_support::ReadFile;
using testing_support::RunResult;
using testing_support::StripLogDates;
using testing_support::TempDir;

// "f0000" to "f9999": the file at a level of a chain.
std::string FileName(int level) {
  char name[16];
  std::snprintf(name, sizeof name, "f%04d", level);
  return name;
}

// A chain of `levels` directories "d" below the new directory `root`, with the file
// FileName(level) at every level (after the level's "d" in walk order), made through
// descriptors since no path names its lower end. Removed with rm -rf, which takes any depth
// (std::filesystem::remove_all gives up at paths longer than PATH_MAX, and TempDir with it).
class FileChain {
 public:
  FileChain(const std::string& root, int levels) : root_(root) {
    if (::mkdir(root.c_str(), 0755) != 0) return;
    int fd = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    for (int level = 0; level < levels && fd >= 0; ++level) {
      const std::string name = FileName(level);
      const std::string text = "level " + std::to_string(level) + "\n";
      const int file = ::openat(fd, name.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
      const bool written =
          file >= 0 && ::write(file, text.data(), text.size()) == static_cast<ssize_t>(text.size());
      if (file >= 0) ::close(file);
      const int next = written && ::mkdirat(fd, "d", 0755) == 0
                           ? ::openat(fd, "d", O_RDONLY | O_DIRECTORY | O_CLOEXEC)
                           : -1;
      ::close(fd);
      fd = next;
    }
    complete_ = fd >= 0;
    if (fd >= 0) ::close(fd);
  }
  ~FileChain() { testing_support::RunCommand({"rm", "-rf", root_}, "/"); }
  FileChain(const FileChain&) = delete;
  FileChain& operator=(const FileChain&) = delete;

  bool complete() const { return complete_; }

 private:
  std::string root_;
  bool complete_ = false;
};

// The names of the directories of `base` + "/d" * `levels`, as the walk names them.
std::string LevelPath(const std::string& base, int levels) {
  std::string path = base;
  path.reserve(base.size() + 2 * static_cast<size_t>(levels));
  for (int i = 0; i < levels; ++i) path += "/d";
  return path;
}

// The built binary run in `cwd` on source "src" and output "out.json", its soft and hard
// limits of open descriptors set to `limit` (both, as `ulimit -n` sets them).
RunResult RunWithLimit(const std::string& cwd, const std::string& task, int limit,
                       const std::string& threads) {
  // Descriptors the test inherited (from ctest, say) are closed first: below the limit they
  // would take up some of its room, and the outcome would depend on how the test was started.
  return testing_support::RunCommand(
      {"/bin/bash", "-c",
       "for fd in /proc/$$/fd/*; do n=${fd##*/}; [ \"$n\" -gt 2 ] 2>/dev/null && "
       "eval \"exec $n>&-\"; done; ulimit -n " +
           std::to_string(limit) + " && exec \"$0\" -t " + task + " -s src -o out.json",
       testing_support::BinaryPath()},
      cwd, {{"VENDREL_THREADS", threads}});
}

// 5,000 levels, one file at each: paths of up to 10,000 bytes, and a limit of 64 descriptors
// (32 for the walk's directories) that both raising and the walk must do with. GEN describes
// every file, in walk order (the deepest first); VERIFY finds them all; a change at the bottom
// is reported under the full path.
TEST(Deep, TreesDeeperThanTheDescriptorsAndThanAnyPath) {
  constexpr int kLevels = 5000;
  TempDir tmp;
  FileChain chain(tmp / "src", kLevels);
  ASSERT_TRUE(chain.complete());
  const std::string bottom = LevelPath("src", kLevels - 1);
  ASSERT_GT(bottom.size(), 4096u + 4096u);
  for (const char* threads : {"1", "8"}) {
    SCOPED_TRACE(std::string(threads) + " threads");
    ::unlink((tmp / "out.json").c_str());
    const RunResult gen = RunWithLimit(tmp.path(), "GEN", 64, threads);
    ASSERT_EQ(gen.status, 0) << StripLogDates(gen.err).substr(0, 300);
    EXPECT_EQ(gen.err, "");
    EXPECT_EQ(gen.out, "Created VENDREL definition: out.json\nCompleted GEN\n");
    const std::string definition = ReadFile(tmp / "out.json");
    size_t at = 0;
    int described = 0;
    for (int level = kLevels - 1; level >= 0; --level) {
      const size_t found =
          definition.find("\"documentName\": \"" + FileName(level) + "\"", at);
      if (found == std::string::npos) {
        ADD_FAILURE() << FileName(level) << " not described after the deeper levels";
        break;
      }
      at = found;
      ++described;
    }
    EXPECT_EQ(described, kLevels);

    const RunResult verify = RunWithLimit(tmp.path(), "VERIFY", 64, threads);
    EXPECT_EQ(verify.status, 0) << StripLogDates(verify.err).substr(0, 300);
    EXPECT_EQ(verify.out,
              "Verified 5000 resources: 5000 match, 0 changed, 0 missing; 0 new, 0 unreadable, "
              "0 shadowed\n"
              "Completed VERIFY\n");
  }

  // Past PATH_MAX, reports name a file by its full path as the walk names it.
  const int fd = ::open((tmp / "src").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  int dir = fd;
  for (int level = 0; level < kLevels - 1 && dir >= 0; ++level) {
    const int next = ::openat(dir, "d", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ::close(dir);
    dir = next;
  }
  ASSERT_GE(dir, 0);
  const int added = ::openat(dir, "added", O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
  ASSERT_GE(added, 0);
  ::close(added);
  ::close(dir);
  for (const char* threads : {"1", "8"}) {
    const RunResult verify = RunWithLimit(tmp.path(), "VERIFY", 64, threads);
    EXPECT_EQ(verify.status, 1) << threads << " threads";
    EXPECT_EQ(verify.out,
              "NEW " + bottom + "/added\n"
              "Verified 5000 resources: 5000 match, 0 changed, 0 missing; 1 new, 0 unreadable, "
              "0 shadowed\n"
              "Completed VERIFY\n")
        << threads << " threads";
  }
}

// Where the descriptors do run out (the walk cannot do with fewer than the root, the
// directory it is in and the one it opens), the run ends at the same entry whatever the
// threads; from 12 descriptors on, a tree of 120 levels is walked in full.
TEST(Deep, TheSameOutcomeForEveryThreadCountUnderAnyLimit) {
  constexpr int kLevels = 120;
  TempDir tmp;
  FileChain chain(tmp / "src", kLevels);
  ASSERT_TRUE(chain.complete());
  const struct Row {
    const char* name;
    int limit;
    bool walked;  // GEN ends with the definition saved
  } rows[] = {
      {"too few for the output file", 4, false},
      {"too few for the root", 8, false},
      {"room for the root only", 10, false},
      {"room for two levels", 11, false},
      {"the fewest for any depth", 12, true},
      {"a few more", 16, true},
      {"the walk's 32 of 64", 64, true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
#if VENDREL_ASAN
    // UndefinedBehaviorSanitizer's check of a dynamic type opens a pipe to probe memory; with
    // no descriptor to spare it takes the probe's failure for a bad object and stops the run.
    if (row.limit < 16) continue;
#endif
    std::string first;
    for (const char* threads : {"1", "2", "4", "8"}) {
      ::unlink((tmp / "out.json").c_str());
      const RunResult r = RunWithLimit(tmp.path(), "GEN", row.limit, threads);
      const std::string outcome = "status " + std::to_string(r.status) + "\nout:\n" + r.out +
                                  "err:\n" + StripLogDates(r.err);
      if (first.empty()) {
        first = outcome;
        EXPECT_EQ(r.status == 0, row.walked) << outcome;
        EXPECT_EQ(testing_support::Exists(tmp / "out.json"), row.walked);
      } else {
        EXPECT_TRUE(testing_support::SameText(outcome, first)) << threads << " threads";
      }
    }
  }
}

// The soft limit of open descriptors is raised to the hard one: seen in /proc while the run
// waits for the lock of its output, held here.
TEST(Deep, TheSoftLimitIsRaisedToTheHardOne) {
  struct rlimit limit;
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &limit), 0);
  if (limit.rlim_max != RLIM_INFINITY && limit.rlim_max <= 64) {
    GTEST_SKIP() << "the hard limit leaves nothing to raise a soft limit of 64 to";
  }
  TempDir tmp;
  testing_support::WriteFile(tmp / "src/a", "a\n");
  vendrel::RunLock lock;
  std::string err;
  ASSERT_TRUE(lock.Acquire(tmp / "out.json", &err)) << err;
  testing_support::Started run = testing_support::StartCommand(
      {"/bin/sh", "-c", "ulimit -S -n 64 && exec \"$0\" -t GEN -s src -o out.json",
       testing_support::BinaryPath()},
      tmp.path());
  ASSERT_GT(run.pid, 0);
  // The soft and hard columns of "Max open files" in /proc/PID/limits.
  const std::string hard =
      limit.rlim_max == RLIM_INFINITY ? "unlimited" : std::to_string(limit.rlim_max);
  std::string soft_seen, hard_seen;
  const auto deadline = std::chrono::steady_clock::now() +
                        std::chrono::seconds(testing_support::DefaultTimeoutSeconds());
  while (soft_seen != hard && std::chrono::steady_clock::now() < deadline &&
         !testing_support::HasEnded(run)) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    std::ifstream limits("/proc/" + std::to_string(run.pid) + "/limits");
    const std::string prefix = "Max open files";
    for (std::string line; std::getline(limits, line);) {
      if (line.rfind(prefix, 0) == 0) std::istringstream(line.substr(prefix.size())) >> soft_seen >> hard_seen;
    }
  }
  lock.Release();
  const RunResult r = testing_support::Finish(run);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(hard_seen, hard);
  EXPECT_EQ(soft_seen, hard) << "the soft limit stayed at " << soft_seen;
}

}  // namespace
