// The key a definition records: the record in "custom" made, read and replaced in process;
// and through the built program, a definition written under names = path used without -c by
// GEN, UPDATE, VERIFY, PRUNE and MERGE gives what they give with -c; a configuration that
// sets the other key counts, with a log line, and the record follows it; a definition without
// the record is keyed by name and written without one.
#include "vendrel/formats/names_record.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>

#include <string>
#include <vector>

#include "support/listing.h"
#include "support/run.h"
#include "vendrel/formats/definition_file.h"
#include "vendrel/formats/json.h"

namespace vendrel {
namespace {

using testing_support::MaskedDefinition;
using testing_support::ReadFile;
using testing_support::RunResult;
using testing_support::RunVendrel;
using testing_support::StripLogDates;
using testing_support::TempDir;
using testing_support::WriteFile;

GenericValue Object(std::vector<std::pair<std::string, GenericValue>> members) {
  return GenericObject(std::move(members));
}

const GenericValue kOther = Object({{"extension", GenericText("other")}});
const GenericValue kPathRecord =
    Object({{"extension", GenericText("vendrelNames")}, {"names", GenericText("path")}});
const GenericValue kNameRecord =
    Object({{"extension", GenericText("vendrelNames")}, {"names", GenericText("name")}});

// The text of a "custom" list as a definition writes it.
std::string CustomText(const List<CustomValue>& custom) {
  Vendrel v;
  v.Custom = custom;
  std::string text, err;
  EXPECT_TRUE(EncodeDefinition(v, &text, &err)) << err;
  return text.substr(text.find("\"custom\""));
}

TEST(NamesRecord, ReadAndReplacedInTheCustomList) {
  const struct Case {
    const char* what;
    List<CustomValue> custom;
    NameKey recorded;  // what RecordedNameKey reads
    List<CustomValue> under_path, under_name;  // after RecordNameKey
  } cases[] = {
      {"absent", std::nullopt, NameKey::kName, std::vector<CustomValue>{kPathRecord}, std::nullopt},
      {"empty", std::vector<CustomValue>{}, NameKey::kName, std::vector<CustomValue>{kPathRecord},
       std::vector<CustomValue>{}},
      {"others only", std::vector<CustomValue>{GetSoftware(), kOther}, NameKey::kName,
       std::vector<CustomValue>{GetSoftware(), kOther, kPathRecord},
       std::vector<CustomValue>{GetSoftware(), kOther}},
      {"a record of path in the middle", std::vector<CustomValue>{kOther, kPathRecord, GetSpatial()},
       NameKey::kPath, std::vector<CustomValue>{kOther, kPathRecord, GetSpatial()},
       std::vector<CustomValue>{kOther, GetSpatial()}},
      {"a record of name, replaced in place",
       std::vector<CustomValue>{kNameRecord, kOther}, NameKey::kName,
       std::vector<CustomValue>{kPathRecord, kOther}, std::vector<CustomValue>{kOther}},
      {"two records: the first counts, one stays",
       std::vector<CustomValue>{kPathRecord, kOther, kNameRecord}, NameKey::kPath,
       std::vector<CustomValue>{kPathRecord, kOther}, std::vector<CustomValue>{kOther}},
  };
  for (const Case& c : cases) {
    NameKey key = NameKey::kPath == c.recorded ? NameKey::kName : NameKey::kPath;
    std::string bad;
    EXPECT_TRUE(RecordedNameKey(c.custom, &key, &bad)) << c.what;
    EXPECT_EQ(key, c.recorded) << c.what;
    for (const NameKey k : {NameKey::kPath, NameKey::kName}) {
      const List<CustomValue>& expected = k == NameKey::kPath ? c.under_path : c.under_name;
      List<CustomValue> custom = c.custom;
      EXPECT_EQ(RecordsNameKey(custom, k), CustomText(custom) == CustomText(expected)) << c.what;
      RecordNameKey(&custom, k);
      EXPECT_EQ(CustomText(custom), CustomText(expected)) << c.what << " " << NameKeyText(k);
      EXPECT_TRUE(RecordsNameKey(custom, k)) << c.what;
    }
  }
  for (const GenericValue& bad_record :
       {Object({{"extension", GenericText("vendrelNames")}, {"names", GenericText("both")}}),
        Object({{"extension", GenericText("vendrelNames")}, {"names", GenericText("")}}),
        Object({{"extension", GenericText("vendrelNames")}, {"names", GenericNumber(1)}}),
        Object({{"extension", GenericText("vendrelNames")}})}) {
    NameKey key = NameKey::kPath;
    std::string bad;
    EXPECT_FALSE(RecordedNameKey(std::vector<CustomValue>{bad_record}, &key, &bad));
    EXPECT_EQ(key, NameKey::kPath);
  }
  EXPECT_EQ(CustomText(std::vector<CustomValue>{NamesRecord(NameKey::kPath)}),
            "\"custom\": [\n        {\n            \"extension\": \"vendrelNames\",\n"
            "            \"names\": \"path\"\n        }\n    ]\n}");
}

// ---- Whole runs of the program ----

RunResult RunIn(const TempDir& dir, const std::vector<std::string>& args) {
  return RunVendrel(args, dir.path(), {{"VENDREL_THREADS", "1"}});
}

RunResult RunOk(const TempDir& dir, const std::vector<std::string>& args) {
  RunResult r = RunIn(dir, args);
  EXPECT_EQ(r.status, 0) << r.err;
  return r;
}

// src holds x/a.csv, y/a.csv and b.txt; def.json is GEN's of it under names = path.
void MakePathKeyed(const TempDir& dir) {
  WriteFile(dir / "src/x/a.csv", "1\n");
  WriteFile(dir / "src/y/a.csv", "2\n2\n");
  WriteFile(dir / "src/b.txt", "b\n");
  WriteFile(dir / "path.ini", "[Resources]\nnames = path\n");
  WriteFile(dir / "name.ini", "[Resources]\nnames = name\n");
  RunOk(dir, {"-t", "GEN", "-s", "src", "-o", "def.json", "-c", "path.ini"});
}

bool Records(const std::string& text) { return text.find("\"vendrelNames\"") != std::string::npos; }

// Each task over a copy of a path-keyed definition without -c and over another with -c:
// the same result lines, exit status and definition (but for identifiers and dates).
TEST(NamesRecordRun, TasksFollowTheRecordWithoutConfiguration) {
  const std::vector<std::vector<std::string>> tasks = {
      {"-t", "GEN", "-s", "src"},   {"-t", "UPDATE", "-s", "src"}, {"-t", "VERIFY", "-s", "src"},
      {"-t", "PRUNE", "-s", "src"}, {"-t", "MERGE", "--plan", "plan.json", "-s", "parts"},
  };
  for (const auto& task : tasks) {
    TempDir dir;
    MakePathKeyed(dir);
    WriteFile(dir / "src/z/a.csv", "3\n");  // new
    ASSERT_EQ(std::remove((dir / "src/y/a.csv").c_str()), 0);  // gone
    if (task[1] == "MERGE") {
      ASSERT_EQ(::mkdir((dir / "parts").c_str(), 0755), 0);
      RunOk(dir, {"-t", "PLAN", "-s", "src", "-o", "plan.json", "--parts", "2"});
      for (const char* k : {"0", "1"}) {
        RunOk(dir, {"-t", "GEN", "-s", "src", "-o", std::string("parts/p") + k + ".json",
                    "--plan", "plan.json", "--part", k, "-c", "path.ini"});
      }
    }
    const std::string before = ReadFile(dir / "def.json");
    WriteFile(dir / "with.json", before);
    std::vector<std::string> without = task, with = task;
    for (const char* a : {"-o", "def.json"}) without.push_back(a);
    for (const char* a : {"-o", "with.json", "-c", "path.ini"}) with.push_back(a);
    const RunResult a = RunIn(dir, without);
    const RunResult b = RunIn(dir, with);
    const std::string shown = task[1];
    std::string out = b.out;
    for (size_t at; (at = out.find("with.json")) != std::string::npos;) out.replace(at, 9, "def.json");
    EXPECT_EQ(a.out, out) << shown;
    EXPECT_EQ(a.status, b.status) << shown << "\n" << a.err << b.err;
    const std::string text = ReadFile(dir / "def.json");
    EXPECT_EQ(MaskedDefinition(text), MaskedDefinition(ReadFile(dir / "with.json"))) << shown;
    EXPECT_TRUE(Records(text)) << shown;
    // Keyed by path indeed: under name, the files of a.csv would share one resource.
    const auto back = testing_support::ReadDefinition(dir / "def.json");
    ASSERT_TRUE(back.ok) << back.err;
    const auto names = testing_support::ResourceNames(back.v);
    EXPECT_TRUE(names.count("x/a.csv")) << shown;
    EXPECT_FALSE(names.count("a.csv")) << shown;
    if (task[1] == "VERIFY") {
      EXPECT_EQ(a.out, "NEW src/z/a.csv\nMISSING y/a.csv\nVerified 3 resources: 2 match, 0 "
                       "changed, 1 missing; 1 new, 0 unreadable, 0 shadowed\nCompleted VERIFY\n");
    }
    if (task[1] == "PRUNE") {
      EXPECT_EQ(a.out, "REMOVED y/a.csv\nCompleted PRUNE\n");
    }
  }
}

// The configuration's key counts over the record, with one log line naming both, and the
// record then says what the run wrote under.
TEST(NamesRecordRun, AConfigurationThatSetsTheOtherKeyCounts) {
  TempDir dir;
  MakePathKeyed(dir);
  const RunResult verify = RunIn(dir, {"-t", "VERIFY", "-s", "src", "-o", "def.json", "-c", "name.ini"});
  const std::string line =
      "'def.json' is keyed by path, the configuration sets names = name: the configuration's "
      "key counts\n";
  EXPECT_NE(StripLogDates(verify.err).find(line), std::string::npos) << verify.err;
  EXPECT_EQ(verify.out.substr(0, verify.out.find("Verified")),
            "SHADOWED src/x/a.csv\nNEW src/y/a.csv\nMISSING x/a.csv\nMISSING y/a.csv\n");
  EXPECT_EQ(verify.status, 1);

  const RunResult gen = RunOk(dir, {"-t", "GEN", "-s", "src", "-o", "def.json", "-c", "name.ini"});
  EXPECT_NE(StripLogDates(gen.err).find(line), std::string::npos) << gen.err;
  EXPECT_FALSE(Records(ReadFile(dir / "def.json")));
  // Now keyed by name: without -c, no log line, and a.csv is one resource.
  const RunResult again = RunOk(dir, {"-t", "GEN", "-s", "src", "-o", "def.json"});
  EXPECT_EQ(StripLogDates(again.err).find("configuration's key counts"), std::string::npos);
  const auto back = testing_support::ReadDefinition(dir / "def.json");
  ASSERT_TRUE(back.ok);
  EXPECT_TRUE(testing_support::ResourceNames(back.v).count("a.csv"));
  EXPECT_FALSE(Records(ReadFile(dir / "def.json")));
}

// A definition without the record is keyed by name and written without one; a path-keyed
// one that lacks it (written before the record was) gains it at its next run under path.
TEST(NamesRecordRun, WithoutTheRecordKeyedByName) {
  TempDir dir;
  MakePathKeyed(dir);
  auto [v, err] = Load(configuration{}, dir / "def.json", 1);
  ASSERT_EQ(err, "");
  RecordNameKey(&v.Custom, NameKey::kName);
  ASSERT_TRUE(SaveDefinition(v, dir / "def.json", 1));
  const std::string unrecorded = ReadFile(dir / "def.json");
  ASSERT_FALSE(Records(unrecorded));

  // By name: the path-keyed resources no file of that key replaces, kept; no record.
  const RunResult verify = RunIn(dir, {"-t", "VERIFY", "-s", "src", "-o", "def.json"});
  EXPECT_NE(verify.out.find("NEW src/y/a.csv\n"), std::string::npos) << verify.out;
  const RunResult dry = RunOk(dir, {"-t", "PRUNE", "-s", "src", "-o", "def.json", "--dry-run"});
  EXPECT_EQ(dry.out, "REMOVED x/a.csv\nREMOVED y/a.csv\nCompleted PRUNE\n");

  const RunResult gen = RunOk(dir, {"-t", "GEN", "-s", "src", "-o", "def.json", "-c", "path.ini"});
  EXPECT_NE(StripLogDates(gen.err).find("'def.json' is keyed by name, the configuration sets "
                                        "names = path: the configuration's key counts\n"),
            std::string::npos)
      << gen.err;
  EXPECT_TRUE(Records(ReadFile(dir / "def.json")));

  // A new definition under name holds no record.
  RunOk(dir, {"-t", "GEN", "-s", "src", "-o", "new.json"});
  EXPECT_FALSE(Records(ReadFile(dir / "new.json")));
}

TEST(NamesRecordRun, ARecordNotWellFormedStops) {
  TempDir dir;
  MakePathKeyed(dir);
  std::string text = ReadFile(dir / "def.json");
  const size_t at = text.find("\"names\": \"path\"");
  ASSERT_NE(at, std::string::npos);
  text.replace(at, 15, "\"names\": \"both\"");
  WriteFile(dir / "def.json", text);
  for (const char* task : {"GEN", "VERIFY", "PRUNE"}) {
    const RunResult r = RunIn(dir, {"-t", task, "-s", "src", "-o", "def.json"});
    EXPECT_EQ(r.status, 1) << task;
    EXPECT_NE(StripLogDates(r.err).find(
                  "Names value 'both' recorded in 'def.json' is invalid: 'name' or 'path'\n"),
              std::string::npos)
        << task << ": " << r.err;
    EXPECT_EQ(ReadFile(dir / "def.json"), text) << task;
  }
}

}  // namespace
}  // namespace vendrel
