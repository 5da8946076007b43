#include "support/run.h"

#include <fcntl.h>
#include <pty.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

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
    if (it->is_directory(ec) && !it->is_symlink(ec)) ::chmod(it->path().c_str(), 0755);
  }
  ::chmod(path_.c_str(), 0755);
  std::filesystem::remove_all(path_, ec);
}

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
  return ::lstat(path.c_str(), &st) == 0;
}

Started StartCommand(const std::vector<std::string>& argv, const std::string& cwd,
                     const EnvList& env, int stdout_fd, int stderr_fd) {
  Started started;
  const char* base = std::getenv("TMPDIR");
  std::string pattern = std::string(base && *base ? base : "/tmp") + "/vendrel-io-XXXXXX";
  std::vector<char> io_name(pattern.begin(), pattern.end());
  io_name.push_back('\0');
  if (!::mkdtemp(io_name.data())) return started;
  started.io_dir = io_name.data();
  const std::string out_path = started.io_dir + "/stdout", err_path = started.io_dir + "/stderr";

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

  std::vector<char*> envp;
  for (auto& e : env_strings) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::vector<std::string> args = argv;
  std::vector<char*> argp;
  for (auto& a : args) argp.push_back(a.data());
  argp.push_back(nullptr);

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
  pid_t pid;
  int rc = posix_spawnp(&pid, argp[0], &actions, nullptr, argp.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  if (rc == 0) started.pid = pid;
  return started;
}

RunResult Finish(Started& started) {
  RunResult result;
  if (started.pid < 0) {
    result.err = "spawn failed";
  } else {
    int wstatus = 0;
    while (::waitpid(started.pid, &wstatus, 0) < 0) {
    }
    result.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : 128 + WTERMSIG(wstatus);
    result.out = ReadFile(started.io_dir + "/stdout");
    result.err = ReadFile(started.io_dir + "/stderr");
  }
  std::error_code ec;
  if (!started.io_dir.empty()) std::filesystem::remove_all(started.io_dir, ec);
  started.pid = -1;
  started.io_dir.clear();
  return result;
}

RunResult RunCommand(const std::vector<std::string>& argv, const std::string& cwd,
                     const EnvList& env) {
  Started started = StartCommand(argv, cwd, env);
  return Finish(started);
}

RunResult RunVendrel(const std::vector<std::string>& args, const std::string& cwd,
                     const EnvList& env) {
  std::vector<std::string> argv{BinaryPath()};
  argv.insert(argv.end(), args.begin(), args.end());
  return RunCommand(argv, cwd, env);
}

RunResult RunOnTerminal(const std::vector<std::string>& args, const std::string& cwd,
                        const EnvList& env) {
  RunResult result;
  int master = -1, slave = -1;
  struct termios raw {};
  cfmakeraw(&raw);
  struct winsize ws {};
  ws.ws_col = 200;
  ws.ws_row = 50;
  if (openpty(&master, &slave, nullptr, &raw, &ws) != 0) return result;
  const std::string out_path = cwd + "/.stdout";
  std::vector<std::string> argv{BinaryPath()};
  argv.insert(argv.end(), args.begin(), args.end());
  std::vector<char*> argp;
  for (auto& a : argv) argp.push_back(a.data());
  argp.push_back(nullptr);
  std::vector<std::string> env_strings{
      "HOME=" + cwd, std::string("PATH=") + (getenv("PATH") ? getenv("PATH") : "/usr/bin"),
      "TZ=UTC"};
  if (const char* slow = getenv("VENDREL_SLOW")) {
    env_strings.push_back(std::string("VENDREL_SLOW=") + slow);
  }
  for (const auto& [k, v] : env) env_strings.push_back(k + "=" + v);
  std::vector<char*> envp;
  for (auto& e : env_strings) envp.push_back(e.data());
  envp.push_back(nullptr);

  pid_t pid = fork();
  if (pid == 0) {
    setsid();
    int in = open("/dev/null", O_RDONLY);
    int out = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (in < 0 || out < 0 || chdir(cwd.c_str()) != 0) _exit(127);
    dup2(in, 0);
    dup2(out, 1);
    dup2(slave, 2);
    close(master);
    close(slave);
    execve(argp[0], argp.data(), envp.data());
    _exit(127);
  }
  close(slave);
  char buf[4096];
  for (;;) {
    ssize_t n = read(master, buf, sizeof buf);
    if (n > 0) {
      result.err.append(buf, static_cast<size_t>(n));
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else {
      break;  // EIO once the terminal's last writer has gone
    }
  }
  close(master);
  int status = 0;
  waitpid(pid, &status, 0);
  result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  result.out = ReadFile(out_path);
  unlink(out_path.c_str());
  return result;
}

std::string StripLogDates(const std::string& err) {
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
      inside = std::stoull(line.substr(0, dash), nullptr, 16) == at;
    } else if (inside && line.rfind("Rss:", 0) == 0) {
      return std::stoull(line.substr(4)) * 1024;  // "Rss:   N kB"
    }
  }
  return 0;
}

std::string BinaryPath() { return VENDREL_BINARY; }
std::string SourceDir() { return VENDREL_SOURCE_DIR; }

}  // namespace testing_support
