/*
 * Fills a directory with two real leftovers of one target among near misses, runs the removal
 * through a symbolic link, and compares the remaining names and the log with what is expected.
 */
#include "vendrel/durable/leftovers.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "support/listing.h"
#include "support/run.h"

namespace {

using testing_support::SortedNames;
using testing_support::TempDir;
using testing_support::WriteFile;

TEST(LeftoversTest, LeftoversOfTheTargetAloneAreRemoved) {
  TempDir dir;
  // Each near miss breaks one rule: the lock suffix, five characters instead of six, another
  // target, an underscore, no leading dot.
  const std::vector<std::string> kept = {
      "out.json", ".out.json.vendrel-lock", ".out.json.vendrel-Ab12C", ".other.vendrel-Ab12Cd",
      ".out.json.vendrel-Ab_2Cd", "out.json.vendrel-Ab12Cd"};
  for (const std::string& name : kept) WriteFile(dir / name, "x");
  WriteFile(dir / ".out.json.vendrel-Ab12Cd", "left");
  WriteFile(dir / ".out.json.vendrel-000000", "left");
  ASSERT_EQ(::symlink("out.json", (dir / "link.json").c_str()), 0);
  testing::internal::CaptureStderr();
  EXPECT_EQ(vendrel::RemoveLeftoverTemporaries(dir / "link.json"), 2);  // through the link
  const std::string log = testing_support::StripLogDates(testing::internal::GetCapturedStderr());
  std::vector<std::string> want = kept;
  // The link survives too, and sorting puts it where SortedNames will list it.
  want.push_back("link.json");
  std::sort(want.begin(), want.end());
  EXPECT_EQ(SortedNames(dir.path()), want);
  EXPECT_NE(log.find("Removed '" + (dir / ".out.json.vendrel-Ab12Cd") +
                     "', left by a run that was stopped\n"),
            std::string::npos)
      << log;
}

}  // namespace
