// Syncing on a thread of its own while a file is written: a failed sync is kept for the
// caller once, whatever syncs follow, and a file that cannot be synced is no failure.
#include "vendrel/durable/disk_sync.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <string>

#include "support/run.h"
#include "vendrel/base/thread_start.h"

namespace {

using testing_support::TempDir;

bool RefuseStart() { return false; }

TEST(BackgroundSync, KeepsTheFirstFailureForStop) {
  TempDir dir;
  const int file = ::open((dir / "f").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
  ASSERT_GE(file, 0);
  ASSERT_EQ(::write(file, "data", 4), 4);
  int pipe_fds[2];
  ASSERT_EQ(::pipe(pipe_fds), 0);
  const int closed = ::dup(file);
  ::close(closed);
  const struct Row {
    const char* name;
    int fd;
    int error;
  } rows[] = {
      {"a regular file", file, 0},
      {"a pipe, which cannot be synced", pipe_fds[1], 0},
      {"a descriptor not open", closed, EBADF},
  };
  vendrel::BackgroundSync syncs;
  // Asks for a sync of `fd` and waits until it has run (a sync not begun at Stop is dropped),
  // up to the harness's deadline: a sync on a busy disk may take seconds.
  auto sync = [&syncs](int fd) {
    const size_t before = syncs.done();
    syncs.Request(fd);
    const auto deadline = std::chrono::steady_clock::now() +
                          std::chrono::seconds(testing_support::DefaultTimeoutSeconds());
    while (syncs.done() == before && std::chrono::steady_clock::now() < deadline) ::usleep(1000);
    ASSERT_GT(syncs.done(), before);
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    sync(row.fd);
    EXPECT_EQ(syncs.Stop(), row.error);
    EXPECT_EQ(syncs.Stop(), 0);  // told once
  }
  // A failure followed by syncs that succeed is still the failure.
  sync(closed);
  for (int i = 0; i < 5; ++i) sync(file);
  EXPECT_EQ(syncs.Stop(), EBADF);
  // Without a thread nothing is synced here, and nothing fails.
  vendrel::SetThreadStartHook(RefuseStart);
  syncs.Request(closed);
  vendrel::SetThreadStartHook(nullptr);
  EXPECT_EQ(syncs.Stop(), 0);
  ::close(file);
  ::close(pipe_fds[0]);
  ::close(pipe_fds[1]);
}

}  // namespace
