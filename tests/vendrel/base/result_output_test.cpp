#include "vendrel/base/result_output.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "support/run.h"

namespace {

// What is printed is out at once: a child that prints and then ends by _exit, which flushes
// nothing, has written it all.
TEST(PrintOutTest, FlushedBeforeTheProcessEnds) {
  testing_support::TempDir dir;
  const std::string path = dir / "out.txt";
  EXPECT_EXIT(
      {
        std::fflush(stdout);
        const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        ::dup2(fd, STDOUT_FILENO);
        vendrel::PrintOut("Completed GEN");
        vendrel::PrintOut("Fail to read file: x", /*line_feed=*/false);
        ::_exit(0);
      },
      testing::ExitedWithCode(0), "");
  EXPECT_EQ(testing_support::ReadFile(path), "Completed GEN\nFail to read file: x");
}

}  // namespace
