// How files are named and keyed: NamesOf in process, the count of files
// that share a name, and the built program's GEN, UPDATE and VERIFY over a table of trees
// under both values of the `names` setting, on one thread and on eight.
#include "vendrel/formats/naming.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "support/run.h"
#include "vendrel/formats/config.h"
#include "vendrel/formats/definition_file.h"
#include "vendrel/base/paths.h"
#include "vendrel/formats/shared_names.h"

namespace vendrel {
namespace {

using testing_support::ReadFile;
using testing_support::RunResult;
using testing_support::RunVendrel;
using testing_support::StripLogDates;
using testing_support::TempDir;
using testing_support::WriteFile;

// Each row is checked through both NamesOf and DocumentNameOf, so the two cannot drift apart: a
// name from one must find what was written with the other.
TEST(Naming, NamesOfEachKey) {
  struct Case {
    const char* what;
    const char* relative;
    const char* name;
    NameKey key;
    const char* document_name;
  };
  const Case cases[] = {
      {"name, nested", "st1/y1/obs_01.csv", "obs_01.csv", NameKey::kName, "obs_01.csv"},
      {"path, nested", "st1/y1/obs_01.csv", "obs_01.csv", NameKey::kPath, "st1/y1/obs_01.csv"},
      {"name, top level", "a.csv", "a.csv", NameKey::kName, "a.csv"},
      {"path, top level", "a.csv", "a.csv", NameKey::kPath, "a.csv"},
      {"path, blanks", "sub dir/a b.csv", "a b.csv", NameKey::kPath, "sub dir/a b.csv"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const FileNames names = NamesOf(c.relative, c.name, c.key);
    EXPECT_EQ(names.DocumentName, c.document_name);
    EXPECT_EQ(names.Url, std::string("file://") + c.document_name);
    // The title stays the bare file name under both keys; for st1/y1/obs_01.csv under path only
    // the document name and the Url carry the directories.
    EXPECT_EQ(names.Title, c.name);
    EXPECT_EQ(DocumentNameOf(c.relative, c.name, c.key), c.document_name);
  }
}

TEST(Naming, ParseNameKey) {
  // Starts at the opposite of what the first call must store. The calls below alternate the
  // expected key too, so a parse that returned true without writing would fail.
  NameKey key = NameKey::kPath;
  EXPECT_TRUE(ParseNameKey("name", &key));
  EXPECT_EQ(key, NameKey::kName);
  EXPECT_TRUE(ParseNameKey("path", &key));
  EXPECT_EQ(key, NameKey::kPath);
  EXPECT_TRUE(ParseNameKey("", &key));
  EXPECT_EQ(key, NameKey::kName);
  for (const char* bad : {"Path", "paths", " path", "path ", "full"}) {
    SCOPED_TRACE(bad);
    // Set again for each word so that a rejected value is seen to leave the caller's key alone. A
    // fallback to kName would show here. Matching is exact: case, plural and surrounding blanks
    // all count.
    key = NameKey::kPath;
    EXPECT_FALSE(ParseNameKey(bad, &key));
    EXPECT_EQ(key, NameKey::kPath);
  }
  EXPECT_EQ(NewConfiguration().names, "name");
}

TEST(SharedNames, CountsAndKeepsTheFirstPair) {
  SharedNames shared;
  EXPECT_EQ(shared.LogLine(), "");
  shared.Add("s/a/x", "s/b/x");
  EXPECT_EQ(shared.LogLine(),
            "1 file shares its name with a later file and is not described (first: 's/a/x' by "
            "'s/b/x')");
  // A count of zero adds nothing, and its pair must not show up in the log line either.
  shared.Add(0, "ignored", "ignored");
  shared.Add(3, "p/1", "p/2");  // a part's own count and pair
  shared.Add("s/b/y", "s/c/y");
  // 1 from the first pair, 0, then 3 from the part and 1 from the last pair. The log line still
  // names the first pair, however many follow.
  EXPECT_EQ(shared.count(), 5u);
  EXPECT_EQ(shared.LogLine(),
            "5 files share their name with a later file and are not described (first: 's/a/x' "
            "by 's/b/x')");
}

// The written form of the bytes the trees below hold where they are not UTF-8.
const std::string kReplacement = "\xef\xbf\xbd";

// What one tree must give under one key. When files share a name, the resource keeps the place of
// the first and describes the last: with obs_01.csv in st1/y1, st1/y2 and st2/y1, it still stands
// before obs_02.csv.
struct Expected {
  std::vector<std::string> names;  // DocumentName of each resource, in order, as written
  // Counts the files that lost their name, not the names shared. In the nested row obs_01.csv has
  // three files and loses two, obs_02.csv has two and loses one, hence 3. The pair quoted is the
  // first loss in walk order.
  std::string shared;              // the log line for files not described, or ""
  // True when the file named in TreeRow::changed lost its name to a later one. No resource
  // describes it then, so VERIFY has nothing to compare its new contents with.
  bool changed_is_shadowed = false;
  int shadowed = 0;  // SHADOWED lines of VERIFY
};

struct TreeRow {
  std::string what;
  std::vector<std::pair<std::string, std::string>> files;  // below src/, with contents
  std::string source;   // the source GEN is given
  // Includes the src/ prefix, unlike the entries of files, because it serves both as the path to
  // overwrite and as the text expected in VERIFY's finding.
  std::string changed;  // the file VERIFY finds changed, as walked
  Expected by_name;
  // Paths are unique on disk but can still meet once written: caf\xe8.csv and caf\xe9.csv both get
  // the replacement character, so the last row expects one file shadowed even under path.
  Expected by_path;
};

// Builds the line with its newline so that it can be appended to other expected log lines and
// compared whole. Only n = 1 takes the singular wording.
std::string Line(int n, const std::string& earlier, const std::string& later) {
  return std::to_string(n) + (n == 1 ? " file shares its" : " files share their") +
         " name with a later file and " + (n == 1 ? "is" : "are") +
         " not described (first: '" + earlier + "' by '" + later + "')\n";
}

// The pairs follow the walk, which goes by path and not by the order of files here: a/b/data.csv,
// a/data.csv, data.csv. Under name the first loss is therefore a/b/data.csv to a/data.csv, and the
// top-level file is the one described.
std::vector<TreeRow> TreeRows() {
  return {
      {"flat, unique names",
       {{"a.csv", "1\n"}, {"b.csv", "22\n"}, {"c.txt", "333\n"}},
       "src",
       "src/b.csv",
       {{"a.csv", "b.csv", "c.txt"}, "", false, 0},
       {{"a.csv", "b.csv", "c.txt"}, "", false, 0}},
      {"nested, names repeated across directories",
       {{"st1/y1/README.txt", "r\n"},
        {"st1/y1/obs_01.csv", "1\n"},
        {"st1/y1/obs_02.csv", "2\n"},
        {"st1/y2/obs_01.csv", "3\n"},
        {"st1/y2/obs_02.csv", "4\n"},
        {"st2/y1/obs_01.csv", "5\n"}},
       "src",
       "src/st1/y1/obs_01.csv",
       {{"README.txt", "obs_01.csv", "obs_02.csv"},
        Line(3, "src/st1/y1/obs_01.csv", "src/st1/y2/obs_01.csv"),
        true,
        3},
       {{"st1/y1/README.txt", "st1/y1/obs_01.csv", "st1/y1/obs_02.csv", "st1/y2/obs_01.csv",
         "st1/y2/obs_02.csv", "st2/y1/obs_01.csv"},
        "",
        false,
        0}},
      {"a name repeated at different depths",
       {{"data.csv", "top\n"}, {"a/data.csv", "one\n"}, {"a/b/data.csv", "two\n"},
        {"z.txt", "z\n"}},
       "src",
       "src/a/data.csv",
       {{"data.csv", "z.txt"}, Line(2, "src/a/b/data.csv", "src/a/data.csv"), true, 2},
       {{"a/b/data.csv", "a/data.csv", "data.csv", "z.txt"}, "", false, 0}},
      {"a single file as the source",
       {{"only.csv", "x,y\n1,2\n"}},
       "src/only.csv",
       "src/only.csv",
       {{"only.csv"}, "", false, 0},
       {{"only.csv"}, "", false, 0}},
      {"names with blanks and odd bytes",
       {{"with blank.csv", "w\n"},
        {"sub dir/with blank.csv", "s\n"},
        {"x/caf\xe8.csv", "e8\n"},
        {"x/caf\xe9.csv", "e9\n"}},
       "src",
       "src/sub dir/with blank.csv",
       // Both odd names are written as one: the later file replaces the earlier.
       {{"with blank.csv", "caf" + kReplacement + ".csv"},
        Line(2, "src/sub dir/with blank.csv", "src/with blank.csv"),
        true,
        2},
       {{"sub dir/with blank.csv", "with blank.csv", "x/caf" + kReplacement + ".csv"},
        Line(1, "src/x/caf\xe8.csv", "src/x/caf\xe9.csv"),
        false,
        1}},
  };
}

// The parameter is the thread count as text, since it is handed unchanged to VENDREL_THREADS.
class NamesTable : public testing::TestWithParam<const char*> {};

RunResult RunOn(const TempDir& cwd, const std::vector<std::string>& args, const char* threads) {
  return RunVendrel(args, cwd.path(), {{"VENDREL_THREADS", threads}});
}

TEST_P(NamesTable, TreesUnderEachKey) {
  const char* threads = GetParam();
  for (const TreeRow& row : TreeRows()) {
    for (const char* names : {"name", "path"}) {
      const Expected& want = std::string(names) == "path" ? row.by_path : row.by_name;
      for (const char* task : {"GEN", "UPDATE"}) {
        SCOPED_TRACE(row.what + ", names = " + names + ", " + task + " on " + threads +
                     " threads");
        // A new directory for each combination: a definition left by an earlier run would have its
        // resources kept and would change the names expected.
        TempDir tmp;
        for (const auto& [file, text] : row.files) WriteFile(tmp / ("src/" + file), text);
        // Read through -c; the search would find nothing (HOME is the run's directory).
        WriteFile(tmp / "keys.ini", std::string("[Resources]\nnames = ") + names + "\n");
        const RunResult gen =
            RunOn(tmp, {"-t", task, "-s", row.source, "-o", "out.json", "-c", "keys.ini"}, threads);
        ASSERT_EQ(gen.status, 0) << gen.err;
        EXPECT_EQ(gen.out, std::string("Created VENDREL definition: out.json\nCompleted ") +
                               task + "\n");
        const std::string log = StripLogDates(gen.err);
        const std::string loaded = "Loaded config file: keys.ini\n";
        // GEN's log is compared whole, so one unexpected line fails the row. For UPDATE only the
        // presence or absence of the line on shared names is checked.
        if (std::string(task) == "GEN") {
          EXPECT_EQ(log, loaded + want.shared);
        } else if (want.shared.empty()) {
          EXPECT_EQ(log.find("with a later file"), std::string::npos) << log;
        } else {
          // The leading newline ties the match to the start of a line; without it an expected "3
          // files" would also be found inside "13 files".
          EXPECT_NE(log.find("\n" + want.shared), std::string::npos) << log;
        }

        auto [v, err] = Load(configuration{}, tmp / "out.json", /*threads=*/8);
        ASSERT_EQ(err, "");
        ASSERT_TRUE(v.Resources.has_value());
        std::vector<std::string> written;
        for (const Resource& r : *v.Resources) {
          written.push_back(r.DocumentName);
          EXPECT_EQ(r.Url, "file://" + r.DocumentName);
          EXPECT_EQ(r.Title, BaseName(r.DocumentName));
        }
        // Compares order as well as content, on one thread and on eight, so the number of threads
        // must not show in the definition.
        EXPECT_EQ(written, want.names);

        // One file of the tree changes: a file whose resource a later file took is only
        // shadowed, one described by its own resource is changed.
        WriteFile(tmp / row.changed, "changed\n");
        const RunResult verify =
            RunOn(tmp, {"-t", "VERIFY", "-s", row.source, "-o", "out.json", "-c", "keys.ini"},
                threads);
        const int n = static_cast<int>(want.names.size());
        // Used as 0 or 1 in the sums below. The nested tree under name gives 3 resources, 3 match,
        // 0 changed, 3 shadowed; under path it gives 6 resources, 5 match, 1 changed, 0 shadowed.
        const bool changed = !want.changed_is_shadowed;
        const std::string summary =
            "Verified " + std::to_string(n) + " resources: " + std::to_string(n - changed) +
            " match, " + std::to_string(changed) + " changed, 0 missing; 0 new, 0 unreadable, " +
            std::to_string(want.shadowed) + " shadowed\nCompleted VERIFY\n";
        // Must stop the test here: on a shorter output the unsigned subtraction below would wrap
        // and substr would throw.
        ASSERT_GE(verify.out.size(), summary.size()) << verify.out;
        EXPECT_EQ(verify.out.substr(verify.out.size() - summary.size()), summary) << verify.out;
        // A CHANGED line goes on with details after the colon, which are not checked; a SHADOWED
        // line ends right after the path.
        const std::string finding = (changed ? "CHANGED " : "SHADOWED ") + row.changed +
                                    (changed ? ": " : "\n");
        EXPECT_NE(verify.out.find(finding), std::string::npos) << verify.out;
        // Shadowed files alone leave the exit status at 0; only the changed resource makes it 1.
        EXPECT_EQ(verify.status, changed ? 1 : 0) << verify.out;
        // VERIFY reports shadowed files in its output only, so the log holds nothing but the line
        // on the configuration.
        EXPECT_EQ(StripLogDates(verify.err), loaded);
      }
    }
  }
}

// A definition made under one key, run again under the other: kept whole, with one line.
TEST_P(NamesTable, RerunUnderTheOtherKey) {
  const char* threads = GetParam();
  for (const char* task : {"GEN", "UPDATE"}) {
    SCOPED_TRACE(std::string(task) + " on " + threads + " threads");
    TempDir tmp;
    WriteFile(tmp / "src/README.txt", "top\n");
    WriteFile(tmp / "src/st1/obs_01.csv", "1\n");
    WriteFile(tmp / "src/st1/obs_02.csv", "2\n");
    WriteFile(tmp / "src/st2/obs_01.csv", "3\n");
    // Reads out.json from disk at each call, so each check sees what the latest run wrote. A
    // definition without resources gives an empty list and fails the comparison.
    const auto names_of = [&] {
      auto [v, err] = Load(configuration{}, tmp / "out.json", /*threads=*/8);
      EXPECT_EQ(err, "");
      std::vector<std::string> names;
      if (v.Resources) {
        for (const Resource& r : *v.Resources) names.push_back(r.DocumentName);
      }
      return names;
    };
    // Under name, from the search (vendrel.ini in the working directory).
    WriteFile(tmp / "vendrel.ini", "[Resources]\nnames = name\n");
    RunResult r = RunOn(tmp, {"-t", task, "-s", "src", "-o", "out.json"}, threads);
    ASSERT_EQ(r.status, 0) << r.err;
    // Four files but three names: st2/obs_01.csv takes the resource of st1/obs_01.csv.
    const std::vector<std::string> by_name{"README.txt", "obs_01.csv", "obs_02.csv"};
    EXPECT_EQ(names_of(), by_name);

    WriteFile(tmp / "vendrel.ini", "[Resources]\nnames = path\n");
    r = RunOn(tmp, {"-t", task, "-s", "src", "-o", "out.json"}, threads);
    ASSERT_EQ(r.status, 0) << r.err;
    // The two are obs_01.csv and obs_02.csv. README.txt lies at the top, where its path equals its
    // name, so it is not counted.
    const std::string keyed_by_name =
        "2 resources of 'out.json' are keyed by file name, not by path as names = path keys "
        "them: kept, they will not be replaced\n";
    EXPECT_NE(StripLogDates(r.err).find(keyed_by_name), std::string::npos) << r.err;
    EXPECT_EQ(StripLogDates(r.err).find("with a later file"), std::string::npos) << r.err;
    // README.txt is keyed alike under both and replaced; nothing is lost.
    const std::vector<std::string> both{"README.txt", "obs_01.csv", "obs_02.csv",
                                        "st1/obs_01.csv", "st1/obs_02.csv", "st2/obs_01.csv"};
    EXPECT_EQ(names_of(), both);

    // Again under path: every resource is this run's own or one it says it keeps.
    r = RunOn(tmp, {"-t", task, "-s", "src", "-o", "out.json"}, threads);
    ASSERT_EQ(r.status, 0) << r.err;
    // The notice comes again at each run that keeps such resources, not just at the one that
    // switches the key.
    EXPECT_NE(StripLogDates(r.err).find(keyed_by_name), std::string::npos) << r.err;
    EXPECT_EQ(names_of(), both);

    // And back under name: the resources keyed by path stay, said once.
    WriteFile(tmp / "vendrel.ini", "[Resources]\nnames = name\n");
    r = RunOn(tmp, {"-t", task, "-s", "src", "-o", "out.json"}, threads);
    ASSERT_EQ(r.status, 0) << r.err;
    // Now the three st1/ and st2/ resources are the foreign ones, while README.txt, obs_01.csv and
    // obs_02.csv are replaced in place. The list stays at six, in the same order.
    EXPECT_NE(StripLogDates(r.err).find(
                  "3 resources of 'out.json' are keyed by path, not by file name as names = "
                  "name keys them: kept, they will not be replaced\n"),
              std::string::npos)
        << r.err;
    EXPECT_EQ(names_of(), both);
  }
}

// The setting is checked ahead of the task's own work: VERIFY has no out.json to read here, and
// still the message is about the names value.
TEST(Names, InvalidValueStopsBeforeAnythingIsWritten) {
  TempDir tmp;
  WriteFile(tmp / "src/a.csv", "1\n");
  WriteFile(tmp / "keys.ini", "[Resources]\nnames = Path\n");
  for (const char* task : {"GEN", "UPDATE", "VERIFY"}) {
    SCOPED_TRACE(task);
    const RunResult r =
        RunVendrel({"-t", task, "-s", "src", "-o", "out.json", "-c", "keys.ini"}, tmp.path());
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_NE(StripLogDates(r.err).find("Names value 'Path' is invalid: 'name' or 'path'\n"),
              std::string::npos)
        << r.err;
    EXPECT_FALSE(testing_support::Exists(tmp / "out.json"));
  }
}

INSTANTIATE_TEST_SUITE_P(Threads, NamesTable, testing::Values("1", "8"),
                         [](const testing::TestParamInfo<const char*>& info) {
                           // Gives the instances the readable suffixes On1 and On8 in place of an
                           // index. GoogleTest accepts only letters, digits and underscores here,
                           // and each suffix must be unique.
                           return std::string("On") + info.param;
                         });

}  // namespace
}  // namespace vendrel
