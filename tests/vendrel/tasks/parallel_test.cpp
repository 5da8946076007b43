// Generation with a pool of workers: the built program runs GEN with VENDREL_THREADS=1 and
// with several workers, and everything a user can see must be the same (apart from
// identifiers and times): the definition, stdout, stderr and the exit status, also when the
// run fails part way. In process: the choice of the pool's size, the rotational rule and
// the dates that generation keeps from file to file.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "support/fixtures.h"
#include "support/listing.h"
#include "support/run.h"
#include "support/same_text.h"
#include "support/switches.h"
#include "vendrel/formats/config.h"
#include "vendrel/formats/definition_file.h"
#include "vendrel/base/disk.h"
#include "vendrel/base/fast_paths.h"
#include "vendrel/tasks/generate.h"
#include "vendrel/tree/resource_clock.h"
#include "vendrel/base/sanitizers.h"
#include "vendrel/tree/scan.h"
#include "vendrel/base/thread_start.h"
#include "vendrel/formats/threads.h"
#include "vendrel/base/timestamp.h"
#include "vendrel/formats/vendrel.h"
#include "vendrel/tree/worker_tables.h"

extern char** environ;

namespace vendrel {
namespace {

using testing_support::Exists;
using testing_support::kSanitized;
using testing_support::MaskedDefinition;
using testing_support::ReadFile;
using testing_support::RunResult;
using testing_support::RunVendrel;
using testing_support::StripLogDates;
using testing_support::TempDir;
using testing_support::WriteFile;

RunResult Gen(const TempDir& cwd, const std::string& threads, const std::string& source = "src",
              const std::string& output = "out.json") {
  return RunVendrel({"-t", "GEN", "-s", source, "-o", output}, cwd.path(),
                    {{"VENDREL_THREADS", threads}});
}


// A file of `size` bytes in lines of 63 characters and a line feed.
std::string Lines(size_t size, char fill) {
  std::string text(size, fill);
  for (size_t i = 63; i < size; i += 64) text[i] = '\n';
  return text;
}

// Several hundred files in nested directories, with every kind of entry the walk meets.
// Returns stderr as GEN must write it: one line per dangling link, in walk order, then the
// line for the 19 files whose data.csv a later directory's replaced.
std::string MakeMixedTree(const TempDir& tmp) {
  for (int d = 0; d < 4; ++d) {
    for (int e = 0; e < 5; ++e) {
      const std::string dir = tmp / ("src/d" + std::to_string(d) + "/e" + std::to_string(e));
      for (int f = 0; f < 25; ++f) {
        WriteFile(dir + "/f" + std::to_string(d) + std::to_string(e) + "-" + std::to_string(f) +
                      ".txt",
                  Lines(static_cast<size_t>(f * 37 + d * 5 + e), 'a' + f % 26));
      }
      // The same name in every directory: one resource, for the last one walked.
      WriteFile(dir + "/data.csv", std::to_string(d * 10 + e) + "\n");
    }
  }
  // Larger than the read buffer, and not a multiple of it.
  WriteFile(tmp / "src/big/one.bin", Lines(256 * 1024 + 1, 'x'));
  WriteFile(tmp / "src/big/two.bin", Lines(3 * 1024 * 1024 + 77, 'y'));
  WriteFile(tmp / "src/d1/empty", "");
  WriteFile(tmp / "src/caf\xe9.csv", "latin-1 name\n");
  EXPECT_EQ(::symlink("d0/e0/f00-3.txt", (tmp / "src/link-to-file").c_str()), 0);
  EXPECT_EQ(::symlink("nowhere", (tmp / "src/d2/dangling").c_str()), 0);
  EXPECT_EQ(::symlink("../gone", (tmp / "src/d3/e4/dangling").c_str()), 0);
  // A FIFO is described by its status, without being opened.
  EXPECT_EQ(::mkfifo((tmp / "src/d0/fifo").c_str(), 0644), 0);
  return "'src/d2/dangling' file does not exist.\n"
         "'src/d3/e4/dangling' file does not exist.\n"
         "19 files share their name with a later file and are not described (first: "
         "'src/d0/e0/data.csv' by 'src/d0/e1/data.csv')\n";
}

TEST(Parallel, SameResultsAsOneThread) {
  TempDir tmp;
  const std::string log = MakeMixedTree(tmp);
  for (int run = 0; run < 2; ++run) {  // new definitions, then each again over its own
    const RunResult a = Gen(tmp, "1", "src", "one.json");
    const RunResult b = Gen(tmp, "8", "src", "eight.json");
    // With two workers the owner also measures files while it waits for the oldest.
    const RunResult c = Gen(tmp, "2", "src", "two.json");
    EXPECT_EQ(a.status, 0) << a.err;
    EXPECT_EQ(b.status, a.status);
    EXPECT_EQ(c.status, a.status);
    EXPECT_EQ(a.out, "Created VENDREL definition: one.json\nCompleted GEN\n");
    EXPECT_EQ(b.out, "Created VENDREL definition: eight.json\nCompleted GEN\n");
    EXPECT_EQ(c.out, "Created VENDREL definition: two.json\nCompleted GEN\n");
    EXPECT_EQ(StripLogDates(a.err), log);
    EXPECT_EQ(StripLogDates(b.err), log);
    EXPECT_EQ(StripLogDates(c.err), log);

    EXPECT_TRUE(testing_support::SameText(MaskedDefinition(ReadFile(tmp / "eight.json")),
                                          MaskedDefinition(ReadFile(tmp / "one.json"))))
        << "run " << run;
    EXPECT_TRUE(testing_support::SameText(MaskedDefinition(ReadFile(tmp / "two.json")),
                                          MaskedDefinition(ReadFile(tmp / "one.json"))))
        << "run " << run;
    auto [v, err] = Load(configuration{}, tmp / "eight.json", /*threads=*/8);
    ASSERT_EQ(err, "");
    ASSERT_TRUE(v.Resources.has_value());
    // 4 * 5 * 25 files, data.csv once, the big two, empty, caf?.csv, the link and the FIFO.
    EXPECT_EQ(v.Resources->size(), 500u + 1 + 2 + 1 + 1 + 1 + 1) << "run " << run;
    std::set<std::string> uids;
    for (const Resource& r : *v.Resources) uids.insert(r.Uid);
    EXPECT_EQ(uids.size(), v.Resources->size()) << "every resource has its own identifier";
    EXPECT_EQ(v.Batch, run == 0 ? 0 : 0.001);
  }
}

TEST(Parallel, FirstFailureInWalkOrderIsReported) {
  const testing_support::FailingFile unreadable = testing_support::UnreadableFile();
  const testing_support::FailingFile unopenable = testing_support::UnopenableFile();
  if (unreadable.path.empty() || unopenable.path.empty()) {
    GTEST_SKIP() << "no unreadable or unopenable regular file on this system";
  }
  TempDir tmp;
  // Files ahead of the failures take long, so later files finish first.
  WriteFile(tmp / "src/a000", Lines(2 * 1024 * 1024, 'a'));
  for (int i = 5; i < 300; ++i) {
    char name[16];
    std::snprintf(name, sizeof name, "src/a%03d", i);
    if (i != 199) WriteFile(tmp / name, "line\n");
  }
  ASSERT_EQ(::symlink("nowhere", (tmp / "src/a001").c_str()), 0);  // missing: a log line
  // Opens, then fails on the first read.
  ASSERT_EQ(::symlink(unreadable.path.c_str(), (tmp / "src/a002").c_str()), 0);
  WriteFile(tmp / "src/a003", Lines(1024 * 1024, 'b'));
  // Cannot be opened.
  ASSERT_EQ(::symlink(unopenable.path.c_str(), (tmp / "src/a004").c_str()), 0);
  ASSERT_EQ(::symlink(unopenable.path.c_str(), (tmp / "src/a199").c_str()), 0);

  const std::string expected =
      "'src/a001' file does not exist.\n"
      "read src/a002: " + unreadable.reason + "\n";
  // Every run under a sanitizer costs a second.
  const int runs = kSanitized ? 6 : 30;
  for (int run = 0; run < runs; ++run) {
    const RunResult r = Gen(tmp, run % 2 == 0 ? "8" : "2");
    ASSERT_EQ(r.status, 1) << "run " << run << ": " << r.err;
    ASSERT_EQ(r.out, "") << "run " << run;
    ASSERT_EQ(StripLogDates(r.err), expected) << "run " << run;
  }
  EXPECT_FALSE(Exists(tmp / "out.json"));

  // Without the first, the next failure in walk order is the one.
  ASSERT_EQ(::unlink((tmp / "src/a002").c_str()), 0);
  for (const char* threads : {"1", "2", "8"}) {
    const RunResult r = Gen(tmp, threads);
    EXPECT_EQ(r.status, 1) << threads;
    EXPECT_EQ(StripLogDates(r.err),
              "'src/a001' file does not exist.\n"
              "open src/a004: " + unopenable.reason + "\n")
        << threads;
  }
  EXPECT_FALSE(Exists(tmp / "out.json"));
}

// GEN in `cwd` with the process's limit of open descriptors set to `limit`.
RunResult GenWithDescriptorLimit(const TempDir& cwd, const std::string& threads, int limit) {
  return testing_support::RunCommand(
      {"/bin/sh", "-c", "ulimit -n " + std::to_string(limit) + " && exec \"$0\" -t GEN -s src -o out.json",
       testing_support::BinaryPath()},
      cwd.path(), {{"VENDREL_THREADS", threads}});
}

// Files in flight hold their directories open: where those would take up the descriptors the
// walk may use, files are taken back to let their directories go, and the run ends as one
// thread's does.
TEST(Parallel, DirectoriesHeldByFilesInFlightAreLetGo) {
  TempDir tmp;
  for (int d = 0; d < 100; ++d) {
    for (int f = 0; f < 3; ++f) {
      WriteFile(tmp / ("src/d" + std::to_string(100 + d) + "/f" + std::to_string(f)),
                Lines(static_cast<size_t>(64 * (d + f)), 'r'));
    }
  }
  std::string one;
  for (const char* threads : {"1", "2", "8"}) {
    ::unlink((tmp / "out.json").c_str());
    const RunResult r = GenWithDescriptorLimit(tmp, threads, 64);
    ASSERT_EQ(r.status, 0) << threads << ": " << r.err;
    // f0, f1 and f2 of every directory but the last are replaced by the next directory's.
    EXPECT_EQ(StripLogDates(r.err),
              "297 files share their name with a later file and are not described (first: "
              "'src/d100/f0' by 'src/d101/f0')\n")
        << threads;
    const std::string masked = MaskedDefinition(ReadFile(tmp / "out.json"));
    if (one.empty()) {
      one = masked;
    } else {
      EXPECT_TRUE(testing_support::SameText(masked, one)) << threads;
    }
  }
}

TEST(Parallel, WalkFailureComesAfterEverythingBeforeIt) {
  TempDir tmp;
  ASSERT_EQ(::mkdir((tmp / "src").c_str(), 0755), 0);
  ASSERT_EQ(::symlink("nowhere", (tmp / "src/a").c_str()), 0);
  for (int i = 0; i < 10; ++i) WriteFile(tmp / ("src/b" + std::to_string(i)), "b\n");
  // Deeper than the descriptors allow, with files at every level.
  std::string deep = "src/c";
  for (int level = 0; level < 60; ++level) {
    WriteFile(tmp / (deep + "/f"), "f\n");
    deep += "/d";
  }
  ASSERT_EQ(::symlink("nowhere", (tmp / "src/d").c_str()), 0);  // after the failure: never reported

  // With a limit of 11 descriptors the walk may hold 2 directories (all but the 9 it leaves
  // to the rest of the process), src and src/c, and cannot do with fewer than 3 below that:
  // the next level is the failure.
  const std::string expected = "'src/a' file does not exist.\n"
                               "open src/c/d: Too many open files\n";
  for (const char* threads : {"1", "2", "8"}) {
    for (int run = 0; run < (kSanitized ? 2 : 5); ++run) {
      const RunResult r = GenWithDescriptorLimit(tmp, threads, 11);
      ASSERT_EQ(r.status, 1) << threads;
      ASSERT_EQ(r.out, "") << threads;
      ASSERT_EQ(StripLogDates(r.err), expected) << threads;
    }
  }
  EXPECT_FALSE(Exists(tmp / "out.json"));
}

// Runs GEN in `cwd` with its output thrown away and returns the child's peak resident set
// in KiB, or -1.
long PeakMemoryOfGen(const std::string& cwd, const std::string& threads) {
  std::vector<std::string> env{"PATH=/usr/bin:/bin", "HOME=" + cwd, "TZ=UTC",
                               "VENDREL_THREADS=" + threads};
  std::vector<std::string> args{testing_support::BinaryPath(), "-t", "GEN", "-s", "src",
                                "-o", "out.json"};
  std::vector<char*> envp, argv;
  for (std::string& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());
  pid_t pid;
  const int rc = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return -1;
  int status = 0;
  struct rusage usage {};
  while (::wait4(pid, &status, 0, &usage) < 0) {
    if (errno != EINTR) return -1;
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return -1;
  return usage.ru_maxrss;
}

TEST(Parallel, FilesInFlightAreBounded) {
  if (kSanitized) GTEST_SKIP() << "sanitizer allocators change the peak memory";
  TempDir tmp;
  const std::string block = Lines(1000, 'q');
  char name[64];
  for (int d = 0; d < 1000; ++d) {
    std::snprintf(name, sizeof name, "/src/d%03d", d);
    ASSERT_EQ(::mkdir((tmp.path() + "/src").c_str(), 0755) == 0 || errno == EEXIST, true);
    ASSERT_EQ(::mkdir((tmp.path() + name).c_str(), 0755), 0);
    for (int f = 0; f < 100; ++f) {
      char file[96];
      std::snprintf(file, sizeof file, "%s/f%03d", name, f);
      const int fd = ::open((tmp.path() + file).c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      ASSERT_GE(fd, 0);
      ASSERT_EQ(::write(fd, block.data(), block.size()), static_cast<ssize_t>(block.size()));
      ::close(fd);
    }
  }
  const long one = PeakMemoryOfGen(tmp.path(), "1");
  ASSERT_GT(one, 0);
  // Measured on this tree (KiB): one thread 8,400; 8 workers 12,500; 32 workers 21,900, and
  // 27,400 with sixteen times the files in flight in all (kFilesInFlight). A worker costs
  // about 290 KiB (its 256 KiB read buffer and its stack), the 4096 files in flight about
  // 4 MiB: the bound allows 320 KiB per worker and 6 MiB, 2.5 MiB above the 32 workers' peak
  // and 3 MiB below that with sixteen times the files.
  constexpr long kPerWorker = 320;
  constexpr long kInFlight = 6 * 1024;
  const struct Row {
    const char* name;
    long workers;
  } rows[] = {
      {"8 workers: files in flight bound per worker", 8},
      {"32 workers: files in flight bound in all", 32},
  };
  for (const Row& row : rows) {
    ASSERT_EQ(::unlink((tmp / "out.json").c_str()), 0) << row.name;
    const long many = PeakMemoryOfGen(tmp.path(), std::to_string(row.workers));
    ASSERT_GT(many, 0) << row.name;
    EXPECT_LE(many, one + row.workers * kPerWorker + kInFlight)
        << row.name << ": " << many << " KiB against " << one << " KiB with one thread";
  }
}

// In process: the tree measured on workers through descriptor tables of their own, through
// the table they share with the owner, and with every file handed back to the owner, gives
// the facts one thread gives, in walk order, and leaves no descriptor open.

size_t OpenDescriptors() {
  size_t n = 0;
  if (DIR* d = ::opendir("/proc/self/fd")) {
    while (::readdir(d) != nullptr) ++n;
    ::closedir(d);
  }
  return n;
}

constexpr bool kThreadSanitizer = VENDREL_TSAN;

struct Scanned {
  std::vector<std::string> facts;  // one line per file, in walk order
  size_t on_workers = 0;           // files measured on a worker
  size_t saw_probe = 0;            // of those, on a worker that could use `probe`
  size_t wrong_payloads = 0;       // in_order saw a payload made for another file
  size_t highest_thread = 0;       // the highest thread number after_measure was given
  size_t hints = 0;                // ahead calls
  size_t bad_hints = 0;            // of those, for a file not yet measured or already delivered
};

// What after_measure leaves with a job for in_order.
struct Made {
  std::string path;  // of the file it was made for
  size_t thread = 0;
};

Scanned Scan(const std::string& root, size_t workers, int probe) {
  Scanned out;
  std::mutex mu;
  TreeScan<Made> scan;
  scan.workers = workers;
  scan.digest = true;
  scan.count = true;
  scan.after_measure = [&](TreeScan<Made>::Job& job, size_t thread) {
    job.payload.path = job.path;
    job.payload.thread = thread;
    if (thread >= workers) return;
    const bool usable = ::fcntl(probe, F_GETFD) != -1;
    std::lock_guard<std::mutex> lock(mu);
    ++out.on_workers;
    if (usable) ++out.saw_probe;
  };
  std::set<std::string> delivered;
  scan.ahead = [&](const TreeScan<Made>::Job& job) {
    ++out.hints;
    if (job.payload.path != job.path || delivered.count(job.path) != 0) ++out.bad_hints;
  };
  scan.in_order = [&](TreeScan<Made>::Job& job) {
    delivered.insert(job.path);
    if (job.payload.path != job.path || job.payload.thread > workers) ++out.wrong_payloads;
    out.highest_thread = std::max(out.highest_thread, job.payload.thread);
    const FileFacts& f = job.facts;
    out.facts.push_back(job.path + " " + std::to_string(f.missing) + f.status_error +
                        std::to_string(f.link_to_directory) + std::to_string(f.directory) +
                        " " + std::to_string(f.size) + " " + std::to_string(f.mtime_seconds) +
                        "." + std::to_string(f.mtime_nanos) + " " + f.open_error +
                        f.read_error + " " + f.digest_hex + " " + std::to_string(f.line_feeds));
  };
  scan.failed = [&](const std::string& path, bool, const std::string& failure) {
    out.facts.push_back("failed " + path + ": " + failure);
  };
  ScanTree(root, scan);
  return out;
}

// Which files a scan measures on its workers, and whether it hints ahead, is the scheduler's
// choice: the owner measures a file no worker has taken up rather than wait, so on one CPU a
// scan may measure everything on the owner. Scans `root` again (up to 50 times) until the
// scans have measured files on workers and given hints, checking `each` on every one, and
// returns what they did in all.
struct SeenOnWorkers {
  size_t on_workers = 0;
  size_t hints = 0;
  size_t scans = 0;
};
template <class Each>
SeenOnWorkers ScanUntilWorkersMeasure(const std::string& root, size_t workers, int probe,
                                      bool want_hints, Each each) {
  SeenOnWorkers seen;
  while (seen.scans < 50 && (seen.on_workers == 0 || (want_hints && seen.hints == 0))) {
    const Scanned many = Scan(root, workers, probe);
    ++seen.scans;
    each(many);
    seen.on_workers += many.on_workers;
    seen.hints += many.hints;
    if (::testing::Test::HasFailure()) break;
  }
  return seen;
}

// A descriptor numbered above any a worker takes for itself, and the tree of MakeMixedTree.
class WorkerTablesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    MakeMixedTree(tmp_);
    const int low = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    ASSERT_GE(low, 0);
    probe_ = ::fcntl(low, F_DUPFD_CLOEXEC, 200);
    ::close(low);
    ASSERT_GE(probe_, 200);
    open_before_ = OpenDescriptors();
    one_ = Scan(root(), 1, probe_);
    ASSERT_GT(one_.facts.size(), 500u);
    EXPECT_EQ(one_.wrong_payloads, 0u);
  }
  void TearDown() override {
    SetWorkerTables(WorkerTables::kOwn);
    if (probe_ >= 0) ::close(probe_);
  }
  std::string root() const { return tmp_ / "src"; }

  TempDir tmp_;
  int probe_ = -1;
  size_t open_before_ = 0;
  Scanned one_;
};

// Every file measured on a worker, through a table of its own: what the process had open is
// closed there, the facts and their order are those of one thread. The Release and ASan+UBSan
// builds must have the tables: a system that refuses them fails here.
TEST_F(WorkerTablesTest, TablesOfTheirOwnMeasureAsOneThread) {
  const testing_support::FastPathsForced on;
  SetWorkerTables(WorkerTables::kOwn);
  if (kThreadSanitizer) {
    // The build keeps to the shared table: workers see the process's descriptors.
    EXPECT_FALSE(WorkerTablesOfTheirOwn());
    const Scanned many = Scan(root(), 8, probe_);
    EXPECT_EQ(many.facts, one_.facts);
    EXPECT_EQ(many.saw_probe, many.on_workers);
    GTEST_SKIP() << "ThreadSanitizer follows descriptors by number for the whole process and "
                    "takes equal numbers in two tables for one descriptor: this build does "
                    "not give workers tables of their own";
  }
  ASSERT_TRUE(WorkerTablesOfTheirOwn())
      << "the system refuses pidfd_open, pidfd_getfd, unshare or close_range, or the build "
         "leaves the workers' own tables out";
  ASSERT_FALSE(WorkersShareTheTable());
  const uint64_t taken = FastPathTaken(FastPath::kWorkerTables);
  size_t hints = 0;
  for (const size_t workers : {2, 8}) {
    SCOPED_TRACE(std::to_string(workers) + " workers");
    const SeenOnWorkers seen =
        ScanUntilWorkersMeasure(root(), workers, probe_, false, [&](const Scanned& many) {
          EXPECT_EQ(many.facts, one_.facts);
          EXPECT_EQ(OpenDescriptors(), open_before_);
          EXPECT_EQ(many.wrong_payloads, 0u);
          EXPECT_EQ(many.saw_probe, 0u);
          EXPECT_EQ(many.bad_hints, 0u);
        });
    EXPECT_GT(seen.on_workers, 0u) << "in " << seen.scans << " scans";
    hints += seen.hints;
  }
  // The owner is told of files a few places ahead, to fetch what placing them needs.
  EXPECT_GT(hints, 0u);
  // At least one table of a worker's own for each of the two scans.
  EXPECT_GE(FastPathTaken(FastPath::kWorkerTables), taken + 2);
}

// The other ways to reach the directories give the same facts in the same order: tables of
// their own asked for with the switch worker_tables off take the shared table.
TEST_F(WorkerTablesTest, SharedOrUnreachableTablesMeasureAsOneThread) {
  const struct Row {
    const char* name;
    WorkerTables tables;
    uint32_t slow;
  } rows[] = {
      {"the shared table", WorkerTables::kShared, 0},
      {"no directory reachable", WorkerTables::kOwnUnreachable, 0},
      {"own tables switched off", WorkerTables::kOwn, SlowBit(FastPath::kWorkerTables)},
  };
  for (const Row& row : rows) {
    const testing_support::FastPathsForced forced(row.slow);
    SetWorkerTables(row.tables);
    const uint64_t taken = FastPathTaken(FastPath::kWorkerTables);
    for (const size_t workers : {2, 8}) {
      SCOPED_TRACE(std::string(row.name) + ", " + std::to_string(workers) + " workers");
      auto each = [&](const Scanned& many) {
        EXPECT_EQ(many.facts, one_.facts);
        EXPECT_EQ(OpenDescriptors(), open_before_);
        EXPECT_EQ(many.wrong_payloads, 0u);
        EXPECT_EQ(many.bad_hints, 0u);
        if (row.tables == WorkerTables::kOwnUnreachable) {
          EXPECT_EQ(many.on_workers, 0u);
        } else {
          EXPECT_EQ(many.saw_probe, many.on_workers);
        }
      };
      if (row.tables == WorkerTables::kOwnUnreachable) {
        each(Scan(root(), workers, probe_));
      } else {
        const SeenOnWorkers seen = ScanUntilWorkersMeasure(root(), workers, probe_, true, each);
        EXPECT_GT(seen.hints, 0u) << "in " << seen.scans << " scans";
      }
    }
    EXPECT_EQ(FastPathTaken(FastPath::kWorkerTables), taken) << row.name;
  }
}

// Files published to the workers a few at a time (measure_pool.h), or each at once: the
// facts and their order are those of one thread, and nothing stays open after the scan. The
// path is taken whenever it is on (it needs a run of files handed out while the oldest is
// measured, so a few scans may be needed for it).
TEST_F(WorkerTablesTest, FilesPublishedInBatchesMeasureAsOneThread) {
  const uint32_t batches = SlowBit(FastPath::kPublishInBatches);
  for (const uint32_t slow : {0u, batches}) {
    SCOPED_TRACE(slow == 0 ? "in batches" : "one at a time");
    const testing_support::FastPathsForced forced(slow);
    const uint64_t batched = FastPathTaken(FastPath::kPublishInBatches);
    for (const size_t workers : {2, 8}) {
      int scans = 0;
      do {
        const Scanned many = Scan(root(), workers, probe_);
        EXPECT_EQ(many.facts, one_.facts);
        EXPECT_EQ(OpenDescriptors(), open_before_);
        EXPECT_EQ(many.wrong_payloads, 0u);
        EXPECT_EQ(many.bad_hints, 0u);
      } while (++scans < 50 && !::testing::Test::HasFailure() && slow == 0 &&
               FastPathTaken(FastPath::kPublishInBatches) == batched);
    }
    EXPECT_EQ(FastPathTaken(FastPath::kPublishInBatches) > batched, slow == 0);
  }
}

// Under a small limit of descriptors, no more workers open files through the shared table
// than the walk's reserve leaves room for (each holds one open): the facts stay those of one
// thread, and the threads numbered stay within that room.
TEST_F(WorkerTablesTest, UnderASmallLimitFewerWorkersShareTheTable) {
  constexpr int kLimit = 26;  // a reserve of 13: room for 13 - 9 + 1 threads
  int low_open = 0;            // numbers above the limit take none of its room
  for (int fd = 0; fd < kLimit; ++fd) low_open += ::fcntl(fd, F_GETFD) >= 0;
  if (low_open > 6) GTEST_SKIP() << low_open << " descriptors open below " << kLimit;
  SetWorkerTables(WorkerTables::kShared);
  struct rlimit old;
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &old), 0);
  struct rlimit low = old;
  low.rlim_cur = kLimit;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  const size_t room = SharedTableThreads();
  const SeenOnWorkers seen =
      ScanUntilWorkersMeasure(root(), 8, probe_, false, [&](const Scanned& many) {
        EXPECT_EQ(many.facts, one_.facts);
        EXPECT_EQ(many.wrong_payloads, 0u);
        // Workers number below `room`, the owner `room`.
        EXPECT_LE(many.highest_thread, room);
      });
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &old), 0);
  EXPECT_EQ(room, 5u);
  EXPECT_GT(seen.on_workers, 0u) << "in " << seen.scans << " scans";
}

// Threads that cannot be started are done without: with none, or only some, of the workers
// and the walk's thread started, the facts and their order are those of one thread.
std::atomic<int> starts_left{0};
bool StartWhileAllowed() { return starts_left.fetch_sub(1) > 0; }

TEST_F(WorkerTablesTest, ThreadsThatCannotStartAreDoneWithout) {
  const struct Row {
    const char* name;
    int starts;  // threads that may start
  } rows[] = {
      {"no thread starts", 0},
      {"one worker, no walk thread", 1},
      {"three workers, no walk thread", 3},
      {"every worker, no walk thread", 8},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    starts_left = row.starts;
    SetThreadStartHook(&StartWhileAllowed);
    const Scanned many = Scan(root(), 8, probe_);
    SetThreadStartHook(nullptr);
    EXPECT_EQ(many.facts, one_.facts);
    EXPECT_EQ(many.wrong_payloads, 0u);
    EXPECT_EQ(OpenDescriptors(), open_before_);
    if (row.starts == 0) {
      EXPECT_EQ(many.on_workers, 0u);
    }
  }
}

// In process: the size of the pool.

class ThreadsSetting : public ::testing::Test {
 protected:
  void TearDown() override { SetEnvLookup(nullptr); }
  static void Set(std::optional<std::string> value) {
    SetEnvLookup([value](const std::string& name) -> std::optional<std::string> {
      if (name == "VENDREL_THREADS") return value;
      return std::nullopt;
    });
  }
};

TEST_F(ThreadsSetting, PositiveIntegersChooseTheCount) {
  TempDir tmp;
  Set(std::nullopt);
  const size_t by_default = WorkerCount(tmp.path());
  EXPECT_GE(by_default, 1u);
  EXPECT_EQ(by_default, OnRotationalDisk(tmp.path()) ? 1 : UsableCpuCount());

  const struct {
    const char* value;
    size_t want;  // 0: the default
  } rows[] = {
      {"1", 1},   {"3", 3},     {"+2", 2},  {"256", 256},  {"257", kMaxWorkers},
      {"99999999999999999999999", kMaxWorkers},
      {"0", 0},   {"-1", 0},    {"abc", 0}, {"", 0},       {" 4", 0},
      {"4 ", 0},  {"4x", 0},    {"2.5", 0}, {"0x10", 0},   {"-0", 0},
  };
  for (const auto& row : rows) {
    Set(std::string(row.value));
    EXPECT_EQ(WorkerCount(tmp.path()), row.want == 0 ? by_default : row.want)
        << "VENDREL_THREADS=\"" << row.value << "\"";
  }
}

// In process: the dates kept from file to file are those worked out afresh.

class ZoneWithDaylightSaving : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* tz = std::getenv("TZ");
    if (tz != nullptr) saved_ = tz;
    ::setenv("TZ", "CET-1CEST,M3.5.0,M10.5.0/3", 1);
    ::tzset();
  }
  void TearDown() override {
    if (saved_) {
      ::setenv("TZ", saved_->c_str(), 1);
    } else {
      ::unsetenv("TZ");
    }
    ::tzset();
  }

 private:
  std::optional<std::string> saved_;
};

TEST_F(ZoneWithDaylightSaving, KeptDatesEqualFreshOnes) {
  // 2024-03-31 01:00 UTC (clocks go forward) and 2024-10-27 01:00 UTC (back).
  const int64_t changes[] = {1711846800, 1729990800};
  const char* rules[] = {"7:0:0", "0:0:1", "0:1:0:0:0:30", "0:0:0:1:0:0", "-1:0:0:23:59:59",
                         "999999999999:0:0:0:0:0", "bad"};
  for (const char* rule : rules) {
    ResourceClock clock(rule);
    for (const int64_t change : changes) {
      // Several files in each second, nanoseconds zero among them, across the change.
      for (int64_t t = change - 3; t <= change + 3; ++t) {
        for (const int32_t nanos : {0, 1, 999999999, 500, 0}) {
          const Timestamp now = LocalTime(t, nanos);
          FileFacts facts;
          facts.mtime_seconds = t - 3600 + nanos % 7;
          facts.mtime_nanos = nanos;
          const ResourceDates dates = clock.Dates(now, facts);
          EXPECT_EQ(dates.modified, LocalTime(facts.mtime_seconds, facts.mtime_nanos))
              << rule << " at " << t;
          Timestamp fresh;
          std::string err;
          const bool valid = ExpireDateAt(rule, now, &fresh, &err);
          EXPECT_EQ(dates.have_expires, valid) << rule;
          if (valid) {
            EXPECT_EQ(dates.expires, fresh) << rule << " at " << t << "." << nanos;
          }
        }
      }
    }
  }
  ResourceClock clock("7:0:0");
  const Timestamp now = clock.Now();
  EXPECT_EQ(now.offset_seconds, LocalOffsetAt(now.unix_seconds));
}

}  // namespace
}  // namespace vendrel
