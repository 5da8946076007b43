/*
 * Tests how separators are counted and how the count becomes an attribute. CountByte is checked on
 * memory, lineCounter on a ByteReader and NewDefaultExtensionAttributes on paths, with the
 * expected numbers taken from tables or std::count. ScriptedReader decides where a stream is cut,
 * ends or fails, which real files do not allow. ContentFile is tested directly for which kinds of
 * file it reads and how far.
 */
#include "vendrel/attributes.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "support/fixtures.h"
#include "support/run.h"

namespace {

using testing_support::TempDir;
using testing_support::WriteFile;
using vendrel::ByteReader;
using vendrel::ReadResult;

// Delivers scripted reads, each clipped to the buffer it is given.
class ScriptedReader : public ByteReader {
 public:
  struct Step {
    // The defaults let {"text"} stand for a read that neither ends the input nor fails.
    Step(std::string b = "", bool e = false, std::string err = "")
        : bytes(std::move(b)), end(e), error(std::move(err)) {}
    std::string bytes;
    bool end;
    std::string error;
  };
  explicit ScriptedReader(std::vector<Step> steps) : steps_(std::move(steps)) {}

  ReadResult Read(unsigned char* buffer, size_t capacity) override {
    // A used-up script ends the input, so steps without an end mark still terminate.
    if (next_ == steps_.size()) return ReadResult{0, true, ""};
    const Step& step = steps_[next_++];
    // Bytes beyond the capacity are dropped, not kept for the next call, so a step must not be
    // longer than the caller's buffer.
    const size_t n = std::min(capacity, step.bytes.size());
    std::copy_n(step.bytes.data(), n, buffer);
    return ReadResult{n, step.end, step.error};
  }

 private:
  std::vector<Step> steps_;
  size_t next_ = 0;
};

// The contents split into reads of `chunk` bytes, the last one carrying the end of input.
std::vector<ScriptedReader::Step> Chunks(const std::string& text, size_t chunk) {
  std::vector<ScriptedReader::Step> steps;
  // "abcde" in chunks of 2 becomes "ab", "cd", "e". An empty text yields no piece, so one empty
  // step is added to carry the end mark.
  for (size_t at = 0; at < text.size(); at += chunk) steps.push_back({text.substr(at, chunk)});
  if (steps.empty()) steps.push_back({});
  steps.back().end = true;
  return steps;
}

std::string WithLineFeedsAt(size_t size, const std::vector<size_t>& positions) {
  std::string text(size, 'x');
  // Positions must be less than `size`, as the index is not checked.
  for (size_t at : positions) text[at] = '\n';
  return text;
}

struct CountCase {
  const char* name;
  std::string contents;
  int64_t line_feeds;
};

std::vector<CountCase> CountCases() {
  std::string many;
  for (int i = 0; i < 5000; ++i) many += "line " + std::to_string(i) + ",a,b\r\n";
  return {
      {"two lines", "a\nb\n", 2},
      {"no final line feed", "a\nb", 1},
      {"carriage returns only", "a\rb\r", 0},
      {"CR LF", "a\r\nb\r\n", 2},
      {"empty", "", 0},
      {"only line feeds", std::string(100000, '\n'), 100000},
      {"around the 32768-byte boundary", WithLineFeedsAt(70000, {0, 32767, 32768, 65535, 65536, 69999}), 6},
      {"larger than the buffer", many, 5000},
  };
}

TEST(LineCountTest, CountsLineFeedsOfFilesAndStreamsAlike) {
  TempDir dir;
  for (const CountCase& c : CountCases()) {
    const std::string path = dir / "data.csv";
    WriteFile(path, c.contents);
    const auto list = vendrel::NewDefaultExtensionAttributes(path, true);
    ASSERT_EQ(list.size(), 1u) << c.name;
    EXPECT_EQ(list[0].Value, std::to_string(c.line_feeds)) << c.name;

    // A single-byte separator counts the same however the stream is cut into reads.
    for (size_t chunk : {size_t{1}, size_t{7}, size_t{32768}}) {
      // One-byte reads need a step for every byte, 100000 of them for the line feeds alone, so
      // long contents use the larger chunks only.
      if (chunk == 1 && c.contents.size() > 10000) continue;
      ScriptedReader reader(Chunks(c.contents, chunk));
      const auto [count, failure] = vendrel::lineCounter(reader, "\n");
      EXPECT_EQ(count, c.line_feeds) << c.name << ", reads of " << chunk;
      EXPECT_EQ(failure, "") << c.name;
    }
  }
}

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
  // The fixed seed gives the same bytes on every run, so a reported offset and length can be
  // reproduced.
  std::mt19937 random(7);
  std::vector<unsigned char> data(9000);
  for (auto& b : data) b = static_cast<unsigned char>(random() % 4 == 0 ? '\n' : random());
  // Each start from 0 to 39 is tried with each length that stays within the first 300 bytes,
  // including 0. This covers unaligned starts and short tails, where a count done in blocks can go
  // wrong.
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

// Each case scripts the reads and states the count and the failure text to expect. "aaaaa" holds
// "aa" at offsets 0 and 2, and the single "a" left over gives no third match. In the last case the
// line feed of the third step must not be counted, because the second step has already failed.
TEST(LineCountTest, SeparatorsAndReadReports) {
  struct Case {
    const char* name;
    std::vector<ScriptedReader::Step> steps;
    std::string separator;
    int64_t count;
    std::string failure;
  };
  const Case cases[] = {
      {"CR LF within one read", {{"a\r\nb\r\n", true}}, "\r\n", 2, ""},
      {"CR LF split between reads is not counted", {{"a\r"}, {"\nb\r\n", true}}, "\r\n", 1, ""},
      {"occurrences do not overlap", {{"aaaaa", true}}, "aa", 2, ""},
      {"empty separator counts nothing", {{"a\nb\n", true}}, "", 0, ""},
      {"bytes delivered with the end count", {{"a\n"}, {"b\nc\n", true}}, "\n", 3, ""},
      {"an empty read before the end", {{"a\n"}, {""}, {"b\n"}}, "\n", 2, ""},
      {"bytes delivered with a failure count, then it stops",
       {{"a\n"}, {"b\n", false, "read f: Input/output error"}, {"c\n", true}},
       "\n",
       2,
       "read f: Input/output error"},
  };
  for (const Case& c : cases) {
    ScriptedReader reader(c.steps);
    const auto [count, failure] = vendrel::lineCounter(reader, c.separator);
    EXPECT_EQ(count, c.count) << c.name;
    EXPECT_EQ(failure, c.failure) << c.name;
  }
}

TEST(LineCountTest, NotExtendedTouchesNothing) {
  // The path does not exist, and opening it would end the process, so a normal return shows that
  // the file was not opened.
  EXPECT_TRUE(vendrel::NewDefaultExtensionAttributes("/no/such/file", false).empty());
}

TEST(LineCountDeathTest, AFileThatCannotBeOpenedIsAFatalStop) {
  TempDir dir;
  const std::string path = dir / "missing.csv";
  // The call runs in a child process, whose exit status and stderr are matched. [^\n]* covers the
  // temporary directory, whose name differs on each run.
  EXPECT_EXIT(vendrel::NewDefaultExtensionAttributes(path, true), testing::ExitedWithCode(2),
              "^panic: open [^\n]*/missing.csv: No such file or directory\n");
}

// The attribute path drops the error: the count stays 0 and stderr stays empty. Reading the same
// file through ContentFile then shows that the failure did occur.
TEST(LineCountTest, AReadFailureEndsTheCountSilently) {
  const testing_support::FailingFile unreadable = testing_support::UnreadableFile();
  if (unreadable.path.empty()) GTEST_SKIP() << "no unreadable regular file on this system";
  testing::internal::CaptureStderr();
  const auto list = vendrel::NewDefaultExtensionAttributes(unreadable.path, true);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].Value, "0");

  vendrel::ContentFile file;
  std::string err;
  ASSERT_TRUE(file.Open(unreadable.path, &err)) << err;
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
  ASSERT_TRUE(file.Open(path, &err)) << err;
  EXPECT_TRUE(file.regular());
  EXPECT_EQ(file.status().st_size, 5);
  EXPECT_FALSE(file.Changed());
  // The file grows after it was opened, so the read below must stop at the 5 bytes of the earlier
  // status, although 10 are there.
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
  // Opening for both reading and writing succeeds with no other process at the FIFO, and keeps a
  // writer present so that later opens for reading need not wait.
  const int writer = ::open(fifo.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(writer, 0);
  // Two line feeds are waiting in the FIFO, so the count of 0 expected below shows that they were
  // not read.
  ASSERT_EQ(::write(writer, "a\nb\n", 4), 4);
  for (const std::string& other : {fifo, dir.path()}) {
    vendrel::ContentFile f;
    ASSERT_TRUE(f.Open(other, &err)) << err;
    EXPECT_FALSE(f.regular()) << other;
    const ReadResult r = f.Read(buffer, sizeof buffer);
    EXPECT_EQ(r.bytes, 0u) << other;
    EXPECT_TRUE(r.end) << other;
    EXPECT_EQ(r.error, "") << other;
    EXPECT_EQ(vendrel::NewDefaultExtensionAttributes(other, true)[0].Value, "0") << other;
  }
  ::close(writer);

  // Opened relative to a directory's descriptor.
  const int dirfd = ::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(dirfd, 0);
  vendrel::ContentFile relative;
  // The second argument is the name opened under the directory and the third is the one used in
  // messages, so the failure below speaks of shown/none and not of none.
  ASSERT_TRUE(relative.OpenAt(dirfd, "growing.log", "shown/name", &err)) << err;
  EXPECT_EQ(relative.status().st_size, 10);
  EXPECT_FALSE(relative.OpenAt(dirfd, "none", "shown/none", &err));
  EXPECT_EQ(err, "open shown/none: No such file or directory");
  EXPECT_EQ(relative.error(), ENOENT);
  ::close(dirfd);
}

}  // namespace
