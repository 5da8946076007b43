/*
 * Captures stderr around one WriteLog call and matches the whole of it, so the message's percent
 * sign must come out as written, before one newline.
 */
#include "vendrel/base/logging.h"

#include <gtest/gtest.h>

#include <string>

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

}  // namespace
