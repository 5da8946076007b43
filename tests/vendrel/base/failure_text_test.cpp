/*
 * Checks that a failed file operation reads as the operation, the path and the system's words for
 * the errno value.
 */
#include "vendrel/base/failure_text.h"

#include <gtest/gtest.h>

#include <cerrno>

namespace {

TEST(LoggingTest, FileOperationFailureText) {
  EXPECT_EQ(vendrel::FileOpError("open", "dir/a b.csv", ENOENT),
            "open dir/a b.csv: No such file or directory");
  EXPECT_EQ(vendrel::FileOpError("read", "/proc/self/mem", EIO),
            "read /proc/self/mem: Input/output error");
}

}  // namespace
