// A file mapped for reading: its bytes as the file holds them, pages let go and read again,
// and a file that shrinks while mapped read as zero bytes past its new end instead of ending
// the process, while a bus error from anywhere else still ends it.
#include "vendrel/base/mapfile.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <csignal>
#include <string>

#include "support/run.h"
#include "support/same_text.h"

namespace vendrel {
namespace {

constexpr size_t kPage = 4096;

// `n` bytes that differ from page to page and within a page.
std::string Content(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + (i * 7 + i / kPage) % 26);
  return s;
}

// The file at `path` open for reading and writing.
int OpenFile(const std::string& path) { return ::open(path.c_str(), O_RDWR | O_CLOEXEC); }

TEST(MappedFileTest, ReadsTheFileAndLetsGoOfWholePages) {
  testing_support::TempDir dir;
  const std::string content = Content(64 * kPage + 123);
  testing_support::WriteFile(dir / "f", content);
  const int fd = OpenFile(dir / "f");
  ASSERT_GE(fd, 0);
  MappedFile file;
  ASSERT_TRUE(file.Map(fd, content.size()));
  ::close(fd);
  const std::string_view text = file.text();
  ASSERT_TRUE(testing_support::SameText(text, content));  // every page touched
  const size_t all = testing_support::ResidentBytes(text.data());
  EXPECT_GE(all, 64 * kPage);
  // Pages 8 to 55: the range starts and ends inside pages 7 and 56, which stay.
  file.LetGo(text.data() + 7 * kPage + 1, text.data() + 56 * kPage + 5);
  const size_t after = testing_support::ResidentBytes(text.data());
  EXPECT_LE(after, all - 48 * kPage);
  EXPECT_GE(after, 2 * kPage);
  EXPECT_TRUE(testing_support::SameText(text, content));  // read again from the file
  // Ranges outside the text or inside one page change nothing.
  file.LetGo(text.data() + 1, text.data() + 100);
  file.LetGo(text.data() - kPage, text.data() + kPage);
  EXPECT_TRUE(testing_support::SameText(text, content));
  EXPECT_FALSE(file.cut_short());
  file.Unmap();
  EXPECT_TRUE(file.text().empty());
  EXPECT_FALSE(file.Map(::open("/dev/null", O_RDONLY | O_CLOEXEC), 0));
}

TEST(MappedFileTest, AFileCutShortReadsZerosPastItsNewEnd) {
  testing_support::TempDir dir;
  const std::string content = Content(6 * kPage);
  testing_support::WriteFile(dir / "f", content);
  testing_support::WriteFile(dir / "g", content);
  const int fd = OpenFile(dir / "f");
  const int other_fd = OpenFile(dir / "g");
  ASSERT_GE(fd, 0);
  ASSERT_GE(other_fd, 0);
  MappedFile file, other;
  ASSERT_TRUE(file.Map(fd, content.size()));
  ASSERT_TRUE(other.Map(other_fd, content.size()));
  ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(kPage + 100)), 0);
  ::close(fd);
  ::close(other_fd);
  const std::string_view text = file.text();
  EXPECT_EQ(text.substr(0, kPage + 100), std::string_view(content).substr(0, kPage + 100));
  EXPECT_FALSE(file.cut_short());  // nothing past the end read yet
  for (size_t i = kPage + 100; i < text.size(); ++i) {
    ASSERT_EQ(text[i], '\0') << i;
  }
  EXPECT_TRUE(file.cut_short());
  EXPECT_TRUE(testing_support::SameText(other.text(), content));
  EXPECT_FALSE(other.cut_short());
  // Letting go of a page put in the place of a missing one leaves it zero.
  file.LetGo(text.data() + 2 * kPage, text.data() + 4 * kPage);
  EXPECT_EQ(text[3 * kPage], '\0');
}

// A bus error that comes from no mapping of MappedFile is not swallowed.
TEST(MappedFileDeathTest, OtherBusErrorsStillEndTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  testing_support::TempDir dir;
  testing_support::WriteFile(dir / "f", Content(4 * kPage));
  testing_support::WriteFile(dir / "g", Content(4 * kPage));
  auto ends = [](int status) { return !WIFEXITED(status) || WEXITSTATUS(status) != 0; };
  EXPECT_EXIT(
      {
        // The handler is in place, for another file.
        const int g = OpenFile(dir / "g");
        MappedFile guarded;
        if (g < 0 || !guarded.Map(g, 4 * kPage)) std::_Exit(0);
        const int fd = OpenFile(dir / "f");
        void* p = ::mmap(nullptr, 4 * kPage, PROT_READ, MAP_PRIVATE, fd, 0);
        if (p == MAP_FAILED || ::ftruncate(fd, 0) != 0) std::_Exit(0);
        const volatile char* bytes = static_cast<const char*>(p);
        std::_Exit(bytes[2 * kPage] == 'x' ? 0 : 0);
      },
      ends, "");
  EXPECT_EXIT(
      {
        const int g = OpenFile(dir / "g");
        MappedFile guarded;
        if (g < 0 || !guarded.Map(g, 4 * kPage)) std::_Exit(0);
        std::raise(SIGBUS);
        std::_Exit(0);
      },
      ends, "");
}

}  // namespace
}  // namespace vendrel
