// Helpers for tests: temporary directories, whole-file reads and writes, and running the
// built program with a chosen working directory and environment, also on a terminal, each
// run with a deadline.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace testing_support {

// A fresh directory under $TMPDIR (or /tmp), removed with its contents on destruction.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

std::string ReadFile(const std::string& path);
// Creates parent directories as needed.
void WriteFile(const std::string& path, const std::string& text);
bool Exists(const std::string& path);

// Every child below runs with a deadline: `timeout_seconds` when a caller gives one (> 0),
// else DefaultTimeoutSeconds(). Past it the child and its process group are killed with
// SIGKILL, the result has `timed_out`, status kTimedOut and `err` starting with
// "timed out after N s: COMMAND", and the test fails (ADD_FAILURE) naming the command.
// Children start in a process group of their own, with the default action for every signal
// and no signal blocked, whatever the test process inherited (an ignored SIGINT, a blocked
// SIGTERM).
inline constexpr int kTimedOut = -2;
// 120 s, four times that in a sanitizer build (VENDREL_SANITIZER_BUILD).
int DefaultTimeoutSeconds();

struct RunResult {
  int status = -1;  // exit status, or 128 + signal number; -1: not started; kTimedOut
  std::string out;
  std::string err;
  bool timed_out = false;
};

using EnvList = std::vector<std::pair<std::string, std::string>>;

// Runs the vendrel binary (BinaryPath()) with `args` (not including the program name) in
// `cwd`. The child's environment holds only PATH, HOME (= `cwd` unless `env` sets it) and
// TZ=UTC, then `env` on top. Standard input is /dev/null.
RunResult RunVendrel(const std::vector<std::string>& args, const std::string& cwd,
                     const EnvList& env = {}, int timeout_seconds = 0);

// Runs the binary with stderr on a pseudo-terminal (output processing off, so the bytes
// read are the bytes written; 200 columns) and stdout to a file; standard input is
// /dev/null. The environment holds only HOME (= `cwd`), PATH and TZ=UTC, then `env` on top.
// `err` is what reached the terminal.
RunResult RunOnTerminal(const std::vector<std::string>& args, const std::string& cwd,
                        const EnvList& env = {}, int timeout_seconds = 0);

// The child's own preparation between fork and exec, with only calls that are safe after
// fork in a process with threads (setrlimit, setuid, ...); false makes the child exit 125.
using ChildSetup = std::function<bool()>;

// RunOnTerminal for any command, with stderr on the terminal or (`terminal` false) in a file,
// and `setup` (when set) in the child before it executes the command.
RunResult RunForked(const std::vector<std::string>& argv, const std::string& cwd,
                    const EnvList& env, bool terminal, const ChildSetup& setup,
                    int timeout_seconds = 0);

// Any command, with the same environment rules.
RunResult RunCommand(const std::vector<std::string>& argv, const std::string& cwd,
                     const EnvList& env = {}, int timeout_seconds = 0);

// A command started by StartCommand and not yet waited for. Move-only: one that is still
// running when its Started goes (a test that ends early, an assertion that failed) is killed
// with its process group and reaped, and its output files are removed.
struct Started {
  int pid = -1;        // -1: it could not be started, or it has been waited for
  std::string io_dir;  // holds the files that take stdout and stderr
  std::string command;      // the command line, for reports
  int timeout_seconds = 0;  // the deadline's length, counted from the start
  std::chrono::steady_clock::time_point started_at{};

  Started() = default;
  Started(Started&& other) noexcept;
  Started& operator=(Started&& other) noexcept;
  Started(const Started&) = delete;
  Started& operator=(const Started&) = delete;
  ~Started();
};

// RunCommand without the wait: the command runs while the caller goes on. Its stdout and
// stderr go to `stdout_fd` and `stderr_fd` when those are not -1, else to files that Finish
// reads.
Started StartCommand(const std::vector<std::string>& argv, const std::string& cwd,
                     const EnvList& env = {}, int stdout_fd = -1, int stderr_fd = -1,
                     int timeout_seconds = 0);

// Waits for a started command, until its deadline, and gives what RunCommand would have.
RunResult Finish(Started& started);

// Whether a started command has ended (it is not reaped: Finish or Stop still do that).
bool HasEnded(const Started& started);

// Stops a started command that is meant to run until told (a daemon): SIGTERM to its process
// group, SIGKILL to it after `grace_seconds`, and reaped. Nothing when it has been waited
// for already.
RunResult Stop(Started& started, int grace_seconds = 10);

// Waits for the child `pid` (started by the caller, e.g. with fork) until `timeout_seconds`
// (0: DefaultTimeoutSeconds()) have passed since `since`; past that it is killed with its
// process group and reaped, the test fails naming `command`, and the result is false.
// `*wstatus` is waitpid's.
bool WaitWithDeadline(
    int pid, int* wstatus, const std::string& command, int timeout_seconds = 0,
    std::chrono::steady_clock::time_point since = std::chrono::steady_clock::now());

// The status RunResult gives for waitpid's `wstatus`: the exit status or 128 + the signal.
int StatusOf(int wstatus);

// stderr with the "YYYY/MM/DD HH:MM:SS " prefix of every log line removed.
std::string StripLogDates(const std::string& err);

// The resident bytes of this process's mapping that starts at `start` (/proc/self/smaps);
// 0 when there is none.
size_t ResidentBytes(const void* start);

// The program the tests run: $VENDREL_TEST_BINARY when set and not empty (scripts/test runs
// the suite against the statically linked build this way), else the one built beside them.
std::string BinaryPath();
std::string SourceDir();   // the repository's root

}  // namespace testing_support
