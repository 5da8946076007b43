// The three steps with GNU parallel on this host: PLAN, the parts as `parallel -j N vendrel
// ... --part {} ::: 0 ... N-1`, MERGE, against one GEN over the tree; and a part that fails
// under parallel, run again alone, before MERGE; and the recipe of docs/cluster.md as the
// document writes it, the re-run of a failed part included.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "support/cluster.h"
#include "support/listing.h"
#include "support/run.h"
#include "support/same_text.h"

namespace {

namespace fs = std::filesystem;
using testing_support::BinaryPath;
using testing_support::MakeMixedTree;
using testing_support::MaskedDefinition;
using testing_support::ReadFile;
using testing_support::RunCommand;
using testing_support::RunOk;
using testing_support::RunResult;
using testing_support::TempDir;

// An absolute path, so the check for the program and the runs built from it mean the same file
// whatever the PATH holds.
constexpr const char* kParallel = "/usr/bin/parallel";

// parallel's command for the parts of "plan.json" over "src" into "parts".
std::vector<std::string> PartsCommand(int parts) {
  // `--halt never` lets the other parts finish after one fails, which the re-run of a single part
  // relies on. With `-j` equal to the number of parts, all can run at once. parallel puts the part
  // number in place of each `{}`, so `--part 2` writes parts/p2.json.
  std::vector<std::string> argv = {kParallel, "--will-cite", "--halt", "never", "-j",
                                   std::to_string(parts), BinaryPath(), "-t", "GEN", "-s", "src",
                                   "-o", "parts/p{}.json", "--plan", "plan.json", "--part", "{}",
                                   ":::"};
  // Parts count from 0: for 3 parts the command ends in `::: 0 1 2`.
  for (int k = 0; k < parts; ++k) argv.push_back(std::to_string(k));
  return argv;
}

TEST(GnuParallel, PartsRunAtOnceMergeIntoGensDefinition) {
  if (::access(kParallel, X_OK) != 0) {
    GTEST_SKIP() << kParallel << " is not installed: scripts/test installs the Debian package "
                 << "parallel";
  }
  TempDir tmp;
  MakeMixedTree(tmp / "src", 150, 9);
  // The reference is written beside src, not in it, so PLAN and the parts see the same tree as
  // this GEN.
  RunOk("GEN", {"-t", "GEN", "-s", "src", "-o", "whole.json"}, tmp.path());
  // The 5 must agree with PartsCommand(5) below, which starts parts 0 to 4 of this plan.
  RunOk("PLAN", {"-t", "PLAN", "-s", "src", "-o", "plan.json", "--parts", "5"}, tmp.path());
  // Made beforehand, since GEN stops with status 2 when the directory of its output is missing.
  fs::create_directories(tmp / "parts");
  const RunResult parts = RunCommand(PartsCommand(5), tmp.path());
  ASSERT_EQ(parts.status, 0) << parts.out << parts.err;
  RunOk("MERGE", {"-t", "MERGE", "--plan", "plan.json", "-s", "parts", "-o", "merged.json"},
        tmp.path());
  // Both definitions pass through the same masking, so what is compared is the text that it
  // leaves.
  EXPECT_TRUE(testing_support::SameText(MaskedDefinition(ReadFile(tmp / "merged.json")),
                                        MaskedDefinition(ReadFile(tmp / "whole.json"))));
}

TEST(GnuParallel, AFailedPartIsRunAgainAloneAndThenMerged) {
  if (::access(kParallel, X_OK) != 0) {
    GTEST_SKIP() << kParallel << " is not installed: scripts/test installs the Debian package "
                 << "parallel";
  }
  TempDir tmp;
  MakeMixedTree(tmp / "src", 60, 10);
  RunOk("GEN", {"-t", "GEN", "-s", "src", "-o", "whole.json"}, tmp.path());
  RunOk("PLAN", {"-t", "PLAN", "-s", "src", "-o", "plan.json", "--parts", "3"}, tmp.path());
  fs::create_directories(tmp / "parts");
  // Part 1's output cannot be written: a directory stands in its place.
  fs::create_directories(tmp / "parts/p1.json");
  // Parts 0 and 2 write their files in this run and are not run again; MERGE takes them as they
  // are, together with the later p1.json.
  const RunResult parts = RunCommand(PartsCommand(3), tmp.path());
  EXPECT_EQ(parts.status, 1) << "parallel's status is the number of failed jobs\n" << parts.err;
  // The directory has to go first or the re-run would fail in the same way. fs::remove takes only
  // an empty directory and throws on a full one, so this also shows that the failed part left
  // nothing inside.
  fs::remove(tmp / "parts/p1.json");
  RunOk("part 1 again",
        {"-t", "GEN", "-s", "src", "-o", "parts/p1.json", "--plan", "plan.json", "--part", "1"},
        tmp.path());
  RunOk("MERGE", {"-t", "MERGE", "--plan", "plan.json", "-s", "parts", "-o", "merged.json"},
        tmp.path());
  EXPECT_TRUE(testing_support::SameText(MaskedDefinition(ReadFile(tmp / "merged.json")),
                                        MaskedDefinition(ReadFile(tmp / "whole.json"))));
}

TEST(GnuParallel, TheDocumentsRecipeRunsAFailedPartAgainAndMergesAsGen) {
  if (::access(kParallel, X_OK) != 0) {
    GTEST_SKIP() << kParallel << " is not installed: scripts/test installs the Debian package "
                 << "parallel";
  }
  TempDir tmp;
  MakeMixedTree(tmp / "data", 80, 12);
  RunOk("GEN", {"-t", "GEN", "-s", "data", "-o", "whole.json"}, tmp.path());
  const std::vector<std::string> blocks =
      testing_support::DocumentedShellBlocks("With GNU parallel");
  // An assertion that ends the test, because blocks[0] and blocks[1] are indexed below.
  ASSERT_GE(blocks.size(), 2u) << "the recipe and the re-run of a part";
  // The program is found on the PATH as `vendrel`.
  fs::create_directories(tmp / "bin");
  fs::create_symlink(BinaryPath(), tmp / "bin/vendrel");
  // Only the first entry lies in the temporary directory. Standing first, it makes `vendrel` the
  // built program even where another is installed; the system directories supply sh and parallel.
  const testing_support::EnvList env = {{"PATH", tmp / "bin:/usr/bin:/bin"}};
  // Part 2 fails under parallel: a directory stands where it writes. MERGE, last, misses it.
  fs::create_directories(tmp / "parts/p2.json");
  const RunResult recipe = RunCommand({"sh", "-c", blocks[0]}, tmp.path(), env);
  // sh returns the status of the last command it ran, so this 2 is MERGE's panic and not
  // parallel's count of failed jobs, which would be 1.
  EXPECT_EQ(recipe.status, 2) << recipe.out << recipe.err;
  EXPECT_NE(recipe.err.find("panic: Missing part 2 of 4"), std::string::npos) << recipe.err;
  // With no catalog left by the failed MERGE, the one compared at the end can only come from the
  // second MERGE.
  EXPECT_FALSE(fs::exists(tmp / "catalog.json"));
  // The document's re-run of that part, then its MERGE line.
  fs::remove(tmp / "parts/p2.json");
  std::string rerun = blocks[1];
  // The document's example has to name the same part that was blocked above, or its re-run would
  // not fill the gap.
  ASSERT_NE(rerun.find("::: 2"), std::string::npos) << rerun;
  const RunResult again = RunCommand({"sh", "-c", rerun}, tmp.path(), env);
  ASSERT_EQ(again.status, 0) << again.out << again.err;
  // Cut from the last MERGE command to the end of the block, so any continuation lines come along
  // and the parts are not run again.
  const std::string merge_line = blocks[0].substr(blocks[0].rfind("vendrel -t MERGE"));
  const RunResult merge = RunCommand({"sh", "-c", merge_line}, tmp.path(), env);
  ASSERT_EQ(merge.status, 0) << merge.out << merge.err;
  EXPECT_TRUE(testing_support::SameText(MaskedDefinition(ReadFile(tmp / "catalog.json")),
                                        MaskedDefinition(ReadFile(tmp / "whole.json"))));
}

// ---- VERIFY in parts under parallel, combined, against one VERIFY ----

TEST(GnuParallel, ReportPartsRunAtOnceCombineIntoOneVerifysReport) {
  if (::access(kParallel, X_OK) != 0) {
    GTEST_SKIP() << kParallel << " is not installed: scripts/test installs the Debian package "
                 << "parallel";
  }
  TempDir tmp;
  MakeMixedTree(tmp / "src", 150, 11);
  RunOk("GEN", {"-t", "GEN", "-s", "src", "-o", "catalog.json"}, tmp.path());
  RunOk("PLAN", {"-t", "PLAN", "-s", "src", "-o", "plan.json", "--parts", "5"}, tmp.path());
  // The tree is edited only after GEN and PLAN, so the catalog and the plan both describe its
  // earlier state, and the single VERIFY and the parts meet the same differences.
  testing_support::WriteFile(tmp / "src/a/data.csv", "changed\n");
  testing_support::WriteFile(tmp / "src/c/new.txt", "new\n");
  const RunResult one =
      testing_support::RunVendrel({"-t", "VERIFY", "-s", "src", "-o", "catalog.json"}, tmp.path());
  // Status 1 shows that differences were found, so the comparison at the end is not between two
  // reports with nothing in them.
  ASSERT_EQ(one.status, 1) << one.err;
  fs::create_directories(tmp / "reports");
  std::vector<std::string> argv = {kParallel, "--will-cite", "-j", "5", BinaryPath(), "-t",
                                   "VERIFY", "-s", "src", "-o", "catalog.json", "--plan",
                                   "plan.json", "--part", "{}", "--report",
                                   "reports/r{}.jsonl", ":::"};
  for (int k = 0; k < 5; ++k) argv.push_back(std::to_string(k));
  const RunResult parts = RunCommand(argv, tmp.path());
  // A part exits with 0 although the tree differs from the catalog; otherwise parallel would count
  // it as a failed job. The status for the differences comes from the combining run.
  ASSERT_EQ(parts.status, 0) << parts.out << parts.err;
  // No `-s` here: this run is given the directory of the parts' reports in place of the source
  // tree.
  const RunResult combined = testing_support::RunVendrel(
      {"-t", "VERIFY", "-o", "catalog.json", "--plan", "plan.json", "--reports", "reports"},
      tmp.path());
  EXPECT_EQ(combined.status, one.status) << combined.err;
  // The reports are compared as printed, without the masking that the definitions need.
  EXPECT_TRUE(testing_support::SameText(combined.out, one.out));
}

}  // namespace
