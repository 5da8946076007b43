// PLAN, the parts of GEN and MERGE end to end: over a table of trees and numbers of parts, the
// parts run in a shuffled order and merged must give the definition one GEN over the tree
// writes, but for identifiers and dates of issue, new and over an existing definition. Also
// a part killed and run again, the refusals of MERGE (a missing part, a part of another plan,
// a part given twice, a file that only looks like a part, other settings), the scheduler's
// index in the environment, and a tree changed between the plan and the parts.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <map>
#include <numeric>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "support/cluster.h"
#include "support/fixtures.h"
#include "support/listing.h"
#include "support/run.h"
#include "support/same_text.h"
#include "support/switches.h"
#include "vendrel/base/fast_paths.h"
#include "vendrel/tasks/merge.h"
#include "vendrel/tasks/plan.h"

namespace {

namespace fs = std::filesystem;
using testing_support::EnvList;
using testing_support::MakeMixedTree;
using testing_support::MaskedDefinition;
using testing_support::ReadDefinition;
using testing_support::ReadFile;
using testing_support::RegularFiles;
using testing_support::RunOk;
using testing_support::RunResult;
using testing_support::RunVendrel;
using testing_support::StripLogDates;
using testing_support::TempDir;
using testing_support::WriteFile;

vendrel::Plan PlanAt(const std::string& path) {
  vendrel::Plan plan;
  std::string err;
  EXPECT_TRUE(vendrel::ReadPlan(path, &plan, &err)) << err;
  return plan;
}

// PLAN of `src` into `parts` parts, every part in an order shuffled by `seed` into the
// directory "parts", and MERGE into `output`; all in `dir`.
RunResult PlanPartsMerge(const std::string& dir, const std::string& src, size_t parts,
                         const std::string& output, unsigned seed, const EnvList& env = {},
                         const std::vector<std::string>& config = {}) {
  RunResult plan =
      RunOk("PLAN", {"-t", "PLAN", "-s", src, "-o", "plan.json", "--parts", std::to_string(parts)},
            dir, env);
  EXPECT_EQ(plan.out, "Created VENDREL plan: plan.json\nCompleted PLAN\n");
  std::vector<size_t> order(parts);
  std::iota(order.begin(), order.end(), 0);
  std::shuffle(order.begin(), order.end(), std::mt19937(seed));
  fs::create_directories(dir + "/parts");
  for (size_t k : order) {
    // Names that do not tell the part: MERGE goes by what each part says.
    const std::string name = "parts/p" + std::to_string((k * 7919 + 13) % 100003) + ".json";
    std::vector<std::string> args = {"-t",     "GEN",       "-s",     src,
                                     "-o",     name,        "--plan", "plan.json",
                                     "--part", std::to_string(k)};
    args.insert(args.end(), config.begin(), config.end());
    RunOk("part " + std::to_string(k), args, dir, env);
  }
  std::vector<std::string> args = {"-t", "MERGE", "--plan", "plan.json", "-s", "parts", "-o",
                                   output};
  args.insert(args.end(), config.begin(), config.end());
  RunResult merge = RunOk("MERGE", args, dir, env);
  EXPECT_EQ(merge.out, "Created VENDREL definition: " + output + "\nCompleted MERGE\n");
  return merge;
}

// The number of files the log says are not described for sharing a later file's name; 0
// when it says nothing of them.
long SharedCount(const std::string& log) {
  const std::string tail = " files share their name with a later file and are not described";
  const std::string one = "1 file shares its name with a later file and is not described";
  if (log.find(one) != std::string::npos) return 1;
  const size_t at = log.find(tail);
  if (at == std::string::npos) return 0;
  size_t start = at;
  while (start > 0 && log[start - 1] >= '0' && log[start - 1] <= '9') --start;
  return std::stol(log.substr(start, at - start));
}

struct TreeRow {
  const char* name;
  int files;  // about; the tree adds its odd entries
  std::vector<size_t> parts;
};

TEST(Merge, GivesWhatOneGenWritesForEveryTreeAndNumberOfParts) {
  const std::vector<TreeRow> rows = {
      {"a small mixed tree", 30, {1, 2, 3, 7, 60}},
      {"a larger mixed tree", 200, {3, 7}},
      {"a tree of a few files", 12, {2, 40}},
  };
  // Four threads, not one per CPU: two dozen runs of a few processes each start fewer.
  const EnvList env = {{"VENDREL_THREADS", "4"}};
  unsigned seed = 1;
  for (const TreeRow& row : rows) {
    for (size_t parts : row.parts) {
      for (const bool existing : {false, true}) {
        SCOPED_TRACE(std::string(row.name) + ", " + std::to_string(parts) + " parts, " +
                     (existing ? "over an existing definition" : "new"));
        TempDir tmp;
        MakeMixedTree(tmp / "src", row.files, seed);
        if (existing) {
          // An earlier definition of another tree that shares names with this one and has
          // one of its own: both runs load it, replace in it and append to it.
          TempDir other;
          MakeMixedTree(other / "src", row.files / 2 + 6, seed + 1000);
          WriteFile(other / "src/only-before.txt", "old\n");
          RunOk("GEN of the earlier tree", {"-t", "GEN", "-s", "src", "-o", "old.json"},
                other.path());
          fs::copy_file(other / "old.json", tmp / "whole.json");
          fs::copy_file(other / "old.json", tmp / "merged.json");
        }
        RunOk("GEN", {"-t", "GEN", "-s", "src", "-o", "whole.json"}, tmp.path(), env);
        PlanPartsMerge(tmp.path(), "src", parts, "merged.json", seed++, env);
        const std::string whole = ReadFile(tmp / "whole.json");
        const std::string merged = ReadFile(tmp / "merged.json");
        EXPECT_TRUE(testing_support::SameText(MaskedDefinition(merged), MaskedDefinition(whole)));
        // The comparison compares something: the tree's names are there.
        EXPECT_NE(whole.find("\"documentName\": \"big.bin\""), std::string::npos);
        const vendrel::Plan plan = PlanAt(tmp / "plan.json");
        EXPECT_EQ(plan.ranges.size(), parts);
        int64_t files = 0;
        for (const vendrel::PlanRange& r : plan.ranges) files += r.files;
        // Every entry of the walk but directories: regular files, links, the pipe, the socket.
        EXPECT_EQ(files, static_cast<int64_t>(RegularFiles(tmp / "src").size()) + 5);
      }
    }
  }
}

// Under either key MERGE writes what GEN writes, and says of the files that share a name
// with a later one (within a part and across parts) what GEN says: how many.
TEST(Merge, FollowsTheNamesKeyAndCountsSharedNamesAsGenDoes) {
  const EnvList env = {{"VENDREL_THREADS", "4"}};
  unsigned seed = 500;
  for (const char* names : {"name", "path"}) {
    for (const size_t parts : {1, 3, 7}) {
      SCOPED_TRACE(std::string("names = ") + names + ", " + std::to_string(parts) + " parts");
      TempDir tmp;
      MakeMixedTree(tmp / "src", 60, seed);
      // The same names in several directories, so that parts cut between them.
      for (const char* dir : {"src/a1", "src/m5/deep", "src/z9"}) {
        WriteFile(tmp / (std::string(dir) + "/obs_01.csv"), std::string(dir) + "\n");
        WriteFile(tmp / (std::string(dir) + "/README.txt"), "read me\n");
      }
      WriteFile(tmp / "keys.ini", std::string("[Resources]\nnames = ") + names + "\n");
      const std::vector<std::string> config = {"-c", "keys.ini"};
      std::vector<std::string> gen = {"-t", "GEN", "-s", "src", "-o", "whole.json"};
      gen.insert(gen.end(), config.begin(), config.end());
      const RunResult whole = RunOk("GEN", gen, tmp.path(), env);
      const RunResult merge =
          PlanPartsMerge(tmp.path(), "src", parts, "merged.json", seed++, env, config);
      EXPECT_TRUE(testing_support::SameText(MaskedDefinition(ReadFile(tmp / "merged.json")),
                                            MaskedDefinition(ReadFile(tmp / "whole.json"))));
      const long shared = SharedCount(whole.err);
      if (std::string(names) == "name") {
        EXPECT_GE(shared, 4) << whole.err;
      } else {
        EXPECT_EQ(shared, 0) << whole.err;
        EXPECT_NE(ReadFile(tmp / "whole.json").find("\"documentName\": \"m5/deep/obs_01.csv\""),
                  std::string::npos);
      }
      EXPECT_EQ(SharedCount(merge.err), shared) << merge.err;
    }
  }
}

// The lines of a run's log that speak of the key, dates stripped.
std::string KeyLines(const std::string& err) {
  std::string lines;
  const std::string log = StripLogDates(err);
  for (size_t at = 0; at < log.size();) {
    const size_t end = std::min(log.find('\n', at), log.size());
    const std::string line = log.substr(at, end - at);
    if (line.find("keyed by") != std::string::npos) lines += line + "\n";
    at = end + 1;
  }
  return lines;
}

// MERGE writes GEN's bytes, identifiers and dates aside, and GEN's lines about the key: over
// names that are not UTF-8 (written as \ufffd by both), under either key, new and over a
// definition keyed either way.
TEST(Merge, WritesGensBytesAndKeyLinesOverNamesNotUtf8AndEitherKey) {
  const EnvList env = {{"VENDREL_THREADS", "4"}};
  unsigned seed = 900;
  for (const char* names : {"name", "path"}) {
    for (const char* before : {"", "name", "path"}) {
      for (const size_t parts : {1, 3, 7}) {
        SCOPED_TRACE(std::string("names = ") + names + ", " + std::to_string(parts) + " parts, " +
                     (*before ? std::string("over a definition keyed by ") + before : "new"));
        TempDir tmp;
        MakeMixedTree(tmp / "src", 40, seed);
        // Stray bytes in names, one of them in two directories and so shared under `name`.
        for (const char* dir : {"src/a0", "src/m\xe9" "dia", "src/z9"}) {
          WriteFile(tmp / (std::string(dir) + "/caf\xe8.csv"), std::string(dir) + "\n");
        }
        WriteFile(tmp / "src/z9/\xff\xfe.bin", "bytes\n");
        WriteFile(tmp / "src/z9/real \xef\xbf\xbd.txt", "a replacement character\n");
        WriteFile(tmp / "keys.ini", std::string("[Resources]\nnames = ") + names + "\n");
        const std::vector<std::string> config = {"-c", "keys.ini"};
        if (*before) {
          // The same tree described under `before`, with a file of its own.
          WriteFile(tmp / "before.ini", std::string("[Resources]\nnames = ") + before + "\n");
          WriteFile(tmp / "src/only-before/old.txt", "old\n");
          RunOk("the earlier GEN",
                {"-t", "GEN", "-s", "src", "-o", "whole.json", "-c", "before.ini"}, tmp.path(),
                env);
          fs::remove_all(tmp / "src/only-before");
          fs::copy_file(tmp / "whole.json", tmp / "merged.json");
        }
        std::vector<std::string> gen = {"-t", "GEN", "-s", "src", "-o", "whole.json"};
        gen.insert(gen.end(), config.begin(), config.end());
        const RunResult whole = RunOk("GEN", gen, tmp.path(), env);
        const RunResult merge =
            PlanPartsMerge(tmp.path(), "src", parts, "merged.json", seed++, env, config);
        const std::string text = ReadFile(tmp / "whole.json");
        EXPECT_TRUE(testing_support::SameText(MaskedDefinition(ReadFile(tmp / "merged.json")),
                                              MaskedDefinition(text)));
        // What is compared holds what the rows are about.
        EXPECT_NE(text.find("caf\\ufffd.csv"), std::string::npos);
        EXPECT_EQ(text.find("\xef\xbf\xbd"), std::string::npos) << "U+FFFD written raw";
        const std::string keyed = KeyLines(whole.err);
        if (*before != '\0' && std::string(before) != names) {
          EXPECT_NE(keyed.find("keyed by"), std::string::npos) << whole.err;
        }
        // The same lines but for the output's name.
        std::string merged_keyed = KeyLines(merge.err);
        for (size_t at; (at = merged_keyed.find("'merged.json'")) != std::string::npos;) {
          merged_keyed.replace(at, 13, "'whole.json'");
        }
        EXPECT_EQ(merged_keyed, keyed) << merge.err;
      }
    }
  }
}

TEST(Merge, ASourceThatIsOneFileIsOnePartAndTheRestEmpty) {
  TempDir tmp;
  WriteFile(tmp / "one.csv", "a,b\n1,2\n");
  RunOk("GEN", {"-t", "GEN", "-s", "one.csv", "-o", "whole.json"}, tmp.path());
  PlanPartsMerge(tmp.path(), "one.csv", 3, "merged.json", 5);
  EXPECT_TRUE(testing_support::SameText(MaskedDefinition(ReadFile(tmp / "merged.json")),
                                        MaskedDefinition(ReadFile(tmp / "whole.json"))));
  const vendrel::Plan plan = PlanAt(tmp / "plan.json");
  EXPECT_EQ(plan.ranges[0].files, 1);
  EXPECT_FALSE(plan.ranges[1].first.has_value());
  EXPECT_FALSE(plan.ranges[2].first.has_value());
}

// The part's index the way each scheduler gives it.
TEST(Merge, APartTakesItsIndexFromTheScheduler) {
  TempDir tmp;
  MakeMixedTree(tmp / "src", 30, 7);
  RunOk("PLAN", {"-t", "PLAN", "-s", "src", "-o", "plan.json", "--parts", "4"}, tmp.path());
  const std::string uid = PlanAt(tmp / "plan.json").uid;
  struct Row {
    const char* name;
    EnvList env;
    std::vector<std::string> extra;
    int part;  // -1: refused
    std::string message;
  };
  const std::vector<Row> rows = {
      {"a Slurm array from 0", {{"SLURM_ARRAY_TASK_ID", "2"}, {"SLURM_ARRAY_TASK_MIN", "0"}}, {}, 2, ""},
      // `sbatch --array=1` of the same script runs part 1 again.
      {"a Slurm array of one task", {{"SLURM_ARRAY_TASK_ID", "1"}, {"SLURM_ARRAY_TASK_MIN", "1"}}, {}, 1, ""},
      {"a Slurm task without its minimum", {{"SLURM_ARRAY_TASK_ID", "1"}}, {}, 1, ""},
      {"a Kubernetes Indexed Job", {{"JOB_COMPLETION_INDEX", "3"}}, {}, 3, ""},
      {"--part before Kubernetes", {{"JOB_COMPLETION_INDEX", "3"}}, {"--part", "0"}, 0, ""},
      {"--part before Slurm", {{"SLURM_ARRAY_TASK_ID", "3"}, {"SLURM_ARRAY_TASK_MIN", "3"}}, {"--part", "2"}, 2, ""},
      {"--part before both", {{"SLURM_ARRAY_TASK_ID", "3"}, {"JOB_COMPLETION_INDEX", "1"}}, {"--part", "0"}, 0, ""},
      {"Slurm before Kubernetes", {{"SLURM_ARRAY_TASK_ID", "1"}, {"JOB_COMPLETION_INDEX", "3"}}, {}, 1, ""},
      {"no index at all", {}, {}, -1,
       "panic: Missing 'part' parameter: give --part K, or run as a task of a Slurm array "
       "(SLURM_ARRAY_TASK_ID) or of a Kubernetes Indexed Job (JOB_COMPLETION_INDEX)\n"},
      {"an index past the plan", {{"JOB_COMPLETION_INDEX", "4"}}, {}, -1,
       "panic: Invalid part from JOB_COMPLETION_INDEX: '4': the plan has parts 0 to 3\n"},
      {"a task of an array from 100",
       {{"SLURM_ARRAY_TASK_ID", "101"}, {"SLURM_ARRAY_TASK_MIN", "100"}}, {}, -1,
       "panic: Invalid part from SLURM_ARRAY_TASK_ID: '101': the plan has parts 0 to 3\n"},
      {"--part past the plan over a Slurm index", {{"SLURM_ARRAY_TASK_ID", "1"}}, {"--part", "4"}, -1,
       "panic: Invalid part from --part: '4': the plan has parts 0 to 3\n"},
      {"a part that is no number", {}, {"--part", "-1"}, -1,
       "panic: Invalid part from --part: '-1': the plan has parts 0 to 3\n"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    std::vector<std::string> args = {"-t", "GEN", "-s", "src", "-o", "part.json", "--plan",
                                     "plan.json"};
    args.insert(args.end(), row.extra.begin(), row.extra.end());
    fs::remove(tmp / "part.json");
    const RunResult r = RunVendrel(args, tmp.path(), row.env);
    if (row.part < 0) {
      EXPECT_EQ(r.status, 2);
      EXPECT_EQ(r.err, row.message);
      EXPECT_FALSE(fs::exists(tmp / "part.json"));
      continue;
    }
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(ReadFile(tmp / "part.json")
                  .find("\"title\": \"vendrel part " + std::to_string(row.part) + " of 4, plan " +
                        uid + "\""),
              std::string::npos);
  }
}

// MERGE refuses what would not give one GEN's definition, naming the part, and leaves the
// output as it was.
TEST(Merge, RefusesPartsThatDoNotMakeThePlan) {
  struct Row {
    const char* name;
    // Changes `dir` (src, plan.json, parts with p0-p2.json, merged.json: GEN's); returns the
    // message expected after "panic: ", a "%" standing for the plan's identifier.
    std::function<std::string(const TempDir& dir)> change;
  };
  const std::vector<Row> rows = {
      {"a missing part",
       [](const TempDir& d) {
         fs::remove(d / "parts/p1.json");
         return "Missing part 1 of 3 of plan % in parts";
       }},
      {"a part of another plan",
       [](const TempDir& d) {
         RunOk("PLAN again", {"-t", "PLAN", "-s", "src", "-o", "other.json", "--parts", "3"},
               d.path());
         RunOk("part of the other plan",
               {"-t", "GEN", "-s", "src", "-o", "parts/q.json", "--plan", "other.json", "--part", "1"},
               d.path());
         return "Part of another plan: parts/q.json (plan " + PlanAt(d / "other.json").uid +
                ", not %)";
       }},
      {"a part given twice",
       [](const TempDir& d) {
         fs::copy_file(d / "parts/p2.json", d / "parts/p2-copy.json");
         return std::string("Part 2 given twice: parts/p2-copy.json and parts/p2.json");
       }},
      {"a part cut short",
       [](const TempDir& d) {
         const std::string text = ReadFile(d / "parts/p1.json");
         WriteFile(d / "parts/p1.json", text.substr(0, text.size() / 2));
         return std::string("Not a part of plan %: parts/p1.json");
       }},
      {"a definition with a part's title but no part record",
       [](const TempDir& d) {
         std::string text = ReadFile(d / "parts/p1.json");
         const size_t at = text.find("\"vendrelPart\"");
         text.replace(at, 13, "\"otherThing\"");
         WriteFile(d / "parts/p1.json", text);
         return std::string("Not a part of plan %: parts/p1.json");
       }},
      {"a part made with another author",
       [](const TempDir& d) {
         WriteFile(d / "other.ini", "[Resources]\nauthor = Someone Else\n");
         RunOk("part with other settings",
               {"-t", "GEN", "-s", "src", "-o", "parts/p2.json", "--plan", "plan.json", "--part",
                "2", "-c", "other.ini"},
               d.path());
         return std::string(
             "Part 2 made with other settings (author 'Someone Else', here ''): parts/p2.json");
       }},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    TempDir tmp;
    MakeMixedTree(tmp / "src", 30, 3);
    RunOk("PLAN", {"-t", "PLAN", "-s", "src", "-o", "plan.json", "--parts", "3"}, tmp.path());
    fs::create_directories(tmp / "parts");
    for (int k = 0; k < 3; ++k) {
      RunOk("part", {"-t", "GEN", "-s", "src", "-o", "parts/p" + std::to_string(k) + ".json",
                     "--plan", "plan.json", "--part", std::to_string(k)},
            tmp.path());
    }
    // An existing output, which a refusal leaves as it was.
    RunOk("GEN", {"-t", "GEN", "-s", "src", "-o", "merged.json"}, tmp.path());
    const std::string before = ReadFile(tmp / "merged.json");
    std::string expected = row.change(tmp);
    const std::string uid = PlanAt(tmp / "plan.json").uid;
    for (size_t at; (at = expected.find('%')) != std::string::npos;) expected.replace(at, 1, uid);
    const RunResult r = RunVendrel(
        {"-t", "MERGE", "--plan", "plan.json", "-s", "parts", "-o", "merged.json"}, tmp.path());
    EXPECT_EQ(r.status, 2);
    const std::string err = StripLogDates(r.err);
    EXPECT_EQ(err.substr(err.rfind("panic: ")), "panic: " + expected + "\n");
    EXPECT_TRUE(testing_support::SameText(ReadFile(tmp / "merged.json"), before));
  }
}

TEST(Merge, LeavesOtherFilesOfThePartsDirectoryAlone) {
  TempDir tmp;
  MakeMixedTree(tmp / "src", 30, 11);
  RunOk("GEN", {"-t", "GEN", "-s", "src", "-o", "whole.json"}, tmp.path());
  fs::create_directories(tmp / "parts/sub");
  WriteFile(tmp / "parts/README", "the parts of tonight's run\n");
  fs::copy_file(tmp / "whole.json", tmp / "parts/a-definition.json");
  WriteFile(tmp / "parts/sub/x.json", "{}");
  PlanPartsMerge(tmp.path(), "src", 3, "merged.json", 4);
  EXPECT_TRUE(testing_support::SameText(MaskedDefinition(ReadFile(tmp / "merged.json")),
                                        MaskedDefinition(ReadFile(tmp / "whole.json"))));
  EXPECT_EQ(ReadFile(tmp / "parts/README"), "the parts of tonight's run\n");
  EXPECT_TRUE(testing_support::SameText(ReadFile(tmp / "parts/a-definition.json"),
                                        ReadFile(tmp / "whole.json")));
}

// A part killed while it reads leaves nothing MERGE takes for a part; run again, it
// replaces whatever stood there, and the merge is GEN's.
TEST(Merge, APartKilledAndRunAgainMergesAsGen) {
  TempDir tmp;
  MakeMixedTree(tmp / "src", 40, 21);
  // A file that takes a while to read, so the part is killed within its walk.
  {
    const std::string slow = tmp / "src/b/slow.bin";
    WriteFile(slow, "");
    fs::resize_file(slow, uintmax_t{768} << 20);  // sparse: no room on the disk
  }
  RunOk("GEN", {"-t", "GEN", "-s", "src", "-o", "whole.json"}, tmp.path());
  RunOk("PLAN", {"-t", "PLAN", "-s", "src", "-o", "plan.json", "--parts", "3"}, tmp.path());
  const vendrel::Plan plan = PlanAt(tmp / "plan.json");
  size_t slow_part = 0;
  for (size_t k = 0; k < plan.ranges.size(); ++k) {
    if (plan.ranges[k].bytes >= (int64_t{768} << 20)) slow_part = k;
  }
  fs::create_directories(tmp / "parts");
  for (size_t k = 0; k < 3; ++k) {
    if (k == slow_part) continue;
    RunOk("part", {"-t", "GEN", "-s", "src", "-o", "parts/p" + std::to_string(k) + ".json",
                   "--plan", "plan.json", "--part", std::to_string(k)},
          tmp.path());
  }
  // Where the killed run writes stands the same part of an earlier plan, cut short: a
  // damaged part, which only a part replaces.
  RunOk("an earlier PLAN", {"-t", "PLAN", "-s", "src", "-o", "earlier.json", "--parts", "3"},
        tmp.path());
  const std::string earlier = PlanAt(tmp / "earlier.json").uid;
  RunOk("the earlier part", {"-t", "GEN", "-s", "src", "-o", "parts/slow.json", "--plan",
                             "earlier.json", "--part", std::to_string(slow_part)},
        tmp.path());
  const std::string old_part = ReadFile(tmp / "parts/slow.json").substr(0, 600);
  WriteFile(tmp / "parts/slow.json", old_part);
  const std::string part_file = "parts/slow.json";
  testing_support::Started run = testing_support::StartCommand(
      {testing_support::BinaryPath(), "-t", "GEN", "-s", "src", "-o", part_file, "--plan",
       "plan.json", "--part", std::to_string(slow_part)},
      tmp.path(), {{"VENDREL_THREADS", "1"}});
  ASSERT_GT(run.pid, 0);
  // Killed as soon as it has made its temporary file, while it reads the slow file (looked
  // for up to the harness's deadline; the run takes far longer than a look).
  const auto deadline = std::chrono::steady_clock::now() +
                        std::chrono::seconds(testing_support::DefaultTimeoutSeconds());
  bool temporary = false;
  while (!temporary && std::chrono::steady_clock::now() < deadline &&
         !testing_support::HasEnded(run)) {
    for (const auto& e : fs::directory_iterator(tmp / "parts")) {
      temporary = temporary || e.path().filename().string().rfind(".slow.json", 0) == 0;
    }
    if (!temporary) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  ASSERT_TRUE(temporary) << "no temporary file of the part's run";
  ASSERT_EQ(::kill(run.pid, SIGKILL), 0);
  const RunResult killed = testing_support::Finish(run);
  EXPECT_EQ(killed.status, 128 + SIGKILL) << killed.err;
  EXPECT_EQ(ReadFile(tmp / part_file), old_part);
  // MERGE takes the old file for what it is, and the killed run's work file for nothing.
  const RunResult early = RunVendrel(
      {"-t", "MERGE", "--plan", "plan.json", "-s", "parts", "-o", "merged.json"}, tmp.path());
  EXPECT_EQ(early.status, 2);
  EXPECT_NE(early.err.find("panic: Part of another plan: parts/slow.json (plan " + earlier),
            std::string::npos)
      << early.err;
  RunOk("the part again", {"-t", "GEN", "-s", "src", "-o", part_file, "--plan", "plan.json",
                           "--part", std::to_string(slow_part)},
        tmp.path());
  RunOk("MERGE", {"-t", "MERGE", "--plan", "plan.json", "-s", "parts", "-o", "merged.json"},
        tmp.path());
  EXPECT_TRUE(testing_support::SameText(MaskedDefinition(ReadFile(tmp / "merged.json")),
                                        MaskedDefinition(ReadFile(tmp / "whole.json"))));
}

// Files added, removed and replaced between PLAN and the parts: each file of the tree as the
// parts see it is in exactly one part, and the merge is GEN's over the changed tree.
TEST(Merge, ATreeChangedAfterThePlanIsDescribedOnceInAll) {
  TempDir tmp;
  // Names of their own, so that each file is one resource and the parts can be counted.
  for (int i = 0; i < 60; ++i) {
    WriteFile(tmp / ("src/d" + std::to_string(i % 6) + "/s" + std::to_string(i % 3) + "/f" +
                     std::to_string(i) + ".txt"),
              std::string(static_cast<size_t>(i * 50), 'x'));
  }
  RunOk("PLAN", {"-t", "PLAN", "-s", "src", "-o", "plan.json", "--parts", "5"}, tmp.path());
  const vendrel::Plan plan = PlanAt(tmp / "plan.json");
  // The first file of a range removed, a file put just before another range, files before
  // everything and after everything, a directory where a boundary's directory was.
  const std::string first2 = *plan.ranges[2].first;
  const std::string first3 = *plan.ranges[3].first;
  fs::remove(tmp / ("src/" + first2));
  WriteFile(tmp / ("src/" + first3.substr(0, first3.rfind('/')) + "/a-before.txt"), "b\n");
  WriteFile(tmp / "src/0-first.txt", "0\n");
  WriteFile(tmp / "src/zz/last.txt", "z\n");
  const std::string first4 = *plan.ranges[4].first;
  const std::string dir4 = first4.substr(0, first4.find('/'));
  fs::rename(tmp / ("src/" + dir4), tmp / "moved");
  WriteFile(tmp / ("src/" + dir4), "now a file\n");
  WriteFile(tmp / ("src/" + dir4 + ".new/inside.txt"), "i\n");
  RunOk("GEN", {"-t", "GEN", "-s", "src", "-o", "whole.json"}, tmp.path());
  fs::create_directories(tmp / "parts");
  std::map<std::string, int> described;
  for (int k = 4; k >= 0; --k) {
    const std::string part = "parts/p" + std::to_string(k) + ".json";
    RunOk("part", {"-t", "GEN", "-s", "src", "-o", part, "--plan", "plan.json", "--part",
                   std::to_string(k)},
          tmp.path());
    const testing_support::ReadBack back = ReadDefinition(tmp / part);
    ASSERT_TRUE(back.ok) << back.err;
    for (const std::string& name : testing_support::ResourceNames(back.v)) ++described[name];
  }
  std::map<std::string, int> expected;
  for (const std::string& rel : RegularFiles(tmp / "src")) {
    expected[fs::path(rel).filename().string()] = 1;
  }
  EXPECT_EQ(described, expected);
  RunOk("MERGE", {"-t", "MERGE", "--plan", "plan.json", "-s", "parts", "-o", "merged.json"},
        tmp.path());
  EXPECT_TRUE(testing_support::SameText(MaskedDefinition(ReadFile(tmp / "merged.json")),
                                        MaskedDefinition(ReadFile(tmp / "whole.json"))));
}

TEST(Merge, PlanAndMergeStopWithoutWhatTheyNeed) {
  TempDir tmp;
  WriteFile(tmp / "src/a.txt", "a\n");
  WriteFile(tmp / "bad-plan.json", "{\"content-type\": \"application/json\"}");
  struct Row {
    const char* name;
    std::vector<std::string> args;
    std::string err;  // the last line
  };
  const std::vector<Row> rows = {
      {"PLAN without --parts", {"-t", "PLAN", "-s", "src", "-o", "p.json"},
       "panic: Missing 'parts' parameter\n"},
      {"PLAN into no parts", {"-t", "PLAN", "-s", "src", "-o", "p.json", "--parts", "0"},
       "panic: Invalid 'parts' parameter: '0' (from 1 to 100000)\n"},
      {"PLAN into too many", {"-t", "PLAN", "-s", "src", "-o", "p.json", "--parts", "100001"},
       "panic: Invalid 'parts' parameter: '100001' (from 1 to 100000)\n"},
      {"PLAN without output", {"-t", "PLAN", "-s", "src", "--parts", "2"},
       "panic: Missing 'output' parameter\n"},
      {"MERGE without a plan", {"-t", "MERGE", "-s", "parts", "-o", "m.json"},
       "panic: Missing 'plan' parameter\n"},
      {"GEN with --part but no plan", {"-t", "GEN", "-s", "src", "-o", "m.json", "--part", "1"},
       "panic: Missing 'plan' parameter\n"},
      {"GEN with a plan that is none",
       {"-t", "GEN", "-s", "src", "-o", "m.json", "--plan", "bad-plan.json", "--part", "0"},
       "panic: Unable to read plan: bad-plan.json\n"},
      {"MERGE with a plan that is missing",
       {"-t", "MERGE", "-s", "src", "-o", "m.json", "--plan", "none.json"},
       "panic: Unable to read plan: none.json\n"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const RunResult r = RunVendrel(row.args, tmp.path());
    EXPECT_EQ(r.status, 2);
    const std::string err = StripLogDates(r.err);
    EXPECT_EQ(err.substr(err.rfind("panic: ")), row.err);
    EXPECT_FALSE(fs::exists(tmp / "m.json"));
    EXPECT_FALSE(fs::exists(tmp / "p.json"));
  }
}

// A file of the part that cannot be read ends the part as it ends GEN: the scheduler sees
// the task fail.
TEST(Merge, AnUnreadableFileFailsItsPartOnly) {
  TempDir tmp;
  WriteFile(tmp / "src/a/one.txt", "1\n");
  WriteFile(tmp / "src/b/two.txt", "2\n");
  WriteFile(tmp / "src/c/three.txt", "3\n");
  RunOk("PLAN", {"-t", "PLAN", "-s", "src", "-o", "plan.json", "--parts", "3"}, tmp.path());
  ASSERT_EQ(*PlanAt(tmp / "plan.json").ranges[1].first, "b/two.txt");
  // In place of the file after the plan, a link to a file whose first read fails.
  const testing_support::FailingFile unreadable = testing_support::UnreadableFile();
  if (unreadable.path.empty()) GTEST_SKIP() << "this system has no file whose read fails";
  fs::remove(tmp / "src/b/two.txt");
  ASSERT_EQ(::symlink(unreadable.path.c_str(), (tmp / "src/b/two.txt").c_str()), 0);
  const RunResult whole = RunVendrel({"-t", "GEN", "-s", "src", "-o", "whole.json"}, tmp.path());
  const RunResult bad = RunVendrel(
      {"-t", "GEN", "-s", "src", "-o", "p1.json", "--plan", "plan.json", "--part", "1"}, tmp.path());
  EXPECT_EQ(bad.status, whole.status);
  EXPECT_EQ(bad.status, 1) << bad.err;
  EXPECT_EQ(StripLogDates(bad.err), StripLogDates(whole.err));
  for (const char* k : {"0", "2"}) {
    RunOk(std::string("part ") + k,
          {"-t", "GEN", "-s", "src", "-o", "p.json", "--plan", "plan.json", "--part", k},
          tmp.path());
  }
}

}  // namespace

// The definition's text with its own identifier (the first "uid") left out: all a MERGE of
// the same parts may write differently from another.
std::string WithoutOwnUid(const std::string& text) {
  const size_t at = text.find("\"uid\": \"");
  if (at == std::string::npos) return text;
  const size_t end = text.find('"', at + 8);
  return text.substr(0, at) + text.substr(end + 1);
}

// MERGE writes its definition while it places the parts' resources, as their text: the bytes
// are those of the save alone, also where a later part's resource replaces one already on its
// way to the file (files sharing a name across two parts), whose text is then written again.
TEST(Merge, WritesAheadAsItPlacesTheSameBytesAsTheSaveAlone) {
  const struct Row {
    const char* name;
    bool shared;  // the second directory's files take the first one's names
  } rows[] = {{"names of their own", false}, {"names shared across the parts", true}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    TempDir tmp;
    // Enough resources for the file to get several chunks of the list before the end.
    for (int d = 0; d < 2; ++d) {
      for (int f = 0; f < 1400; ++f) {
        std::string path = "src/d" + std::to_string(d) + (row.shared || d == 0 ? "/f" : "/g");
        path += std::to_string(f);
        WriteFile(tmp / path, std::to_string(f * d));
      }
    }
    const EnvList slow = {{"VENDREL_THREADS", "4"}, {"VENDREL_SLOW", "write_ahead"}};
    PlanPartsMerge(tmp.path(), tmp / "src", 2, "slow.json", 9, slow);
    const uint64_t before = vendrel::FastPathTaken(vendrel::FastPath::kWriteAhead);
    {
      testing_support::FastPathsForced forced;
      testing_support::ScopedTz tz("UTC");  // as the binary runs
      ASSERT_TRUE(vendrel::MergeParts("", tmp / "parts", tmp / "fast.json", tmp / "plan.json"));
    }
    // Written ahead, unless a replaced resource made what was written stale.
    EXPECT_EQ(vendrel::FastPathTaken(vendrel::FastPath::kWriteAhead) > before, !row.shared);
    const std::string fast = ReadFile(tmp / "fast.json");
    ASSERT_GT(fast.size(), size_t{1} << 20);
    EXPECT_TRUE(testing_support::SameText(WithoutOwnUid(fast),
                                          WithoutOwnUid(ReadFile(tmp / "slow.json"))));
  }
}

// A part's list is digested while it is scanned, up to a little before the text's end, and
// finished once the scan has found where the list ends: where a long text follows the list
// (a long custom value), the list is digested again from its start. Either way the parts
// are taken and the definition is the one MERGE writes with the digest taken after the scan.
TEST(Merge, DigestsEachPartsListWhileScanningIt) {
  for (const bool long_tail : {false, true}) {
    SCOPED_TRACE(long_tail ? "a long text after the list" : "a short text after the list");
    TempDir tmp;
    for (int f = 0; f < 600; ++f) WriteFile(tmp / ("src/f" + std::to_string(f)), "x");
    const EnvList env = {{"VENDREL_THREADS", "4"}};
    RunOk("PLAN", {"-t", "PLAN", "-s", "src", "-o", "plan.json", "--parts", "2"}, tmp.path(),
          env);
    fs::create_directories(tmp / "parts");
    for (const char* k : {"0", "1"}) {
      RunOk(std::string("part ") + k,
            {"-t", "GEN", "-s", "src", "-o", std::string("parts/p") + k + ".json", "--plan",
             "plan.json", "--part", k},
            tmp.path(), env);
    }
    if (long_tail) {
      // A custom value after the list, longer than the stretch left to the end.
      const std::string path = tmp / "parts/p1.json";
      std::string text = ReadFile(path);
      const size_t town = text.rfind("\"Town\": \"\"");
      ASSERT_NE(town, std::string::npos);
      ASSERT_GT(town, text.rfind("\n    ],"));
      text.insert(town + 9, std::string(100000, 't'));
      WriteFile(path, text);
    }
    RunOk("MERGE, digests after the scan",
          {"-t", "MERGE", "--plan", "plan.json", "-s", "parts", "-o", "slow.json"}, tmp.path(),
          {{"VENDREL_THREADS", "4"}, {"VENDREL_SLOW", "digest_while_scanning"}});
    const uint64_t before = vendrel::FastPathTaken(vendrel::FastPath::kDigestWhileScanning);
    {
      testing_support::FastPathsForced forced;
      testing_support::ScopedTz tz("UTC");  // as the binary runs
      ASSERT_TRUE(vendrel::MergeParts("", tmp / "parts", tmp / "fast.json", tmp / "plan.json"));
    }
    EXPECT_EQ(vendrel::FastPathTaken(vendrel::FastPath::kDigestWhileScanning) - before,
              long_tail ? 1u : 2u);
    EXPECT_TRUE(testing_support::SameText(WithoutOwnUid(ReadFile(tmp / "fast.json")),
                                          WithoutOwnUid(ReadFile(tmp / "slow.json"))));
  }
}

// MERGE in this process with its parts copied as text: every part is taken so, over a new
// output and over an existing one, and the definition is the one MERGE writes loading each
// part in full (the binary, with the path off).
TEST(Merge, CopiesItsPartsAsTextAndWritesWhatTheirFullLoadWrites) {
  for (const bool existing : {false, true}) {
    SCOPED_TRACE(existing ? "over an existing definition" : "new");
    TempDir tmp;
    MakeMixedTree(tmp / "src", 120, 77);
    const EnvList slow = {{"VENDREL_THREADS", "4"}, {"VENDREL_SLOW", "merge_text"}};
    if (existing) {
      TempDir other;
      MakeMixedTree(other / "src", 60, 78);
      RunOk("GEN of the earlier tree", {"-t", "GEN", "-s", "src", "-o", "old.json"},
            other.path());
      fs::copy_file(other / "old.json", tmp / "slow.json");
      fs::copy_file(other / "old.json", tmp / "fast.json");
    }
    PlanPartsMerge(tmp.path(), tmp / "src", 3, "slow.json", 5, slow);
    const uint64_t before = vendrel::FastPathTaken(vendrel::FastPath::kMergeText);
    {
      testing_support::FastPathsForced forced;
      testing_support::ScopedTz tz("UTC");  // as the binary runs
      ASSERT_TRUE(vendrel::MergeParts("", tmp / "parts", tmp / "fast.json", tmp / "plan.json"));
    }
    EXPECT_EQ(vendrel::FastPathTaken(vendrel::FastPath::kMergeText) - before, 3u);
    EXPECT_EQ(MaskedDefinition(ReadFile(tmp / "fast.json")),
              MaskedDefinition(ReadFile(tmp / "slow.json")));
  }
}
