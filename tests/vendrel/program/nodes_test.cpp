// Files named on the command line or in the configuration that are not regular files, end to
// end: the built program neither waits on them, nor reads them without end, nor replaces them,
// wherever they are named (INIT's -c, GEN's -c, the configuration the search finds, the batch
// file, GEN's -o, VERIFY's -o). And a work file that cannot be made is reported by the
// directory the user's path leads to.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "support/fixtures.h"
#include "support/listing.h"
#include "support/run.h"

namespace {

using testing_support::DirNames;
using testing_support::EnvList;
using testing_support::kSanitized;
using testing_support::RunResult;
using testing_support::StripLogDates;
using testing_support::TempDir;
using testing_support::WriteFile;

// A run that waits on a node or reads it without end never ends by itself: the harness's
// deadline ends it (and fails the test). Far beyond what a run here takes, even on a busy
// machine (four times longer under the sanitizers).
constexpr int kDeadlineSeconds = 30;

struct Timed {
  RunResult result;
  bool timed_out = false;
};

// Runs the built program in `cwd`; one that has not ended by the deadline is killed and
// reported as timed out.
Timed RunWithin(const std::vector<std::string>& args, const std::string& cwd,
                const EnvList& env = {}) {
  const int limit = kSanitized ? 4 * kDeadlineSeconds : kDeadlineSeconds;
  Timed timed;
  timed.result = testing_support::RunVendrel(args, cwd, env, limit);
  timed.timed_out = timed.result.timed_out;
  return timed;
}

// A writer that keeps a named pipe full for as long as it lives: it holds both ends open
// (so neither its open nor a reader's waits) and writes whenever there is room.
class PipeFeeder {
 public:
  explicit PipeFeeder(const std::string& path)
      : fd_(::open(path.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC)) {
    if (fd_ >= 0) thread_ = std::thread([this] { Feed(); });
  }
  ~PipeFeeder() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    if (fd_ >= 0) ::close(fd_);
  }
  PipeFeeder(const PipeFeeder&) = delete;
  PipeFeeder& operator=(const PipeFeeder&) = delete;
  bool ok() const { return fd_ >= 0; }

 private:
  void Feed() {
    const std::string chunk(4096, 'y');
    while (!stop_) {
      if (::write(fd_, chunk.data(), chunk.size()) < 0) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
    }
  }
  int fd_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// The identity of a node: its kind, device and inode (and for a device node, what it is).
struct Identity {
  bool exists = false;
  mode_t type = 0;
  dev_t dev = 0;
  ino_t ino = 0;
  dev_t rdev = 0;
  bool operator==(const Identity&) const = default;
};

Identity IdentityOf(const std::string& path, bool follow) {
  struct stat st;
  Identity id;
  if ((follow ? ::stat(path.c_str(), &st) : ::lstat(path.c_str(), &st)) != 0) return id;
  id.exists = true;
  id.type = st.st_mode & S_IFMT;
  id.dev = st.st_dev;
  id.ino = st.st_ino;
  id.rdev = st.st_rdev;
  return id;
}

std::string Describe(const Identity& id) {
  if (!id.exists) return "missing";
  return "type " + std::to_string(id.type) + ", dev " + std::to_string(id.dev) + ", ino " +
         std::to_string(id.ino) + ", rdev " + std::to_string(id.rdev);
}

// Binds a UNIX socket at `path`; the descriptor, or -1.
int BindSocket(const std::string& path) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.size() >= sizeof addr.sun_path) return -1;
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Where a file is named, and what the run gives for a node there that is not a regular file.
// `name` is the path as given (relative to the working directory); `kind` " (a named pipe)"
// and so on.
struct Place {
  const char* what;
  bool writes;  // a run that went wrong would replace the node
  std::function<std::vector<std::string>(const std::string& name)> args;
  EnvList (*env)(const std::string& name);
  int status;
  std::function<std::string(const std::string& name, const std::string& kind)> out;
  std::function<std::string(const std::string& name, const std::string& kind)> err;
};

EnvList NoEnv(const std::string&) { return {}; }
EnvList FoundConfig(const std::string& name) { return {{"VENDREL_VENDREL_INI", name}}; }

std::string NotRegular(const std::string& name, const std::string& kind) {
  return name + ": not a regular file" + kind;
}

const std::string kGenDone = "Created VENDREL definition: out.json\nCompleted GEN\n";

const Place kPlaces[] = {
    {"INIT's -c", true,
     [](const std::string& name) { return std::vector<std::string>{"-t", "INIT", "-c", name}; },
     NoEnv, 2, [](const std::string&, const std::string&) { return std::string(); },
     [](const std::string& name, const std::string& kind) {
       return "Error saving to '" + name + "': " + NotRegular(name, kind) +
              "\npanic: Configuration not saved to: " + name + "\n";
     }},
    {"GEN's -c", false,
     [](const std::string& name) {
       return std::vector<std::string>{"-t", "GEN", "-c", name, "-s", "src", "-o", "out.json"};
     },
     NoEnv, 2,
     [](const std::string& name, const std::string& kind) {
       return "Fail to read file: read " + NotRegular(name, kind);
     },
     [](const std::string& name, const std::string&) {
       return "Fail to read file: " + name + "\npanic: Configuration not loaded: " + name + "\n";
     }},
    {"the configuration found", false,
     [](const std::string&) {
       return std::vector<std::string>{"-t", "GEN", "-s", "src", "-o", "out.json"};
     },
     FoundConfig, 0,
     [](const std::string& name, const std::string& kind) {
       return "Fail to read file: read " + NotRegular(name, kind) + kGenDone;
     },
     [](const std::string& name, const std::string&) {
       return "Fail to read file: " + name + "\n";
     }},
    {"the batch file", false,
     [](const std::string&) {
       return std::vector<std::string>{"-t", "GEN", "-c", "batch.ini", "-s", "src", "-o",
                                       "out.json"};
     },
     NoEnv, 1, [](const std::string&, const std::string&) { return std::string(); },
     [](const std::string& name, const std::string& kind) {
       return "Loaded config file: batch.ini\nfailed to open file: open " +
              NotRegular(name, kind) + "\n";
     }},
    {"GEN's -o", true,
     [](const std::string& name) {
       return std::vector<std::string>{"-t", "GEN", "-s", "src", "-o", name};
     },
     NoEnv, 2, [](const std::string&, const std::string&) { return std::string(); },
     [](const std::string& name, const std::string& kind) {
       return "Error loading '" + name + "': not a regular file" + kind +
              "\npanic: Unable to load existing Vendrel defintion: " + name + "\n";
     }},
    {"VERIFY's -o", false,
     [](const std::string& name) {
       return std::vector<std::string>{"-t", "VERIFY", "-s", "src", "-o", name};
     },
     NoEnv, 2, [](const std::string&, const std::string&) { return std::string(); },
     [](const std::string& name, const std::string& kind) {
       return NotRegular(name, kind) + "\npanic: Unable to load existing Vendrel defintion: " +
              name + "\n";
     }},
};

// A node that is not a regular file, made in `dir` (or a system one) for a run.
struct Node {
  const char* what;
  const char* kind;
  bool feed = false;  // a writer keeps the pipe full during the run
};

const Node kNodes[] = {
    {"a named pipe without a writer", " (a named pipe)"},
    {"a named pipe whose writer keeps writing", " (a named pipe)", true},
    {"/dev/zero", " (a character device)"},
    {"/dev/null", " (a character device)"},
    {"a directory", " (a directory)"},
    {"a UNIX socket", " (a socket)"},
};

// Makes the node `node` for one run in `dir` and gives the path to name it by (relative to
// `dir`, or absolute for a system device). The devices are the system's own where the run
// only reads; where a faulty run would replace them, a copy of the same device made in `dir`
// stands in when the test may make one (root), since only root could replace the system's.
std::string MakeNode(const Node& node, const std::string& dir, bool writes, int* socket_fd) {
  const std::string what = node.what;
  if (what.rfind("a named pipe", 0) == 0) {
    EXPECT_EQ(::mkfifo((dir + "/fifo").c_str(), 0644), 0) << std::strerror(errno);
    return "fifo";
  }
  if (what[0] == '/') {
    if (!writes || ::geteuid() != 0) return what;
    const dev_t device = what == "/dev/zero" ? makedev(1, 5) : makedev(1, 3);
    EXPECT_EQ(::mknod((dir + "/device").c_str(), S_IFCHR | 0666, device), 0)
        << std::strerror(errno);
    return "device";
  }
  if (what == "a directory") {
    EXPECT_EQ(::mkdir((dir + "/dir").c_str(), 0755), 0);
    return "dir";
  }
  *socket_fd = BindSocket(dir + "/sock");
  EXPECT_GE(*socket_fd, 0) << std::strerror(errno);
  return "sock";
}

TEST(NotRegularFiles, AreRefusedAtOnceWhereverTheyAreNamedAndLeftAsTheyWere) {
  for (const Place& place : kPlaces) {
    for (const Node& node : kNodes) {
      for (const bool through_link : {false, true}) {
        const std::string name = std::string(place.what) + " × " +
                                 (through_link ? "a link to " : "") + node.what;
        SCOPED_TRACE(name);
        TempDir tmp;
        WriteFile(tmp / "src/a.txt", "a\n");
        int socket_fd = -1;
        const std::string target = MakeNode(node, tmp.path(), place.writes, &socket_fd);
        std::string named = target;
        if (through_link) {
          ASSERT_EQ(::symlink(target.c_str(), (tmp / "link").c_str()), 0);
          named = "link";
        }
        const auto path_in = [&](const std::string& p) {
          return p[0] == '/' ? p : tmp / p;
        };
        if (std::string(place.what) == "the batch file") {
          WriteFile(tmp / "batch.ini", "[Vendrel]\nbatch = @" + named + "\n");
        }
        const Identity named_before = IdentityOf(path_in(named), /*follow=*/false);
        const Identity target_before = IdentityOf(path_in(target), /*follow=*/false);
        ASSERT_TRUE(target_before.exists);
        std::set<std::string> names_before = DirNames(tmp.path());

        std::optional<PipeFeeder> feeder;
        if (node.feed) {
          feeder.emplace(tmp / "fifo");
          ASSERT_TRUE(feeder->ok()) << std::strerror(errno);
        }
        const Timed run = RunWithin(place.args(named), tmp.path(), place.env(named));
        feeder.reset();
        if (socket_fd >= 0) ::close(socket_fd);

        EXPECT_FALSE(run.timed_out) << run.result.err;
        EXPECT_EQ(run.result.status, place.status) << run.result.err;
        EXPECT_EQ(run.result.out, place.out(named, node.kind));
        EXPECT_EQ(StripLogDates(run.result.err), place.err(named, node.kind));
        EXPECT_EQ(IdentityOf(path_in(named), false), named_before)
            << Describe(IdentityOf(path_in(named), false));
        EXPECT_EQ(IdentityOf(path_in(target), false), target_before)
            << Describe(IdentityOf(path_in(target), false));
        // No work file stays behind, and only a run that got to its save made a file.
        if (place.status == 0) names_before.insert("out.json");
        EXPECT_EQ(DirNames(tmp.path()), names_before);
      }
    }
  }
  // The system's device is still the device it was.
  struct stat st;
  ASSERT_EQ(::stat("/dev/null", &st), 0);
  EXPECT_TRUE(S_ISCHR(st.st_mode));
  EXPECT_EQ(st.st_rdev, makedev(1, 3));
}

// A lock file or a temporary file that cannot be made is reported by the directory the
// output's path leads to (links followed), not by the work file the user never named.
TEST(WorkFiles, ThatCannotBeMadeAreReportedByTheOutputsDirectory) {
  TempDir tmp;
  WriteFile(tmp / "src/a.txt", "a\n");
  WriteFile(tmp / "file.txt", "x");
  ASSERT_EQ(::symlink("gone/out.json", (tmp / "link.json").c_str()), 0);
  const struct Row {
    const char* name;
    const char* task;
    const char* output;
    std::string reason;
  } rows[] = {
      {"GEN's lock file below a file", "GEN", "file.txt/x",
       "cannot create files in 'file.txt': Not a directory"},
      {"GEN's lock file in a missing directory", "GEN", "gone/x",
       "cannot create files in 'gone': No such file or directory"},
      {"GEN's lock file beyond a link", "GEN", "link.json",
       "cannot create files in './gone': No such file or directory"},
      {"INIT's temporary file below a file", "INIT", "file.txt/x",
       "cannot create files in 'file.txt': Not a directory"},
      {"INIT's temporary file in a missing directory", "INIT", "gone/x",
       "cannot create files in 'gone': No such file or directory"},
      {"INIT's temporary file beyond a link", "INIT", "link.json",
       "cannot create files in './gone': No such file or directory"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const bool gen = std::string(row.task) == "GEN";
    const std::vector<std::string> args =
        gen ? std::vector<std::string>{"-t", "GEN", "-s", "src", "-o", row.output}
            : std::vector<std::string>{"-t", "INIT", "-c", row.output};
    const Timed run = RunWithin(args, tmp.path());
    EXPECT_FALSE(run.timed_out);
    EXPECT_EQ(run.result.status, 2);
    EXPECT_EQ(run.result.out, "");
    EXPECT_EQ(StripLogDates(run.result.err),
              "Error saving to '" + std::string(row.output) + "': " + row.reason + "\npanic: " +
                  (gen ? "Definition" : "Configuration") + " not saved to: " + row.output + "\n");
  }
  EXPECT_EQ(DirNames(tmp.path()), (std::set<std::string>{"file.txt", "link.json", "src"}));
}

}  // namespace
