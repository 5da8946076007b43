// A worker's copy of a directory's descriptor: kept while the directory stays the same, made
// again for another directory, even one made where a freed one stood.
#include "vendrel/tree/worker_tables.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <condition_variable>
#include <mutex>
#include <new>
#include <string>
#include <thread>

#include "support/run.h"
#include "vendrel/tree/walk.h"

namespace vendrel {
namespace {

using testing_support::TempDir;
using testing_support::WriteFile;

// What the file `name` below the descriptor `dirfd` holds, or "" where it cannot be opened.
std::string ReadAt(int dirfd, const char* name) {
  const int fd = ::openat(dirfd, name, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return "";
  char buffer[64];
  const ssize_t got = ::read(fd, buffer, sizeof buffer);
  ::close(fd);
  return got > 0 ? std::string(buffer, static_cast<size_t>(got)) : "";
}

int OpenDirectory(const std::string& path) {
  return ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
}

TEST(WorkerTables, ADirectoryMadeWhereAFreedOneStoodIsReachedAnew) {
  TempDir tmp;
  WriteFile(tmp / "one/f", "first");
  WriteFile(tmp / "two/f", "second");
  // Both directories in the same room, one after the other.
  alignas(Directory) unsigned char room[sizeof(Directory)];
  auto make = [&room](int fd) {
    return DirectoryRef(new (room) Directory(fd), [](const Directory* d) { d->~Directory(); });
  };
  const DirectoryCopies copies(true);
  // The directories are opened and freed here, in the process's table, as the walk does;
  // the worker reaches them between those steps.
  DirectoryRef dir = make(OpenDirectory(tmp / "one"));
  std::string seen[3];
  const Directory* addresses[2] = {dir.get(), nullptr};
  std::mutex mu;
  std::condition_variable changed;
  int step = 0;
  auto wait_for = [&](int wanted) {
    std::unique_lock<std::mutex> lock(mu);
    changed.wait(lock, [&] { return step == wanted; });
  };
  auto go_to = [&](int next) {
    { std::lock_guard<std::mutex> lock(mu); step = next; }
    changed.notify_all();
  };
  // A thread of its own, since the worker's side may take a table of its own for good.
  std::thread worker([&] {
    WorkerDirectories directories(copies);
    seen[0] = ReadAt(directories.FdFor(dir), "f");
    seen[1] = ReadAt(directories.FdFor(dir), "f");
    go_to(1);
    wait_for(2);
    seen[2] = ReadAt(directories.FdFor(dir), "f");
  });
  wait_for(1);
  dir.reset();
  dir = make(OpenDirectory(tmp / "two"));
  addresses[1] = dir.get();
  go_to(2);
  worker.join();
  ASSERT_EQ(addresses[0], addresses[1]);
  EXPECT_EQ(seen[0], "first");
  EXPECT_EQ(seen[1], "first");
  EXPECT_EQ(seen[2], "second");
}

}  // namespace
}  // namespace vendrel
