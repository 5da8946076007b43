/*
 * Runs each reporting call in a child process and matches its exit status and its whole standard
 * error text.
 */
#include "vendrel/base/fatal.h"

#include <gtest/gtest.h>

namespace {

TEST(LoggingTest, FatalReportsEndWithTheirExitStatus) {
  EXPECT_EXIT(vendrel::FatalLog("read x: Input/output error"), testing::ExitedWithCode(1),
              "^[0-9/]+ [0-9:]+ read x: Input/output error\n$");
  EXPECT_EXIT(vendrel::Panic("Missing 'config' parameter"), testing::ExitedWithCode(2),
              "^panic: Missing 'config' parameter\n$");
}

}  // namespace
