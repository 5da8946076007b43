#include "support/run.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <stdexcept>

extern char** environ;

namespace testing_support {

TempDir::TempDir() {
  const char* base = std::getenv("TMPDIR");
  std::string pattern = std::string(base && *base ? base : "/tmp") + "/vendrel-test-XXXXXX";
  // mkdtemp writes the chosen name over the X characters, so it needs a writable buffer with a
  // terminator.
  std::vector<char> name(pattern.begin(), pattern.end());
  name.push_back('\0');
  if (!::mkdtemp(name.data())) throw std::runtime_error("mkdtemp failed");
  path_ = name.data();
}

TempDir::~TempDir() {
  std::error_code ec;
  // Make everything removable again (tests take permissions away).
  for (auto it = std::filesystem::recursive_directory_iterator(
           path_, std::filesystem::directory_options::skip_permission_denied, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    // Symbolic links are left alone because chmod follows them and would change a target that may
    // lie outside the directory.
    if (it->is_directory(ec) && !it->is_symlink(ec)) ::chmod(it->path().c_str(), 0755);
  }
  ::chmod(path_.c_str(), 0755);
  std::filesystem::remove_all(path_, ec);
}

// A file that cannot be opened gives an empty string, the same as an empty file.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

void WriteFile(const std::string& path, const std::string& text) {
  std::filesystem::path p(path);
  if (p.has_parent_path()) std::filesystem::create_directories(p.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

bool Exists(const std::string& path) {
  struct stat st;
  // lstat does not follow a link, so a dangling symbolic link counts as existing.
  return ::lstat(path.c_str(), &st) == 0;
}

namespace {

using Clock = std::chrono::steady_clock;

std::string Joined(const std::vector<std::string>& argv) {
  std::string line;
  for (const std::string& a : argv) {
    if (!line.empty()) line += ' ';
    line += a;
  }
  return line;
}

int Limit(int timeout_seconds) {
  return timeout_seconds > 0 ? timeout_seconds : DefaultTimeoutSeconds();
}

std::string TimedOutText(int seconds, const std::string& command) {
  return "timed out after " + std::to_string(seconds) + " s: " + command;
}

// The child and the process group it leads (every child here leads one). Only for a child
// not yet reaped, whose process id no other process can have.
void KillGroup(pid_t pid, int sig) {
  ::kill(-pid, sig);
  ::kill(pid, sig);
}

// Waits until `pid` ends, no later than `deadline`: false when it has not ended by then.
// With `reap`, it is reaped and `*wstatus` is waitpid's; without, it stays a zombie (its
// process id, and so its group's, not yet free for another process). A child that cannot be
// waited for (reaped elsewhere) counts as ended with status 255.
bool WaitUntil(pid_t pid, int* wstatus, Clock::time_point deadline, bool reap = true) {
  const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  bool ended = false;
  for (;;) {
    int r;
    if (reap) {
      r = ::waitpid(pid, wstatus, WNOHANG);
    } else {
      siginfo_t info{};
      r = ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT);
      if (r == 0) r = info.si_pid;
    }
    if (r == pid || (r < 0 && errno != EINTR)) {
      if (r != pid) *wstatus = 255 << 8;
      ended = true;
      break;
    }
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) break;
    // Woken when it ends (through its pidfd), else looked at again every few milliseconds.
    const int ms = static_cast<int>(std::min<int64_t>(left.count() + 1, pidfd >= 0 ? 1000 : 2));
    if (pidfd >= 0) {
      pollfd p{pidfd, POLLIN, 0};
      ::poll(&p, 1, ms);
    } else {
      ::usleep(static_cast<useconds_t>(ms) * 1000);
    }
  }
  if (pidfd >= 0) ::close(pidfd);
  return ended;
}

// Kills a child with its group and reaps it, waiting up to a minute (a process in an
// uninterruptible sleep may take that long to go).
// Returns waitpid's status.
int KillAndReap(pid_t pid) {
  KillGroup(pid, SIGKILL);
  int wstatus = 0;
  if (!WaitUntil(pid, &wstatus, Clock::now() + std::chrono::seconds(60))) {
    ADD_FAILURE() << "process " << pid << " did not end after SIGKILL";
  }
  return wstatus;
}

// The environment every child gets: PATH, HOME = `cwd`, TZ=UTC, the sanitizers' options,
// then `env` on top.
std::vector<std::string> ChildEnvironment(const std::string& cwd, const EnvList& env) {
  std::vector<std::string> env_strings;
  auto set = [&](const std::string& k, const std::string& v) {
    for (auto& e : env_strings) {
      if (e.compare(0, k.size() + 1, k + "=") == 0) {
        e = k + "=" + v;
        return;
      }
    }
    env_strings.push_back(k + "=" + v);
  };
  const char* path_var = std::getenv("PATH");
  set("PATH", path_var ? path_var : "/usr/bin:/bin");
  set("HOME", cwd);
  set("TZ", "UTC");
  for (const char* keep :
       {"ASAN_OPTIONS", "UBSAN_OPTIONS", "TSAN_OPTIONS", "LSAN_OPTIONS", "VENDREL_SLOW"}) {
    if (const char* v = std::getenv(keep)) set(keep, v);
  }
  for (const auto& [k, v] : env) set(k, v);
  return env_strings;
}

std::vector<char*> Pointers(std::vector<std::string>& strings) {
  std::vector<char*> p;
  for (auto& s : strings) p.push_back(s.data());
  p.push_back(nullptr);
  return p;
}

// In a forked child: every signal's action the default one, none blocked.
void DefaultSignals() {
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  ::sigemptyset(&dfl.sa_mask);
  for (int sig = 1; sig < NSIG; ++sig) ::sigaction(sig, &dfl, nullptr);  // some refuse: fine
  sigset_t none;
  ::sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
}

}  // namespace

int DefaultTimeoutSeconds() {
#ifdef VENDREL_SANITIZER_BUILD
  return 4 * 120;
#else
  return 120;
#endif
}

int StatusOf(int wstatus) {
  return WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : 128 + WTERMSIG(wstatus);
}

bool WaitWithDeadline(int pid, int* wstatus, const std::string& command, int timeout_seconds,
                      std::chrono::steady_clock::time_point since) {
  const int limit = Limit(timeout_seconds);
  if (WaitUntil(pid, wstatus, since + std::chrono::seconds(limit))) return true;
  KillAndReap(pid);
  ADD_FAILURE() << TimedOutText(limit, command);
  return false;
}

namespace {

// A started command that is still running is killed with its group and reaped; its output
// files go.
void Discard(Started& s) {
  if (s.pid > 0) KillAndReap(s.pid);
  s.pid = -1;
  std::error_code ec;
  if (!s.io_dir.empty()) std::filesystem::remove_all(s.io_dir, ec);
  s.io_dir.clear();
}

}  // namespace

Started::Started(Started&& other) noexcept
    : pid(other.pid),
      io_dir(std::move(other.io_dir)),
      command(std::move(other.command)),
      timeout_seconds(other.timeout_seconds),
      started_at(other.started_at) {
  other.pid = -1;
  other.io_dir.clear();
}

Started& Started::operator=(Started&& other) noexcept {
  if (this != &other) {
    Discard(*this);
    pid = other.pid;
    io_dir = std::move(other.io_dir);
    command = std::move(other.command);
    timeout_seconds = other.timeout_seconds;
    started_at = other.started_at;
    other.pid = -1;
    other.io_dir.clear();
  }
  return *this;
}

Started::~Started() { Discard(*this); }

Started StartCommand(const std::vector<std::string>& argv, const std::string& cwd,
                     const EnvList& env, int stdout_fd, int stderr_fd, int timeout_seconds) {
  Started started;
  started.command = Joined(argv);
  started.timeout_seconds = Limit(timeout_seconds);
  const char* base = std::getenv("TMPDIR");
  std::string pattern = std::string(base && *base ? base : "/tmp") + "/vendrel-io-XXXXXX";
  std::vector<char> io_name(pattern.begin(), pattern.end());
  io_name.push_back('\0');
  if (!::mkdtemp(io_name.data())) return started;
  started.io_dir = io_name.data();
  const std::string out_path = started.io_dir + "/stdout", err_path = started.io_dir + "/stderr";

  std::vector<std::string> env_strings = ChildEnvironment(cwd, env);
  std::vector<char*> envp = Pointers(env_strings);
  std::vector<std::string> args = argv;
  std::vector<char*> argp = Pointers(args);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  if (stdout_fd >= 0) {
    posix_spawn_file_actions_adddup2(&actions, stdout_fd, 1);
  } else {
    posix_spawn_file_actions_addopen(&actions, 1, out_path.c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0644);
  }
  if (stderr_fd >= 0) {
    posix_spawn_file_actions_adddup2(&actions, stderr_fd, 2);
  } else {
    posix_spawn_file_actions_addopen(&actions, 2, err_path.c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0644);
  }
  posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());
  // Default actions for all signals, none blocked, a process group of its own (so that a
  // run past its deadline goes with whatever it started). (glibc's two internal signals,
  // which no sigaction can change, are left ignored in the child by posix_spawn itself.)
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t all, none;
  sigfillset(&all);
  sigemptyset(&none);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setpgroup(&attr, 0);
  posix_spawnattr_setflags(&attr,
                           POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETPGROUP);
  pid_t pid;
  started.started_at = Clock::now();
  int rc = posix_spawnp(&pid, argp[0], &actions, &attr, argp.data(), envp.data());
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&actions);
  if (rc == 0) started.pid = pid;
  return started;
}

RunResult Finish(Started& started) {
  RunResult result;
  if (started.pid < 0) {
    result.err = "spawn failed: " + started.command;
  } else {
    int wstatus = 0;
    const pid_t pid = started.pid;
    started.pid = -1;  // reaped below, whatever happens
    if (WaitWithDeadline(pid, &wstatus, started.command, started.timeout_seconds,
                         started.started_at)) {
      result.status = StatusOf(wstatus);
    } else {
      result.status = kTimedOut;
      result.timed_out = true;
    }
    result.out = ReadFile(started.io_dir + "/stdout");
    result.err = ReadFile(started.io_dir + "/stderr");
    if (result.timed_out) {
      result.err =
          TimedOutText(started.timeout_seconds, started.command) + "\nstderr:\n" + result.err;
    }
  }
  std::error_code ec;
  if (!started.io_dir.empty()) std::filesystem::remove_all(started.io_dir, ec);
  started.io_dir.clear();
  return result;
}

bool HasEnded(const Started& started) {
  if (started.pid <= 0) return true;
  siginfo_t info{};
  return ::waitid(P_PID, static_cast<id_t>(started.pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0 ||
         info.si_pid == started.pid;
}

RunResult Stop(Started& started, int grace_seconds) {
  RunResult result;
  if (started.pid > 0) {
    const pid_t pid = started.pid;
    started.pid = -1;
    KillGroup(pid, SIGTERM);
    int wstatus = 0;
    // Its group is killed while it is a zombie, before its id can be another's: what it
    // started and left behind in its group goes too.
    WaitUntil(pid, &wstatus, Clock::now() + std::chrono::seconds(grace_seconds), /*reap=*/false);
    result.status = StatusOf(KillAndReap(pid));
    if (!started.io_dir.empty()) {
      result.out = ReadFile(started.io_dir + "/stdout");
      result.err = ReadFile(started.io_dir + "/stderr");
    }
  }
  Discard(started);
  return result;
}

RunResult RunCommand(const std::vector<std::string>& argv, const std::string& cwd,
                     const EnvList& env, int timeout_seconds) {
  Started started = StartCommand(argv, cwd, env, -1, -1, timeout_seconds);
  return Finish(started);
}

RunResult RunVendrel(const std::vector<std::string>& args, const std::string& cwd,
                     const EnvList& env, int timeout_seconds) {
  std::vector<std::string> argv{BinaryPath()};
  argv.insert(argv.end(), args.begin(), args.end());
  return RunCommand(argv, cwd, env, timeout_seconds);
}

RunResult RunOnTerminal(const std::vector<std::string>& args, const std::string& cwd,
                        const EnvList& env, int timeout_seconds) {
  std::vector<std::string> argv{BinaryPath()};
  argv.insert(argv.end(), args.begin(), args.end());
  return RunForked(argv, cwd, env, /*terminal=*/true, nullptr, timeout_seconds);
}

RunResult RunForked(const std::vector<std::string>& argv, const std::string& cwd,
                    const EnvList& env, bool terminal, const ChildSetup& setup,
                    int timeout_seconds) {
  RunResult result;
  const int limit = Limit(timeout_seconds);
  const std::string command = Joined(argv);
  int master = -1, slave = -1;
  if (terminal) {
    struct termios raw {};
    cfmakeraw(&raw);
    struct winsize ws {};
    ws.ws_col = 200;
    ws.ws_row = 50;
    if (openpty(&master, &slave, nullptr, &raw, &ws) != 0) {
      result.err = "openpty failed: " + command;
      return result;
    }
  }
  const std::string out_path = cwd + "/.stdout", err_path = cwd + "/.stderr";
  std::vector<std::string> args = argv;
  std::vector<char*> argp = Pointers(args);
  std::vector<std::string> env_strings = ChildEnvironment(cwd, env);
  std::vector<char*> envp = Pointers(env_strings);

  const auto start = Clock::now();
  pid_t pid = fork();
  if (pid == 0) {
    ::setsid();  // a session and process group of its own; the terminal its own too
    DefaultSignals();
    int in = ::open("/dev/null", O_RDONLY);
    int out = ::open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    int err = terminal ? slave : ::open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (in < 0 || out < 0 || err < 0 || ::chdir(cwd.c_str()) != 0) ::_exit(126);
    ::dup2(in, 0);
    ::dup2(out, 1);
    ::dup2(err, 2);
    if (master >= 0) ::close(master);
    if (setup && !setup()) ::_exit(125);
    ::execvpe(argp[0], argp.data(), envp.data());
    ::_exit(127);
  }
  if (pid < 0) {
    if (terminal) {
      ::close(master);
      ::close(slave);
    }
    result.err = "fork failed: " + command;
    return result;
  }
  bool timed_out = false;
  if (terminal) {
    ::close(slave);
    // Read until the terminal's last writer has gone (EIO), or until the deadline: then the
    // child's group is killed, and what is left is read for up to a second more.
    const auto deadline = start + std::chrono::seconds(limit);
    auto read_until = Clock::time_point::max();
    char buf[4096];
    for (;;) {
      const auto now = Clock::now();
      if (!timed_out && now >= deadline) {
        timed_out = true;
        KillGroup(pid, SIGKILL);
        read_until = now + std::chrono::seconds(1);
      }
      const auto until = timed_out ? read_until : deadline;
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - now);
      if (timed_out && left.count() <= 0) break;
      pollfd p{master, POLLIN, 0};
      const int ready = ::poll(&p, 1, static_cast<int>(std::min<int64_t>(left.count() + 1, 1000)));
      if (ready < 0 && errno != EINTR) break;
      if (ready <= 0) continue;
      const ssize_t n = ::read(master, buf, sizeof buf);
      if (n > 0) {
        result.err.append(buf, static_cast<size_t>(n));
      } else if (n < 0 && errno == EINTR) {
        continue;
      } else {
        break;  // EIO once the terminal's last writer has gone
      }
    }
    ::close(master);
  }
  int wstatus = 0;
  if (timed_out) {
    KillAndReap(pid);
    ADD_FAILURE() << TimedOutText(limit, command);
  } else if (!WaitWithDeadline(pid, &wstatus, command, limit, start)) {
    timed_out = true;
  }
  result.out = ReadFile(out_path);
  if (!terminal) result.err = ReadFile(err_path);
  ::unlink(out_path.c_str());
  ::unlink(err_path.c_str());
  if (timed_out) {
    result.status = kTimedOut;
    result.timed_out = true;
    result.err = TimedOutText(limit, command) + "\nstderr:\n" + result.err;
  } else {
    result.status = StatusOf(wstatus);
  }
  return result;
}

std::string StripLogDates(const std::string& err) {
  // The group holds the line feed that the match consumed, and "$1" puts it back; at the start of
  // the text it is empty.
  static const std::regex date(R"((^|\n)\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} )");
  return std::regex_replace(err, date, "$1");
}

size_t ResidentBytes(const void* start) {
  std::ifstream smaps("/proc/self/smaps");
  const auto at = reinterpret_cast<uintptr_t>(start);
  std::string line;
  bool inside = false;
  while (std::getline(smaps, line)) {
    // A mapping's first line: "START-END perms ..." in hexadecimal.
    const size_t dash = line.find('-');
    if (dash != std::string::npos && dash > 0 &&
        line.find_first_not_of("0123456789abcdef") == dash) {
      // Each header line sets this anew, so an Rss line counts only within the mapping that starts
      // exactly at `start`. "Rss:   12 kB" gives 12288.
      inside = std::stoull(line.substr(0, dash), nullptr, 16) == at;
    } else if (inside && line.rfind("Rss:", 0) == 0) {
      return std::stoull(line.substr(4)) * 1024;  // "Rss:   N kB"
    }
  }
  return 0;
}

std::string BinaryPath() {
  const char* chosen = std::getenv("VENDREL_TEST_BINARY");
  return chosen != nullptr && *chosen != '\0' ? chosen : VENDREL_BINARY;
}
std::string SourceDir() { return VENDREL_SOURCE_DIR; }

}  // namespace testing_support
