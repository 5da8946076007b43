/*
 * Checks that text is read from regular files alone, within a byte bound and, where asked, no
 * further than the first line feed, using real nodes in a temporary directory. Most cases go
 * through ReadTextFile, which hands back outcome, text, message and open error in one value. One
 * test takes the two steps by hand, OpenRegularFile and then ReadOpenText, so that it can pass a
 * size of its own between them.
 */
#include "vendrel/base/textfile.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "support/run.h"

namespace vendrel {
namespace {

using testing_support::TempDir;
using testing_support::WriteFile;

TEST(NodeKindTest, NamesEveryKindButARegularFile) {
  const struct {
    const char* name;
    mode_t mode;
    const char* kind;
  } rows[] = {
      {"directory", S_IFDIR, " (a directory)"},  {"named pipe", S_IFIFO, " (a named pipe)"},
      {"character device", S_IFCHR, " (a character device)"},
      {"block device", S_IFBLK, " (a block device)"},
      {"socket", S_IFSOCK, " (a socket)"},        {"regular file", S_IFREG, ""},
  };
  for (const auto& row : rows) {
    // Permission bits are mixed in here and left out of the next call, so the kind has to come
    // from the file type bits. A regular file gives an empty kind.
    EXPECT_EQ(NodeKind(row.mode | 0644), row.kind) << row.name;
    EXPECT_EQ(NotRegularFileError("p", row.mode), std::string("p: not a regular file") + row.kind)
        << row.name;
  }
}

// Regular files are read up to their status size, whole or up to the first line feed, within
// the bound given.
TEST(ReadTextFileTest, ReadsARegularFileWithinItsLimits) {
  TempDir dir;
  WriteFile(dir / "two", "first\nsecond\n");
  WriteFile(dir / "empty", "");
  std::string long_line(200 * 1024, 'x');  // longer than one step of the line read
  WriteFile(dir / "long", long_line + "\nrest");
  const struct {
    const char* name;
    const char* file;
    // The byte bound comes first, then whether to stop at the line feed; {} reads the whole file.
    // With {3, true} the bound cuts "first" to "fir" before the line feed is met.
    TextLimits limits;
    std::string text;
  } rows[] = {
      {"whole", "two", {}, "first\nsecond\n"},
      {"first line", "two", {std::numeric_limits<size_t>::max(), true}, "first"},
      {"bounded", "two", {3, false}, "fir"},
      {"bounded first line", "two", {3, true}, "fir"},
      {"empty", "empty", {}, ""},
      {"first line beyond one step", "long", {std::numeric_limits<size_t>::max(), true},
       long_line},
      {"bound inside a long line", "long", {100000, true}, long_line.substr(0, 100000)},
  };
  for (const auto& row : rows) {
    const TextFile file = ReadTextFile(dir / row.file, row.limits);
    EXPECT_EQ(file.outcome, TextFile::kRead) << row.name << ": " << file.err;
    // Compared with == so that a mismatch prints a byte count and not 200 KiB of text.
    EXPECT_TRUE(file.text == row.text) << row.name << ": " << file.text.size() << " bytes";
    EXPECT_EQ(file.err, "") << row.name;
  }
}

// The size taken at the open bounds the read: bytes added later are not read, and a file
// that is shorter than that size ends where it ends.
TEST(ReadTextFileTest, ReadsUpToTheSizeTaken) {
  TempDir dir;
  WriteFile(dir / "f", "0123456789");
  const struct {
    const char* name;
    // Passed in place of the status size; the file keeps its ten bytes. With 4 the read stops
    // after "0123", with 100 it meets the end of the file and still succeeds.
    size_t size;
    std::string text;
  } rows[] = {{"grew after the size was taken", 4, "0123"},
              {"shorter than the size taken", 100, "0123456789"}};
  for (const auto& row : rows) {
    struct stat st;
    std::string err;
    const int fd = OpenRegularFile(dir / "f", &st, &err);
    ASSERT_GE(fd, 0) << err;
    // Text already in the string must survive, since ReadOpenText appends to it.
    std::string text = "kept:";
    EXPECT_TRUE(ReadOpenText(fd, dir / "f", row.size, TextLimits(), &text, &err)) << row.name;
    ::close(fd);
    EXPECT_EQ(text, "kept:" + row.text) << row.name;
  }
}

// Anything that is not a regular file is refused with its kind, at once; a missing file is
// an open failure with its errno.
TEST(ReadTextFileTest, RefusesWhatIsNotARegularFile) {
  TempDir dir;
  // No writer opens this pipe, so a plain blocking open for reading would hang here.
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0644), 0);
  ASSERT_EQ(::symlink("/dev/zero", (dir / "zero").c_str()), 0);
  const int sock = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(sock, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string sock_path = dir / "sock";
  // Strictly less, because the copy below also needs room for the terminating null.
  ASSERT_LT(sock_path.size(), sizeof addr.sun_path);
  std::memcpy(addr.sun_path, sock_path.c_str(), sock_path.size() + 1);
  ASSERT_EQ(::bind(sock, reinterpret_cast<const sockaddr*>(&addr), sizeof addr), 0);
  const struct {
    const char* name;
    std::string path;
    std::string err;
    // Stays 0 where the kind is the reason, even for the socket, on which open() itself fails
    // under Linux.
    int open_error;
  } rows[] = {
      {"named pipe", dir / "fifo", dir / "fifo" + ": not a regular file (a named pipe)", 0},
      {"link to /dev/zero", dir / "zero",
       dir / "zero" + ": not a regular file (a character device)", 0},
      {"directory", dir.path(), dir.path() + ": not a regular file (a directory)", 0},
      {"socket", sock_path, sock_path + ": not a regular file (a socket)", 0},
      {"missing", dir / "none", "open " + (dir / "none") + ": No such file or directory", ENOENT},
  };
  for (const auto& row : rows) {
    const TextFile file = ReadTextFile(row.path);
    EXPECT_EQ(file.outcome, TextFile::kNotOpened) << row.name;
    EXPECT_EQ(file.err, row.err) << row.name;
    EXPECT_EQ(file.open_error, row.open_error) << row.name;
    EXPECT_EQ(file.text, "") << row.name;
  }
  ::close(sock);
}

}  // namespace
}  // namespace vendrel
