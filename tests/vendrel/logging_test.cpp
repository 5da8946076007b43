#include "vendrel/logging.h"

#include <gtest/gtest.h>

#include <cerrno>

namespace {

TEST(LoggingTest, LogLineIsLocalDateTimeThenTheMessageExactly) {
  testing::internal::CaptureStderr();
  vendrel::WriteLog("Loaded config file: 100% sure.ini");
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_TRUE(testing::internal::RE::FullMatch(
      err, "[0-9][0-9][0-9][0-9]/[0-9][0-9]/[0-9][0-9] [0-9][0-9]:[0-9][0-9]:[0-9][0-9] "
           "Loaded config file: 100% sure.ini\n"))
      << err;
}

TEST(LoggingTest, FatalReportsEndWithTheirExitStatus) {
  EXPECT_EXIT(vendrel::FatalLog("read x: Input/output error"), testing::ExitedWithCode(1),
              "^[0-9/]+ [0-9:]+ read x: Input/output error\n$");
  EXPECT_EXIT(vendrel::Panic("Missing 'config' parameter"), testing::ExitedWithCode(2),
              "^panic: Missing 'config' parameter\n$");
}

TEST(LoggingTest, FileOperationFailureText) {
  EXPECT_EQ(vendrel::FileOpError("open", "dir/a b.csv", ENOENT),
            "open dir/a b.csv: No such file or directory");
  EXPECT_EQ(vendrel::FileOpError("read", "/proc/self/mem", EIO),
            "read /proc/self/mem: Input/output error");
}

}  // namespace
