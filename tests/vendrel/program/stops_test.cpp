// One run at a time and clean stops, end to end: concurrent GEN runs on one output, a run
// that waits for another, SIGINT, SIGTERM and SIGHUP at chosen and at random moments, and
// kill -9 followed by another run. After each, the output is a whole definition (the old
// one or the new one) and no temporary or lock file is left, nor described.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "support/listing.h"
#include "support/run.h"
#include "support/same_text.h"
#include "vendrel/formats/batch.h"
#include "vendrel/formats/definition_file.h"
#include "vendrel/tasks/generate.h"
#include "vendrel/durable/runlock.h"
#include "vendrel/formats/vendrel.h"
#include "vendrel/base/work_files.h"

namespace vendrel {
namespace {

using testing_support::BinaryPath;
using testing_support::DirNames;
using testing_support::Finish;
using testing_support::ReadBack;
using testing_support::ReadDefinition;
using testing_support::ReadFile;
using testing_support::ResourceNames;
using testing_support::RunCommand;
using testing_support::RunResult;
using testing_support::Started;
using testing_support::StartCommand;
using testing_support::StripLogDates;
using testing_support::TempDir;
using testing_support::WriteFile;

std::vector<std::string> GenArgv(const std::string& source, const std::string& output) {
  return {BinaryPath(), "-t", "GEN", "-s", source, "-o", output};
}

std::set<std::string> WorkFiles(const std::string& dir) {
  std::set<std::string> own;
  for (const std::string& n : DirNames(dir)) {
    if (IsOwnWorkFile(n)) own.insert(n);
  }
  return own;
}

std::set<std::string> MakeTree(const std::string& dir, const std::string& prefix, int files) {
  std::set<std::string> names;
  for (int i = 0; i < files; ++i) {
    const std::string name = prefix + std::to_string(i) + ".txt";
    WriteFile(dir + "/" + (i % 2 ? "sub/" : "") + name, prefix + " line\n");
    names.insert(name);
  }
  return names;
}

double BatchAfter(int runs) {
  double batch = 0;
  for (int i = 0; i < runs; ++i) batch = advanceBatch(batch, 0.001);
  return batch;
}

// Waits until the started command's stderr holds `text`: false when it has not by the
// harness's deadline for a command, or the command has ended without it.
bool StderrShows(const Started& s, const std::string& text) {
  const auto until = std::chrono::steady_clock::now() +
                     std::chrono::seconds(testing_support::DefaultTimeoutSeconds());
  for (;;) {
    const bool ended = testing_support::HasEnded(s);
    if (ReadFile(s.io_dir + "/stderr").find(text) != std::string::npos) return true;
    if (ended || std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

// Two runs on one output at the same time, over different trees, again and again: neither
// loses what the other added, and every run advances the batch.
TEST(ConcurrentRuns, NoUpdateIsLost) {
  TempDir tmp;
  const std::set<std::string> a = MakeTree(tmp / "a", "a", 30);
  const std::set<std::string> b = MakeTree(tmp / "b", "b", 30);
  std::set<std::string> both = a;
  both.insert(b.begin(), b.end());
  constexpr int kRounds = 5;
  for (int round = 1; round <= kRounds; ++round) {
    Started first = StartCommand(GenArgv("a", "out.json"), tmp.path());
    Started second = StartCommand(GenArgv("b", "out.json"), tmp.path());
    const RunResult r1 = Finish(first), r2 = Finish(second);
    ASSERT_EQ(r1.status, 0) << round << ": " << r1.err;
    ASSERT_EQ(r2.status, 0) << round << ": " << r2.err;
    const ReadBack d = ReadDefinition(tmp / "out.json");
    ASSERT_TRUE(d.ok) << round << ": " << d.err;
    EXPECT_EQ(ResourceNames(d.v), both) << "round " << round;
    EXPECT_EQ(d.v.Batch, BatchAfter(2 * round - 1)) << "round " << round;
    EXPECT_EQ(DirNames(tmp.path()), (std::set<std::string>{"a", "b", "out.json"})) << round;
  }
}

// A run that finds the output held waits, says so after a second, and then loads what the
// holder wrote. A run on another output does not wait.
TEST(ConcurrentRuns, AWaitingRunLoadsWhatTheHolderWrote) {
  TempDir tmp;
  MakeTree(tmp / "src", "f", 3);
  RunLock held;
  std::string err;
  ASSERT_TRUE(held.Acquire(tmp / "out.json", &err)) << err;
  Started waiting = StartCommand(GenArgv("src", "out.json"), tmp.path());
  {  // Another output: no wait.
    const RunResult other = RunCommand(GenArgv("src", "other.json"), tmp.path());
    EXPECT_EQ(other.status, 0) << other.err;
    EXPECT_EQ(StripLogDates(other.err), "");
  }
  EXPECT_TRUE(StderrShows(waiting, "Waiting for another run on 'out.json'\n"));
  int wstatus;
  EXPECT_EQ(::waitpid(waiting.pid, &wstatus, WNOHANG), 0) << "ended while the lock was held";
  // What the holder writes before it lets go.
  Vendrel first = NewVendrel();
  first.Batch = 7;
  first.Resources.emplace();
  first.Resources->emplace_back();
  first.Resources->back().DocumentName = "from-the-holder";
  testing::internal::CaptureStderr();
  ASSERT_TRUE(SaveDefinition(first, tmp / "out.json", /*threads=*/8));
  testing::internal::GetCapturedStderr();
  held.Release();
  const RunResult r = Finish(waiting);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(StripLogDates(r.err), "Waiting for another run on 'out.json'\n");
  const ReadBack d = ReadDefinition(tmp / "out.json");
  ASSERT_TRUE(d.ok) << d.err;
  EXPECT_EQ(d.v.Batch, advanceBatch(7, 0.001));
  EXPECT_EQ(ResourceNames(d.v),
            (std::set<std::string>{"from-the-holder", "f0.txt", "f1.txt", "f2.txt"}));
  EXPECT_EQ(WorkFiles(tmp.path()), std::set<std::string>{});
}

// A stop signal while the run waits for the lock ends it with 128 + the signal; the lock it
// did not hold stays, and nothing of its own is left.
TEST(StopSignals, WhileWaitingForTheLock) {
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) {
    TempDir tmp;
    MakeTree(tmp / "src", "f", 3);
    ASSERT_EQ(RunCommand(GenArgv("src", "out.json"), tmp.path()).status, 0);
    const std::string before = ReadFile(tmp / "out.json");
    RunLock held;
    std::string err;
    ASSERT_TRUE(held.Acquire(tmp / "out.json", &err)) << err;
    Started s = StartCommand(GenArgv("src", "out.json"), tmp.path());
    ASSERT_TRUE(StderrShows(s, "Waiting for another run")) << sig;
    ::kill(s.pid, sig);
    const RunResult r = Finish(s);
    EXPECT_EQ(r.status, 128 + sig) << sig << ": " << r.err;
    EXPECT_TRUE(testing_support::SameText(ReadFile(tmp / "out.json"), before)) << sig;
    EXPECT_EQ(WorkFiles(tmp.path()), std::set<std::string>{".out.json.vendrel-lock"}) << sig;
  }
}

bool CanInjectSignals() {
  return RunCommand({"strace", "-f", "-qq", "-o", "/dev/null", "true"}, "/").status == 0;
}

// SIGTERM delivered at the sync of the temporary file and at the rename, by strace: the run
// ends with 143, the temporary file is gone, and the target is the old text (at the sync) or
// a whole file, old or new (at the rename). For GEN and for INIT.
TEST(StopSignals, AtTheSyncAndAtTheRename) {
  if (!CanInjectSignals()) GTEST_SKIP() << "strace cannot trace here";
  const struct Row {
    const char* task;
    const char* syscalls;
    bool old_only;
  } rows[] = {
      {"GEN", "fsync", true},
      {"GEN", "rename,renameat,renameat2", false},
      {"INIT", "fsync", true},
      {"INIT", "rename,renameat,renameat2", false},
  };
  for (const Row& row : rows) {
    TempDir tmp;
    const bool gen = std::string(row.task) == "GEN";
    MakeTree(tmp / "src", "f", 50);
    const std::string target = gen ? "out.json" : "new.ini";
    std::vector<std::string> task_args =
        gen ? GenArgv("src", target)
            : std::vector<std::string>{BinaryPath(), "-t", "INIT", "-c", target};
    // The old file: from an earlier run (GEN), or a configuration with other values (INIT).
    if (gen) {
      ASSERT_EQ(RunCommand(task_args, tmp.path()).status, 0);
    } else {
      WriteFile(tmp / target, "[General]\nlogPath = old\n");
    }
    const std::string before = ReadFile(tmp / target);
    std::vector<std::string> argv{"strace", "-f", "-qq", "-o", "/dev/null", "-e",
                                  std::string("inject=") + row.syscalls + ":signal=SIGTERM:when=1"};
    argv.insert(argv.end(), task_args.begin(), task_args.end());
    const RunResult r = RunCommand(argv, tmp.path());
    const std::string what = std::string(row.task) + " at " + row.syscalls;
    EXPECT_EQ(r.status, 128 + SIGTERM) << what << ": " << r.err;
    EXPECT_EQ(WorkFiles(tmp.path()), std::set<std::string>{}) << what;
    const std::string after = ReadFile(tmp / target);
    if (row.old_only || after == before) {
      EXPECT_TRUE(testing_support::SameText(after, before)) << what;
    } else if (gen) {
      const ReadBack d = ReadDefinition(tmp / target);
      EXPECT_TRUE(d.ok) << what << ": " << d.err;
      EXPECT_EQ(d.v.Batch, 0.001) << what;
    } else {
      EXPECT_NE(after.find("[Vendrel]"), std::string::npos) << what << ": " << after;
    }
  }
}

// How long one GEN over the tree takes here, the fastest of a few runs: moments drawn below it
// fall within a run however busy the machine is.
std::chrono::microseconds TimeOfOneRun(const std::string& cwd, const std::string& source,
                                       const std::string& output) {
  std::chrono::microseconds fastest = std::chrono::microseconds::max();
  for (int i = 0; i < 3; ++i) {
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(RunCommand(GenArgv(source, output), cwd).status, 0);
    fastest = std::min(fastest, std::chrono::duration_cast<std::chrono::microseconds>(
                                    std::chrono::steady_clock::now() - start));
  }
  return fastest;
}

// SIGTERM at random moments of GEN over an output inside the tree it describes, then
// kill -9 at random moments followed by a normal run: the output is always a whole
// definition, and after the run no work file is left or described.
TEST(StopSignals, AtRandomMomentsAndAfterKillNine) {
  TempDir tmp;
  MakeTree(tmp / "src", "f", 300);
  const std::chrono::microseconds run = TimeOfOneRun(tmp.path(), "src", "src/out.json");
  const size_t resources = ResourceNames(ReadDefinition(tmp / "src/out.json").v).size();
  ASSERT_EQ(resources, 300u);  // the files; the definition itself is left out
  std::mt19937 random(12345);
  std::uniform_int_distribution<int64_t> moment(0, run.count());
  auto check_whole = [&](const std::string& what) {
    const ReadBack d = ReadDefinition(tmp / "src/out.json");
    EXPECT_TRUE(d.ok) << what << ": " << d.err;
    EXPECT_EQ(ResourceNames(d.v).size(), resources) << what;
    for (const std::string& name : ResourceNames(d.v)) {
      EXPECT_FALSE(IsOwnWorkFile(name)) << what << ": described " << name;
    }
  };
  int stopped = 0;
  for (int trial = 0; trial < 15; ++trial) {
    Started s = StartCommand(GenArgv("src", "src/out.json"), tmp.path());
    std::this_thread::sleep_for(std::chrono::microseconds(moment(random)));
    ::kill(s.pid, SIGTERM);
    const RunResult r = Finish(s);
    const std::string what = "SIGTERM trial " + std::to_string(trial);
    EXPECT_TRUE(r.status == 0 || r.status == 128 + SIGTERM) << what << ": " << r.status << r.err;
    stopped += r.status != 0;
    check_whole(what);
    EXPECT_EQ(WorkFiles(tmp / "src"), std::set<std::string>{}) << what;
  }
  EXPECT_GT(stopped, 0) << "no trial was stopped before its end";
  for (int trial = 0; trial < 10; ++trial) {
    Started s = StartCommand(GenArgv("src", "src/out.json"), tmp.path());
    std::this_thread::sleep_for(std::chrono::microseconds(moment(random)));
    ::kill(s.pid, SIGKILL);
    Finish(s);
    const std::string what = "kill -9 trial " + std::to_string(trial);
    check_whole(what);
    const RunResult next = RunCommand(GenArgv("src", "src/out.json"), tmp.path());
    EXPECT_EQ(next.status, 0) << what << ": " << next.err;
    EXPECT_EQ(WorkFiles(tmp / "src"), std::set<std::string>{}) << what;
    check_whole(what + ", next run");
  }
}

}  // namespace
}  // namespace vendrel
