/*
 * Runs GEN and VERIFY on the same tree twice, once plain and once on a terminal, and requires that
 * the terminal adds a progress line and changes nothing else. The terminal's stderr is split at
 * the erase sequence: WithoutProgress keeps the reports, for comparison with the plain run, and
 * Draws keeps the drawn lines, to see whether they move. Log dates are stripped before comparing,
 * since the two runs happen at different times. The last test checks the text of the line
 * directly, without a run.
 */
#include "vendrel/base/progress.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "support/fixtures.h"
#include "support/run.h"

namespace {

using testing_support::ReadFile;
using testing_support::RunOnTerminal;
using testing_support::RunResult;
using testing_support::RunVendrel;
using testing_support::StripLogDates;
using testing_support::TempDir;
using testing_support::WriteFile;

// Carriage return, then the terminal's erase to the end of the line: together they clear the line
// the cursor is on.
const std::string kMark = "\r\033[K";

// Drops the progress line from terminal output: every draw starts with the erase sequence
// and never ends a line, while every report after an erase does.
std::string WithoutProgress(const std::string& text, int* draws) {
  std::string kept;
  size_t pos = text.find(kMark);
  // With no erase sequence pos is npos, so the whole text is kept and the loop does not run.
  kept = text.substr(0, pos);
  while (pos != std::string::npos) {
    size_t start = pos + kMark.size();
    size_t next = text.find(kMark, start);
    std::string piece = text.substr(start, next == std::string::npos ? next : next - start);
    // A report printed without erasing first would share a piece with the draw before it; the
    // piece would be kept, drawn text included, and the comparison with the plain run would fail.
    // Empty pieces, from two erases in a row or one at the end, count as neither.
    if (!piece.empty() && piece.back() == '\n') {
      kept += piece;
    } else if (!piece.empty()) {
      // Added to and never reset, so callers start it at 0.
      ++*draws;
    }
    pos = next;
  }
  return kept;
}

// Puts 40 files in d0 to d3, file i holding 1000 * i + 1 bytes: f0 has 1 and f39 has 39001. It
// returns void because ASSERT_EQ needs that, and a failed assertion leaves only this helper, not
// the test that called it.
void MakeTree(const TempDir& dir) {
  for (int i = 0; i < 40; ++i) {
    WriteFile(dir / ("src/d" + std::to_string(i % 4) + "/f" + std::to_string(i) + ".csv"),
              std::string(static_cast<size_t>(1000 * i), 'x') + "\n");
  }
  // A dangling link gives a log line in the middle of the run.
  ASSERT_EQ(symlink("nowhere", (dir / "src/d1/gone.csv").c_str()), 0);
}

TEST(ProgressTest, TerminalShowsProgressAndOtherwiseTheSameLines) {
  TempDir dir;
  MakeTree(dir);
  RunResult plain = RunVendrel({"-t", "GEN", "-s", "src", "-o", "plain.json"}, dir.path());
  ASSERT_EQ(plain.status, 0) << plain.err;
  EXPECT_EQ(StripLogDates(plain.err), "'src/d1/gone.csv' file does not exist.\n");
  EXPECT_EQ(plain.err.find_first_of("\r\033"), std::string::npos);

  RunResult tty = RunOnTerminal({"-t", "GEN", "-s", "src", "-o", "tty.json"}, dir.path());
  ASSERT_EQ(tty.status, 0) << tty.err;
  int draws = 0;
  std::string rest = WithoutProgress(tty.err, &draws);
  EXPECT_GE(draws, 1) << tty.err;
  EXPECT_NE(tty.err.find(" files, "), std::string::npos) << tty.err;
  EXPECT_EQ(StripLogDates(rest), StripLogDates(plain.err)) << tty.err;
  // Erased at the end: whatever follows the last erase sequence is whole lines.
  const std::string tail = tty.err.substr(tty.err.rfind(kMark) + kMark.size());
  EXPECT_TRUE(tail.empty() || tail.back() == '\n') << tty.err;
  EXPECT_EQ(tty.out, "Created VENDREL definition: tty.json\nCompleted GEN\n");
  EXPECT_EQ(plain.out, "Created VENDREL definition: plain.json\nCompleted GEN\n");
}

TEST(ProgressTest, FatalReportsOnATerminalStandOnALineOfTheirOwn) {
  const testing_support::FailingFile unreadable = testing_support::UnreadableFile();
  if (unreadable.path.empty()) GTEST_SKIP() << "no unreadable regular file on this system";
  TempDir dir;
  MakeTree(dir);
  ASSERT_EQ(symlink(unreadable.path.c_str(), (dir / "src/d2/speed.csv").c_str()), 0);
  RunResult plain = RunVendrel({"-t", "GEN", "-s", "src", "-o", "a.json"}, dir.path());
  RunResult tty = RunOnTerminal({"-t", "GEN", "-s", "src", "-o", "b.json"}, dir.path());
  EXPECT_EQ(plain.status, 1);
  EXPECT_EQ(tty.status, 1);
  int draws = 0;
  // The fatal report must follow an erase to compare equal here.
  EXPECT_EQ(StripLogDates(WithoutProgress(tty.err, &draws)), StripLogDates(plain.err));
  EXPECT_FALSE(testing_support::Exists(dir / "b.json"));
}

// VERIFY reads the tree as GEN does, with the same line on a terminal.
TEST(ProgressTest, VerifyShowsTheSameLine) {
  TempDir dir;
  MakeTree(dir);
  ASSERT_EQ(RunVendrel({"-t", "GEN", "-s", "src", "-o", "def.json"}, dir.path()).status, 0);
  // Added after the definition was written, so VERIFY has a difference to report and exits with 1.
  WriteFile(dir / "src/d3/new.csv", "new\n");
  const std::vector<std::string> args{"-t", "VERIFY", "-s", "src", "-o", "def.json"};
  RunResult plain = RunVendrel(args, dir.path());
  RunResult tty = RunOnTerminal(args, dir.path());
  EXPECT_EQ(plain.status, 1);
  EXPECT_EQ(tty.status, 1);
  EXPECT_EQ(StripLogDates(plain.err), "'src/d1/gone.csv' file does not exist.\n");
  int draws = 0;
  EXPECT_EQ(StripLogDates(WithoutProgress(tty.err, &draws)), StripLogDates(plain.err));
  EXPECT_GE(draws, 1) << tty.err;
  EXPECT_NE(tty.err.find(" files, "), std::string::npos) << tty.err;
  EXPECT_EQ(tty.out, plain.out);
  // rfind from position 0 tests for a prefix. The 40 are MakeTree's regular files; the dangling
  // link is not among them.
  EXPECT_EQ(plain.out.rfind("NEW src/d3/new.csv\nVerified 40 resources: 40 match,", 0), 0u)
      << plain.out;
}

// The draws of the line, in order.
std::vector<std::string> Draws(const std::string& text) {
  std::vector<std::string> draws;
  for (size_t pos = text.find(kMark); pos != std::string::npos;) {
    const size_t start = pos + kMark.size();
    // Moved on before the piece is cut, so pos is now the piece's end, or npos for the last one.
    pos = text.find(kMark, start);
    const std::string piece = text.substr(start, pos == std::string::npos ? pos : pos - start);
    if (!piece.empty() && piece.back() != '\n') draws.push_back(piece);
  }
  return draws;
}

TEST(ProgressTest, TheLineMovesWhileOneLargeFileIsRead) {
  TempDir dir;
  WriteFile(dir / "src/z.txt", "z\n");
  // Large enough to take several tenths of a second to digest, and sparse: it costs no disk.
  const std::string big = dir / "src/big.bin";
  WriteFile(big, "");
  ASSERT_EQ(truncate(big.c_str(), 768L * 1024 * 1024), 0);
  for (const char* threads : {"1", "4"}) {
    const RunResult tty =
        RunOnTerminal({"-t", "GEN", "-s", "src", "-o", "out.json"}, dir.path(),
                      {{"VENDREL_THREADS", threads}});
    ASSERT_EQ(tty.status, 0) << tty.err;
    // While the large file (walked first) is read, no file is done yet and the bytes grow.
    std::vector<std::string> during;
    for (const std::string& draw : Draws(tty.err)) {
      // Cutting at " read" drops the rate: "0 files, 2.5 MB read, 1.2 MB/s" becomes "0 files, 2.5
      // MB", so a change in speed alone does not pass for progress.
      if (draw.rfind("0 files, ", 0) == 0) during.push_back(draw.substr(0, draw.find(" read")));
    }
    // Stops the test before front() and back() are called on an empty vector; with a single draw
    // they would be the same one.
    ASSERT_GE(during.size(), 2u) << threads << " threads: " << tty.err;
    EXPECT_NE(during.front(), during.back()) << threads << " threads: " << tty.err;
    unlink((dir / "out.json").c_str());
  }
}

// In the third case 500 MB in 5 s is 100 MB/s, and the 1500 MB left take 15 s. In the last one the
// total is 0 bytes, so the share comes from the files: 3 of 4 is 75%.
TEST(ProgressTest, LineText) {
  struct Case {
    int64_t files, bytes;
    double seconds;
    int64_t total_files, total_bytes;
    bool counted;
    std::string text;
  } cases[] = {
      {0, 0, 0, 0, 0, false, "0 files, 0 B read, 0.0 MB/s"},
      {12, 2500000, 2, 0, 0, false, "12 files, 2.5 MB read, 1.2 MB/s"},
      {10, 500000000, 5, 40, 2000000000, true,
       "10 files, 500.0 MB read, 100.0 MB/s, 25% of 2.0 GB, 0:00:15 left"},
      {352, 237000000, 3, 3202, 2100000000, true,
       "352 files, 237.0 MB read, 79.0 MB/s, 11% of 2.1 GB, 0:00:24 left"},
      {3, 0, 1, 4, 0, true, "3 files, 0 B read, 0.0 MB/s, 75% of 4 files, 0:00:00 left"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(vendrel::ProgressLine::Format(c.files, c.bytes, c.seconds, c.total_files,
                                            c.total_bytes, c.counted),
              c.text);
  }
}

}  // namespace
