// Reserving the room of a text: the room is taken and the size stays, a file system too small
// says so, and a descriptor not open for writing is refused.
#include "vendrel/base/diskwrite.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <iostream>
#include <memory>
#include <string>

#include "support/run.h"
#include "support/sandbox.h"

namespace {

using testing_support::TempDir;
using testing_support::WriteFile;

TEST(DiskWriteTest, ReserveSpaceTakesTheRoomAndKeepsTheSize) {
  TempDir dir;
  const struct Row {
    const char* name;
    const char* tmpfs;  // mount options of a file system of its own; null: the temporary one
    int open_flags;
    off_t length;
    int result;
  } rows[] = {
      {"room for a larger text", nullptr, O_WRONLY, off_t{1} << 20, 0},
      {"a file system too small", "size=64k", O_WRONLY, off_t{1} << 20, ENOSPC},
      {"not open for writing", nullptr, O_RDONLY, 4096, EBADF},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    std::unique_ptr<testing_support::ScopedTmpfs> fs;
    std::string path = dir / "out.json";
    if (row.tmpfs != nullptr) {
      fs = std::make_unique<testing_support::ScopedTmpfs>(dir / "fs", row.tmpfs);
      if (!fs->mounted()) {
        std::cout << row.name << ": skipped, " << fs->error() << "\n";
        continue;
      }
      path = fs->path() + "/out.json";
    }
    WriteFile(path, "{}\n");
    const int fd = ::open(path.c_str(), row.open_flags | O_CLOEXEC);
    ASSERT_GE(fd, 0) << std::strerror(errno);
    const int result = vendrel::ReserveSpace(fd, row.length);
    struct stat st;
    ASSERT_EQ(::fstat(fd, &st), 0);
    ::close(fd);
    if (result == EOPNOTSUPP && row.result == 0) {
      std::cout << row.name << ": skipped, no reservation on this file system\n";
      continue;
    }
    EXPECT_EQ(result, row.result) << std::strerror(result);
    EXPECT_EQ(st.st_size, 3) << "the size stays";
    if (row.result == 0) {
      EXPECT_GE(st.st_blocks * 512, row.length) << "the room is taken";
    }
  }
}

}  // namespace
