// UPDATE: a table of changes between two runs, each checked for the files the second run
// reads (every read is seen through the content pass's before-read hook) and for the
// definition it writes, which must be GEN's over the same tree but for identifiers and
// dates of description; on 1 and 8 threads. Runs in process, with a short margin in place of
// the three seconds, so that a tree made a moment before counts as old. Also the state file's
// own format and order, and the program's result and log lines.
#include "vendrel/tasks/update.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "support/listing.h"
#include "support/run.h"
#include "support/same_text.h"
#include "support/switches.h"
#include "vendrel/base/fast_paths.h"
#include "vendrel/tasks/generate.h"
#include "vendrel/tree/resource.h"
#include "vendrel/base/hash.h"
#include "vendrel/formats/statefile.h"
#include "vendrel/base/thread_start.h"

namespace vendrel {
namespace {

namespace fs = std::filesystem;
using testing_support::FastPathsForced;
using testing_support::MaskedDefinition;
using testing_support::ReadFile;
using testing_support::RunResult;
using testing_support::RunVendrel;
using testing_support::StripLogDates;
using testing_support::TempDir;
using testing_support::WriteFile;

constexpr int64_t kTestMargin = 300'000'000;  // ns
constexpr int64_t kOld = 1577836800;           // 2020-01-01, as modification time

std::mutex reads_mu;
std::vector<std::string> reads;

void RecordRead(const std::string& path, int /*fd*/) {
  std::lock_guard<std::mutex> lock(reads_mu);
  reads.push_back(path);
}

void SetMtime(const std::string& path, int64_t seconds) {
  const struct timespec times[2] = {{seconds, 0}, {seconds, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0) << path;
}

// Rewrites `path` with `text` and puts its modification time back: only the change time
// tells.
void RewriteKeepingTime(const std::string& path, const std::string& text) {
  struct stat st;
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  WriteFile(path, text);
  SetMtime(path, st.st_mtim.tv_sec);
}

// The regular files below `dir`, relative to it, but the program's work files and `except`.
std::set<std::string> FilesBelow(const std::string& dir, const std::string& except = "") {
  std::set<std::string> files;
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    const std::string name = e.path().filename().string();
    if (!e.is_regular_file() || name.rfind(".", 0) == 0 || name == except) continue;
    files.insert(fs::relative(e.path(), dir).string());
  }
  return files;
}

struct Row {
  Row(std::string n, std::function<void(const std::string&)> c, std::set<std::string> r,
      std::string w, std::string s = "src", std::string o = "out.json",
      std::function<void(const std::string&)> j = nullptr, std::string jw = "")
      : name(std::move(n)),
        change(std::move(c)),
        read(std::move(r)),
        why(std::move(w)),
        source2(std::move(s)),
        output(std::move(o)),
        just_before(std::move(j)),
        written(std::move(jw)) {}
  std::string name;
  // Between the two runs; `dir` holds src (the tree), out.json and its state.
  std::function<void(const std::string& dir)> change;
  // The files the second run reads, relative to its source; "*" for all of them.
  std::set<std::string> read;
  std::string why;  // the reason in the log line of a state not used; empty: none
  std::string source2;  // the second run's source, relative to `dir`
  std::string output;   // relative to `dir`
  // Before the first run, right before it (so within the margin), writing `written` (relative
  // to src).
  std::function<void(const std::string& dir)> just_before;
  std::string written;
};

std::string State(const std::string& dir, const std::string& output = "out.json") {
  return StatePath(dir + "/" + output);
}

const std::set<std::string> kAll{"*"};

std::vector<Row> Rows() {
  return {
      {"nothing changed", [](const std::string&) {}, {}, ""},
      {"content changed, size and time kept, change time moved",
       [](const std::string& d) { RewriteKeepingTime(d + "/src/a.csv", "A,1\n"); },
       {"a.csv"},
       ""},
      {"replaced by rename, a new inode",
       [](const std::string& d) {
         WriteFile(d + "/src/a.tmp", ReadFile(d + "/src/a.csv"));
         SetMtime(d + "/src/a.tmp", kOld);
         fs::rename(d + "/src/a.tmp", d + "/src/a.csv");
       },
       {"a.csv"},
       ""},
      {"size changed",
       [](const std::string& d) { WriteFile(d + "/src/a.csv", "a,1\nb,2\n"); },
       {"a.csv"},
       ""},
      {"only the modification time changed",
       [](const std::string& d) { SetMtime(d + "/src/a.csv", kOld + 60); },
       {"a.csv"},
       ""},
      {"written within the margin of the last run",
       [](const std::string&) {},
       {"b.csv"},
       "",
       "src",
       "out.json",
       [](const std::string& d) { RewriteKeepingTime(d + "/src/b.csv", "B,2\n"); },
       "b.csv"},
      {"removed", [](const std::string& d) { fs::remove(d + "/src/sub/c.csv"); }, {}, ""},
      {"added",
       [](const std::string& d) { WriteFile(d + "/src/sub/new.csv", "n\n"); },
       {"sub/new.csv"},
       ""},
      {"renamed",
       [](const std::string& d) { fs::rename(d + "/src/a.csv", d + "/src/a2.csv"); },
       {"a2.csv"},
       ""},
      {"the same name in two directories, the earlier one changed",
       [](const std::string& d) { RewriteKeepingTime(d + "/src/other/same.csv", "OTHER\n"); },
       {"other/same.csv"},
       ""},
      {"the same name in two directories, the later one changed",
       [](const std::string& d) { RewriteKeepingTime(d + "/src/sub/same.csv", "LATER\n"); },
       {"sub/same.csv"},
       ""},
      {"a directory moved",
       [](const std::string& d) { fs::rename(d + "/src/d", d + "/src/z"); },
       {"z/e/f.txt"},
       ""},
      {"the source by another path to the same tree",
       [](const std::string& d) { fs::create_directory_symlink("src", d + "/link"); },
       {},
       "",
       "link"},
      {"the state missing", [](const std::string& d) { fs::remove(State(d)); }, kAll,
       "there is none"},
      {"the state cut short",
       [](const std::string& d) { fs::resize_file(State(d), fs::file_size(State(d)) / 2); }, kAll,
       "it is cut short"},
      {"the state corrupt",
       [](const std::string& d) {
         std::string text = ReadFile(State(d));
         const size_t at = text.find("a.csv\t");
         ASSERT_NE(at, std::string::npos);
         text[text.find('\t', at + 6) + 1] ^= 1;  // a digit of the device
         WriteFile(State(d), text);
       },
       kAll, "it is damaged"},
      {"a state of the first version, its whole text digested at once",
       [](const std::string& d) {
         std::string text = ReadFile(State(d));
         text[text.find('\n') - 1] = '1';
         const size_t end = text.rfind("end\t");
         ASSERT_NE(end, std::string::npos);
         vendrel::Sha256 sha;
         sha.Update(reinterpret_cast<const unsigned char*>(text.data()), end);
         const std::string digest = sha.HexDigest();
         text.replace(text.size() - 1 - digest.size(), digest.size(), digest);
         WriteFile(State(d), text);
       },
       {},
       ""},
      {"the state of another version",
       [](const std::string& d) {
         std::string text = ReadFile(State(d));
         text[text.find('\n') - 1] = '9';
         WriteFile(State(d), text);
       },
       kAll, "it is of another version"},
      {"the state of another source",
       [](const std::string& d) { fs::copy(d + "/src", d + "/src2", fs::copy_options::recursive); },
       kAll, "it is of another source ('", "src2"},
      {"the state older than the definition",
       [](const std::string& d) {
         ASSERT_TRUE(ProcessDirectory("", d + "/src", false, d + "/out.json"));
       },
       kAll, "it does not match the definition"},
      {"the state file and the output inside the tree",
       [](const std::string&) {},
       {},
       "",
       "src",
       "src/out.json"},
  };
}

// A tree with files at several depths and one name in two directories, all of them old.
void MakeTree(const std::string& dir) {
  WriteFile(dir + "/src/a.csv", "a,1\n");
  WriteFile(dir + "/src/b.csv", "b,2\n");
  WriteFile(dir + "/src/sub/c.csv", "c\nc\n");
  WriteFile(dir + "/src/sub/same.csv", "later\n");
  WriteFile(dir + "/src/other/same.csv", "other\n");
  WriteFile(dir + "/src/d/e/f.txt", "deep\n");
  for (const std::string& f : FilesBelow(dir + "/src")) SetMtime(dir + "/src/" + f, kOld);
}

int64_t ChangeTimeNs(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return static_cast<int64_t>(st.st_ctim.tv_sec) * 1'000'000'000 + st.st_ctim.tv_nsec;
}

// For a row whose file `written` was written right before the first run (so within the
// margin): a margin whose limit lies halfway between that file's change time and the latest
// of the other files of `src` (changed before the wait of more than kTestMargin), from the
// times on disk and the start the state holds. So that a stall of this machine between the
// write and the first run's start cannot take the file out of the margin.
int64_t MarginAround(const std::string& src, const std::string& written, const std::string& state) {
  StateReader reader;
  std::string why;
  EXPECT_TRUE(reader.Open(state, &why)) << why;
  const int64_t start = reader.header().start_ns;
  const int64_t recent = ChangeTimeNs(src + "/" + written);
  int64_t older = 0;
  for (const std::string& f : FilesBelow(src)) {
    if (f != written) older = std::max(older, ChangeTimeNs(src + "/" + f));
  }
  EXPECT_GT(recent - older, kTestMargin) << "the other files are not older than the margin";
  EXPECT_GE(start, recent) << "the first run started before the file was written";
  return start - (recent + older) / 2;
}

class UpdateTable : public testing::TestWithParam<const char*> {
 protected:
  void SetUp() override {
    ::setenv("VENDREL_THREADS", GetParam(), 1);
    SetUnchangedMarginForTests(kTestMargin);
    SetBeforeReadHook(RecordRead);
  }
  void TearDown() override {
    SetBeforeReadHook(nullptr);
    SetUnchangedMarginForTests(-1);
    ::unsetenv("VENDREL_THREADS");
  }
};

TEST_P(UpdateTable, ReadsOnlyWhatChangedAndWritesWhatGenWrites) {
  const std::vector<Row> rows = Rows();
  std::vector<std::unique_ptr<TempDir>> dirs;
  for (size_t i = 0; i < rows.size(); ++i) {
    dirs.push_back(std::make_unique<TempDir>());
    MakeTree(dirs.back()->path());
  }
  // Every file written so far is older than the first runs by more than the margin.
  std::this_thread::sleep_for(std::chrono::nanoseconds(kTestMargin + 50'000'000));
  for (size_t i = 0; i < rows.size(); ++i) {
    const Row& row = rows[i];
    SCOPED_TRACE(row.name + " on " + GetParam() + " threads");
    const std::string d = dirs[i]->path();
    const std::string out = d + "/" + row.output;
    if (row.just_before) row.just_before(d);
    ASSERT_TRUE(UpdateDirectory("", d + "/src", out));
    ASSERT_TRUE(fs::exists(State(d, row.output)));
    if (row.just_before) {
      SetUnchangedMarginForTests(MarginAround(d + "/src", row.written, State(d, row.output)));
    }
    row.change(d);
    if (HasFatalFailure()) return;
    const std::string before = ReadFile(out);

    reads.clear();
    testing::internal::CaptureStderr();
    const bool saved = UpdateDirectory("", d + "/" + row.source2, out);
    const std::string log = testing::internal::GetCapturedStderr();
    SetUnchangedMarginForTests(kTestMargin);
    ASSERT_TRUE(saved) << log;
    const std::string source = d + "/" + row.source2;
    std::set<std::string> read;
    for (const std::string& p : reads) {
      ASSERT_EQ(p.rfind(source + "/", 0), 0u) << p;
      read.insert(p.substr(source.size() + 1));
    }
    const std::set<std::string> all = FilesBelow(source, "out.json");
    const std::set<std::string> expected = row.read == kAll ? all : row.read;
    EXPECT_EQ(read, expected);
    EXPECT_EQ(reads.size(), read.size()) << "a file read twice";
    const std::string no_state = "No state of the last run for '" + out + "'";
    if (row.why.empty()) {
      EXPECT_EQ(log.find(no_state), std::string::npos) << log;
    } else {
      const size_t at = log.find(no_state + " (" + row.why);
      EXPECT_NE(at, std::string::npos) << log;
      EXPECT_NE(log.find("): every file is read\n", at), std::string::npos) << log;
    }
    EXPECT_NE(log.find("Read " + std::to_string(expected.size()) + " files"),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("reused " + std::to_string(all.size() - expected.size()) + "\n"),
              std::string::npos)
        << log;

    // GEN over the same tree, from the same definition.
    const std::string updated = ReadFile(out);
    WriteFile(out, before);
    ASSERT_TRUE(ProcessDirectory("", source, false, out));
    EXPECT_TRUE(
        testing_support::SameText(MaskedDefinition(updated), MaskedDefinition(ReadFile(out))));
    EXPECT_EQ(updated.find(".vendrel-state"), std::string::npos);
  }
}

INSTANTIATE_TEST_SUITE_P(Threads, UpdateTable, testing::Values("1", "8"),
                         [](const testing::TestParamInfo<const char*>& info) {
                           return std::string("On") + info.param;
                         });

std::atomic<int> thread_starts{0};
bool CountStart() { ++thread_starts; return true; }
bool RefuseStart() { return false; }

// Records written (by Add and by lines made elsewhere) come back in order, read ahead on a
// thread of the reader's own or, with none to be had, by the caller; whole batches of them
// and a last one cut short alike.
TEST(StateFile, RecordsComeBackAsWritten) {
  struct Case {
    const char* name;
    int records;
    bool thread;
  } cases[] = {
      {"many chunks, read ahead", 5000, true},
      {"many chunks, no thread", 5000, false},
      {"whole batches only", 1024, true},
      {"none", 0, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir tmp;
    const std::string path = tmp / ".out.json.vendrel-state";
    StateWriter writer;
    int64_t now = 0;
    std::string err;
    ASSERT_TRUE(writer.Open(path, &now, &err)) << err;
    EXPECT_GT(now, 0);
    StateHeader h;
    h.source = "with\ttab\\and\nline";
    h.root_device = 7;
    h.root_inode = 9;
    h.start_ns = now;
    h.definition_uid = "uid";
    h.batch = 0.001;
    writer.SetHeader(h);
    std::vector<FileRecord> written;
    std::string line;
    for (int i = 0; i < c.records; ++i) {
      written.push_back(FileRecord{"d/f" + std::to_string(i) + "\t\\\n", uint64_t(i), 3,
                                   i * 10, -i, i, std::string(64, 'a' + i % 6), i % 17});
      if (i % 2 == 0) {
        writer.Add(written.back());
      } else {
        line.clear();
        StateWriter::RecordLine(written.back(), &line);
        writer.AddLine(line);
      }
    }
    ASSERT_TRUE(writer.Commit(&err)) << err;
    thread_starts = 0;
    SetThreadStartHook(c.thread ? CountStart : RefuseStart);
    {
      StateReader reader;
      std::string why;
      ASSERT_TRUE(reader.Open(path, &why)) << why;
      EXPECT_EQ(reader.header().source, h.source);
      EXPECT_EQ(reader.header().root_inode, 9u);
      EXPECT_EQ(reader.header().start_ns, now);
      EXPECT_EQ(reader.header().batch, 0.001);
      FileRecord r;
      for (const FileRecord& w : written) {
        ASSERT_TRUE(reader.Next(&r));
        EXPECT_EQ(r.path, w.path);
        EXPECT_EQ(r.device, w.device);
        EXPECT_EQ(r.size, w.size);
        EXPECT_EQ(r.mtime_ns, w.mtime_ns);
        EXPECT_EQ(r.ctime_ns, w.ctime_ns);
        EXPECT_EQ(r.digest, w.digest);
        EXPECT_EQ(r.count, w.count);
      }
      EXPECT_FALSE(reader.Next(&r));
      EXPECT_FALSE(reader.Next(&r));  // and stays at the end
    }
    SetThreadStartHook(nullptr);
    EXPECT_EQ(thread_starts.load(), c.thread ? 1 : 0);
  }
}

// The path of the `i`th of many records.
std::string ManyPath(int i) {
  std::string path = "d";
  path += std::to_string(i % 97);
  path += "/f";
  path += std::to_string(i);
  return path;
}

// A state of several pieces, written and checked with its fast paths on and off, and with no
// thread to be had: the same text every way, its records back in order, a spoilt byte in its
// first, a middle or its last piece found, and each fast path taken exactly where it is on.
TEST(StateFile, PiecesCheckedOnThreadsAndWrittenBehindGiveTheSameText) {
  ::setenv("VENDREL_THREADS", "4", 1);
  const uint32_t check = SlowBit(FastPath::kStateCheckThreads);
  const uint32_t behind = SlowBit(FastPath::kStateWriteBehind);
  const struct Row {
    const char* name;
    uint32_t slow;
    bool threads;
  } rows[] = {
      {"all on", 0, true},
      {"checked on the calling thread", check, true},
      {"written by the caller", behind, true},
      {"all off", kAllSlow, true},
      {"all on, no thread to be had", 0, false},
  };
  constexpr int kRecords = 40000;  // about 4 MiB
  std::string first;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const FastPathsForced forced(row.slow);
    SetThreadStartHook(row.threads ? nullptr : RefuseStart);
    const uint64_t checked = FastPathTaken(FastPath::kStateCheckThreads);
    const uint64_t behind_taken = FastPathTaken(FastPath::kStateWriteBehind);
    TempDir tmp;
    const std::string path = tmp / ".out.json.vendrel-state";
    {
      StateWriter writer;
      int64_t now = 0;
      std::string err;
      ASSERT_TRUE(writer.Open(path, &now, &err)) << err;
      StateHeader h;
      h.source = "src";
      h.start_ns = 1;  // the same text in every row
      writer.SetHeader(h);
      for (int i = 0; i < kRecords; ++i) {
        writer.Add(FileRecord{ManyPath(i), 1,
                              uint64_t(i), i, i, i, std::string(64, 'a' + i % 6), i % 17});
      }
      ASSERT_TRUE(writer.Commit(&err)) << err;
    }
    const std::string text = ReadFile(path);
    ASSERT_GT(text.size(), size_t{3} << 20);
    if (first.empty()) first = text;
    EXPECT_TRUE(text == first);  // no diff of megabytes
    {
      StateReader reader;
      std::string why;
      ASSERT_TRUE(reader.Open(path, &why)) << why;
      FileRecord r;
      int n = 0;
      for (; reader.Next(&r); ++n) {
        ASSERT_EQ(r.path, ManyPath(n));
        ASSERT_EQ(r.count, n % 17);
      }
      EXPECT_EQ(n, kRecords);
    }
    for (const size_t at : {size_t{60}, text.size() / 2, text.size() - 100}) {
      std::string spoilt = text;
      spoilt[at] ^= 1;
      WriteFile(path, spoilt);
      StateReader reader;
      std::string why;
      EXPECT_FALSE(reader.Open(path, &why)) << at;
      EXPECT_EQ(why, "it is damaged") << at;
    }
    SetThreadStartHook(nullptr);
    const bool on = row.threads;
    EXPECT_EQ(FastPathTaken(FastPath::kStateCheckThreads) > checked, on && !(row.slow & check));
    EXPECT_EQ(FastPathTaken(FastPath::kStateWriteBehind) > behind_taken,
              on && !(row.slow & behind));
  }
  ::unsetenv("VENDREL_THREADS");
}

// A source that is one file is recorded by its name; a state from before, which recorded it
// as "", is still the same file: the second run reads nothing.
TEST(UpdateRun, ARootThatIsOneFileIsRecordedByItsNameAndAnEmptyPathStillMatches) {
  SetUnchangedMarginForTests(kTestMargin);
  SetBeforeReadHook(RecordRead);
  TempDir tmp;
  const std::string file = tmp / "data/one.csv";
  const std::string out = tmp / "out.json";
  WriteFile(file, "a\nb\n");
  SetMtime(file, kOld);
  std::this_thread::sleep_for(std::chrono::nanoseconds(kTestMargin + 50'000'000));
  for (const bool old_form : {false, true}) {
    SCOPED_TRACE(old_form ? "recorded as \"\"" : "recorded by its name");
    ASSERT_TRUE(UpdateDirectory("", file, out));
    const std::string state = StatePath(out);
    StateHeader header;
    FileRecord record;
    {
      StateReader reader;
      std::string why;
      ASSERT_TRUE(reader.Open(state, &why)) << why;
      header = reader.header();
      ASSERT_TRUE(reader.Next(&record));
      EXPECT_EQ(record.path, "one.csv");
      EXPECT_FALSE(reader.Next(&record));
    }
    if (old_form) {
      StateWriter writer;
      int64_t now = 0;
      std::string err;
      ASSERT_TRUE(writer.Open(state, &now, &err)) << err;
      writer.SetHeader(header);
      record.path.clear();
      writer.Add(record);
      ASSERT_TRUE(writer.Commit(&err)) << err;
    }
    reads.clear();
    testing::internal::CaptureStderr();
    ASSERT_TRUE(UpdateDirectory("", file, out));
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_TRUE(reads.empty()) << log;
    EXPECT_NE(log.find("Read 0 files (0 bytes), reused 1\n"), std::string::npos) << log;
  }
  SetBeforeReadHook(nullptr);
  SetUnchangedMarginForTests(-1);
}

// The program itself: its result lines, and its log lines on a first and a second run.
TEST(UpdateRun, ResultAndLogLines) {
  TempDir tmp;
  WriteFile(tmp / "data/a.csv", "a\nb\n");
  WriteFile(tmp / "data/b.csv", "c\n");
  const RunResult first = RunVendrel({"-t", "update", "-s", "data", "-o", "out.json"}, tmp.path());
  EXPECT_EQ(first.status, 0) << first.err;
  EXPECT_EQ(first.out, "Created VENDREL definition: out.json\nCompleted UPDATE\n");
  EXPECT_EQ(StripLogDates(first.err),
            "No state of the last run for 'out.json' (there is none): every file is read\n"
            "Read 2 files (6 bytes), reused 0\n");
  EXPECT_EQ(testing_support::DirNames(tmp.path()),
            (std::set<std::string>{"data", "out.json", ".out.json.vendrel-state"}));
  const RunResult missing = RunVendrel({"-t", "UPDATE", "-s", "data"}, tmp.path());
  EXPECT_EQ(missing.status, 2);
  EXPECT_EQ(StripLogDates(missing.err), "panic: Missing 'output' parameter\n");
}

}  // namespace
}  // namespace vendrel
