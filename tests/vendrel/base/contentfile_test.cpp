#include "vendrel/base/contentfile.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <future>
#include <random>
#include <string>
#include <vector>

#include "support/fixtures.h"
#include "support/run.h"
#include "support/same_text.h"

namespace {

using testing_support::TempDir;
using testing_support::WriteFile;
using vendrel::ReadResult;

TEST(LineCountTest, RecordCountAttributeFields) {
  const vendrel::Attribute a = vendrel::RecordCountAttribute(1234567890123);
  EXPECT_EQ(a.Category, "dataset");
  EXPECT_EQ(a.Name, "records");
  EXPECT_EQ(a.Function, "count");
  EXPECT_EQ(a.Comparison, "EQ");
  EXPECT_EQ(a.Value, "1234567890123");
  EXPECT_EQ(vendrel::RecordCountAttribute(0).Value, "0");
}

TEST(LineCountTest, CountByteMatchesAPlainCountAtEveryLengthAndOffset) {
  std::mt19937 random(7);
  std::vector<unsigned char> data(9000);
  for (auto& b : data) b = static_cast<unsigned char>(random() % 4 == 0 ? '\n' : random());
  for (size_t offset = 0; offset < 40; ++offset) {
    for (size_t n = 0; offset + n <= 300; ++n) {
      const auto expected = std::count(data.begin() + offset, data.begin() + offset + n, '\n');
      ASSERT_EQ(vendrel::CountByte(data.data() + offset, n, '\n'), expected)
          << "offset " << offset << ", length " << n;
    }
  }
  // Long runs of matches: more than 255 vectors without widening would wrap the byte lanes.
  std::vector<unsigned char> all(1 << 20, 0xff);
  EXPECT_EQ(vendrel::CountByte(all.data(), all.size(), 0xff), 1 << 20);
  EXPECT_EQ(vendrel::CountByte(data.data(), data.size(), '\n'),
            std::count(data.begin(), data.end(), '\n'));
}

TEST(ContentFileTest, AReadFailureIsReportedWithThePath) {
  const testing_support::FailingFile unreadable = testing_support::UnreadableFile();
  if (unreadable.path.empty()) GTEST_SKIP() << "no unreadable regular file on this system";
  vendrel::ContentFile file;
  std::string err;
  ASSERT_TRUE(file.OpenAt(AT_FDCWD, unreadable.path, unreadable.path, &err)) << err;
  unsigned char buffer[16];
  EXPECT_EQ(file.Read(buffer, sizeof buffer).error,
            "read " + unreadable.path + ": " + unreadable.reason);
}

// Only a regular file is read, and only as far as the size its status gave when it was
// opened; anything else ends at once.
TEST(ContentFileTest, ReadsARegularFileUpToItsSizeAndNothingElse) {
  TempDir dir;
  const std::string path = dir / "growing.log";
  WriteFile(path, "12345");
  vendrel::ContentFile file;
  std::string err;
  ASSERT_TRUE(file.OpenAt(AT_FDCWD, path, path, &err)) << err;
  EXPECT_TRUE(file.regular());
  EXPECT_EQ(file.status().st_size, 5);
  EXPECT_FALSE(file.Changed());
  WriteFile(path, "1234567890");  // truncated and written again: the same file, larger
  unsigned char buffer[64];
  const ReadResult got = file.Read(buffer, sizeof buffer);
  EXPECT_EQ(got.bytes, 5u);
  EXPECT_TRUE(got.end) << "the size reached ends the input without another read";
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buffer), 5), "12345");
  EXPECT_TRUE(file.Changed());

  // Whatever a FIFO or a directory holds, it is not read.
  const std::string fifo = dir / "fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0644), 0);
  const int writer = ::open(fifo.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(writer, 0);
  ASSERT_EQ(::write(writer, "a\nb\n", 4), 4);
  for (const std::string& other : {fifo, dir.path()}) {
    vendrel::ContentFile f;
    ASSERT_TRUE(f.OpenAt(AT_FDCWD, other, other, &err)) << err;
    EXPECT_FALSE(f.regular()) << other;
    const ReadResult r = f.Read(buffer, sizeof buffer);
    EXPECT_EQ(r.bytes, 0u) << other;
    EXPECT_TRUE(r.end) << other;
    EXPECT_EQ(r.error, "") << other;
  }
  ::close(writer);

  // Opened relative to a directory's descriptor.
  const int dirfd = ::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(dirfd, 0);
  vendrel::ContentFile relative;
  ASSERT_TRUE(relative.OpenAt(dirfd, "growing.log", "shown/name", &err)) << err;
  EXPECT_EQ(relative.status().st_size, 10);
  EXPECT_FALSE(relative.OpenAt(dirfd, "none", "shown/none", &err));
  EXPECT_EQ(err, "open shown/none: No such file or directory");
  EXPECT_EQ(relative.error(), ENOENT);
  ::close(dirfd);
}

// A file larger than the buffer comes in several reads, every byte in order, and only the
// last read reports the end.
TEST(ContentFileTest, ARegularFileLargerThanTheBufferGivesAllItsBytes) {
  TempDir dir;
  const std::string path = dir / "large.bin";
  std::mt19937 random(11);
  std::string contents(300 * 1024 + 17, '\0');  // past the size that asks for read-ahead
  for (char& c : contents) c = static_cast<char>(random());
  WriteFile(path, contents);
  vendrel::ContentFile file;
  std::string err;
  ASSERT_TRUE(file.OpenAt(AT_FDCWD, path, path, &err)) << err;
  std::vector<unsigned char> buffer(64 * 1024);
  std::string got;
  int reads = 0;
  for (;;) {
    const ReadResult r = file.Read(buffer.data(), buffer.size());
    ASSERT_EQ(r.error, "") << "read " << reads;
    got.append(reinterpret_cast<const char*>(buffer.data()), r.bytes);
    ++reads;
    if (r.end) break;
    ASSERT_EQ(r.bytes, buffer.size()) << "a read short of the end, read " << reads;
    ASSERT_LT(reads, 100) << "the input does not end";
  }
  EXPECT_EQ(got.size(), contents.size());
  EXPECT_TRUE(testing_support::SameText(got, contents)) << "the bytes differ";
  EXPECT_EQ(reads, 5);
  EXPECT_FALSE(file.Changed());
}

// Opening a FIFO that no one writes to returns at once (a blocking open would wait for a
// writer for ever), and its input ends at once.
TEST(ContentFileTest, AFifoWithoutAWriterOpensWithoutWaiting) {
  TempDir dir;
  const std::string fifo = dir / "fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0644), 0);
  std::string err;
  vendrel::ContentFile file;
  bool opened = false;
  auto open = std::async(std::launch::async, [&] {
    opened = file.OpenAt(AT_FDCWD, fifo, fifo, &err);
  });
  if (open.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
    // A writer releases the waiting open, so that the thread can be joined.
    const int writer = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    open.wait();
    if (writer >= 0) ::close(writer);
    FAIL() << "opening a FIFO without a writer waited for one";
  }
  open.get();
  ASSERT_TRUE(opened) << err;
  EXPECT_FALSE(file.regular());
  unsigned char buffer[16];
  const ReadResult r = file.Read(buffer, sizeof buffer);
  EXPECT_EQ(r.bytes, 0u);
  EXPECT_TRUE(r.end);
  EXPECT_EQ(r.error, "");
}

}  // namespace
