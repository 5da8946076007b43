// Helpers for tests: temporary directories, whole-file reads and writes, and running the
// built program with a chosen working directory and environment, also on a terminal.
#pragma once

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

struct RunResult {
  int status = -1;  // exit status, or 128 + signal number
  std::string out;
  std::string err;
};

using EnvList = std::vector<std::pair<std::string, std::string>>;

// Runs the built vendrel binary with `args` (not including the program name) in `cwd`.
// The child's environment holds only PATH, HOME (= `cwd` unless `env` sets it) and TZ=UTC,
// then `env` on top. Standard input is /dev/null.
RunResult RunVendrel(const std::vector<std::string>& args, const std::string& cwd,
                     const EnvList& env = {});

// Runs the built binary with stderr on a pseudo-terminal (output processing off, so the bytes
// read are the bytes written; 200 columns) and stdout to a file; standard input is
// /dev/null. The environment holds only HOME (= `cwd`), PATH and TZ=UTC, then `env` on top.
// `err` is what reached the terminal.
RunResult RunOnTerminal(const std::vector<std::string>& args, const std::string& cwd,
                        const EnvList& env = {});

// Any command, with the same environment rules.
RunResult RunCommand(const std::vector<std::string>& argv, const std::string& cwd,
                     const EnvList& env = {});

// A command started by StartCommand and not yet waited for.
struct Started {
  int pid = -1;  // -1: it could not be started
  std::string io_dir;  // holds the files that take stdout and stderr
};

// RunCommand without the wait: the command runs while the caller goes on. Its stdout and
// stderr go to `stdout_fd` and `stderr_fd` when those are not -1, else to files that Finish
// reads.
Started StartCommand(const std::vector<std::string>& argv, const std::string& cwd,
                     const EnvList& env = {}, int stdout_fd = -1, int stderr_fd = -1);

// Waits for a started command and gives what RunCommand would have.
RunResult Finish(Started& started);

// stderr with the "YYYY/MM/DD HH:MM:SS " prefix of every log line removed.
std::string StripLogDates(const std::string& err);

// The resident bytes of this process's mapping that starts at `start` (/proc/self/smaps);
// 0 when there is none.
size_t ResidentBytes(const void* start);

std::string BinaryPath();  // the built vendrel
std::string SourceDir();   // the repository's root

}  // namespace testing_support
