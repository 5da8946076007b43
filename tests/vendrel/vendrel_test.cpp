/*
 * Exercises creating, saving and loading a definition against real files in temporary directories,
 * checking return values, file bytes and the exact text printed. The save tests separate three
 * kinds of failure: an empty path is silent, an encoding error prints to stdout, and a file system
 * error is logged to stderr. The load tests make a similar split between read errors, which are
 * only returned, and decode errors, which are also printed. Round trips through both calls then
 * show which parts of the text stay stable.
 */
#include "vendrel/vendrel.h"

#include <dirent.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "support/run.h"
#include "vendrel/json.h"

namespace vendrel {
namespace {

using testing_support::ReadFile;
using testing_support::StripLogDates;
using testing_support::TempDir;
using testing_support::WriteFile;

// Compared byte for byte, so member order, four-space indentation, null versus empty string and
// the missing final newline all matter. UID stands in for the generated identifier, which differs
// on each run.
constexpr std::string_view kNewDefinition = R"({
    "content-type": "application/vnd.vendrel.json",
    "title": "",
    "uid": "UID",
    "description": "",
    "modified": "0001-01-01T00:00:00Z",
    "publisher": "",
    "contactPoint": "",
    "accessLevel": "",
    "rights": "",
    "tags": null,
    "license": "",
    "state": "",
    "batch": 0,
    "describedBy": "",
    "landingPage": "",
    "theme": "",
    "resources": null,
    "custom": [
        {
            "extension": "software",
            "softwareName": "ZEVODADOVIRODEDI",
            "author": "team@vendrel.example",
            "version": "0.0.1"
        },
        {
            "extension": "spatial",
            "country": "",
            "Region": "",
            "Town": ""
        },
        {
            "extension": "temporal",
            "BusinessDate": "0001-01-01T00:00:00Z",
            "RunDate": "0001-01-01T00:00:00Z"
        }
    ]
})";

// Names come back in readdir order, which is unspecified, so an expectation of more than one name
// would need sorting first. A directory that cannot be opened yields an empty list, just like an
// empty one.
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

TEST(NewVendrelTest, WrittenAtOnce) {
  Vendrel v = NewVendrel();
  ASSERT_EQ(v.Uid.size(), 36u);
  EXPECT_NE(NewVendrel().Uid, v.Uid);
  TempDir dir;
  const std::string path = dir / "def.json";
  ::umask(022);
  ASSERT_TRUE(v.Save(path));
  std::string text = ReadFile(path);
  size_t at = text.find(v.Uid);
  // Must stop the test here: replace() with npos as its position would throw.
  ASSERT_NE(at, std::string::npos);
  text.replace(at, v.Uid.size(), "UID");
  EXPECT_EQ(text, kNewDefinition);
  struct stat st;
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // The mask drops the file type bits. Under the umask of 022 set above, a file left with the 0600
  // mode that mkstemp gives would fail this check.
  EXPECT_EQ(st.st_mode & 0777, 0644u);
}

TEST(SaveTest, EmptyPathWritesNothing) {
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  EXPECT_FALSE(NewVendrel().Save(""));
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

TEST(SaveTest, EncodingFailurePrintsTheLineAndLeavesTheFile) {
  struct Case {
    void (*spoil)(Vendrel*);
    const char* line;
  } cases[] = {
      {[](Vendrel* v) { v->Batch = std::nan(""); }, "json: unsupported value: NaN\n"},
      {[](Vendrel* v) { v->Batch = std::numeric_limits<double>::infinity(); },
       "json: unsupported value: +Inf\n"},
      {[](Vendrel* v) { v->Batch = -std::numeric_limits<double>::infinity(); },
       "json: unsupported value: -Inf\n"},
      {[](Vendrel* v) {
         // Two resources are created and only the last is spoiled, so the bad value sits behind a
         // valid element. Days times 86400 gives seconds, here midnight on 1 January 10000, the
         // first second past the accepted years.
         v->Resources.emplace(2);
         v->Resources->back().IssueDate.unix_seconds = DaysFromCivil(10000, 1, 1) * 86400;
       },
       "json: time stamp year 10000 is outside the range [0,9999]\n"},
  };
  for (const Case& c : cases) {
    TempDir dir;
    const std::string path = dir / "def.json";
    // Existing content makes a truncated or partly written target visible after the failed save.
    WriteFile(path, "old text");
    Vendrel v = NewVendrel();
    c.spoil(&v);
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    EXPECT_FALSE(v.Save(path));
    EXPECT_EQ(testing::internal::GetCapturedStdout(), c.line);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(ReadFile(path), "old text");
    EXPECT_EQ(Entries(dir.path()), std::vector<std::string>{"def.json"});  // no stray temp file
  }
}

TEST(SaveTest, UnwritableTargetIsLogged) {
  TempDir dir;
  // Each row holds the target path and the log text expected after the quoted path. The first
  // fails because the parent directory is absent, the second because the target is itself a
  // directory.
  const std::string cases[][2] = {
      {dir / "missing/def.json", ": open " + (dir / "missing/def.json") + ": No such file or directory\n"},
      {dir.path(), ": open " + dir.path() + ": Is a directory\n"},
  };
  for (const auto& c : cases) {
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    EXPECT_FALSE(NewVendrel().Save(c[0]));
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(StripLogDates(testing::internal::GetCapturedStderr()),
              "Error saving to '" + c[0] + "'" + c[1]);
  }
}

TEST(LoadTest, UnreadableFileReturnsTheErrorSilently) {
  TempDir dir;
  // Opening a directory for reading succeeds and the failure comes from the read, so the second
  // message starts with "read", whereas saving to a directory already fails at "open".
  const std::string cases[][2] = {
      {dir / "none.json", "open " + (dir / "none.json") + ": No such file or directory"},
      {dir.path(), "read " + dir.path() + ": Is a directory"},
  };
  for (const auto& c : cases) {
    testing::internal::CaptureStdout();
    auto [v, err] = Load(configuration{}, c[0]);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(err, c[1]);
    EXPECT_EQ(v.Uid, "");
    EXPECT_FALSE(v.Custom);
  }
}

TEST(LoadTest, UndecodableFilePrintsTheError) {
  // In order: no JSON value at all, a byte order mark before the object, a string where a number
  // belongs, a fractional length, and a time stamp without a zone. Only agreement between the
  // printed and returned error is checked, not its wording.
  const std::string cases[] = {
      "",
      "\xEF\xBB\xBF{}",
      R"({"batch":"0.1"})",
      R"({"resources":[{"length":2.5}]})",
      R"({"modified":"2021-03-04T05:06:07"})",
  };
  for (const std::string& text : cases) {
    TempDir dir;
    WriteFile(dir / "def.json", text);
    testing::internal::CaptureStdout();
    auto [v, err] = Load(configuration{}, dir / "def.json");
    std::string out = testing::internal::GetCapturedStdout();
    ASSERT_FALSE(err.empty()) << text;
    EXPECT_EQ(out, "error: " + err + "\n") << text;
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
  ASSERT_TRUE(original.Save(path));

  configuration c;
  c.publisher = "from the caller";
  testing::internal::CaptureStdout();
  auto [v, err] = Load(c, path);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  ASSERT_EQ(err, "");
  EXPECT_EQ(v.config.publisher, "from the caller");
  EXPECT_EQ(v.Uid, original.Uid);
  EXPECT_EQ(v.Publisher, "");  // the configuration is not copied into the definition
  ASSERT_TRUE(v.Custom && v.Custom->size() == 3);
  // Extensions come back as generic values even though the file was written from a new definition,
  // which is why their member order may change on the next save.
  for (const CustomValue& e : *v.Custom) EXPECT_TRUE(std::holds_alternative<GenericValue>(e));

  // Saved again, the text differs only in the extension objects' member order.
  std::string first, second, encode_err;
  // Encoded in memory because the next save overwrites the file that held the original text.
  ASSERT_TRUE(EncodeDefinition(original, &first, &encode_err));
  ASSERT_TRUE(v.Save(path));
  second = ReadFile(path);
  // Equal size together with an equal prefix up to "custom" allows members to be reordered there
  // but not added or dropped unnoticed if that alters the length.
  EXPECT_EQ(second.size(), first.size());
  EXPECT_EQ(first.substr(0, first.find("\"custom\"")), second.substr(0, second.find("\"custom\"")));
  // A second round trip must reproduce the text exactly: once the extensions are generic, their
  // order no longer changes.
  auto [again, err2] = Load(c, path);
  ASSERT_EQ(err2, "");
  ASSERT_TRUE(again.Save(path));
  EXPECT_EQ(ReadFile(path), second);
}

// A bare null, even with white space around it, decodes without error and leaves the content type
// empty, unlike NewVendrel, which fills it in.
TEST(LoadTest, NullDocumentIsTheEmptyDefinition) {
  TempDir dir;
  WriteFile(dir / "def.json", " null\n");
  auto [v, err] = Load(configuration{}, dir / "def.json");
  EXPECT_EQ(err, "");
  EXPECT_EQ(v.Content_type, "");
  EXPECT_FALSE(v.Resources);
  EXPECT_FALSE(v.Custom);
}

}  // namespace
}  // namespace vendrel
