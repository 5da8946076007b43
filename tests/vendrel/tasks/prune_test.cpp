// PRUNE through the built program: a table of trees changed after GEN (a file removed under
// either key, a switch of key, a later resource of a key edited in), each pruned on one
// thread and on eight, the definition then equal to the one loaded less the removed
// resources, the removed ones in the file beside it, and VERIFY exiting 0; the stops and the
// dry run, which leave every file as it was; and, as an unprivileged user, a directory that
// cannot be listed, under both keys, for PRUNE and VERIFY.
#include "vendrel/tasks/prune.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "support/run.h"
#include "vendrel/formats/definition_file.h"
#include "vendrel/formats/json.h"
#include "vendrel/formats/names_record.h"

namespace vendrel {
namespace {

using testing_support::BinaryPath;
using testing_support::ReadFile;
using testing_support::RunCommand;
using testing_support::RunResult;
using testing_support::RunVendrel;
using testing_support::StripLogDates;
using testing_support::TempDir;
using testing_support::WriteFile;

// The program runs inside the temporary directory, so the tests can pass relative names such as
// src and def.json, and the messages they compare do not depend on where that directory is.
RunResult RunIn(const TempDir& dir, const std::vector<std::string>& args,
                const std::string& threads = "1") {
  return RunVendrel(args, dir.path(), {{"VENDREL_THREADS", threads}});
}

// A failed assertion here returns from this helper only, not from the test that called it. A
// caller that must not go on has to ask HasFatalFailure, as RemovesWhatNoFileMatches does after
// its setup.
void RunOk(const TempDir& dir, const std::vector<std::string>& args) {
  const RunResult r = RunIn(dir, args);
  ASSERT_EQ(r.status, 0) << r.err;
}

void Remove(const std::string& path) { ASSERT_EQ(std::remove(path.c_str()), 0) << path; }

// Every entry under `root`, by its path below it: a file's contents, "<dir>" for a directory.
std::map<std::string, std::string> Snapshot(const std::string& root) {
  // Hidden files are listed too, so a file of removed resources left behind would show up. The map
  // orders entries by path, which makes two snapshots comparable whatever order the directory is
  // read in. Modes and times are not recorded.
  std::map<std::string, std::string> files;
  for (const auto& e : std::filesystem::recursive_directory_iterator(root)) {
    const std::string rel = std::filesystem::relative(e.path(), root).string();
    files[rel] = e.is_directory() ? "<dir>" : ReadFile(e.path().string());
  }
  return files;
}

// The definition `text` with the resources at `removed` taken out and the key `key`
// recorded, as the program writes it; and the removed ones as a definition of their own.
struct Split {
  std::string kept;
  std::string removed;
};
Split SplitDefinition(const std::string& text, const std::vector<size_t>& removed, NameKey key) {
  Vendrel v, gone;
  std::string err;
  EXPECT_TRUE(DecodeDefinition(text, &v, &err)) << err;
  // The list is made even when nothing is removed, so that it encodes as an empty list rather than
  // an absent one.
  gone.Resources.emplace();
  // The positions must be ascending. Going from the last to the first keeps the ones still to come
  // valid while resources are erased, and inserting at the front restores their order. With
  // positions 0 and 2 of a, b, c, first c and then a is taken: b is kept and the removed list is
  // a, c.
  for (size_t i = removed.size(); i-- > 0;) {
    gone.Resources->insert(gone.Resources->begin(), (*v.Resources)[removed[i]]);
    v.Resources->erase(v.Resources->begin() + static_cast<ptrdiff_t>(removed[i]));
  }
  // Only the kept definition records the key. The file of removed resources is a bare list with no
  // place for it, so the expected one has none either.
  RecordNameKey(&v.Custom, key);
  Split split;
  EXPECT_TRUE(EncodeDefinition(v, &split.kept, &err)) << err;
  EXPECT_TRUE(EncodeDefinition(gone, &split.removed, &err)) << err;
  return split;
}

// The file of removed resources, read back as a definition holding them.
std::string RemovedAsDefinition(const std::string& list) {
  Vendrel v;
  std::string err, text;
  // The list is wrapped as the resources of an otherwise empty definition and encoded again.
  // SplitDefinition's removed text passes through the same encoder, so the two compare by content,
  // not by how the list file is laid out.
  EXPECT_TRUE(DecodeDefinition("{\"resources\": " + list + "}", &v, &err)) << err << list;
  EXPECT_TRUE(EncodeDefinition(v, &text, &err)) << err;
  return text;
}

// Under this key st1/a.csv and st2/a.csv are two resources. Under the other one both files are
// a.csv and share a single resource.
const char kPathIni[] = "[Resources]\nnames = path\n";
const char kNameIni[] = "[Resources]\nnames = name\n";

struct PruneCase {
  const char* what;
  // After the tree src (b.txt, st1/a.csv, st1/c.csv, st2/a.csv) is made: the runs and changes
  // that lead to def.json.
  std::function<void(const TempDir&)> make;
  std::vector<std::string> config;   // PRUNE's and VERIFY's -c, if any
  // Ascending, since SplitDefinition erases from the back and relies on it.
  std::vector<size_t> removed;       // positions in the definition before PRUNE
  // In the order of the REMOVED lines, which is that of the positions above.
  std::vector<std::string> names;    // their DocumentNames
  NameKey key;                       // the key PRUNE writes under
};

TEST(PruneRun, RemovesWhatNoFileMatches) {
  // Without a configuration GEN keys resources by name, so the four files give three resources:
  // b.txt, a.csv and c.csv.
  const std::vector<std::string> gen = {"-t", "GEN", "-s", "src", "-o", "def.json"};
  // The arguments are taken by value, so gen itself stays as it is for the other cases.
  auto with = [](std::vector<std::string> args, const char* ini) {
    args.push_back("-c");
    args.push_back(ini);
    return args;
  };
  const PruneCase cases[] = {
      {"a file removed, by name",
       [&](const TempDir& d) {
         RunOk(d, gen);
         Remove(d / "src/b.txt");
       },
       {}, {0}, {"b.txt"}, NameKey::kName},
      {"files of one name, by name: nothing to remove",
       [&](const TempDir& d) { RunOk(d, gen); }, {}, {}, {}, NameKey::kName},
      {"the later of two files of a name removed, by name: the name stays",
       [&](const TempDir& d) {
         // By name, the shared resource a.csv describes st2/a.csv, the later of the two files.
         // Once that is gone st1/a.csv answers for the name, and it needs the same contents or the
         // VERIFY after the prune would find it changed.
         RunOk(d, gen);
         Remove(d / "src/st2/a.csv");
         WriteFile(d / "src/st1/a.csv", "2\n2\n");  // as the resource describes it
       },
       {}, {}, {}, NameKey::kName},
      {"a file removed, by path, the key from the record",
       [&](const TempDir& d) {
         // No configuration is passed to PRUNE here, so the key can only come from what GEN
         // recorded in def.json. Read by name instead, st1/a.csv and its like would match nothing.
         RunOk(d, with(gen, "path.ini"));
         Remove(d / "src/st1/a.csv");
         Remove(d / "src/b.txt");
       },
       {}, {0, 1}, {"b.txt", "st1/a.csv"}, NameKey::kPath},
      {"a switch from name to path: the resources keyed by name go",
       [&](const TempDir& d) {
         // The second GEN adds to the definition and leaves the old resources in it: b.txt, a.csv,
         // c.csv, then st1/a.csv, st1/c.csv and st2/a.csv. The key of b.txt is the same either
         // way, so it stays at position 0 and only positions 1 and 2 go.
         RunOk(d, gen);
         RunOk(d, with(gen, "path.ini"));
       },
       {}, {1, 2}, {"a.csv", "c.csv"}, NameKey::kPath},
      {"a switch from path to name",
       [&](const TempDir& d) {
         // The other way round, the path keys st1/a.csv, st1/c.csv and st2/a.csv stand at
         // positions 1 to 3, and the name keys added after them are kept.
         RunOk(d, with(gen, "path.ini"));
         RunOk(d, with(gen, "name.ini"));
       },
       {"-c", "name.ini"}, {1, 2, 3}, {"st1/a.csv", "st1/c.csv", "st2/a.csv"}, NameKey::kName},
      {"a later resource of a key, edited in",
       [&](const TempDir& d) {
         RunOk(d, gen);
         auto [v, err] = Load(configuration{}, d / "def.json", 1);
         ASSERT_EQ(err, "");
         // The list becomes b.txt, a.csv, c.csv, b.txt, b.txt. One copy keeps the Uid of the first
         // and the other gets its own below, so a resource counts as a repeat by its key, whatever
         // its Uid. The first of the key stays, and positions 3 and 4 are removed.
         v.Resources->push_back(v.Resources->front());
         v.Resources->push_back(v.Resources->back());
         v.Resources->back().Uid = "00000000-0000-4000-8000-000000000000";
         ASSERT_TRUE(SaveDefinition(v, d / "def.json", 1));
       },
       {}, {3, 4}, {"b.txt", "b.txt"}, NameKey::kName},
  };
  for (const PruneCase& c : cases) {
    // Each thread count gets a fresh tree and the same expectations, so neither the order of the
    // output nor the written files may depend on it.
    for (const char* threads : {"1", "8"}) {
      const std::string shown = std::string(c.what) + " on " + threads;
      TempDir dir;
      WriteFile(dir / "src/b.txt", "b\n");
      WriteFile(dir / "src/st1/a.csv", "1\n");
      WriteFile(dir / "src/st1/c.csv", "c\n");
      WriteFile(dir / "src/st2/a.csv", "2\n2\n");
      WriteFile(dir / "path.ini", kPathIni);
      WriteFile(dir / "name.ini", kNameIni);
      c.make(dir);
      // The assertions in make and its helpers leave only those functions. Without this check the
      // test would go on with a half-made tree and report misleading differences.
      if (testing::Test::HasFatalFailure()) return;
      // Read after the setup, since the positions in removed refer to the definition as PRUNE
      // finds it.
      const std::string before = ReadFile(dir / "def.json");
      // The task is in lower case here and in upper case in the other tests, so both spellings are
      // covered.
      std::vector<std::string> args = {"-t", "prune", "-s", "src", "-o", "def.json"};
      args.insert(args.end(), c.config.begin(), c.config.end());
      const RunResult r = RunIn(dir, args, threads);
      std::string lines;
      for (const std::string& name : c.names) lines += "REMOVED " + name + "\n";
      // The whole of stdout is compared, so an extra, missing or reordered REMOVED line fails the
      // case.
      EXPECT_EQ(r.out, lines + "Completed PRUNE\n") << shown;
      EXPECT_EQ(r.status, 0) << shown << "\n" << r.err;
      const Split split = SplitDefinition(before, c.removed, c.key);
      const std::string after = ReadFile(dir / "def.json");
      const std::string removed_file = dir / ".def.json.vendrel-prune";
      if (c.removed.empty()) {
        // Nothing to remove: the file is not written again.
        EXPECT_EQ(after, before) << shown;
        EXPECT_FALSE(testing_support::Exists(removed_file)) << shown;
        EXPECT_NE(StripLogDates(r.err).find("Removed 0 resources of 'def.json'"),
                  std::string::npos) << shown << r.err;
      } else {
        EXPECT_EQ(after, split.kept) << shown;
        EXPECT_EQ(RemovedAsDefinition(ReadFile(removed_file)), split.removed) << shown;
        const size_t n = c.removed.size();
        EXPECT_NE(StripLogDates(r.err).find(
                      "Removed " + std::to_string(n) + (n == 1 ? " resource" : " resources") +
                      " of 'def.json' that no file matches, written to "
                      "'./.def.json.vendrel-prune' to be restored by hand\n"),
                  std::string::npos)
            << shown << r.err;
      }
      // VERIFY gets the same configuration as PRUNE; under another key the resources would not
      // match the files.
      std::vector<std::string> verify = {"-t", "VERIFY", "-s", "src", "-o", "def.json"};
      verify.insert(verify.end(), c.config.begin(), c.config.end());
      const RunResult v = RunIn(dir, verify, threads);
      EXPECT_EQ(v.status, 0) << shown << "\n" << v.out;
      // A second prune has nothing left to remove and leaves the file as it is.
      const RunResult again = RunIn(dir, args, threads);
      EXPECT_EQ(again.out, "Completed PRUNE\n") << shown;
      EXPECT_EQ(ReadFile(dir / "def.json"), after) << shown;
    }
  }
}

// The runs that stop, and the dry run, leave every file as it was.
TEST(PruneRun, StopsAndTheDryRunWriteNothing) {
  // Shared by the rows whose output cannot be loaded. There it follows the line that gives the
  // cause, so those rows check the order of the two lines as well.
  const std::string load = "panic: Unable to load existing Vendrel defintion: ";
  const struct Case {
    const char* what;
    std::vector<std::string> args;
    int status;
    std::string out;
    std::string err_has;  // a line of stderr, without its date
  } cases[] = {
      {"the dry run", {"-s", "src", "-o", "def.json", "--dry-run"}, 0,
       "REMOVED b.txt\nCompleted PRUNE\n",
       "Would remove 1 resource of 'def.json' (dry run: nothing written)\n"},
      {"an empty source", {"-s", "empty", "-o", "def.json"}, 2, "",
       "panic: No file in 'empty': the 3 resources of 'def.json' are kept\n"},
      {"a missing output", {"-s", "src", "-o", "nosuch.json"}, 2, "",
       "stat nosuch.json: No such file or directory\n" + load + "nosuch.json\n"},
      {"an output that is no definition", {"-s", "src", "-o", "text.json"}, 2,
       "error: json: unexpected end of input at offset 1 (expected a value)\n",
       load + "text.json\n"},
      {"an output that is a directory", {"-s", "src", "-o", "empty"}, 2, "",
       "empty: not a regular file (a directory)\n" + load + "empty\n"},
      {"a missing source", {"-s", "nosuch", "-o", "def.json"}, 2, "",
       "panic: lstat nosuch: No such file or directory\n"},
  };
  for (const Case& c : cases) {
    TempDir dir;
    WriteFile(dir / "src/b.txt", "b\n");
    WriteFile(dir / "src/x/a.csv", "1\n");
    WriteFile(dir / "src/y/c.csv", "2\n");
    // A single opening bracket is a list cut after one byte, which is why the expected error names
    // offset 1.
    WriteFile(dir / "text.json", "[");
    // This directory serves two rows: as a source without any file, and as an output that is not a
    // regular file.
    ASSERT_EQ(::mkdir((dir / "empty").c_str(), 0755), 0);
    RunOk(dir, {"-t", "GEN", "-s", "src", "-o", "def.json"});
    // With b.txt gone there is something to prune in every row. The dry run has a resource to
    // report, and a run that should have stopped but pruned def.json would change the snapshot.
    Remove(dir / "src/b.txt");
    const auto before = Snapshot(dir.path());
    std::vector<std::string> args = {"-t", "PRUNE"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const RunResult r = RunIn(dir, args);
    EXPECT_EQ(r.status, c.status) << c.what << "\n" << r.err;
    EXPECT_EQ(r.out, c.out) << c.what;
    EXPECT_NE(StripLogDates(r.err).find(c.err_has), std::string::npos) << c.what << "\n" << r.err;
    EXPECT_EQ(Snapshot(dir.path()), before) << c.what;
  }
}

// ---- A directory that cannot be listed, as the user nobody (root lists any) ----

bool CanRunAsNobody() {
  // Only root can switch to another user. The trial run then shows that setpriv is installed and
  // allowed to do it, and it is not started at all for other users.
  return ::geteuid() == 0 && RunCommand({"setpriv", "--reuid=65534", "true"}, "/").status == 0;
}

// The group and the supplementary groups are dropped with the user, so no right of root's groups
// is left to the program.
RunResult AsNobody(const TempDir& dir, const std::vector<std::string>& args) {
  std::vector<std::string> argv{"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups",
                                BinaryPath()};
  argv.insert(argv.end(), args.begin(), args.end());
  return RunCommand(argv, dir.path(), {{"VENDREL_THREADS", "1"}});
}

// The listing yields only what is below root, so root itself is changed first. The program needs
// to own the directory to write def.json and the file beside it. lchown changes a symbolic link
// itself rather than its target.
void GiveToNobody(const std::string& root) {
  ASSERT_EQ(::chown(root.c_str(), 65534, 65534), 0);
  for (const auto& e : std::filesystem::recursive_directory_iterator(root)) {
    ASSERT_EQ(::lchown(e.path().c_str(), 65534, 65534), 0) << e.path();
  }
}

TEST(PruneRun, BelowADirectoryThatCannotBeListed) {
  if (!CanRunAsNobody()) GTEST_SKIP() << "not root, or no setpriv to run as nobody";
  const std::string locked = "open src/st1: Permission denied";
  const struct Case {
    const char* what;
    const char* ini;  // GEN's and the later runs' configuration
    std::string verify;
    std::string prune_out;
    std::string prune_log;
    // The two keys differ in what a name tells. The path st2/gone.csv shows that the file was not
    // in the locked st1, so PRUNE may remove it, and three resources are left to match. The bare
    // name gone.csv could be a file in st1, so all three unmatched resources are kept and gone.csv
    // is still missing afterwards.
    std::string after;  // VERIFY once st1 can be listed again
  } cases[] = {
      {"by path", kPathIni,
       "UNREADABLE src/st1: open: Permission denied\n"
       "UNREADABLE st1/a.csv: " + locked + "\nUNREADABLE st1/c.csv: " + locked +
           "\nMISSING st2/gone.csv\n"
           "Verified 4 resources: 1 match, 0 changed, 1 missing; 0 new, 3 unreadable, 0 "
           "shadowed\nCompleted VERIFY\n",
       "REMOVED st2/gone.csv\nCompleted PRUNE\n",
       "2 resources of 'def.json' may lie below directories that could not be listed: kept\n",
       "Verified 3 resources: 3 match, 0 changed, 0 missing; 0 new, 0 unreadable, 0 "
       "shadowed\nCompleted VERIFY\n"},
      {"by name", kNameIni,
       "UNREADABLE src/st1: open: Permission denied\n"
       "MISSING a.csv\nMISSING c.csv\nMISSING gone.csv\n"
       "Verified 4 resources: 1 match, 0 changed, 3 missing; 0 new, 1 unreadable, 0 "
       "shadowed\n3 missing resources may lie below directories that could not be listed\n"
       "Completed VERIFY\n",
       "Completed PRUNE\n",
       "3 resources of 'def.json' may lie below directories that could not be listed: kept\n",
       "MISSING gone.csv\nVerified 4 resources: 3 match, 0 changed, 1 missing; 0 new, 0 "
       "unreadable, 0 shadowed\nCompleted VERIFY\n"},
  };
  for (const Case& c : cases) {
    TempDir dir;
    WriteFile(dir / "src/b.txt", "b\n");
    WriteFile(dir / "src/st1/a.csv", "1\n");
    WriteFile(dir / "src/st1/c.csv", "c\n");
    WriteFile(dir / "src/st2/gone.csv", "g\n");
    WriteFile(dir / "k.ini", c.ini);
    // GEN runs while every directory can still be listed, so the definition holds all four files
    // before one is removed and st1 is locked.
    RunOk(dir, {"-t", "GEN", "-s", "src", "-o", "def.json", "-c", "k.ini"});
    Remove(dir / "src/st2/gone.csv");
    GiveToNobody(dir.path());
    // Mode 0 shuts out the owner too, but not root, so the runs that follow must go through
    // AsNobody.
    ASSERT_EQ(::chmod((dir / "src/st1").c_str(), 0), 0);
    const std::vector<std::string> config = {"-s", "src", "-o", "def.json", "-c", "k.ini"};
    auto task = [&](const char* word) {
      std::vector<std::string> args = {"-t", word};
      args.insert(args.end(), config.begin(), config.end());
      return args;
    };
    const RunResult verify = AsNobody(dir, task("VERIFY"));
    EXPECT_EQ(verify.out, c.verify) << c.what;
    EXPECT_EQ(verify.status, 1) << c.what;
    const std::string before = ReadFile(dir / "def.json");
    const RunResult prune = AsNobody(dir, task("PRUNE"));
    EXPECT_EQ(prune.out, c.prune_out) << c.what;
    // The status is 1 for both keys, even by path where a resource was removed: a directory that
    // could not be listed leaves the run incomplete.
    EXPECT_EQ(prune.status, 1) << c.what << "\n" << prune.err;
    const std::string log = StripLogDates(prune.err);
    EXPECT_NE(log.find(locked + "\n"), std::string::npos) << c.what << "\n" << log;
    EXPECT_NE(log.find(c.prune_log), std::string::npos) << c.what << "\n" << log;
    // This picks the row in which nothing is removed, by name; there the definition must be
    // untouched.
    if (c.prune_out == "Completed PRUNE\n") {
      EXPECT_EQ(ReadFile(dir / "def.json"), before) << c.what;
    }
    // With st1 open again, VERIFY shows that the resources PRUNE kept do describe files that were
    // there all along.
    ASSERT_EQ(::chmod((dir / "src/st1").c_str(), 0755), 0);
    const RunResult after = AsNobody(dir, task("VERIFY"));
    EXPECT_EQ(after.out, c.after) << c.what;
  }
}

// The name is hidden and lies in the definition's own directory. A bare file name gets "./" in
// front, which is the form the log message in RemovesWhatNoFileMatches quotes.
TEST(PruneRun, RemovedFileName) {
  EXPECT_EQ(RemovedFileName("def.json"), "./.def.json.vendrel-prune");
  EXPECT_EQ(RemovedFileName("/x/y/def.json"), "/x/y/.def.json.vendrel-prune");
}

}  // namespace
}  // namespace vendrel
