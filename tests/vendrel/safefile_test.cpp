/*
 * Checks whole-file replacement against a real file system: the bytes written, permission bits,
 * symbolic links, and what is left behind after a failure. Most tests call ReplaceFile in one
 * step. The half-way failures drive a SafeFileWriter through Open and Write to Commit or Abort, so
 * that the directory can be changed in between. Directory listings are compared in full, since a
 * leftover temporary file would show up as an extra name.
 */
#include "vendrel/safefile.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "support/run.h"

namespace {

using testing_support::ReadFile;
using testing_support::TempDir;
using testing_support::WriteFile;

// Sorted because directory_iterator gives entries in no set order. Names that begin with a dot are
// listed too, so hidden temporary files are seen; subdirectories are not entered.
std::vector<std::string> Names(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    names.push_back(e.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

// The mask drops the file type and keeps the permission, set-id and sticky bits, so a regular file
// gives 0644 and not 0100644. A link is followed to its target.
mode_t ModeOf(const std::string& path) {
  struct stat st;
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

class SafeFileTest : public ::testing::Test {
 protected:
  // The umask belongs to the whole process: it is fixed here so that the expected modes don't
  // depend on the caller's, and put back for the tests that follow.
  void SetUp() override { old_mask_ = ::umask(022); }
  void TearDown() override { ::umask(old_mask_); }
  TempDir dir_;
  mode_t old_mask_ = 0;
};

TEST_F(SafeFileTest, NewFileGetsRequestedModeLessUmask) {
  std::string err;
  ASSERT_TRUE(vendrel::ReplaceFile(dir_ / "a.ini", "text\r\n", 0666, &err)) << err;
  EXPECT_EQ(ReadFile(dir_ / "a.ini"), "text\r\n");
  // 0666 less 022 is 0644.
  EXPECT_EQ(ModeOf(dir_ / "a.ini"), 0644u);
  ASSERT_TRUE(vendrel::ReplaceFile(dir_ / "b.ini", "x", 0600, &err)) << err;
  // 022 clears only the write bits of group and others, so 0600 passes through unchanged.
  EXPECT_EQ(ModeOf(dir_ / "b.ini"), 0600u);
  EXPECT_EQ(Names(dir_.path()), (std::vector<std::string>{"a.ini", "b.ini"}));
}

TEST_F(SafeFileTest, ExistingFileKeepsItsPermissionBits) {
  // Longer than the new text, so that writing over it without cutting it short would leave a tail.
  WriteFile(dir_ / "out.json", "old contents that are longer");
  // Differs from the 0644 passed below, which tells a kept mode from a requested one.
  ASSERT_EQ(::chmod((dir_ / "out.json").c_str(), 0640), 0);
  std::string err;
  ASSERT_TRUE(vendrel::ReplaceFile(dir_ / "out.json", "new", 0644, &err)) << err;
  EXPECT_EQ(ReadFile(dir_ / "out.json"), "new");
  EXPECT_EQ(ModeOf(dir_ / "out.json"), 0640u);
  EXPECT_EQ(Names(dir_.path()), (std::vector<std::string>{"out.json"}));
}

TEST_F(SafeFileTest, SymbolicLinkStaysAndItsTargetIsReplaced) {
  WriteFile(dir_ / "real/target.json", "old");
  // A relative link is resolved from the directory that holds it, not from the working directory.
  ASSERT_EQ(::symlink("real/target.json", (dir_ / "link.json").c_str()), 0);
  std::string err;
  ASSERT_TRUE(vendrel::ReplaceFile(dir_ / "link.json", "new", 0644, &err)) << err;
  struct stat st;
  // lstat looks at the link itself; stat would follow it and report a regular file in either case.
  ASSERT_EQ(::lstat((dir_ / "link.json").c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));
  EXPECT_EQ(ReadFile(dir_ / "real/target.json"), "new");
  EXPECT_EQ(Names(dir_ / "real"), (std::vector<std::string>{"target.json"}));

  // A dangling link creates the file it names.
  ASSERT_EQ(::symlink("made.json", (dir_ / "dangling.json").c_str()), 0);
  ASSERT_TRUE(vendrel::ReplaceFile(dir_ / "dangling.json", "made", 0644, &err)) << err;
  EXPECT_EQ(ReadFile(dir_ / "made.json"), "made");
}

TEST_F(SafeFileTest, TargetThatIsADirectoryFailsAndLeavesNothing) {
  std::filesystem::create_directories(dir_ / "out.json/inner");
  std::string err;
  EXPECT_FALSE(vendrel::ReplaceFile(dir_ / "out.json", "x", 0644, &err));
  EXPECT_EQ(err, "open " + (dir_ / "out.json") + ": Is a directory");
  EXPECT_EQ(Names(dir_.path()), (std::vector<std::string>{"out.json"}));
  EXPECT_EQ(Names(dir_ / "out.json"), (std::vector<std::string>{"inner"}));
}

TEST_F(SafeFileTest, MissingDirectoryFailsWithTheSystemsReason) {
  std::string err;
  EXPECT_FALSE(vendrel::ReplaceFile(dir_ / "no/such/out.json", "x", 0644, &err));
  EXPECT_EQ(err, "open " + (dir_ / "no/such/out.json") + ": No such file or directory");
}

// A target named with a trailing separator can only be a directory: it is refused and nothing
// is created, whatever stands under the name.
TEST_F(SafeFileTest, TargetWithATrailingSeparatorFailsAndLeavesNothing) {
  WriteFile(dir_ / "file", "precious");
  std::filesystem::create_directory(dir_ / "dir");
  // The reason doesn't depend on what exists: "missing/" gives the same one as "dir/". The last
  // row has no trailing separator and fails because "file" stands where a directory is needed.
  const struct {
    const char* target;
    const char* reason;
  } rows[] = {
      {"file/", "Is a directory"},
      {"dir/", "Is a directory"},
      {"dir//", "Is a directory"},
      {"missing/", "Is a directory"},
      {"file//x", "Not a directory"},
  };
  for (const auto& row : rows) {
    std::string err;
    EXPECT_FALSE(vendrel::ReplaceFile(dir_ / row.target, "x", 0644, &err)) << row.target;
    EXPECT_EQ(err, "open " + (dir_ / row.target) + ": " + row.reason) << row.target;
    // The rows share one directory, so each must leave it as it was for the next.
    EXPECT_EQ(Names(dir_.path()), (std::vector<std::string>{"dir", "file"})) << row.target;
    EXPECT_TRUE(Names(dir_ / "dir").empty()) << row.target;
    EXPECT_EQ(ReadFile(dir_ / "file"), "precious") << row.target;
  }
}

TEST_F(SafeFileTest, FailureHalfWayLeavesTheExistingTargetUnchanged) {
  WriteFile(dir_ / "sub/out.json", "precious");
  {
    // Abandoned after writing: the target keeps its bytes, the temporary file is gone.
    vendrel::SafeFileWriter writer;
    std::string err;
    ASSERT_TRUE(writer.Open(dir_ / "sub/out.json", 0644, &err)) << err;
    // 3 << 20 is 3145728 bytes, 3 MiB.
    ASSERT_TRUE(writer.Write(std::string(3 << 20, 'x'), &err)) << err;
    writer.Abort();
    EXPECT_EQ(ReadFile(dir_ / "sub/out.json"), "precious");
    EXPECT_EQ(Names(dir_ / "sub"), (std::vector<std::string>{"out.json"}));
  }
  {
    // The target is replaced by a directory before the commit: the rename fails.
    vendrel::SafeFileWriter writer;
    std::string err;
    ASSERT_TRUE(writer.Open(dir_ / "sub/out.json", 0644, &err)) << err;
    ASSERT_TRUE(writer.Write("new", &err)) << err;
    // A rename cannot put a regular file over a directory, so Commit fails although Open and Write
    // succeeded.
    std::filesystem::remove(dir_ / "sub/out.json");
    std::filesystem::create_directory(dir_ / "sub/out.json");
    EXPECT_FALSE(writer.Commit(&err));
    // rfind from position 0 tests for a prefix; the system's reason after it is left open.
    EXPECT_EQ(err.rfind("rename " + (dir_ / "sub/out.json") + ": ", 0), 0u) << err;
    // This out.json is now the directory made above; a failed Commit must still remove the
    // temporary file.
    EXPECT_EQ(Names(dir_ / "sub"), (std::vector<std::string>{"out.json"}));
  }
  {
    // The whole directory vanishes half-way.
    vendrel::SafeFileWriter writer;
    std::string err;
    std::filesystem::create_directory(dir_ / "gone");
    ASSERT_TRUE(writer.Open(dir_ / "gone/out.json", 0644, &err)) << err;
    ASSERT_TRUE(writer.Write("new", &err)) << err;
    std::filesystem::remove_all(dir_ / "gone");
    EXPECT_FALSE(writer.Commit(&err));
    // A failed Commit must not make the directory again.
    EXPECT_FALSE(testing_support::Exists(dir_ / "gone"));
  }
}

TEST_F(SafeFileTest, WritesInPlaceWhereNoTemporaryFileCanBeMade) {
  // Nothing can be created in /proc/self, but its "comm" file can be written.
  std::string err;
  ASSERT_TRUE(vendrel::ReplaceFile("/proc/self/comm", "safefile-ok", 0644, &err)) << err;
  // The kernel adds the newline when the name is read. It keeps at most 15 bytes, and
  // "safefile-ok" has 11, so nothing is cut off.
  EXPECT_EQ(ReadFile("/proc/self/comm"), "safefile-ok\n");
}

}  // namespace
