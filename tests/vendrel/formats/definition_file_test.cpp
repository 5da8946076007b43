// The definition file: saving writes the text of json.h through the writing thread into a
// file replaced whole, with the messages and the file left as they must be on each failure;
// loading reads any file whole (a named pipe's text in a buffer that grows, a large file
// mapped) and reports its failures as they must be.
#include "vendrel/formats/definition_file.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "support/run.h"
#include "support/same_text.h"
#include "support/switches.h"
#include "vendrel/base/fast_paths.h"
#include "vendrel/formats/json.h"
#include "vendrel/durable/safefile.h"

namespace vendrel {
namespace {

using testing_support::ReadFile;
using testing_support::StripLogDates;
using testing_support::TempDir;
using testing_support::WriteFile;

constexpr size_t kThreads = 8;

std::vector<std::string> Entries(const std::string& dir) {
  std::vector<std::string> names;
  if (DIR* d = ::opendir(dir.c_str())) {
    while (dirent* e = ::readdir(d)) {
      std::string name = e->d_name;
      if (name != "." && name != "..") names.push_back(name);
    }
    ::closedir(d);
  }
  return names;
}

std::string Encoded(const Vendrel& v) {
  std::string text, err;
  return EncodeDefinition(v, &text, &err) ? text : "not encodable: " + err;
}

// A definition of `n` resources that differ from one another, without extension objects (so
// that it reads back to the same text).
Vendrel Long(size_t n) {
  Vendrel v;
  v.Uid = "id";
  v.Resources.emplace();
  for (size_t i = 0; i < n; ++i) {
    Resource r;
    r.Title = r.DocumentName = "f" + std::to_string(i) + ".csv";
    r.Url = "file://d/" + r.DocumentName;
    r.Length = static_cast<int64_t>(i) * 17;
    r.Hash = hash{"SHA256", std::string(64, "0123456789abcdef"[i % 16]), false};
    r.IssueDate = Timestamp{1600000000 + static_cast<int64_t>(i), 0, 3600};
    if (i % 2 == 0) r.Attributes.emplace(1, RecordCountAttribute(static_cast<int64_t>(i)));
    v.Resources->push_back(std::move(r));
  }
  return v;
}

// The resources of a vector served as a ResourceSource, each copied into the scratch.
class CopyingSource : public ResourceSource {
 public:
  explicit CopyingSource(const std::vector<Resource>& list) : list_(list) {}
  size_t size() const override { return list_.size(); }
  const Resource& At(size_t i, Resource* scratch) const override {
    *scratch = list_[i];
    return *scratch;
  }

 private:
  const std::vector<Resource>& list_;
};

TEST(SaveTest, ANewDefinitionIsWrittenAsItsTextWithMode0644) {
  const Vendrel v = NewVendrel();
  TempDir dir;
  const std::string path = dir / "def.json";
  ::umask(022);
  ASSERT_TRUE(SaveDefinition(v, path, kThreads));
  EXPECT_TRUE(testing_support::SameText(ReadFile(path), Encoded(v)));
  struct stat st;
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
}

TEST(SaveTest, EmptyPathWritesNothing) {
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  EXPECT_FALSE(SaveDefinition(NewVendrel(), "", kThreads));
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

// A long list, with one thread and with several, from the definition and from a source: the
// file holds the text of EncodeDefinition.
TEST(SaveTest, ALongListIsWrittenAsItsText) {
  const Vendrel v = Long(5000);
  const std::string expected = Encoded(v);
  ASSERT_GT(expected.size(), size_t{2} << 20);  // several pieces for the writing thread
  TempDir dir;
  const std::string path = dir / "def.json";
  for (size_t threads : {size_t{1}, kThreads}) {
    ASSERT_TRUE(SaveDefinition(v, path, threads)) << threads;
    EXPECT_TRUE(testing_support::SameText(ReadFile(path), expected))
        << "from the definition, " << threads;
    Vendrel present = v;
    present.Resources.emplace();  // says only that the list is there
    const CopyingSource source(*v.Resources);
    SafeFileWriter file;
    std::string err;
    ASSERT_TRUE(file.Open(path, 0644, &err)) << err;
    ASSERT_TRUE(SaveDefinition(present, file, path, threads, &source)) << threads;
    EXPECT_TRUE(testing_support::SameText(ReadFile(path), expected))
        << "from a source, " << threads;
    EXPECT_EQ(Entries(dir.path()), std::vector<std::string>{"def.json"}) << threads;
  }
}

// A source whose texts were read where they lie and changed meanwhile fails the save before
// the file replaces its target, which stays as it was, and nothing else is left.
TEST(SaveTest, ASourceWhoseTextsChangedFailsTheSaveAndLeavesTheFile) {
  class ChangedSource : public CopyingSource {
   public:
    using CopyingSource::CopyingSource;
    bool TextsIntact(std::string* err) const override {
      *err = "'part' became shorter while it was merged";
      return false;
    }
  };
  const Vendrel v = Long(50);
  TempDir dir;
  const std::string path = dir / "def.json";
  WriteFile(path, "the old definition\n");
  Vendrel present = v;
  present.Resources.emplace();
  const ChangedSource source(*v.Resources);
  SafeFileWriter file;
  std::string err;
  ASSERT_TRUE(file.Open(path, 0644, &err)) << err;
  testing::internal::CaptureStderr();
  EXPECT_FALSE(SaveDefinition(present, file, path, kThreads, &source));
  EXPECT_EQ(StripLogDates(testing::internal::GetCapturedStderr()),
            "Error saving to '" + path + "': 'part' became shorter while it was merged\n");
  EXPECT_EQ(ReadFile(path), "the old definition\n");
  EXPECT_EQ(Entries(dir.path()), std::vector<std::string>{"def.json"});
}

TEST(SaveTest, EncodingFailurePrintsTheLineAndLeavesTheFile) {
  struct Row {
    const char* name;
    void (*spoil)(Vendrel*);
    const char* line;
  };
  const Row rows[] = {
      {"batch NaN", [](Vendrel* v) { v->Batch = std::nan(""); }, "json: unsupported value: NaN\n"},
      {"batch +Inf", [](Vendrel* v) { v->Batch = std::numeric_limits<double>::infinity(); },
       "json: unsupported value: +Inf\n"},
      {"batch -Inf", [](Vendrel* v) { v->Batch = -std::numeric_limits<double>::infinity(); },
       "json: unsupported value: -Inf\n"},
      {"resource in year 10000",
       [](Vendrel* v) {
         v->Resources.emplace(2);
         v->Resources->back().IssueDate.unix_seconds = DaysFromCivil(10000, 1, 1) * 86400;
       },
       "json: time stamp year 10000 is outside the range [0,9999]\n"},
      {"late resource of a long list in year 10000",
       [](Vendrel* v) {
         v->Resources = Long(40000).Resources;
         (*v->Resources)[39000].Expires.unix_seconds = DaysFromCivil(10000, 1, 1) * 86400;
       },
       "json: time stamp year 10000 is outside the range [0,9999]\n"},
  };
  for (const Row& row : rows) {
    TempDir dir;
    const std::string path = dir / "def.json";
    WriteFile(path, "old text");
    Vendrel v = NewVendrel();
    row.spoil(&v);
    for (size_t threads : {size_t{1}, kThreads}) {
      SCOPED_TRACE(std::string(row.name) + ", threads " + std::to_string(threads));
      testing::internal::CaptureStdout();
      testing::internal::CaptureStderr();
      EXPECT_FALSE(SaveDefinition(v, path, threads));
      EXPECT_EQ(testing::internal::GetCapturedStdout(), row.line);
      EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
      EXPECT_EQ(ReadFile(path), "old text");
      EXPECT_EQ(Entries(dir.path()), std::vector<std::string>{"def.json"});  // no stray temp file
      // Into a file already open, the list from a source: the file is abandoned.
      SafeFileWriter file;
      std::string err;
      ASSERT_TRUE(file.Open(path, 0644, &err)) << err;
      Vendrel present = v;
      std::vector<Resource> list;
      if (v.Resources) {
        list = *v.Resources;
        present.Resources.emplace();
      }
      const CopyingSource source(list);
      testing::internal::CaptureStdout();
      testing::internal::CaptureStderr();
      EXPECT_FALSE(SaveDefinition(present, file, path, threads, &source));
      EXPECT_EQ(testing::internal::GetCapturedStdout(), row.line);
      EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
      EXPECT_EQ(ReadFile(path), "old text");
      EXPECT_EQ(Entries(dir.path()), std::vector<std::string>{"def.json"});
    }
  }
}

TEST(SaveTest, UnwritableTargetIsLogged) {
  TempDir dir;
  struct Row {
    const char* name;
    std::string path;
    std::string log;
  };
  const Row rows[] = {
      {"missing directory", dir / "missing/def.json",
       ": cannot create files in '" + (dir / "missing") + "': No such file or directory\n"},
      {"a directory", dir.path(), ": " + dir.path() + ": not a regular file (a directory)\n"},
  };
  for (const Row& row : rows) {
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    EXPECT_FALSE(SaveDefinition(NewVendrel(), row.path, kThreads)) << row.name;
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "") << row.name;
    EXPECT_EQ(StripLogDates(testing::internal::GetCapturedStderr()),
              "Error saving to '" + row.path + "'" + row.log)
        << row.name;
  }
}

TEST(LoadTest, UnreadableFileReturnsTheErrorSilently) {
  TempDir dir;
  struct Row {
    const char* name;
    std::string path;
    std::string err;
  };
  const Row rows[] = {
      {"missing", dir / "none.json", "open " + (dir / "none.json") + ": No such file or directory"},
      {"a directory", dir.path(), dir.path() + ": not a regular file (a directory)"},
  };
  for (const Row& row : rows) {
    testing::internal::CaptureStdout();
    auto [v, err] = Load(configuration{}, row.path, kThreads);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "") << row.name;
    EXPECT_EQ(err, row.err) << row.name;
    EXPECT_EQ(v.Uid, "") << row.name;
    EXPECT_FALSE(v.Custom) << row.name;
  }
}

TEST(LoadTest, UndecodableFilePrintsTheError) {
  struct Row {
    const char* name;
    std::string text;
  };
  const Row rows[] = {
      {"empty", ""},
      {"byte order mark", "\xEF\xBB\xBF{}"},
      {"batch a string", R"({"batch":"0.1"})"},
      {"length a fraction", R"({"resources":[{"length":2.5}]})"},
      {"time stamp without a zone", R"({"modified":"2021-03-04T05:06:07"})"},
  };
  for (const Row& row : rows) {
    TempDir dir;
    WriteFile(dir / "def.json", row.text);
    testing::internal::CaptureStdout();
    auto [v, err] = Load(configuration{}, dir / "def.json", kThreads);
    std::string out = testing::internal::GetCapturedStdout();
    ASSERT_FALSE(err.empty()) << row.name;
    EXPECT_EQ(out, "error: " + err + "\n") << row.name;
  }
}

TEST(LoadTest, KeepsTheFilesValuesAndTakesTheGivenConfiguration) {
  TempDir dir;
  const std::string path = dir / "def.json";
  Vendrel original = NewVendrel();
  original.Title = "Titel é";
  original.Tags = std::vector<std::string>{"x"};
  original.Batch = 0.002;
  Resource r;
  r.DocumentName = "a.csv";
  r.Length = 12;
  r.Attributes = std::vector<Attribute>{{"dataset", "records", "count", "EQ", "3"}};
  original.Resources = std::vector<Resource>{r};
  ASSERT_TRUE(SaveDefinition(original, path, kThreads));

  configuration c;
  c.publisher = "from the caller";
  testing::internal::CaptureStdout();
  auto [v, err] = Load(c, path, kThreads);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  ASSERT_EQ(err, "");
  EXPECT_EQ(v.config.publisher, "from the caller");
  EXPECT_EQ(v.Uid, original.Uid);
  EXPECT_EQ(v.Publisher, "");  // the configuration is not copied into the definition
  ASSERT_TRUE(v.Custom && v.Custom->size() == 3);
  for (const CustomValue& e : *v.Custom) EXPECT_TRUE(std::holds_alternative<GenericValue>(e));

  // Saved again, the text differs only in the extension objects' member order.
  const std::string first = Encoded(original);
  ASSERT_TRUE(SaveDefinition(v, path, kThreads));
  const std::string second = ReadFile(path);
  EXPECT_EQ(second.size(), first.size());
  EXPECT_TRUE(testing_support::SameText(first.substr(0, first.find("\"custom\"")),
                                        second.substr(0, second.find("\"custom\""))));
  auto [again, err2] = Load(c, path, kThreads);
  ASSERT_EQ(err2, "");
  ASSERT_TRUE(SaveDefinition(again, path, kThreads));
  EXPECT_TRUE(testing_support::SameText(ReadFile(path), second));
}

// A definition file of 1 MiB or more is mapped (with the switch map_definition on), a
// shorter one read; read or mapped, it loads the same.
TEST(LoadTest, ALargeFileIsMappedUnlessSwitchedOff) {
  TempDir dir;
  const std::string small = Encoded(Long(100));
  const std::string large = Encoded(Long(3000));
  ASSERT_LT(small.size(), size_t{1} << 20);
  ASSERT_GE(large.size(), size_t{1} << 20);
  WriteFile(dir / "small.json", small);
  WriteFile(dir / "large.json", large);
  const struct Row {
    const char* file;
    bool on;
    uint64_t maps;
  } rows[] = {
      {"large.json", true, 1},
      {"large.json", false, 0},
      {"small.json", true, 0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(std::string(row.file) + (row.on ? "" : ", switched off"));
    const testing_support::FastPathsForced forced(
        row.on ? 0 : SlowBit(FastPath::kMapDefinition));
    const uint64_t before = FastPathTaken(FastPath::kMapDefinition);
    auto [v, err] = Load(configuration{}, dir / row.file, 1);
    EXPECT_EQ(err, "");
    EXPECT_EQ(FastPathTaken(FastPath::kMapDefinition) - before, row.maps);
    EXPECT_TRUE(Encoded(v) == ReadFile(dir / row.file));
  }
}

TEST(LoadTest, NullDocumentIsTheEmptyDefinition) {
  TempDir dir;
  WriteFile(dir / "def.json", " null\n");
  auto [v, err] = Load(configuration{}, dir / "def.json", kThreads);
  EXPECT_EQ(err, "");
  EXPECT_EQ(v.Content_type, "");
  EXPECT_FALSE(v.Resources);
  EXPECT_FALSE(v.Custom);
}

// A named pipe is refused without a read, even with a definition waiting in it, which stays
// there.
TEST(LoadTest, ANamedPipeIsRefusedAndLeftAsItIs) {
  const Vendrel v = Long(50);
  const std::string text = Encoded(v);
  ASSERT_GT(text.size(), size_t{5} * 4096);
  ASSERT_LT(text.size(), size_t{60000});  // within the pipe's buffer
  TempDir dir;
  const std::string path = dir / "def.json";
  ASSERT_EQ(::mkfifo(path.c_str(), 0644), 0);
  // A reader held open keeps the text in the pipe after the writer has gone.
  const int held = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(held, 0);
  const int writer = ::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(writer, 0);
  ASSERT_EQ(::write(writer, text.data(), text.size()), static_cast<ssize_t>(text.size()));
  ::close(writer);
  auto [read, err] = Load(configuration{}, path, kThreads);
  EXPECT_EQ(err, path + ": not a regular file (a named pipe)");
  EXPECT_EQ(read.Uid, "");
  std::string left(text.size() + 1, '\0');
  EXPECT_EQ(::read(held, left.data(), left.size()), static_cast<ssize_t>(text.size()));
  ::close(held);
  left.resize(text.size());
  EXPECT_TRUE(testing_support::SameText(left, text));
}

}  // namespace
}  // namespace vendrel
