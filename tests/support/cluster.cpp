/*
 * Builds reproducible directory trees, runs daemons and commands for tests, and pulls shell
 * recipes out of a document. The helpers report problems through non-fatal gtest expectations, so
 * the calling test carries on and still gets a return value. Tree building and listing share only
 * the file system. Daemon keeps one Started record, which Start fills and which Running, Output
 * and Stop read.
 */
#include "support/cluster.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <random>

namespace testing_support {

namespace fs = std::filesystem;

void MakeMixedTree(const std::string& src, int files, unsigned seed) {
  // The standard fixes the output sequence of mt19937, so drawing with % instead of a library
  // distribution keeps the tree the same across standard libraries. Adding, removing or reordering
  // a draw changes every later file.
  std::mt19937 random(seed);
  // Names repeat across directories (the bare-name key joins them), and directories sort
  // between files ("a", "a-1.csv", "a.csv").
  const std::vector<std::string> dirs = {"", "a", "a/deep/er", "a-1", "b", "b/x", "c"};
  const std::vector<std::string> names = {"data.csv", "notes.txt", "a.csv", "a-1.csv",
                                          "readme.md", "z.bin"};
  for (const std::string& d : dirs) fs::create_directories(src + "/" + d);
  int made = 0;
  // Here i counts attempts and made counts files written. With files = 12 the loop writes 9, the
  // large files bring that to 12, and the two named "empty" make 14.
  for (int i = 0; made < files - 3; ++i) {
    const std::string& dir = dirs[random() % dirs.size()];
    // Every fourth file gets a name of its own, the rest one of the repeated names.
    const std::string name =
        i % 4 == 0 ? "f" + std::to_string(i) + ".csv" : names[random() % names.size()];
    const std::string path = src + "/" + (dir.empty() ? "" : dir + "/") + name;
    // A taken path costs an attempt but no file. The loop still ends, because every fourth attempt
    // has a name built from i that cannot collide.
    if (fs::exists(path)) continue;
    std::string text;
    const int lines = i % 5 == 0 ? 0 : static_cast<int>(random() % 40);
    for (int l = 0; l < lines; ++l) text += std::to_string(random()) + ",x\n";
    WriteFile(path, text);
    ++made;
  }
  // Large files, one of them in the middle of the walk.
  const size_t large[] = {256 << 10, 1 << 20, 512 << 10};
  const char* large_at[] = {"a/deep/big.bin", "b/big.bin", "c/big2.bin"};
  for (int i = 0; i < 3; ++i) {
    std::string bytes(large[i], '\0');
    for (size_t j = 0; j < bytes.size(); j += 97) bytes[j] = static_cast<char>('a' + random() % 26);
    // Runs after the letters so that a newline wins where both fall on one byte; lines are 4000
    // bytes plus the newline.
    for (size_t j = 4000; j < bytes.size(); j += 4001) bytes[j] = '\n';
    WriteFile(src + "/" + large_at[i], bytes);
  }
  WriteFile(src + "/empty", "");
  WriteFile(src + "/c/empty", "");
  EXPECT_EQ(::symlink("a/data.csv", (src + "/link-file").c_str()), 0);
  EXPECT_EQ(::symlink("b", (src + "/link-dir").c_str()), 0);
  EXPECT_EQ(::symlink("nowhere", (src + "/b/dangling").c_str()), 0);
  EXPECT_EQ(::mkfifo((src + "/b/fifo").c_str(), 0644), 0);
  const std::string socket_path = src + "/c/socket";
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // The strict comparison leaves room for the terminating NUL, which the copy below includes.
  if (fd >= 0 && socket_path.size() < sizeof addr.sun_path) {
    std::memcpy(addr.sun_path, socket_path.c_str(), socket_path.size() + 1);
    EXPECT_EQ(::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr), 0) << socket_path;
  }
  // Closing the descriptor leaves the bound socket's entry in the directory.
  if (fd >= 0) ::close(fd);
}

std::vector<std::string> RegularFiles(const std::string& src) {
  std::vector<std::string> files;
  for (const auto& e : fs::recursive_directory_iterator(src)) {
    // is_regular_file follows links, so link-file could pass without the second test.
    if (e.is_regular_file() && !e.is_symlink()) files.push_back(fs::relative(e.path(), src));
  }
  // Directory iteration order is unspecified. Sorting is by byte, so "a-1.csv" comes before
  // "a.csv", and that before "a/data.csv".
  std::sort(files.begin(), files.end());
  return files;
}

bool Daemon::Start(const std::vector<std::string>& argv, const std::string& cwd,
                   const EnvList& env) {
  // Ends any earlier process before its record is overwritten, so one object can be started
  // repeatedly.
  Stop();
  started_ = StartCommand(argv, cwd, env);
  return started_.pid > 0;
}

bool Daemon::Running() const { return started_.pid > 0 && !HasEnded(started_); }

std::string Daemon::Output() const {
  return started_.io_dir.empty()
             ? ""
             : ReadFile(started_.io_dir + "/stdout") + ReadFile(started_.io_dir + "/stderr");
}

// The qualification is needed because the member Stop hides the free function.
void Daemon::Stop() { testing_support::Stop(started_, /*grace_seconds=*/10); }

RunResult RunOk(const std::string& what, const std::vector<std::string>& args,
                const std::string& cwd, const EnvList& env) {
  RunResult r = RunVendrel(args, cwd, env);
  EXPECT_EQ(r.status, 0) << what << "\nstdout: " << r.out << "\nstderr: " << r.err;
  return r;
}

std::vector<std::string> DocumentedShellBlocks(const std::string& heading) {
  const std::string doc = ReadFile(SourceDir() + "/docs/cluster.md");
  std::vector<std::string> blocks;
  const size_t start = doc.find("\n## " + heading + "\n");
  EXPECT_NE(start, std::string::npos) << "no section " << heading << " in docs/cluster.md";
  if (start == std::string::npos) return blocks;
  // With no later heading, find gives npos, the largest size_t, so min picks the document's end.
  const size_t end = std::min(doc.find("\n## ", start + 1), doc.size());
  for (size_t at = start; (at = doc.find("```sh\n", at)) < end;) {
    const size_t body = at + 6;
    const size_t close = doc.find("```\n", body);
    if (close == std::string::npos || close > end) break;
    blocks.push_back(doc.substr(body, close - body));
    at = close + 4;
  }
  EXPECT_FALSE(blocks.empty()) << "no shell block in section " << heading;
  return blocks;
}

std::string ReplaceAll(std::string text, const std::string& from, const std::string& to) {
  // Skipping past the inserted text keeps it from being matched again: "a" to "aa" turns "aba"
  // into "aabaa". from must not be empty, as an empty string matches at every position.
  for (size_t at = 0; (at = text.find(from, at)) != std::string::npos; at += to.size()) {
    text.replace(at, from.size(), to);
  }
  return text;
}

}  // namespace testing_support
