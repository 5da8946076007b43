// What stands at an output and which tree a part describes, end to end: a part replaces only
// a part (or a damaged one), a plan only a plan, no catalog run grows a part; a part of
// another tree, a part over a tree not mounted, a part recorded from another source and a
// part whose list is not what it records are refused. Every refusal leaves every file as it
// was.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "support/cluster.h"
#include "support/listing.h"
#include "support/run.h"
#include "support/same_text.h"

namespace {

namespace fs = std::filesystem;
using testing_support::MakeMixedTree;
using testing_support::MaskedDefinition;
using testing_support::ReadFile;
using testing_support::RunOk;
using testing_support::RunResult;
using testing_support::RunVendrel;
using testing_support::StripLogDates;
using testing_support::TempDir;
using testing_support::TreeSnapshot;
using testing_support::WriteFile;

// In `dir`: the tree "src", "catalog.json" (GEN over it, grown by a second run), "plan.json"
// of 3 parts, the parts "parts/p0.json" to "parts/p2.json", and "data.csv".
void MakeSite(const TempDir& dir) {
  MakeMixedTree(dir / "src", 30, 17);
  RunOk("GEN", {"-t", "GEN", "-s", "src", "-o", "catalog.json"}, dir.path());
  RunOk("GEN again", {"-t", "GEN", "-s", "src", "-o", "catalog.json"}, dir.path());
  RunOk("PLAN", {"-t", "PLAN", "-s", "src", "-o", "plan.json", "--parts", "3"}, dir.path());
  // Made before the parts are, and kept for them alone: the MERGE runs take this whole directory
  // as their -s.
  fs::create_directories(dir / "parts");
  // Part numbers count from 0, so the three parts of the plan are 0, 1 and 2.
  for (int k = 0; k < 3; ++k) {
    RunOk("part", {"-t", "GEN", "-s", "src", "-o", "parts/p" + std::to_string(k) + ".json",
                   "--plan", "plan.json", "--part", std::to_string(k)},
          dir.path());
  }
  WriteFile(dir / "data.csv", "station,value\nOslo,3\n");
}

// The arguments of a run that makes part `k` of "plan.json". The plan is named relative to the
// working directory, so the run has to start in the site's own directory; rows that start
// elsewhere or use another plan spell their arguments out.
std::vector<std::string> Part(const std::string& output, const std::string& k,
                              const std::string& source = "src") {
  return {"-t", "GEN", "-s", source, "-o", output, "--plan", "plan.json", "--part", k};
}

// Here -s names the directory of the parts, not the source tree. The output does not exist after
// MakeSite, so a refused merge must not leave it behind, and a merge that succeeds starts from
// nothing.
const std::vector<std::string> kMerge = {"-t", "MERGE", "--plan", "plan.json", "-s", "parts",
                                         "-o", "merged.json"};

// Each row gets a fresh site, prepares its one obstacle, and then runs a single command that has
// to stop. The first rows are about what stands at the output, the next about the tree a part is
// made from, and the last about parts that MERGE must not take.
TEST(PartGuard, RefusesWithEveryFileUntouched) {
  struct Row {
    const char* name;
    // Prepares `dir` beyond MakeSite; returns the command and the fatal stop expected ("%"
    // for the directory's absolute path, "@" for the plan's identifier).
    std::function<std::vector<std::string>(const TempDir& dir)> prepare;
    // One "*" may also stand here for text the row does not fix, such as a count; what comes
    // before it and what comes after it are compared separately.
    std::string stop;
  };
  const std::vector<Row> rows = {
      {"a part over a definition", [](const TempDir&) { return Part("catalog.json", "1"); },
       "Output is a definition, not a part (a part replaces only a part): catalog.json"},
      {"a plan over a definition",
       [](const TempDir&) {
         return std::vector<std::string>{"-t", "PLAN", "-s", "src", "-o", "catalog.json",
                                         "--parts", "2"};
       },
       "Output is a definition, not a plan (a plan replaces only a plan): catalog.json"},
      {"a part over a data file", [](const TempDir&) { return Part("data.csv", "0"); },
       "Output is not a part (a part replaces only a part): data.csv"},
      {"a plan over a data file",
       [](const TempDir&) {
         // A file of no known kind gets the shorter stop: it says what the output is not, without
         // naming what it is as the rows for definitions, plans and parts do.
         return std::vector<std::string>{"-t", "PLAN", "-s", "src", "-o", "data.csv",
                                         "--parts", "2"};
       },
       "Output is not a plan (a plan replaces only a plan): data.csv"},
      {"a part over its plan", [](const TempDir&) { return Part("plan.json", "0"); },
       "Output is a plan, not a part (a part replaces only a part): plan.json"},
      {"a plan over a part",
       [](const TempDir&) {
         return std::vector<std::string>{"-t", "PLAN", "-s", "src", "-o", "parts/p0.json",
                                         "--parts", "2"};
       },
       "Output is a part, not a plan (a plan replaces only a plan): parts/p0.json"},
      {"GEN over a part",
       [](const TempDir&) {
         // With neither --plan nor --part this is a catalog run, for which an existing output is
         // something to grow. UPDATE, PRUNE and MERGE over a part expect the same stop.
         return std::vector<std::string>{"-t", "GEN", "-s", "src", "-o", "parts/p1.json"};
       },
       "Output is a part, not a definition to grow (MERGE takes the parts): parts/p1.json"},
      {"UPDATE over a part",
       [](const TempDir&) {
         return std::vector<std::string>{"-t", "UPDATE", "-s", "src", "-o", "parts/p1.json"};
       },
       "Output is a part, not a definition to grow (MERGE takes the parts): parts/p1.json"},
      {"PRUNE over a part",
       [](const TempDir&) {
         return std::vector<std::string>{"-t", "PRUNE", "-s", "src", "-o", "parts/p1.json"};
       },
       "Output is a part, not a definition to grow (MERGE takes the parts): parts/p1.json"},
      {"MERGE over a part",
       [](const TempDir& d) {
         // The copy stands outside "parts", so the merge still finds its three parts there and the
         // output is the one thing wrong.
         fs::copy_file(d / "parts/p1.json", d / "p1-copy.json");
         return std::vector<std::string>{"-t", "MERGE", "--plan", "plan.json", "-s", "parts",
                                         "-o", "p1-copy.json"};
       },
       "Output is a part, not a definition to grow (MERGE takes the parts): p1-copy.json"},
      {"a part with another -s",
       [](const TempDir& d) {
         // Built with the same arguments as "src", so what the stop turns on is the path: the
         // message sets the two absolute paths side by side.
         MakeMixedTree(d / "other", 30, 17);
         return Part("parts/p1.json", "1", "other");
       },
       "Not the plan's source: %/other (the plan's: %/src)"},
      {"a part with -s of a link to the tree",
       [](const TempDir& d) {
         // The target is relative to the link's own directory, so the link does lead to the plan's
         // tree. It is refused all the same: the path is compared with the link unresolved, though
         // the trailing slash of "link/" is dropped, as the expected message shows.
         fs::create_directory_symlink("src", d / "link");
         return Part("parts/p1.json", "1", "link/");
       },
       "Not the plan's source: %/link (the plan's: %/src)"},
      {"a part over an empty mount point",
       [](const TempDir& d) {
         // Only the parent is created, since the rename on the next line puts "tree" there itself.
         fs::create_directories(d / "mnt");
         fs::rename(d / "src", d / "mnt/tree");
         // This plan takes the place of MakeSite's "plan.json", which is allowed because a plan
         // may replace a plan. It has to be made while the files are under "mnt/tree", so that it
         // counts files there that the later run cannot find.
         RunOk("PLAN of the mounted tree",
               {"-t", "PLAN", "-s", "mnt/tree", "-o", "plan.json", "--parts", "3"}, d.path());
         // Not mounted on this node: the mount point is an empty directory.
         fs::rename(d / "mnt/tree", d / "src");
         // The rename took the directory away, so it is created again, empty. Without it the run
         // would meet a missing path instead of an empty mount point.
         fs::create_directories(d / "mnt/tree");
         // No -s is given, so the source comes from the plan. The output is an existing part,
         // which a part may replace, so the output is no reason to refuse.
         return std::vector<std::string>{"-t", "GEN", "-o", "parts/p0.json", "--plan",
                                         "plan.json", "--part", "0"};
       },
       "No file in 'mnt/tree', where the plan counts * of part 0: is the tree there on this "
       "node?"},
      {"MERGE of a part recorded from another source",
       [](const TempDir& d) {
         std::string text = ReadFile(d / "parts/p1.json");
         // The text must match the written JSON exactly, with one space after the colon and the
         // absolute path of the tree, since that is what a part records.
         const std::string from = "\"source\": \"" + fs::absolute(d / "src").string() + "\"";
         const size_t at = text.find(from);
         // EXPECT and not ASSERT, because googletest's ASSERT macros return without a value and
         // this lambda has to return the command.
         EXPECT_NE(at, std::string::npos);
         text.replace(at, from.size(), "\"source\": \"/elsewhere/src\"");
         WriteFile(d / "parts/p1.json", text);
         return kMerge;
       },
       "Part 1 made of another source (/elsewhere/src, the plan's: %/src): parts/p1.json"},
      {"MERGE of a part cut at a resource and closed",
       [](const TempDir& d) {
         // The last resource of the list taken out, the list closed after the one before.
         std::string text = ReadFile(d / "parts/p1.json");
         // Both searches lean on the indentation of the written file: `end` is the line break
         // before the list's closing bracket, and the backward search from there finds the comma
         // that precedes the last resource. Erasing from that comma leaves no dangling comma, so
         // the JSON stays well formed and only the recorded list disagrees.
         const size_t end = text.find("\n    ],\n    \"custom\"");
         const size_t last = text.rfind(",\n        {", end);
         EXPECT_NE(last, std::string::npos);
         text.erase(last, end - last);
         WriteFile(d / "parts/p1.json", text);
         return kMerge;
       },
       "Part 1 does not hold what it records (* resources, another list): parts/p1.json"},
      {"MERGE of a part edited within its list",
       [](const TempDir& d) {
         std::string text = ReadFile(d / "parts/p2.json");
         const size_t at = text.find("\"length\": ");
         EXPECT_NE(at, std::string::npos);
         // The searched text is 10 characters long, so the digit lands right before the first
         // number: a length of 25 would become 125. The number of resources stays the same, so a
         // check that only counted them would miss this edit.
         text.insert(at + 10, "1");
         WriteFile(d / "parts/p2.json", text);
         return kMerge;
       },
       "Part 2 does not hold what it records (* resources, another list): parts/p2.json"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    TempDir tmp;
    MakeSite(tmp);
    // Runs before the snapshot, so that the row's own changes to the site are not taken for
    // changes made by the refused run.
    const std::vector<std::string> args = row.prepare(tmp);
    std::string stop = row.stop;
    const std::string abs = fs::absolute(tmp.path()).lexically_normal().string();
    // Repeated until no "%" is left, as a stop may name two paths: "%/other" and "%/src" in one
    // message.
    for (size_t at; (at = stop.find('%')) != std::string::npos;) stop.replace(at, 1, abs);
    const auto before = TreeSnapshot(tmp.path());
    const RunResult r = RunVendrel(args, tmp.path());
    EXPECT_EQ(r.status, 2) << r.err;
    const std::string err = StripLogDates(r.err);
    // Log lines may come before the fatal stop, so only the text from the last "panic: " on is
    // compared. With no panic at all the whole of stderr is kept, and the mismatch shows it.
    const size_t panic = err.rfind("panic: ");
    const std::string last = err.substr(panic == std::string::npos ? 0 : panic);
    const size_t star = stop.find('*');
    if (star == std::string::npos) {
      EXPECT_EQ(last, "panic: " + stop + "\n");
    } else {
      // 7 is the length of "panic: ". For "Part 1 does not hold what it records (* ..." the star
      // is at index 38, so the first 45 characters are compared.
      EXPECT_EQ(last.substr(0, 7 + star), "panic: " + stop.substr(0, star)) << last;
      // The text after the star plus the final line break: for that same stop on parts/p1.json, 40
      // characters and 1, so the last 41 are compared.
      EXPECT_EQ(last.substr(last.size() - (stop.size() - star - 1) - 1),
                stop.substr(star + 1) + "\n")
          << last;
    }
    EXPECT_EQ(r.out.find("Created"), std::string::npos) << r.out;
    // Taken over the whole site, so the source tree, the plan, the catalog and the other parts are
    // compared too, not just the output.
    EXPECT_TRUE(TreeSnapshot(tmp.path()) == before) << "a refused run changed a file";
  }
}

// What a part may replace, and the source it may be given: each time the merge is one GEN's.
TEST(PartGuard, APartReplacesPartsAndFindsItsTree) {
  struct Row {
    const char* name;
    // Changes `dir` after MakeSite and runs what the row is about.
    std::function<void(const TempDir& dir)> run;
  };
  const std::vector<Row> rows = {
      {"a damaged part replaced by its re-run",
       [](const TempDir& d) {
         const std::string text = ReadFile(d / "parts/p1.json");
         // Half of the text is not complete JSON, yet the run that follows must accept it as an
         // output to replace, where "data.csv" is refused.
         WriteFile(d / "parts/p1.json", text.substr(0, text.size() / 2));
         RunOk("part 1 again", Part("parts/p1.json", "1"), d.path());
       }},
      {"a part of another plan replaced by this plan's",
       [](const TempDir& d) {
         RunOk("another PLAN", {"-t", "PLAN", "-s", "src", "-o", "other.json", "--parts", "5"},
               d.path());
         // Part 4 is the last of the other plan's five. It stands in "parts" until the next run
         // replaces it, so the merge succeeds only if this plan's part 2 really took its place.
         RunOk("its part", {"-t", "GEN", "-s", "src", "-o", "parts/p2.json", "--plan",
                            "other.json", "--part", "4"},
               d.path());
         RunOk("part 2 again", Part("parts/p2.json", "2"), d.path());
       }},
      {"no -s: the plan's source",
       [](const TempDir& d) {
         RunOk("part 0 without -s",
               {"-t", "GEN", "-o", "parts/p0.json", "--plan", "plan.json", "--part", "0"},
               d.path());
       }},
      {"from another directory, a relative -s and none",
       [](const TempDir& d) {
         // Two levels, so that the first run needs "../../" and the second, started one level up,
         // needs "../". No "src" exists under "elsewhere", so the run without -s finds the tree
         // only if it does not look for "src" from its own working directory.
         fs::create_directories(d / "elsewhere/deeper");
         RunOk("part 1 with ../../src",
               {"-t", "GEN", "-s", "../../src/", "-o", "../../parts/p1.json", "--plan",
                "../../plan.json", "--part", "1"},
               d / "elsewhere/deeper");
         RunOk("part 2 without -s",
               {"-t", "GEN", "-o", "../parts/p2.json", "--plan", "../plan.json", "--part", "2"},
               d / "elsewhere");
       }},
      {"an absolute -s", [](const TempDir& d) {
         // The plan was made with the relative "src"; the same tree spelled as an absolute path
         // has to count as the same source.
         RunOk("part 0 with an absolute -s",
               Part("parts/p0.json", "0", fs::absolute(d / "src").string()), d.path());
       }},
      {"a plan without its absolute source, from PLAN's directory",
       [](const TempDir& d) {
         std::string text = ReadFile(d / "plan.json");
         const size_t at = text.find("    \"absoluteSource\"");
         // ASSERT works here because this lambda returns nothing. It leaves only the lambda, so
         // the loop below checks for a fatal failure itself.
         ASSERT_NE(at, std::string::npos);
         // Erases from the indentation through the line break, so the whole line goes and no blank
         // one is left.
         text.erase(at, text.find('\n', at) + 1 - at);
         WriteFile(d / "plan.json", text);
         // All three parts are made again under the edited plan, so the merge takes none made
         // under the plan as it was.
         for (int k = 0; k < 3; ++k) {
           RunOk("part", Part("parts/p" + std::to_string(k) + ".json", std::to_string(k)),
                 d.path());
         }
       }},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    TempDir tmp;
    MakeSite(tmp);
    // The yardstick for the merge: one GEN into a new file. "catalog.json" would not do, as a
    // second run has already grown it.
    RunOk("GEN of the tree", {"-t", "GEN", "-s", "src", "-o", "whole.json"}, tmp.path());
    row.run(tmp);
    // The site may be half prepared after a failed ASSERT, and a merge over it would only add
    // misleading failures.
    if (::testing::Test::HasFatalFailure()) continue;
    RunOk("MERGE", kMerge, tmp.path());
    // Both texts go through the same masking before they are compared, so the merged definition
    // has to equal the single run's in all that the masking leaves.
    EXPECT_TRUE(testing_support::SameText(MaskedDefinition(ReadFile(tmp / "merged.json")),
                                          MaskedDefinition(ReadFile(tmp / "whole.json"))));
  }
}

}  // namespace
