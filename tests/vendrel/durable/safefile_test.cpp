#include "vendrel/durable/safefile.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include "support/listing.h"
#include "support/run.h"
#include "support/same_text.h"
#include "support/sandbox.h"
#include "support/switches.h"
#include "vendrel/base/diskwrite.h"
#include "vendrel/base/fast_paths.h"
#include "vendrel/base/work_files.h"

namespace {

using testing_support::ReadFile;
using testing_support::SortedNames;
using testing_support::TempDir;
using testing_support::WriteFile;

mode_t ModeOf(const std::string& path) {
  struct stat st;
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

class SafeFileTest : public ::testing::Test {
 protected:
  void SetUp() override { old_mask_ = ::umask(022); }
  void TearDown() override { ::umask(old_mask_); }
  TempDir dir_;
  mode_t old_mask_ = 0;
};

TEST_F(SafeFileTest, NewFileGetsRequestedModeLessUmask) {
  std::string err;
  ASSERT_TRUE(vendrel::ReplaceFile(dir_ / "a.ini", "text\r\n", 0666, &err)) << err;
  EXPECT_EQ(ReadFile(dir_ / "a.ini"), "text\r\n");
  EXPECT_EQ(ModeOf(dir_ / "a.ini"), 0644u);
  ASSERT_TRUE(vendrel::ReplaceFile(dir_ / "b.ini", "x", 0600, &err)) << err;
  EXPECT_EQ(ModeOf(dir_ / "b.ini"), 0600u);
  EXPECT_EQ(SortedNames(dir_.path()), (std::vector<std::string>{"a.ini", "b.ini"}));
}

TEST_F(SafeFileTest, ExistingFileKeepsItsPermissionBits) {
  WriteFile(dir_ / "out.json", "old contents that are longer");
  ASSERT_EQ(::chmod((dir_ / "out.json").c_str(), 0640), 0);
  std::string err;
  ASSERT_TRUE(vendrel::ReplaceFile(dir_ / "out.json", "new", 0644, &err)) << err;
  EXPECT_EQ(ReadFile(dir_ / "out.json"), "new");
  EXPECT_EQ(ModeOf(dir_ / "out.json"), 0640u);
  EXPECT_EQ(SortedNames(dir_.path()), (std::vector<std::string>{"out.json"}));
}

TEST_F(SafeFileTest, SymbolicLinkStaysAndItsTargetIsReplaced) {
  WriteFile(dir_ / "real/target.json", "old");
  ASSERT_EQ(::symlink("real/target.json", (dir_ / "link.json").c_str()), 0);
  std::string err;
  ASSERT_TRUE(vendrel::ReplaceFile(dir_ / "link.json", "new", 0644, &err)) << err;
  struct stat st;
  ASSERT_EQ(::lstat((dir_ / "link.json").c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));
  EXPECT_EQ(ReadFile(dir_ / "real/target.json"), "new");
  EXPECT_EQ(SortedNames(dir_ / "real"), (std::vector<std::string>{"target.json"}));

  // A dangling link creates the file it names.
  ASSERT_EQ(::symlink("made.json", (dir_ / "dangling.json").c_str()), 0);
  ASSERT_TRUE(vendrel::ReplaceFile(dir_ / "dangling.json", "made", 0644, &err)) << err;
  EXPECT_EQ(ReadFile(dir_ / "made.json"), "made");
}

// A target that is not a regular file (links followed) is refused before anything is made.
TEST_F(SafeFileTest, TargetThatIsNotARegularFileFailsAndLeavesNothing) {
  std::filesystem::create_directories(dir_ / "out.json/inner");
  ASSERT_EQ(::mkfifo((dir_ / "fifo").c_str(), 0644), 0);
  ASSERT_EQ(::symlink("fifo", (dir_ / "link").c_str()), 0);
  const struct {
    const char* target;
    const char* kind;
  } rows[] = {{"out.json", " (a directory)"},
              {"fifo", " (a named pipe)"},
              {"link", " (a named pipe)"}};
  for (const auto& row : rows) {
    std::string err;
    EXPECT_FALSE(vendrel::ReplaceFile(dir_ / row.target, "x", 0644, &err)) << row.target;
    EXPECT_EQ(err, (dir_ / row.target) + ": not a regular file" + row.kind) << row.target;
    EXPECT_EQ(SortedNames(dir_.path()), (std::vector<std::string>{"fifo", "link", "out.json"}))
        << row.target;
    EXPECT_EQ(SortedNames(dir_ / "out.json"), (std::vector<std::string>{"inner"})) << row.target;
    struct stat st;
    EXPECT_TRUE(::lstat((dir_ / "fifo").c_str(), &st) == 0 && S_ISFIFO(st.st_mode)) << row.target;
  }
}

TEST_F(SafeFileTest, MissingDirectoryFailsWithTheSystemsReason) {
  std::string err;
  EXPECT_FALSE(vendrel::ReplaceFile(dir_ / "no/such/out.json", "x", 0644, &err));
  EXPECT_EQ(err, "cannot create files in '" + (dir_ / "no/such") + "': No such file or directory");
}

// A target named with a trailing separator can only be a directory: it is refused and nothing
// is created, whatever stands under the name; the reason is the system's for what stands
// there (a file before the separator: "Not a directory").
TEST_F(SafeFileTest, TargetWithATrailingSeparatorFailsAndLeavesNothing) {
  WriteFile(dir_ / "file", "precious");
  std::filesystem::create_directory(dir_ / "dir");
  const struct {
    const char* target;
    const char* reason;
  } rows[] = {
      {"file/", "Not a directory"},
      {"dir/", "Is a directory"},
      {"dir//", "Is a directory"},
      {"missing/", "Is a directory"},
      {"file//x", "Not a directory"},
  };
  for (const auto& row : rows) {
    std::string err;
    EXPECT_FALSE(vendrel::ReplaceFile(dir_ / row.target, "x", 0644, &err)) << row.target;
    // Below a file, the temporary file is what cannot be made, in the directory named.
    const std::string expected = std::string(row.target) == "file//x"
                                     ? "cannot create files in '" + (dir_ / "file") + "': " +
                                           row.reason
                                     : "open " + (dir_ / row.target) + ": " + row.reason;
    EXPECT_EQ(err, expected) << row.target;
    EXPECT_EQ(SortedNames(dir_.path()), (std::vector<std::string>{"dir", "file"})) << row.target;
    EXPECT_TRUE(SortedNames(dir_ / "dir").empty()) << row.target;
    EXPECT_EQ(ReadFile(dir_ / "file"), "precious") << row.target;
  }
}

// A text of many megabytes in pieces of every size, small ones staged and large ones written
// straight through, arrives whole; so does a second one through the same writer.
TEST_F(SafeFileTest, LargeTextInPiecesArrivesWhole) {
  vendrel::SafeFileWriter writer;
  for (const char* name : {"a.json", "b.json"}) {
    std::string err, expected;
    ASSERT_TRUE(writer.Open(dir_ / name, 0644, &err)) << err;
    for (size_t i = 0; expected.size() < (size_t{20} << 20); ++i) {
      const size_t n = i % 3 == 0 ? (size_t{3} << 20) + i : 1000 * i + 1;
      const std::string piece(n, static_cast<char>('a' + i % 26));
      ASSERT_TRUE(writer.Write(piece, &err)) << err;
      expected += piece;
    }
    ASSERT_TRUE(writer.Commit(&err)) << err;
    EXPECT_TRUE(testing_support::SameText(ReadFile(dir_ / name), expected))
        << name;  // no diff of megabytes
  }
}

TEST_F(SafeFileTest, FailureHalfWayLeavesTheExistingTargetUnchanged) {
  WriteFile(dir_ / "sub/out.json", "precious");
  {
    // Abandoned after writing: the target keeps its bytes, the temporary file is gone.
    vendrel::SafeFileWriter writer;
    std::string err;
    ASSERT_TRUE(writer.Open(dir_ / "sub/out.json", 0644, &err)) << err;
    ASSERT_TRUE(writer.Write(std::string(3 << 20, 'x'), &err)) << err;
    writer.Abort();
    EXPECT_EQ(ReadFile(dir_ / "sub/out.json"), "precious");
    EXPECT_EQ(SortedNames(dir_ / "sub"), (std::vector<std::string>{"out.json"}));
  }
  {
    // The target is replaced by a directory before the commit: the rename fails.
    vendrel::SafeFileWriter writer;
    std::string err;
    ASSERT_TRUE(writer.Open(dir_ / "sub/out.json", 0644, &err)) << err;
    ASSERT_TRUE(writer.Write("new", &err)) << err;
    std::filesystem::remove(dir_ / "sub/out.json");
    std::filesystem::create_directory(dir_ / "sub/out.json");
    EXPECT_FALSE(writer.Commit(&err));
    EXPECT_EQ(err.rfind("rename " + (dir_ / "sub/out.json") + ": ", 0), 0u) << err;
    EXPECT_EQ(SortedNames(dir_ / "sub"), (std::vector<std::string>{"out.json"}));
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
    EXPECT_FALSE(testing_support::Exists(dir_ / "gone"));
  }
}

// The syncs of the data seen through SyncData's seam: counted, and failed with EIO when
// `failing_syncs`.
std::atomic<int> syncs_seen{0};
std::atomic<bool> failing_syncs{false};
int SeenSync(int fd) {
  syncs_seen.fetch_add(1);
  if (failing_syncs.load()) return EIO;
  return ::fdatasync(fd) == 0 ? 0 : errno;
}

// SyncData through SeenSync for the scope of a test.
class SyncsSeen {
 public:
  explicit SyncsSeen(bool failing) {
    syncs_seen = 0;
    failing_syncs = failing;
    vendrel::SetSyncHook(SeenSync);
  }
  ~SyncsSeen() { vendrel::SetSyncHook(nullptr); }
  // Waits (10 s at most) until a sync on the way has run to its end or at least begun: one
  // asked for and not begun when the file is committed is left to the final sync.
  bool WaitForOne() const {
    for (int i = 0; i < 10000 && syncs_seen.load() == 0; ++i) ::usleep(1000);
    return syncs_seen.load() > 0;
  }
};

// More than the 8 MiB after which a sync on the way is asked for, in pieces of 1 MiB.
std::string WriteLarge(vendrel::SafeFileWriter& writer) {
  std::string text;
  for (int i = 0; i < 10; ++i) {
    const std::string piece(size_t{1} << 20, static_cast<char>('a' + i));
    std::string err;
    EXPECT_TRUE(writer.Write(piece, &err)) << err;
    text += piece;
  }
  return text;
}

// A large file is synced on the way while it is written (with the switch background_sync
// on), and only at the end with it off: the same bytes either way.
TEST_F(SafeFileTest, LargeFilesAreSyncedOnTheWayUnlessSwitchedOff) {
  for (const bool on : {true, false}) {
    SCOPED_TRACE(on ? "syncs on the way" : "switched off");
    const testing_support::FastPathsForced forced(
        on ? 0 : vendrel::SlowBit(vendrel::FastPath::kBackgroundSync));
    const uint64_t taken = vendrel::FastPathTaken(vendrel::FastPath::kBackgroundSync);
    const SyncsSeen seen(/*failing=*/false);
    vendrel::SafeFileWriter writer;
    std::string err;
    ASSERT_TRUE(writer.Open(dir_ / "out.json", 0644, &err)) << err;
    const std::string text = WriteLarge(writer);
    if (on) {
      EXPECT_TRUE(seen.WaitForOne());
    }
    ASSERT_TRUE(writer.Commit(&err)) << err;
    EXPECT_TRUE(ReadFile(dir_ / "out.json") == text);
    if (on) {
      EXPECT_GT(vendrel::FastPathTaken(vendrel::FastPath::kBackgroundSync), taken);
    } else {
      EXPECT_EQ(syncs_seen.load(), 0);  // the final sync is the file's own, not SyncData
      EXPECT_EQ(vendrel::FastPathTaken(vendrel::FastPath::kBackgroundSync), taken);
    }
  }
}

// The system reports a failed write to one sync of the file only, so a sync on the way that
// failed fails the commit, whatever the final sync says: the old target stays byte for byte
// and nothing else is left.
TEST_F(SafeFileTest, ASyncOnTheWayThatFailedFailsTheCommit) {
  const testing_support::FastPathsForced on;
  const std::string old_text = "precious\n\x01\xff";
  WriteFile(dir_ / "out.json", old_text);
  const SyncsSeen seen(/*failing=*/true);
  vendrel::SafeFileWriter writer;
  std::string err;
  ASSERT_TRUE(writer.Open(dir_ / "out.json", 0644, &err)) << err;
  WriteLarge(writer);
  ASSERT_TRUE(seen.WaitForOne());
  EXPECT_FALSE(writer.Commit(&err));
  EXPECT_EQ(err, "sync " + (dir_ / "out.json") + ": " + std::strerror(EIO));
  EXPECT_EQ(ReadFile(dir_ / "out.json"), old_text);
  EXPECT_EQ(SortedNames(dir_.path()), (std::vector<std::string>{"out.json"}));
}

// Writing in place happens for one reason only: the directory's permissions refuse a new
// file while the target exists and may be written.
TEST_F(SafeFileTest, WritesInPlaceOnlyWhereTheDirectoryRefusesANewFileByItsPermissions) {
  ASSERT_EQ(::chmod(dir_.path().c_str(), 0755), 0);
  const struct Row {
    const char* what;
    bool immutable;     // refused by the immutable attribute (EPERM) rather than the mode
    mode_t dir_mode;
    int target_mode;    // -1: no target
    bool in_place;      // else the open fails with the reason below
    const char* reason;
  } rows[] = {
      {"read-only directory, writable target", false, 0555, 0666, true, ""},
      {"read-only directory, read-only target", false, 0555, 0444, false, "Permission denied"},
      {"read-only directory, no target", false, 0555, -1, false, "Permission denied"},
      {"immutable directory, writable target", true, 0755, 0644, true, ""},
  };
  for (const Row& row : rows) {
    TempDir holder;
    ASSERT_EQ(::chmod(holder.path().c_str(), 0755), 0);
    const std::string dir = holder / "ro";
    const std::string target = dir + "/out.json";
    ASSERT_EQ(::mkdir(dir.c_str(), 0755), 0);
    const std::string old_text(5000, 'o');
    if (row.target_mode >= 0) {
      WriteFile(target, old_text);
      ASSERT_EQ(::chmod(target.c_str(), static_cast<mode_t>(row.target_mode)), 0);
    }
    ASSERT_EQ(::chmod(dir.c_str(), row.dir_mode), 0);
    if (row.immutable) {
      const auto r = testing_support::RunCommand({"chattr", "+i", dir}, holder.path());
      if (r.status != 0) {
        std::cout << row.what << ": skipped, chattr +i failed: " << r.err;
        continue;
      }
    }
    std::string err;
    bool opened, committed = false, in_place = false;
    testing::internal::CaptureStderr();
    {
      // Root passes over the mode of a directory, nobody does not (nor does any other user,
      // who runs this as itself).
      std::optional<testing_support::ScopedFsUser> user;
      if (!row.immutable && ::geteuid() == 0) {
        user.emplace(testing_support::kNobody, testing_support::kNoGroup);
        ASSERT_TRUE(user->active()) << row.what;
      }
      vendrel::SafeFileWriter writer;
      opened = writer.Open(target, 0644, &err);
      in_place = writer.in_place();
      if (opened) {
        // Nothing reaches the target before the commit.
        EXPECT_TRUE(writer.Write("new text", &err)) << row.what << ": " << err;
        EXPECT_TRUE(testing_support::SameText(ReadFile(target), old_text)) << row.what;
        committed = writer.Commit(&err);
      }
    }
    const std::string log = testing_support::StripLogDates(testing::internal::GetCapturedStderr());
    if (row.immutable) testing_support::RunCommand({"chattr", "-i", dir}, holder.path());
    if (row.in_place) {
      EXPECT_TRUE(opened && committed && in_place) << row.what << ": " << err;
      EXPECT_EQ(ReadFile(target), "new text") << row.what;
      EXPECT_EQ(ModeOf(target), static_cast<mode_t>(row.target_mode)) << row.what;
      EXPECT_EQ(log.rfind("Writing '" + target + "' in place: no temporary file can be created in " +
                              dir + ": ",
                          0),
                0u)
          << row.what << ": " << log;
    } else {
      EXPECT_FALSE(opened) << row.what;
      EXPECT_EQ(err, "cannot create files in '" + dir + "': " + row.reason) << row.what;
      EXPECT_EQ(log, "") << row.what;
      if (row.target_mode >= 0) {
        EXPECT_TRUE(testing_support::SameText(ReadFile(target), old_text)) << row.what;
      }
    }
    EXPECT_EQ(SortedNames(dir), row.target_mode >= 0 ? std::vector<std::string>{"out.json"}
                                                     : std::vector<std::string>{})
        << row.what;
  }
}

// Every other failure to make, write or sync the temporary file leaves the target byte for
// byte and no temporary file: a file system with no free inode, one too small for the new
// text, and, written in place, one too small for it (found before the old text is touched).
TEST_F(SafeFileTest, FullFileSystemsLeaveTheTargetByteForByte) {
  ASSERT_EQ(::chmod(dir_.path().c_str(), 0755), 0);
  const struct Row {
    const char* what;
    const char* options;
    bool in_place;  // the directory is read-only to nobody, the target writable
    const char* op;
  } rows[] = {
      {"no free inode", "size=1m,nr_inodes=2", false, "open"},
      {"too small", "size=8k", false, "write"},
      {"too small, in place", "size=8k", true, "reserve space for"},
  };
  const std::string old_text = "{\n    \"old\": true\n}";
  const std::string new_text(64 * 1024, 'n');
  for (const Row& row : rows) {
    testing_support::ScopedTmpfs fs(dir_ / "fs", row.options);
    if (!fs.mounted()) GTEST_SKIP() << fs.error();
    const std::string target = fs.path() + "/out.json";
    WriteFile(target, old_text);
    ASSERT_TRUE(testing_support::SameText(ReadFile(target), old_text)) << row.what;
    if (row.in_place) {
      ASSERT_EQ(::chmod(target.c_str(), 0666), 0);
      ASSERT_EQ(::chmod(fs.path().c_str(), 0555), 0);
    }
    std::string err;
    bool ok;
    testing::internal::CaptureStderr();
    {
      std::optional<testing_support::ScopedFsUser> user;
      if (row.in_place) {
        user.emplace(testing_support::kNobody, testing_support::kNoGroup);
        ASSERT_TRUE(user->active()) << row.what;
      }
      ok = vendrel::ReplaceFile(target, new_text, 0644, &err);
    }
    testing::internal::GetCapturedStderr();
    EXPECT_FALSE(ok) << row.what;
    const std::string failed = std::string(row.op) == "open"
                                   ? "cannot create files in '" + fs.path() + "'"
                                   : std::string(row.op) + " " + target;
    EXPECT_EQ(err, failed + ": No space left on device") << row.what;
    const std::string after = ReadFile(target);
    EXPECT_TRUE(after == old_text) << row.what << ": " << after.size() << " bytes, "
                                   << after.substr(0, 40);
    EXPECT_EQ(SortedNames(fs.path()), std::vector<std::string>{"out.json"}) << row.what;
  }
}

// Writing that keeps the file on a failure, and starting the text again: a text abandoned
// half-way leaves nothing of itself in the file committed, on a file system with room and on
// one that ran out of it (which the emptied file gives back).
TEST_F(SafeFileTest, RestartedTextsLeaveNothingOfTheFirst) {
  const std::string second = "{\n    \"second\": true\n}";
  for (const bool small : {false, true}) {
    SCOPED_TRACE(small ? "a file system that runs out of room" : "room enough");
    std::optional<testing_support::ScopedTmpfs> fs;
    std::string target = dir_ / "out.json";
    if (small) {
      fs.emplace(dir_ / "fs", "size=256k");
      if (!fs->mounted()) GTEST_SKIP() << fs->error();
      target = fs->path() + "/out.json";
    }
    WriteFile(target, "old");
    vendrel::SafeFileWriter writer;
    std::string err;
    ASSERT_TRUE(writer.Open(target, 0644, &err)) << err;
    // Past the point where the written text is synced on the way (8 MiB) where there is room.
    const std::string piece(3 << 20, 'x');
    bool failed = false;
    for (int i = 0; i < 4 && !failed; ++i) failed = !writer.WriteKeeping(piece, &err);
    EXPECT_EQ(failed, small);
    if (small) {
      EXPECT_EQ(err, "write " + target + ": No space left on device");
    }
    ASSERT_TRUE(writer.Restart(&err)) << err;
    ASSERT_TRUE(writer.Write(second, &err)) << err;
    ASSERT_TRUE(writer.Commit(&err)) << err;
    EXPECT_TRUE(testing_support::SameText(ReadFile(target), second));
    EXPECT_EQ(SortedNames(small ? fs->path() : dir_.path()),
              std::vector<std::string>{"out.json"});
  }
}

// Target names up to NAME_MAX work: the temporary file's name is shortened where the target's
// own would not leave room for the suffix, stays recognisable, and is gone afterwards.
TEST_F(SafeFileTest, LongTargetNamesGetTemporaryNamesThatFit) {
  for (size_t length : {200u, 239u, 240u, 250u, 255u}) {
    const std::string name(length, 'n');
    const std::string target = dir_ / name;
    WriteFile(target, "old");
    vendrel::SafeFileWriter writer;
    std::string err;
    ASSERT_TRUE(writer.Open(target, 0644, &err)) << length << ": " << err;
    const std::vector<std::string> during = SortedNames(dir_.path());
    ASSERT_EQ(during.size(), 2u) << length;
    const std::string temp = during[0] == name ? during[1] : during[0];
    EXPECT_LE(temp.size(), 255u) << length;
    EXPECT_TRUE(vendrel::IsOwnWorkFile(temp)) << length << ": " << temp;
    const std::string stem = vendrel::WorkFileName(name, "");
    EXPECT_EQ(temp.rfind(stem, 0), 0u) << length << ": " << temp;
    EXPECT_EQ(temp.size(), stem.size() + 6) << length;
    EXPECT_EQ(stem == "." + name + ".vendrel-", length <= 239) << length << ": " << stem;
    ASSERT_TRUE(writer.Write("new", &err)) << err;
    ASSERT_TRUE(writer.Commit(&err)) << length << ": " << err;
    EXPECT_EQ(ReadFile(target), "new") << length;
    EXPECT_EQ(SortedNames(dir_.path()), std::vector<std::string>{name}) << length;
    ::unlink(target.c_str());
  }
  // Long names that share their beginning still get work files of their own.
  const std::string a = std::string(250, 'x') + "a", b = std::string(250, 'x') + "b";
  EXPECT_NE(vendrel::WorkFileName(a, "lock"), vendrel::WorkFileName(b, "lock"));
  EXPECT_LE(vendrel::WorkFileName(a, "lock").size(), 255u);
  // A shortened name does not end inside a UTF-8 sequence.
  std::string wide;
  while (wide.size() < 250) wide += "\xc3\xa9";
  const std::string short_name = vendrel::WorkFileName(wide, "lock");
  const size_t tilde = short_name.find('~');
  ASSERT_NE(tilde, std::string::npos) << short_name;
  EXPECT_EQ((tilde - 1) % 2, 0u) << short_name;
}

TEST_F(SafeFileTest, LinkLoopsAreRefused) {
  ASSERT_EQ(::symlink("self", (dir_ / "self").c_str()), 0);
  ASSERT_EQ(::symlink("b", (dir_ / "a").c_str()), 0);
  ASSERT_EQ(::symlink("a", (dir_ / "b").c_str()), 0);
  for (const char* name : {"self", "a"}) {
    std::string err;
    EXPECT_FALSE(vendrel::ReplaceFile(dir_ / name, "x", 0644, &err)) << name;
    EXPECT_EQ(err, "open " + (dir_ / name) + ": Too many levels of symbolic links") << name;
  }
  EXPECT_EQ(SortedNames(dir_.path()), (std::vector<std::string>{"a", "b", "self"}));
  // Forty links are a chain, not a loop.
  WriteFile(dir_ / "end", "old");
  std::string next = "end";
  for (int i = 0; i < 40; ++i) {
    std::string link = "l";
    link += std::to_string(i);
    ASSERT_EQ(::symlink(next.c_str(), (dir_ / link).c_str()), 0);
    next = link;
  }
  std::string err;
  EXPECT_TRUE(vendrel::ReplaceFile(dir_ / next, "new", 0644, &err)) << err;
  EXPECT_EQ(ReadFile(dir_ / "end"), "new");
}

}  // namespace
