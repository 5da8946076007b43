// The system calls GEN makes per small file, counted by strace: the built program describes a
// tree of small regular files under `strace -f -c`, and the calls that open, query, read and
// close files are weighed against the number of files, after what the same program makes on
// an empty tree (its start-up) is taken off. A file costs one open, one status when opened,
// one read, one status to see whether it changed while it was read, and one close: five.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "support/run.h"

namespace {

using testing_support::BinaryPath;
using testing_support::ReadFile;
using testing_support::RunCommand;
using testing_support::RunResult;
using testing_support::TempDir;
using testing_support::WriteFile;

constexpr int kDirectories = 4;
constexpr int kFilesPerDirectory = 250;
constexpr int kFiles = kDirectories * kFilesPerDirectory;

// The calls of each name in a summary that `strace -c` wrote: rows of "% time, seconds,
// usecs/call, calls, [errors,] name"; the header, the rules and the total are left out.
std::map<std::string, int64_t> ParseSummary(const std::string& text) {
  std::map<std::string, int64_t> calls;
  std::istringstream lines(text);
  std::string line;
  while (std::getline(lines, line)) {
    std::istringstream fields(line);
    std::vector<std::string> f;
    for (std::string w; fields >> w;) f.push_back(w);
    if (f.size() < 5 || f.size() > 6 || f.back() == "total" || f.back() == "syscall") continue;
    if (f[3].find_first_not_of("0123456789") != std::string::npos) continue;
    calls[f.back()] += std::stoll(f[3]);
  }
  return calls;
}

int64_t Sum(const std::map<std::string, int64_t>& calls, const std::vector<std::string>& names) {
  int64_t sum = 0;
  for (const std::string& name : names) {
    const auto it = calls.find(name);
    if (it != calls.end()) sum += it->second;
  }
  return sum;
}

// The calls of each kind that are weighed, by the names the kernel's interface has for them.
struct Kind {
  const char* label;
  std::vector<std::string> names;
};
const std::vector<Kind>& Kinds() {
  static const std::vector<Kind> kinds{
      {"open", {"open", "openat", "openat2"}},
      {"status", {"fstat", "newfstatat", "statx", "lstat", "stat"}},
      {"fcntl", {"fcntl"}},
      {"read", {"read"}},
      {"close", {"close"}},
  };
  return kinds;
}

// The leak checker of an AddressSanitizer build cannot run under a tracer.
const testing_support::EnvList kTracedEnv{{"ASAN_OPTIONS", "detect_leaks=0"}};

// GEN of `source` under strace; the summary's counts by name. A failure of the run itself
// is a failure of the test.
std::map<std::string, int64_t> TracedGen(const TempDir& cwd, const std::string& source,
                                         const std::string& tag) {
  const std::string summary = cwd / (tag + ".strace");
  const std::string output = cwd / (tag + ".json");
  const RunResult r = RunCommand({"strace", "-f", "-c", "-o", summary, BinaryPath(), "-t", "GEN",
                                  "-s", source, "-o", output},
                                 cwd.path(), kTracedEnv);
  EXPECT_EQ(r.status, 0) << tag << ": " << r.err;
  EXPECT_NE(r.out.find("Completed GEN"), std::string::npos) << tag << ": " << r.out << r.err;
  return ParseSummary(ReadFile(summary));
}

TEST(SystemCallsTest, GenMakesFiveCallsPerSmallFile) {
  TempDir cwd;
  // Whether this system lets strace trace at all (ptrace may be forbidden in a container).
  const RunResult probe =
      RunCommand({"strace", "-f", "-c", "-o", cwd / "probe.strace", "true"}, cwd.path());
  if (probe.status != 0) {
    GTEST_SKIP() << (probe.status < 0 ? "strace cannot be started (scripts/test installs it): "
                                      : "strace cannot trace a program here: ")
                 << probe.err;
  }

  const std::string empty = cwd / "empty";
  const std::string tree = cwd / "tree";
  ASSERT_TRUE(std::filesystem::create_directory(empty));
  const std::string kilobyte(1023, 'x');
  for (int d = 0; d < kDirectories; ++d) {
    for (int i = 0; i < kFilesPerDirectory; ++i) {
      // Names unique across the tree, so that every file is described.
      WriteFile(tree + "/d" + std::to_string(d) + "/f" + std::to_string(d) + "_" +
                    std::to_string(i),
                kilobyte + "\n");
    }
  }

  const std::map<std::string, int64_t> start = TracedGen(cwd, empty, "empty");
  const std::map<std::string, int64_t> full = TracedGen(cwd, tree, "tree");
  if (HasFailure()) return;

  // Costs met once, not per file, that the empty tree does not show:
  // - per directory: the walk opens it, takes its status, duplicates and flags the
  //   descriptor and closes it (8 covers these), and each thread measuring files in it closes
  //   the copy of its descriptor it made for its own table (at most one per thread);
  // - per thread: the first allocation on a new thread reads the list of CPUs (open, read,
  //   close: 4 covers it);
  // - once: the digest library's configuration is read when the first file is digested.
  const int64_t threads = Sum(full, {"clone", "clone3", "fork", "vfork"});
  const int64_t once = kDirectories * (8 + threads) + threads * 4 + 16;

  std::ostringstream table;
  int64_t weighed = 0;
  std::map<std::string, double> per_file;
  for (const Kind& kind : Kinds()) {
    const int64_t extra = Sum(full, kind.names) - Sum(start, kind.names);
    weighed += extra;
    per_file[kind.label] = static_cast<double>(extra) / kFiles;
    table << " " << kind.label << " " << per_file[kind.label];
  }
  SCOPED_TRACE("per file:" + table.str() + "; threads " + std::to_string(threads) +
               ", allowance " + std::to_string(once));

  // That the summary was read at all: every file was opened, read and closed. Counted in the
  // run over the tree itself: less the empty tree's run, whose fixed costs (the threads'
  // reads of the CPU list among them) differ from run to run by a few calls, the count may
  // fall a few short of one a file.
  for (const char* label : {"open", "read", "close"}) {
    const auto kind =
        std::find_if(Kinds().begin(), Kinds().end(),
                     [label](const Kind& k) { return std::string_view(k.label) == label; });
    EXPECT_GE(Sum(full, kind->names), kFiles) << label;
  }
  EXPECT_LE(weighed, 5 * kFiles + once)
      << "calls per file beyond five: " << static_cast<double>(weighed - 5 * kFiles) / kFiles;
  EXPECT_LT(per_file["fcntl"], 0.1) << "a regular file's descriptor needs no fcntl";
  // The status taken when the file is opened and the one that sees whether it changed while
  // it was read; the walk takes each entry's type from the listing, not from a status.
  EXPECT_LE(per_file["status"], 2.05);
}

}  // namespace
