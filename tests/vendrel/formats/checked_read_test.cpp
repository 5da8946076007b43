// Reading only what VERIFY checks of a definition, and reading it packed, against reading
// all of it: on a table of definitions, hostile ones included, with one thread and with the
// resource list read in pieces on eight, DecodeCheckedResources and DecodePackedDefinition
// must succeed and fail exactly as DecodeDefinition does, with the same failure text, and on
// success give the checked fields of the full records / the same definition unpacked.
// LoadForVerify must read files as Load does, a large file must read as the text in memory
// does, and so must a mapped text whose pages are let go as it is read.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "support/run.h"
#include "support/same_text.h"
#include "vendrel/formats/compact.h"
#include "vendrel/formats/definition_file.h"
#include "vendrel/formats/json.h"
#include "vendrel/base/mapfile.h"
#include "vendrel/formats/vendrel.h"

namespace vendrel {
namespace {

constexpr size_t kThreads = 8;

// Every field of a resource set, a record-count attribute that is not the first attribute
// and a second one after it, a resource without attributes, a null one and an empty one.
const std::string kBase = R"({
  "title": "t", "modified": "2024-01-02T03:04:05Z", "tags": ["a", "b"], "batch": 1.5,
  "resources": [
    {"title": "a.csv", "uid": "u1", "documentName": "a.csv",
     "issueDate": "2024-01-02T03:04:05.5+01:00", "modified": "2023-12-31T23:59:59Z",
     "expires": "2030-01-01T00:00:00Z", "state": "active", "author": "me", "length": 12,
     "Hash": {"algo": "SHA256", "value": "ABCDEF", "signed": false}, "description": "d",
     "url": "file://a.csv", "version": "1", "content-type": "text/csv", "encoding": "UTF-8",
     "compression": "none", "encryption": "none",
     "attributes": [
       {"category": "data", "name": "records", "function": "count", "comparison": "EQ", "value": "1"},
       {"category": "dataset", "name": "records", "function": "count", "comparison": "EQ", "value": "3"},
       {"category": "dataset", "name": "records", "function": "count", "comparison": "EQ", "value": "4"}]},
    {"documentName": "b.csv", "url": "file://b.csv", "length": 0, "attributes": null},
    null,
    {}
  ],
  "custom": [{"k": [1, 2, {"z": null}]}]
})";

// `text` with the first `from` replaced by `to` (the test fails when there is none).
std::string With(const std::string& from, const std::string& to, std::string text = kBase) {
  const size_t at = text.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  if (at != std::string::npos) text.replace(at, from.size(), to);
  return text;
}

struct Outcome {
  bool ok = false;
  std::string err;
  List<CheckedResource> checked;  // of the full decode: CheckedResources of its list
};

Outcome Full(const std::string& text, size_t workers) {
  Outcome o;
  Vendrel v;
  o.ok = DecodeDefinition(text, &v, &o.err, workers);
  o.checked = CheckedResources(v.Resources);
  return o;
}

Outcome Light(const std::string& text, size_t workers) {
  Outcome o;
  o.ok = DecodeCheckedResources(text, &o.checked, &o.err, workers);
  return o;
}

// The text of a definition, or its failure to encode.
std::string Encoded(const Vendrel& v) {
  std::string text, err;
  return EncodeDefinition(v, &text, &err) ? text : "not encodable: " + err;
}

// The packed decode of `text`, its list unpacked into the definition; false with `*err` on
// failure.
bool PackedRead(const std::string& text, size_t workers, Vendrel* v, std::string* err) {
  PackedList list;
  if (!DecodePackedDefinition(text, v, &list, err, workers)) return false;
  EXPECT_FALSE(v->Resources.has_value());
  if (list.entries) {
    v->Resources.emplace();
    for (const PackedEntry& e : *list.entries) {
      Resource& r = v->Resources->emplace_back();
      if (e.full) {
        r = *e.full;
      } else {
        e.packed.form->Unpack(e.packed, &r);
      }
    }
  }
  return true;
}

// The three decodes agree on `text` with one thread and with kThreads; returns whether it
// read.
bool ExpectSame(const std::string& name, const std::string& text) {
  const Outcome full = Full(text, 1);
  Vendrel whole;
  std::string whole_err;
  const bool whole_ok = DecodeDefinition(text, &whole, &whole_err, 1);
  for (size_t workers : {size_t{1}, kThreads}) {
    const Outcome light = Light(text, workers);
    EXPECT_EQ(light.ok, full.ok) << name << ", " << workers;
    EXPECT_EQ(light.err, full.err) << name << ", " << workers;
    if (full.ok && light.ok) {
      EXPECT_TRUE(light.checked == full.checked) << name << ", " << workers;
    }
    Vendrel packed;
    std::string packed_err;
    const bool packed_ok = PackedRead(text, workers, &packed, &packed_err);
    EXPECT_EQ(packed_ok, whole_ok) << name << ", packed, " << workers;
    EXPECT_EQ(packed_err, whole_err) << name << ", packed, " << workers;
    if (packed_ok && whole_ok) {
      EXPECT_TRUE(testing_support::SameText(Encoded(packed), Encoded(whole)))
          << name << ", packed, " << workers;
    }
  }
  return full.ok;
}

TEST(CheckedReadTest, KeepsTheCheckedFieldsAndTheFirstRecordCount) {
  Outcome light = Light(kBase, 1);
  ASSERT_TRUE(light.ok) << light.err;
  ASSERT_TRUE(light.checked.has_value());
  CheckedResource a;
  a.DocumentName = "a.csv";
  a.Url = "file://a.csv";
  a.Length = 12;
  a.HashValue = "ABCDEF";
  std::string why;
  ASSERT_TRUE(ParseTimestamp("2030-01-01T00:00:00Z", &a.Expires, &why)) << why;
  a.HasRecordCount = true;
  a.RecordCount = "3";
  CheckedResource b;
  b.DocumentName = "b.csv";
  b.Url = "file://b.csv";
  const std::vector<CheckedResource> expected{a, b, CheckedResource{}, CheckedResource{}};
  EXPECT_TRUE(*light.checked == expected);

  // Absent and empty lists stay as they are.
  EXPECT_FALSE(Light("null", 1).checked.has_value());
  EXPECT_FALSE(Light(R"({"resources": null})", 1).checked.has_value());
  const Outcome empty = Light(R"({"resources": []})", 1);
  ASSERT_TRUE(empty.checked.has_value());
  EXPECT_TRUE(empty.checked->empty());
}

TEST(CheckedReadTest, SameOutcomeAsTheFullReadOnSmallDefinitions) {
  const std::string deep_ok = std::string(kMaxJsonDepth - 10, '[') + std::string(kMaxJsonDepth - 10, ']');
  const std::string too_deep = std::string(kMaxJsonDepth, '[') + std::string(kMaxJsonDepth, ']');
  struct Row {
    const char* name;
    std::string text;
    bool ok;
  };
  const Row rows[] = {
      {"as written", kBase, true},
      // Wrong kinds, for fields kept and fields dropped, of each kind.
      {"kept text a number", With(R"("documentName": "a.csv")", R"("documentName": 5)"), false},
      {"kept text an array", With(R"("url": "file://a.csv")", R"("url": [])"), false},
      {"dropped text a boolean", With(R"("uid": "u1")", R"("uid": true)"), false},
      {"dropped text an object", With(R"("encryption": "none")", R"("encryption": {})"), false},
      {"kept time a number", With(R"("expires": "2030-01-01T00:00:00Z")", R"("expires": 5)"), false},
      {"dropped time an array", With(R"("issueDate": "2024)", R"("issueDate": ["2024)"), false},
      {"integer a string", With(R"("length": 12)", R"("length": "12")"), false},
      {"integer with a fraction", With(R"("length": 12)", R"("length": 12.0)"), false},
      {"integer with an exponent", With(R"("length": 12)", R"("length": 1e3)"), false},
      {"boolean a string", With(R"("signed": false)", R"("signed": "no")"), false},
      {"hash an array", With(R"("Hash": {)", R"("Hash": [], "x": {)"), false},
      {"hash value a number", With(R"("value": "ABCDEF")", R"("value": 7)"), false},
      {"attributes an object", With(R"("attributes": [)", R"("attributes": {}, "x": [)"), false},
      {"attribute a number", With(R"("attributes": [)", R"("attributes": [5, )"), false},
      {"attribute value a number", With(R"("value": "3")", R"("value": 3)"), false},
      {"dropped attribute field a number", With(R"("category": "data",)", R"("category": 1,)"), false},
      {"resource a string", With(R"(null,)", R"("r",)"), false},
      {"resources a number", With(R"("resources": [)", R"("resources": 7, "x": [)"), false},
      {"tags of numbers", With(R"(["a", "b"])", R"([1])"), false},
      {"batch a string", With(R"("batch": 1.5)", R"("batch": "1.5")"), false},
      {"custom not JSON", With(R"({"z": null})", R"({"z": nul})"), false},
      // Unknown members, nulls, names escaped or in other letter case.
      {"unknown members", With(R"("state": "active")", R"("zz": {"a": [1, {}]}, "state": "active", "Hash2": 1)"), true},
      {"unknown member not JSON", With(R"("state": "active")", R"("zz": [1,], "state": "active")"), false},
      {"nulls", With(R"("documentName": "a.csv")", R"("documentName": null, "length": null, "Hash": null, "expires": null, "attributes": null)"), true},
      {"null hash members", With(R"("algo": "SHA256", "value": "ABCDEF", "signed": false)", R"("algo": null, "value": null, "signed": null)"), true},
      {"null attribute members", With(R"("comparison": "EQ", "value": "3")", R"("comparison": "EQ", "value": null)"), true},
      {"escaped names", With(R"("documentName": "a.csv",)", R"("\u0064ocumentName": "x\u00e9\n", "issue\u0044ate": "2000-01-01T00:00:00Z",)"), true},
      {"names in other letter case", With(R"("length": 12,)", R"("LENGTH": 13, "URL": "u", "hash": {"VALUE": "ff"},)"), true},
      {"cased attribute members", With(R"("category": "dataset")", R"("Category": "dataset")"), true},
      {"stray bytes in a name", With(R"("documentName": "a.csv")", "\"documentName\": \"caf\xe9\""), true},
      // Time stamps and integers at and past their limits.
      {"kept time stamp invalid", With("2030-01-01T00:00:00Z", "2030-13-01T00:00:00Z"), false},
      {"dropped time stamp invalid", With("2024-01-02T03:04:05.5+01:00", "2024-01-02 03:04:05"), false},
      {"dropped time stamp with a bad offset", With("2023-12-31T23:59:59Z", "2023-12-31T23:59:59+24:00"), false},
      {"largest integer", With(R"("length": 12)", R"("length": 9223372036854775807)"), true},
      {"smallest integer", With(R"("length": 12)", R"("length": -9223372036854775808)"), true},
      {"integer past the largest", With(R"("length": 12)", R"("length": 9223372036854775808)"), false},
      {"integer past the smallest", With(R"("length": 12)", R"("length": -9223372036854775809)"), false},
      {"integer with a leading zero", With(R"("length": 12)", R"("length": 012)"), false},
      // Duplicates: the later member wins, a later list replaces the earlier.
      {"duplicate kept members", With(R"("length": 12)", R"("length": 12, "documentName": "z", "length": 14)"), true},
      {"duplicate hash, partly", With(R"("description": "d")", R"("Hash": {"algo": "MD5"}, "description": "d")"), true},
      {"later attributes without a count", With(R"("value": "4"}])", R"("value": "4"}], "attributes": [{"value": "9"}])"), true},
      {"later attributes null", With(R"("value": "4"}])", R"("value": "4"}], "attributes": null)"), true},
      {"earlier attributes replaced", With(R"("encryption": "none",)", R"("encryption": "none", "attributes": [{"category": "dataset", "name": "records", "function": "count", "comparison": "EQ", "value": "7"}],)"), true},
      {"a second resource list", With(R"("custom":)", R"("resources": [{"documentName": "z", "length": 1}], "custom":)"), true},
      // Documents that are not an object, or not one document.
      {"null document", "null", true},
      {"empty text", "", false},
      {"blanks only", " \n\t", false},
      {"an array", "[]", false},
      {"a number", "5", false},
      {"a string", "\"x\"", false},
      {"a boolean", "true", false},
      {"trailing text", kBase + " {}", false},
      {"two documents", "{} {}", false},
      // Nesting.
      {"deep but within the limit", With(R"("state": "active")", R"("zz": )" + deep_ok + R"(, "state": "active")"), true},
      {"too deep", With(R"("state": "active")", R"("zz": )" + too_deep + R"(, "state": "active")"), false},
  };
  for (const Row& row : rows) EXPECT_EQ(ExpectSame(row.name, row.text), row.ok) << row.name;
  // Cut short anywhere.
  for (size_t n = 0; n < kBase.size(); ++n) {
    EXPECT_FALSE(ExpectSame("cut at " + std::to_string(n), kBase.substr(0, n)));
  }
}

// A definition of `n` resources as GEN writes them, long enough at 4000 to be read in pieces.
std::string LongDefinition(size_t n) {
  Vendrel v = NewVendrel();
  v.Resources.emplace();
  for (size_t i = 0; i < n; ++i) {
    Resource r;
    r.Title = r.DocumentName = "f" + std::to_string(i % 3000) + ".csv";  // some keys twice
    r.Uid = "u" + std::to_string(i);
    r.Url = "file://d/" + r.DocumentName;
    r.IssueDate = Timestamp{1600000000 + static_cast<int64_t>(i), 0, 3600};
    r.Expires = i % 7 == 0 ? kZeroTimestamp : Timestamp{1700000000, 5, 0};
    r.Length = static_cast<int64_t>(i) * 1001;
    r.Hash = hash{"SHA256", std::string(64, "0123456789abcdef"[i % 16]), false};
    r.Description = std::string(600, 'x');  // about 1 KB a resource
    if (i % 3 == 0) {
      r.Attributes.reset();
    } else {
      r.Attributes.emplace();
      if (i % 3 == 2) r.Attributes->push_back(RecordCountAttribute(static_cast<int64_t>(i)));
    }
    v.Resources->push_back(std::move(r));
  }
  std::string text, err;
  EXPECT_TRUE(EncodeDefinition(v, &text, &err)) << err;
  return text;
}

TEST(CheckedReadTest, SameOutcomeAsTheFullReadOnALongListInPieces) {
  const std::string text = LongDefinition(4000);
  ASSERT_GT(text.size(), size_t{3} << 20);
  const size_t late = text.find("\"uid\": \"u3900\"");  // in the last piece
  ASSERT_NE(late, std::string::npos);
  auto late_with = [&](const std::string& from, const std::string& to) {
    std::string t = text;
    const size_t at = t.find(from, late);
    EXPECT_NE(at, std::string::npos) << from;
    if (at != std::string::npos) t.replace(at, from.size(), to);
    return t;
  };
  struct Row {
    std::string name;
    std::string text;
    bool ok;
  };
  const Row rows[] = {
      {"as written", text, true},
      {"late dropped time stamp invalid", late_with("\"modified\": \"", "\"modified\": \"x"), false},
      {"late integer past the largest", late_with("\"length\": ", "\"length\": 99999999999999999999"), false},
      {"late boolean a number", late_with("\"signed\": false", "\"signed\": 0"), false},
      {"late unknown member", late_with("\"state\":", "\"zz\": [1, {\"a\": null}], \"state\":"), true},
      {"late record count given", late_with("\"attributes\": null", "\"attributes\": [{\"category\": \"dataset\", \"name\": \"records\", \"function\": \"count\", \"comparison\": \"EQ\", \"value\": \"x\"}]"), true},
      {"truncated late", text.substr(0, text.size() - 40), false},
  };
  for (const Row& row : rows) EXPECT_EQ(ExpectSame(row.name, row.text), row.ok) << row.name;
  const Outcome light = Light(text, kThreads);
  ASSERT_TRUE(light.ok && light.checked.has_value());
  ASSERT_EQ(light.checked->size(), 4000u);
  EXPECT_EQ((*light.checked)[3998].RecordCount, "3998");
  EXPECT_EQ((*light.checked)[3999].Length, 3999 * 1001);
}

// LoadForVerify and LoadPacked read the file as Load does: the same failures for a file that
// is missing, a directory, empty, a named pipe without a writer or not JSON, and the same
// line printed.
TEST(CheckedReadTest, LoadForVerifyReadsFilesAsLoadDoes) {
  testing_support::TempDir dir;
  testing_support::WriteFile(dir / "good.json", LongDefinition(3));
  testing_support::WriteFile(dir / "empty.json", "");
  testing_support::WriteFile(dir / "bad.json", With(R"("length": 12)", R"("length": 1.5)"));
  ASSERT_EQ(::mkdir((dir / "dir.json").c_str(), 0755), 0);
  ASSERT_EQ(::mkfifo((dir / "fifo.json").c_str(), 0644), 0);
  for (const char* name : {"good.json", "empty.json", "bad.json", "dir.json", "fifo.json", "none.json"}) {
    const std::string path = dir / name;
    testing::internal::CaptureStdout();
    auto [full, full_err] = Load(configuration{}, path, kThreads);
    const std::string full_out = testing::internal::GetCapturedStdout();
    testing::internal::CaptureStdout();
    auto [checked, checked_err] = LoadForVerify(path, kThreads);
    const std::string checked_out = testing::internal::GetCapturedStdout();
    PackedList packed;
    testing::internal::CaptureStdout();
    auto [packed_rest, packed_err] = LoadPacked(configuration{}, path, &packed, kThreads);
    const std::string packed_out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(checked_err, full_err) << name;
    EXPECT_EQ(checked_out, full_out) << name;
    EXPECT_EQ(packed_err, full_err) << name;
    EXPECT_EQ(packed_out, full_out) << name;
    if (full_err.empty()) {
      EXPECT_TRUE(checked == CheckedResources(full.Resources)) << name;
      ASSERT_TRUE(packed.entries.has_value()) << name;
      EXPECT_EQ(packed.entries->size(), full.Resources->size()) << name;
      EXPECT_FALSE(packed_rest.Resources.has_value()) << name;
    }
    EXPECT_EQ(full_err.empty(), std::string(name) == "good.json") << name << ": " << full_err;
  }
}

// A file large enough to be mapped, its length not a whole number of pages: read with one
// thread and with four, by Load and by LoadForVerify, it gives what its text gives in memory.
TEST(CheckedReadTest, LargeFileReadInPiecesAsInOne) {
  const std::string text = LongDefinition(26000) + std::string(4095, ' ');
  ASSERT_GT(text.size(), size_t{3} * (8 << 20));
  testing_support::TempDir dir;
  const std::string path = dir / "large.json";
  testing_support::WriteFile(path, text);
  Vendrel in_memory;
  std::string err, expected, written;
  ASSERT_TRUE(DecodeDefinition(text, &in_memory, &err)) << err;
  ASSERT_TRUE(EncodeDefinition(in_memory, &expected, &err)) << err;
  for (size_t threads : {size_t{1}, size_t{4}}) {
    auto [full, full_err] = Load(configuration{}, path, threads);
    ASSERT_EQ(full_err, "") << threads;
    ASSERT_TRUE(EncodeDefinition(full, &written, &err)) << err;
    EXPECT_TRUE(testing_support::SameText(written, expected))
        << threads;  // no diff of megabytes on failure
    auto [checked, checked_err] = LoadForVerify(path, threads);
    ASSERT_EQ(checked_err, "") << threads;
    EXPECT_TRUE(checked == CheckedResources(in_memory.Resources)) << threads;
  }
}

// A mapped text read with its pages let go as the readers pass them: the same outcome as the
// text in memory, also where a late failure has the list read again by one reader over pages
// let go, and little of the mapping left resident once read.
TEST(CheckedReadTest, MappedTextLetGoAsItIsRead) {
  const std::string good = LongDefinition(26000);
  std::string bad = good;
  const size_t late = bad.find("\"modified\": \"", bad.find("\"uid\": \"u25000\""));
  ASSERT_NE(late, std::string::npos);
  bad.replace(late, 13, "\"modified\": \"x");
  testing_support::TempDir dir;
  const std::string* const texts[] = {&good, &bad};
  for (const std::string* text : texts) {
    const std::string path = dir / "d.json";
    testing_support::WriteFile(path, *text);
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    MappedFile file;
    ASSERT_TRUE(file.Map(fd, text->size()));
    ::close(fd);
    const TextPassed let_go = [&file](const char* from, const char* to) { file.LetGo(from, to); };
    Vendrel expected;
    std::string expected_err;
    const bool expected_ok = DecodeDefinition(*text, &expected, &expected_err);
    EXPECT_EQ(expected_ok, text == &good) << expected_err;
    for (size_t workers : {size_t{1}, size_t{2}, size_t{4}}) {
      Vendrel v;
      std::string err;
      EXPECT_EQ(DecodeDefinition(file.text(), &v, &err, workers, &let_go), expected_ok) << workers;
      EXPECT_EQ(err, expected_err) << workers;
      if (expected_ok) {
        EXPECT_TRUE(testing_support::SameText(Encoded(v), Encoded(expected))) << workers;
        EXPECT_LT(testing_support::ResidentBytes(file.text().data()), text->size() / 4) << workers;
      }
      Vendrel packed_rest;
      PackedList packed;
      std::string packed_err;
      EXPECT_EQ(DecodePackedDefinition(file.text(), &packed_rest, &packed, &packed_err, workers,
                                       &let_go),
                expected_ok) << workers;
      EXPECT_EQ(packed_err, expected_err) << workers;
      List<CheckedResource> checked;
      std::string checked_err;
      EXPECT_EQ(DecodeCheckedResources(file.text(), &checked, &checked_err, workers, &let_go),
                expected_ok) << workers;
      EXPECT_EQ(checked_err, expected_err) << workers;
    }
  }
}

}  // namespace
}  // namespace vendrel
