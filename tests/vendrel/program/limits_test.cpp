// The built program under the process limits of a shared machine: an address-space limit
// (ulimit -v) and a limit on threads (ulimit -u). Identical runs must end the same way every
// time, with stderr a terminal or not, and succeed wherever one thread (VENDREL_THREADS=1)
// succeeds; a run whose threads cannot be started gives the definition a normal run gives.
// The limits are set in the child between fork and exec.
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <pty.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <ostream>
#include <string>
#include <vector>

#include "support/fixtures.h"
#include "support/run.h"
#include "support/same_text.h"

namespace {

using testing_support::BinaryPath;
using testing_support::kSanitized;
using testing_support::ReadFile;
using testing_support::RunResult;
using testing_support::StripLogDates;
using testing_support::TempDir;
using testing_support::WriteFile;

struct Limits {
  size_t address_space_mib = 0;  // 0: none
  bool one_process = false;      // RLIMIT_NPROC 1: no thread can be started
};

// The user a child with `one_process` runs as when this test runs as root, whom the limit on
// processes does not bind: a number no account uses, so that it has no process of its own,
// and one of this test process's own (from its pid), so that test processes running at the
// same time never share it (the limit counts every process of the user).
bool UidMapped(uid_t uid) {
  std::ifstream map("/proc/self/uid_map");
  unsigned long inside, outside, count;
  while (map >> inside >> outside >> count) {
    if (uid >= inside && uid - inside < count) return true;
  }
  return false;
}
uid_t LoneUser() {
  static const uid_t uid = [] {
    const uid_t pid = static_cast<uid_t>(::getpid());
    const uid_t wide = 1000000 + pid;
    return UidMapped(wide) ? wide : 40000 + pid % 25000;
  }();
  return uid;
}

// Applies `limits` in a forked child, as `lone_user` (LoneUser(), found before the fork) for
// `one_process`; false when one cannot be set.
bool ApplyInChild(const Limits& limits, uid_t lone_user) {
  if (limits.address_space_mib > 0) {
    const rlim_t bytes = static_cast<rlim_t>(limits.address_space_mib) << 20;
    const struct rlimit as {bytes, bytes};
    if (::setrlimit(RLIMIT_AS, &as) != 0) return false;
  }
  if (limits.one_process) {
    const struct rlimit one {1, 1};
    if (::setrlimit(RLIMIT_NPROC, &one) != 0) return false;
    if (::geteuid() == 0 &&
        (::setgroups(0, nullptr) != 0 || ::setgid(lone_user) != 0 || ::setuid(lone_user) != 0)) {
      return false;
    }
  }
  return true;
}

// Runs the built program in `cwd` under `limits`, with stderr on a pseudo-terminal (output
// processing off, 200 columns) or in a file; stdout goes to a file, stdin is /dev/null. The
// environment holds only PATH, HOME (= `cwd`), TZ=UTC and `env`.
RunResult RunLimited(const std::vector<std::string>& args, const std::string& cwd,
                     const Limits& limits, bool terminal,
                     const testing_support::EnvList& env = {}) {
  std::vector<std::string> argv{BinaryPath()};
  argv.insert(argv.end(), args.begin(), args.end());
  const uid_t lone_user = LoneUser();
  return testing_support::RunForked(argv, cwd, env, terminal,
                                    [&] { return ApplyInChild(limits, lone_user); });
}

// Whether a thread can be started under `limits` (in a forked child).
bool ThreadStartsUnder(const Limits& limits) {
  const uid_t lone_user = LoneUser();
  const pid_t pid = ::fork();
  if (pid == 0) {
    if (!ApplyInChild(limits, lone_user)) ::_exit(2);
    pthread_t thread;
    if (::pthread_create(&thread, nullptr, [](void*) -> void* { return nullptr; }, nullptr) != 0) {
      ::_exit(1);
    }
    ::pthread_join(thread, nullptr);
    ::_exit(0);
  }
  int status = 0;
  return pid > 0 &&
         testing_support::WaitWithDeadline(pid, &status, "a thread started under limits") &&
         WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// stderr without the progress line: every draw starts with the erase sequence and never ends
// a line, while every report after an erase does.
std::string WithoutProgress(const std::string& text) {
  static const std::string kMark = "\r\033[K";
  size_t pos = text.find(kMark);
  std::string kept = text.substr(0, pos);
  while (pos != std::string::npos) {
    const size_t start = pos + kMark.size();
    const size_t next = text.find(kMark, start);
    const std::string piece = text.substr(start, next == std::string::npos ? next : next - start);
    if (!piece.empty() && piece.back() == '\n') kept += piece;
    pos = next;
  }
  return StripLogDates(kept);
}

// The definition's text with the values that differ from run to run (identifiers, times of
// the run) blanked out; a plain scan, as the text runs to megabytes.
std::string Masked(const std::string& json) {
  static const std::string kKeys[] = {"\"uid\": \"", "\"issueDate\": \"", "\"expires\": \""};
  std::string masked;
  masked.reserve(json.size());
  size_t copied = 0;
  for (size_t at = json.find("\": \""); at != std::string::npos; at = json.find("\": \"", at + 1)) {
    for (const std::string& key : kKeys) {
      const size_t key_start = at + 4 - key.size();
      if (at + 4 < key.size() || json.compare(key_start, key.size(), key) != 0) continue;
      const size_t end = json.find('"', at + 4);
      if (end == std::string::npos) break;
      masked.append(json, copied, at + 4 - copied).append("*");
      copied = end;
      break;
    }
  }
  return masked.append(json, copied, std::string::npos);
}

// What a run leaves: its exit status, stdout, stderr without progress and dates, the masked
// definition and the names in the output's directory.
struct Outcome {
  int status = -1;
  std::string out, err, definition, listing;
};

std::string Listing(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    names.push_back(e.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  std::string text;
  for (const std::string& n : names) text += n + " ";
  return text;
}

// The trees of the runs.
enum class Tree { kSparse, kSmallFiles, kRerun };

class LimitsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The runs happen as another user when the test runs as root.
    ASSERT_EQ(::chmod(tmp_.path().c_str(), 0777), 0);
    ASSERT_EQ(::mkdir((tmp_ / "out").c_str(), 0777), 0);
    ASSERT_EQ(::chmod((tmp_ / "out").c_str(), 0777), 0);
  }

  void Make(Tree tree) {
    tree_ = tree;
    if (tree == Tree::kSparse) {
      // A sparse file of 768 MiB: no disk space, a long read.
      ASSERT_EQ(::mkdir((tmp_ / "src").c_str(), 0755), 0);
      const int fd = ::open((tmp_ / "src/big.bin").c_str(), O_WRONLY | O_CREAT, 0644);
      ASSERT_GE(fd, 0);
      ASSERT_EQ(::ftruncate(fd, off_t{768} << 20), 0);
      ::close(fd);
      return;
    }
    // 20,000 small files in 20 directories.
    char name[64];
    for (int d = 0; d < 20; ++d) {
      std::snprintf(name, sizeof name, "/src/d%02d", d);
      ASSERT_TRUE(::mkdir((tmp_.path() + "/src").c_str(), 0755) == 0 || errno == EEXIST);
      ASSERT_EQ(::mkdir((tmp_.path() + name).c_str(), 0755), 0);
      for (int f = 0; f < 1000; ++f) {
        char file[96];
        std::snprintf(file, sizeof file, "%s/f%02d%04d.csv", name, d, f);
        const std::string text = "a,b\n" + std::to_string(d) + "," + std::to_string(f) + "\n";
        const int fd = ::open((tmp_.path() + file).c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
        ::close(fd);
      }
    }
    if (tree == Tree::kRerun) {
      // The definition of about 20 MB that every run starts from.
      const RunResult made = RunLimited({"-t", "GEN", "-s", "src", "-o", "start.json"},
                                        tmp_.path(), Limits{}, false);
      ASSERT_EQ(made.status, 0) << made.err;
      ASSERT_GT(ReadFile(tmp_ / "start.json").size(), size_t{15} << 20);
    }
  }

  // One GEN run into out/o.json (from the starting definition for kRerun).
  Outcome Run(const Limits& limits, bool terminal, const std::string& threads = "") {
    for (const auto& e : std::filesystem::directory_iterator(tmp_ / "out")) {
      std::filesystem::remove(e.path());
    }
    if (tree_ == Tree::kRerun) {
      std::filesystem::copy_file(tmp_ / "start.json", tmp_ / "out/o.json");
      ::chmod((tmp_ / "out/o.json").c_str(), 0666);
    }
    testing_support::EnvList env;
    if (!threads.empty()) env.push_back({"VENDREL_THREADS", threads});
    const RunResult r = RunLimited({"-t", "GEN", "-s", "src", "-o", "out/o.json"}, tmp_.path(),
                                   limits, terminal, env);
    Outcome o;
    o.status = r.status;
    o.out = r.out;
    o.err = terminal ? WithoutProgress(r.err) : StripLogDates(r.err);
    o.definition = Masked(ReadFile(tmp_ / "out/o.json"));
    o.listing = Listing(tmp_ / "out");
    return o;
  }

  static void ExpectSame(const Outcome& got, const Outcome& want, const std::string& what) {
    EXPECT_EQ(got.status, want.status) << what << ": " << got.err;
    EXPECT_EQ(got.out, want.out) << what;
    EXPECT_EQ(got.err, want.err) << what;
    EXPECT_TRUE(testing_support::SameText(got.definition, want.definition))
        << what << ": the definitions differ";
    EXPECT_EQ(got.listing, want.listing) << what;
  }

  TempDir tmp_;
  Tree tree_ = Tree::kSparse;
};

struct LimitRow {
  const char* name;
  Tree tree;
  size_t mib;
  int runs;  // of each kind: stderr a file, stderr a terminal
};
void PrintTo(const LimitRow& row, std::ostream* os) { *os << row.name; }

class AddressSpace : public LimitsTest, public ::testing::WithParamInterface<LimitRow> {};

// Runs with stderr a file and on a terminal, against one run with one thread.
TEST_P(AddressSpace, IdenticalRunsEndAlikeAndAsOneThreadDoes) {
  if (kSanitized) {
    GTEST_SKIP() << "the sanitizers reserve terabytes of address space, so no run can be "
                    "made under an address-space limit";
  }
  const LimitRow& row = GetParam();
  Make(row.tree);
  const Limits limits{row.mib, false};
  const Outcome one = Run(limits, false, "1");
  ASSERT_EQ(one.status, 0) << row.name << " with one thread: " << one.err;
  EXPECT_EQ(one.out, "Created VENDREL definition: out/o.json\nCompleted GEN\n");
  EXPECT_EQ(one.listing, "o.json ") << row.name;
  for (const bool terminal : {false, true}) {
    for (int run = 0; run < row.runs; ++run) {
      ExpectSame(Run(limits, terminal), one,
                 std::string(row.name) + (terminal ? ", on a terminal" : "") + ", run " +
                     std::to_string(run));
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    Limits, AddressSpace,
    // A sparse file's digest takes half a second a run: fewer runs keep the case short.
    ::testing::Values(LimitRow{"SparseFileAt256MiB", Tree::kSparse, 256, 5},
                      LimitRow{"SparseFileAt512MiB", Tree::kSparse, 512, 5},
                      LimitRow{"SmallFilesAt256MiB", Tree::kSmallFiles, 256, 10},
                      LimitRow{"SmallFilesAt512MiB", Tree::kSmallFiles, 512, 10},
                      LimitRow{"RerunAt256MiB", Tree::kRerun, 256, 10},
                      LimitRow{"RerunAt512MiB", Tree::kRerun, 512, 10}),
    [](const ::testing::TestParamInfo<LimitRow>& info) { return std::string(info.param.name); });

// No thread can be started: the run does everything on the one it has, with the result of a
// run without limits, on a terminal (where the progress line's count ahead wants a thread)
// and not, for a fresh definition and one run over an existing one.
TEST_F(LimitsTest, RunsWhoseThreadsCannotStartGiveTheDefinitionOfANormalRun) {
  if (kSanitized) {
    GTEST_SKIP() << "the sanitizer runtimes start threads of their own, which the limit "
                    "refuses them";
  }
  const Limits no_threads{0, true};
  if (ThreadStartsUnder(no_threads)) GTEST_SKIP() << "the limit on processes does not hold here";
  // A mixed tree: a file larger than the read buffer, a dangling link with its log line.
  for (int i = 0; i < 300; ++i) {
    WriteFile(tmp_ / ("src/d" + std::to_string(i % 7) + "/f" + std::to_string(i) + ".txt"),
              std::string(static_cast<size_t>(i * 13), 'x') + "\n");
  }
  WriteFile(tmp_ / "src/big.bin", std::string(3 << 20, 'y'));
  ASSERT_EQ(::symlink("nowhere", (tmp_ / "src/d3/gone").c_str()), 0);
  const std::string log = "'src/d3/gone' file does not exist.\n";
  tree_ = Tree::kSmallFiles;
  const Outcome normal = Run(Limits{}, false);
  ASSERT_EQ(normal.status, 0) << normal.err;
  EXPECT_EQ(normal.err, log);
  EXPECT_EQ(normal.listing, "o.json ");
  ASSERT_EQ(::rename((tmp_ / "out/o.json").c_str(), (tmp_ / "start.json").c_str()), 0);
  const struct Row {
    const char* name;
    bool terminal;
    Tree tree;
  } rows[] = {
      {"a new definition", false, Tree::kSmallFiles},
      {"a new definition, on a terminal", true, Tree::kSmallFiles},
      {"over an existing definition", false, Tree::kRerun},
      {"over an existing definition, on a terminal", true, Tree::kRerun},
  };
  for (const Row& row : rows) {
    tree_ = row.tree;
    // The normal run for the row: over the definition, the batch advances.
    const Outcome want = Run(Limits{}, false);
    const Outcome got = Run(no_threads, row.terminal);
    ExpectSame(got, want, row.name);
    EXPECT_EQ(got.status, 0) << row.name;
    EXPECT_EQ(got.err, log) << row.name;
    EXPECT_EQ(got.listing, "o.json ") << row.name << ": no lock or temporary file stays";
    if (row.tree == Tree::kSmallFiles) {
      EXPECT_TRUE(testing_support::SameText(got.definition, normal.definition)) << row.name;
    }
  }
}

}  // namespace

namespace {

// One file, "leaf.txt", below a chain of `levels` directories named "d" under the new
// directory `root`, made through descriptors since no path names its lower end. Removed with
// rm -rf, which takes any depth.
class DeepLeaf {
 public:
  DeepLeaf(const std::string& root, int levels) : root_(root) {
    if (::mkdir(root.c_str(), 0755) != 0) return;
    int fd = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    for (int level = 0; level < levels && fd >= 0; ++level) {
      const int next = ::mkdirat(fd, "d", 0755) == 0
                           ? ::openat(fd, "d", O_RDONLY | O_DIRECTORY | O_CLOEXEC)
                           : -1;
      ::close(fd);
      fd = next;
    }
    if (fd < 0) return;
    const int file = ::openat(fd, "leaf.txt", O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    complete_ = file >= 0 && ::write(file, "leaf\n", 5) == 5;
    if (file >= 0) ::close(file);
    ::close(fd);
  }
  ~DeepLeaf() { testing_support::RunCommand({"rm", "-rf", root_}, "/"); }
  DeepLeaf(const DeepLeaf&) = delete;
  DeepLeaf& operator=(const DeepLeaf&) = delete;
  bool complete() const { return complete_; }

 private:
  std::string root_;
  bool complete_ = false;
};

}  // namespace

// Memory grows with the deepest path, not with the sum of its prefixes: one file below
// 20,000 levels (a path of 40 KB, whose prefixes add up to 400 MB) is described, verified
// and planned within 256 MiB of address space, on one thread and on eight.
TEST_F(LimitsTest, ADeepTreeTakesMemoryInProportionToItsPath) {
  if (kSanitized) {
    GTEST_SKIP() << "the sanitizers reserve terabytes of address space, so no run can be "
                    "made under an address-space limit";
  }
  const std::string dir = tmp_.path();
  const DeepLeaf tree(dir + "/deep", 20000);
  ASSERT_TRUE(tree.complete());
  const Limits limits{256, false};
  for (const char* threads : {"1", "8"}) {
    SCOPED_TRACE(std::string(threads) + " threads");
    const testing_support::EnvList env{{"VENDREL_THREADS", threads}};
    ::unlink((dir + "/out.json").c_str());
    const RunResult gen =
        RunLimited({"-t", "GEN", "-s", "deep", "-o", "out.json"}, dir, limits, false, env);
    ASSERT_EQ(gen.status, 0) << gen.err;
    EXPECT_NE(ReadFile(dir + "/out.json").find("\"documentName\": \"leaf.txt\""),
              std::string::npos);
    const RunResult verify =
        RunLimited({"-t", "VERIFY", "-s", "deep", "-o", "out.json"}, dir, limits, false, env);
    EXPECT_EQ(verify.status, 0) << verify.err;
    EXPECT_NE(verify.out.find("Verified 1 resources: 1 match"), std::string::npos)
        << verify.out;
    const RunResult plan = RunLimited({"-t", "PLAN", "-s", "deep", "-o", "plan.json", "--parts",
                                       "2"},
                                      dir, limits, false, env);
    EXPECT_EQ(plan.status, 0) << plan.err;
  }
}
