// The harness that starts the tests' children: a child past its deadline is killed with its
// process group and fails the test with "timed out after N s: COMMAND"; children start with
// the default action for every signal and none blocked, whatever this process has; a started
// command still running when its Started goes is killed and reaped; Stop ends a daemon with
// SIGTERM, or SIGKILL when it will not go. And SameText's report of where two texts differ.
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <fstream>
#include <string>
#include <thread>

#include "support/run.h"
#include "support/same_text.h"

namespace {

using testing_support::Finish;
using testing_support::kTimedOut;
using testing_support::ReadFile;
using testing_support::RunCommand;
using testing_support::RunForked;
using testing_support::RunResult;
using testing_support::SameText;
using testing_support::Started;
using testing_support::StartCommand;
using testing_support::TempDir;

// Whether process `pid` is gone or a zombie, waited for up to the harness's deadline (it is
// another process's child to reap).
bool GoneOrZombie(pid_t pid) {
  const auto deadline = std::chrono::steady_clock::now() +
                        std::chrono::seconds(testing_support::DefaultTimeoutSeconds());
  for (;;) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string pid_field, name, state;
    if (!(stat >> pid_field >> name >> state) || state == "Z" || state == "X") return true;
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

TEST(Harness, AChildPastItsDeadlineIsKilledWithItsGroupAndFailsTheTest) {
  TempDir tmp;
  RunResult r;
  // The shell leaves a child of its own behind, in its group, and says which.
  EXPECT_NONFATAL_FAILURE(
      r = RunCommand({"sh", "-c", "sleep 600 & echo $! > bg; wait"}, tmp.path(), {}, 1),
      "timed out after 1 s: sh -c sleep 600 & echo $! > bg; wait");
  EXPECT_TRUE(r.timed_out);
  EXPECT_EQ(r.status, kTimedOut);
  EXPECT_EQ(r.err.rfind("timed out after 1 s: sh -c ", 0), 0u) << r.err;
  const pid_t background = std::atoi(ReadFile(tmp / "bg").c_str());
  ASSERT_GT(background, 0);
  EXPECT_TRUE(GoneOrZombie(background)) << "the group's other process lives on";
}

TEST(Harness, AChildOnATerminalPastItsDeadlineIsKilled) {
  TempDir tmp;
  RunResult r;
  EXPECT_NONFATAL_FAILURE(
      r = RunForked({"/bin/sh", "-c", "echo started >&2; exec sleep 600"}, tmp.path(), {},
                    /*terminal=*/true, nullptr, 1),
      "timed out after 1 s: /bin/sh -c");
  EXPECT_TRUE(r.timed_out);
  EXPECT_EQ(r.status, kTimedOut);
  EXPECT_NE(r.err.find("started"), std::string::npos) << r.err;
}

// Children get every signal's default action and an empty mask, here where SIGINT is ignored
// and SIGTERM blocked (as under `env --ignore-signal=INT` or a shell's background job).
TEST(Harness, ChildrenStartWithDefaultSignalsAndNoneBlocked) {
  struct sigaction ignore {}, old_int {};
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  ASSERT_EQ(::sigaction(SIGINT, &ignore, &old_int), 0);
  sigset_t term, old_mask;
  sigemptyset(&term);
  sigaddset(&term, SIGTERM);
  ASSERT_EQ(::pthread_sigmask(SIG_BLOCK, &term, &old_mask), 0);
  TempDir tmp;
  const RunResult spawned =
      RunCommand({"grep", "-E", "^Sig(Blk|Ign)", "/proc/self/status"}, tmp.path());
  const RunResult forked = RunForked({"/bin/grep", "-E", "^Sig(Blk|Ign)", "/proc/self/status"},
                                     tmp.path(), {}, /*terminal=*/false, nullptr);
  Started stopped = StartCommand({"sleep", "600"}, tmp.path());
  ASSERT_GT(stopped.pid, 0);
  ASSERT_EQ(::kill(stopped.pid, SIGINT), 0);
  const RunResult interrupted = Finish(stopped);
  ::pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
  ::sigaction(SIGINT, &old_int, nullptr);
  const std::string none = "SigBlk:\t0000000000000000\nSigIgn:\t0000000000000000\n";
  // posix_spawn in glibc sets its two internal signals (32 and 33, which it keeps from
  // programs: sigaction refuses them, and glibc installs its handlers for them as it needs)
  // to be ignored in the child; every other signal has its default action.
  EXPECT_TRUE(spawned.out == none ||
              spawned.out == "SigBlk:\t0000000000000000\nSigIgn:\t0000000180000000\n")
      << spawned.out << spawned.err;
  EXPECT_EQ(forked.out, none) << forked.err;
  EXPECT_EQ(interrupted.status, 128 + SIGINT) << interrupted.err;
}

TEST(Harness, AStartedCommandLeftRunningIsKilledAndReaped) {
  TempDir tmp;
  pid_t pid;
  {
    Started s = StartCommand({"sleep", "600"}, tmp.path());
    pid = s.pid;
    ASSERT_GT(pid, 0);
    Started moved = std::move(s);  // the one that goes last kills it
    EXPECT_EQ(s.pid, -1);
  }
  int status;
  EXPECT_EQ(::waitpid(pid, &status, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD) << "not reaped";
}

TEST(Harness, StopEndsADaemonWithTermOrKillWhenItStays) {
  TempDir tmp;
  Started going = StartCommand({"sleep", "600"}, tmp.path());
  Started staying = StartCommand({"sh", "-c", "trap '' TERM; while :; do sleep 1; done"},
                                 tmp.path());
  ASSERT_GT(going.pid, 0);
  ASSERT_GT(staying.pid, 0);
  // The shell has set its trap once it runs its loop; SIGTERM before that would end it.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  std::string sig_ign;
  while (std::chrono::steady_clock::now() < deadline) {
    std::ifstream status("/proc/" + std::to_string(staying.pid) + "/status");
    for (std::string line; std::getline(status, line);) {
      if (line.rfind("SigIgn:", 0) == 0) sig_ign = line;
    }
    if (sig_ign.size() > 8 && (std::stoull(sig_ign.substr(8), nullptr, 16) >> (SIGTERM - 1)) & 1) {
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(testing_support::Stop(going, 1).status, 128 + SIGTERM);
  EXPECT_EQ(testing_support::Stop(staying, 1).status, 128 + SIGKILL) << sig_ign;
  EXPECT_EQ(going.pid, -1);
  EXPECT_EQ(staying.pid, -1);
}

TEST(SameTextTest, ReportsLengthsTheFirstDifferenceAndExcerpts) {
  EXPECT_TRUE(SameText("", ""));
  EXPECT_TRUE(SameText(std::string(3 << 20, 'x'), std::string(3 << 20, 'x')));
  const struct Row {
    const char* name;
    std::string a, b;
    std::string report;
  } rows[] = {
      {"one byte in the middle of megabytes",
       std::string(1 << 20, 'a') + "X" + std::string(1 << 20, 'a'),
       std::string(1 << 20, 'a') + "\n" + std::string(1 << 20, 'a'),
       "the texts differ: 2097153 bytes against 2097153, first at offset 1048576\n"
       "  first:  ...\"aaaaaaaaaaaaaaaaaaaaXaaaaaaaaaaaaaaaaaaa\"... (from offset 1048556)\n"
       "  second: ...\"aaaaaaaaaaaaaaaaaaaa\\naaaaaaaaaaaaaaaaaaa\"... (from offset 1048556)"},
      {"one the start of the other", "abc", "abcdef",
       "the texts differ: 3 bytes against 6, first at offset 3 (where the shorter one ends)\n"
       "  first:  \"abc\" (from offset 0)\n"
       "  second: \"abcdef\" (from offset 0)"},
      {"bytes escaped", "\"q\"\t\xff", "\"q\"\t\x01",
       "the texts differ: 5 bytes against 5, first at offset 4\n"
       "  first:  \"\\\"q\\\"\\t\\xff\" (from offset 0)\n"
       "  second: \"\\\"q\\\"\\t\\x01\" (from offset 0)"},
  };
  for (const Row& row : rows) {
    const ::testing::AssertionResult r = SameText(row.a, row.b);
    EXPECT_FALSE(r) << row.name;
    EXPECT_EQ(std::string(r.message()), row.report) << row.name;
  }
}

}  // namespace
