// The bash completion, completions/vendrel.bash: sourced into a bash without the
// bash-completion package, it registers a function for vendrel, and that function, called as
// bash calls it with COMP_WORDS and COMP_CWORD, offers the option words, the task words, INI
// files, directories and JSON files where each belongs.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "support/run.h"

namespace {

using testing_support::RunCommand;
using testing_support::RunResult;
using testing_support::SourceDir;
using testing_support::TempDir;
using testing_support::WriteFile;

// Sources the completion ($1), finds the function registered for vendrel, fills COMP_WORDS
// with the words after the position ($2 = COMP_CWORD) and prints COMPREPLY, one per line.
constexpr const char kDriver[] = R"(
source "$1" || exit 3
registered=$(complete -p vendrel) || exit 4
[[ $registered == *' -F '* ]] || exit 5
function=${registered#* -F }
function=${function%% *}
COMP_CWORD=$2
shift 2
COMP_WORDS=("$@")
COMP_LINE="${COMP_WORDS[*]}"
COMP_POINT=${#COMP_LINE}
COMPREPLY=()
"$function" vendrel "${COMP_WORDS[COMP_CWORD]}" "${COMP_WORDS[COMP_CWORD - 1]}" || exit 6
((${#COMPREPLY[@]} == 0)) || printf '%s\n' "${COMPREPLY[@]}"
)";

// The rows compare whole sets, so an option added to the completion fails here until it is listed,
// and one with two dashes has to go into kLongOptionWords as well.
const std::set<std::string> kOptionWords = {"-t",     "--task",  "-c",      "--config",
                                            "-s",     "--source", "-o",     "--output",
                                            "--plan", "--part",  "--parts", "-h",
                                            "--help", "--version", "--dry-run",
                                            "--report", "--reports"};
const std::set<std::string> kLongOptionWords = {"--task", "--config", "--source", "--output",
                                                "--plan", "--part",   "--parts",  "--help",
                                                "--version", "--dry-run", "--report",
                                                "--reports"};

// Brackets around each word make blanks and empty words visible, as in [space dir].
std::string Show(const std::set<std::string>& words) {
  std::string s = "{";
  for (const std::string& w : words) s += " [" + w + "]";
  return s + " }";
}

TEST(BashCompletion, OffersWhatEachPositionTakes) {
  TempDir tmp;
  // Near misses stand among the files: b.INI differs from .ini in case and is not offered after
  // -c, and out.json.bak and r.jsonl are not offered after -o, though r.jsonl is what --report
  // takes.
  for (const char* file : {"a.ini", "b.INI", "c.json", "d.txt", "cfg one.ini", "out.json.bak",
                           "sub/x.ini", "sub/y.json", "sub/z.txt", "r.jsonl"}) {
    WriteFile(tmp / file, "");
  }
  // These come after the files because mkdir makes no parents: sub exists only once sub/x.ini has
  // been written. conf.ini is a directory in spite of its name, so it is expected even where only
  // directories are.
  for (const char* dir : {"conf.ini", "space dir", "sub/inner"}) {
    ASSERT_EQ(::mkdir((tmp / dir).c_str(), 0755), 0) << dir;
  }
  // Task words are matched without regard to case, so the row with "u" expects UPDATE.
  const std::set<std::string> tasks = {"INIT",  "GEN",   "MERGE",  "PLAN",
                                       "PRUNE", "RECON", "UPDATE", "VERIFY"};
  const std::set<std::string> top_dirs = {"conf.ini", "space dir", "sub"};

  const struct Row {
    std::vector<std::string> words;  // COMP_WORDS
    int cword;                       // COMP_CWORD
    std::set<std::string> expected;  // COMPREPLY, in any order
  } rows[] = {
      {{"vendrel", ""}, 1, kOptionWords},
      {{"vendrel", "-"}, 1, kOptionWords},
      {{"vendrel", "--"}, 1, kLongOptionWords},
      {{"vendrel", "--t"}, 1, {"--task"}},
      {{"vendrel", "--ver"}, 1, {"--version"}},
      {{"vendrel", "x"}, 1, {}},
      {{"vendrel", "-t", ""}, 2, tasks},
      {{"vendrel", "--task", "G"}, 2, {"GEN"}},
      {{"vendrel", "-t", "u"}, 2, {"UPDATE"}},
      {{"vendrel", "-t", "r"}, 2, {"RECON"}},
      {{"vendrel", "-t", "ver"}, 2, {"VERIFY"}},
      {{"vendrel", "-t", "X"}, 2, {}},
      {{"vendrel", "-t", "p"}, 2, {"PLAN", "PRUNE"}},
      {{"vendrel", "-t", "pr"}, 2, {"PRUNE"}},
      {{"vendrel", "--d"}, 1, {"--dry-run"}},
      {{"vendrel", "-t", "m"}, 2, {"MERGE"}},
      {{"vendrel", "--plan", "c"}, 2, {"c.json", "conf.ini"}},
      {{"vendrel", "--part", ""}, 2, {}},
      {{"vendrel", "--parts", "1"}, 2, {}},
      {{"vendrel", "--report", ""}, 2, {"r.jsonl", "conf.ini", "space dir", "sub"}},
      {{"vendrel", "--reports", ""}, 2, top_dirs},
      {{"vendrel", "--rep"}, 1, {"--report", "--reports"}},
      {{"vendrel", "-c", ""}, 2, {"a.ini", "cfg one.ini", "conf.ini", "space dir", "sub"}},
      {{"vendrel", "--config", "sub/"}, 2, {"sub/x.ini", "sub/inner"}},
      {{"vendrel", "-c", "cfg\\ o"}, 2, {"cfg one.ini"}},
      {{"vendrel", "-c", "\"cfg o"}, 2, {"cfg one.ini"}},
      {{"vendrel", "-c", "'cfg o"}, 2, {"cfg one.ini"}},
      {{"vendrel", "-c", "b"}, 2, {}},
      {{"vendrel", "-s", ""}, 2, top_dirs},
      {{"vendrel", "--source", "s"}, 2, {"space dir", "sub"}},
      {{"vendrel", "-s", "space\\ "}, 2, {"space dir"}},
      {{"vendrel", "-s", "~/s"}, 2, {"~/space dir", "~/sub"}},
      {{"vendrel", "-o", ""}, 2, {"c.json", "conf.ini", "space dir", "sub"}},
      {{"vendrel", "-o", "c"}, 2, {"c.json", "conf.ini"}},
      {{"vendrel", "--output", "sub/"}, 2, {"sub/y.json", "sub/inner"}},
      {{"vendrel", "-t", "GEN", "-s", "sub", ""}, 5, kOptionWords},
      {{"vendrel", "-t", "GEN", "-", "-s", "sub"}, 3, kOptionWords},
      {{"vendrel", "-s", "", "-t", "GEN"}, 2, top_dirs},
      {{"vendrel", "-t", "GEN", "-o", "out.json", "-c", "a"}, 6, {"a.ini"}},
  };
  const std::string completion = SourceDir() + "/completions/vendrel.bash";
  for (const Row& row : rows) {
    // The word after the script, "bash", becomes $0. Without it the completion's path would be
    // taken for $0 and the driver's $1 and $2 would be off by one.
    std::vector<std::string> argv{"bash",  "--norc", "--noprofile", "-c",
                                  kDriver, "bash",   completion,    std::to_string(row.cword)};
    // An empty word, as in {"vendrel", ""}, is passed as an argument of its own, so COMP_WORDS
    // keeps it and the position stays valid.
    argv.insert(argv.end(), row.words.begin(), row.words.end());
    const RunResult r = RunCommand(argv, tmp.path());
    std::string shown;
    for (const std::string& w : row.words) shown += " [" + w + "]";
    // The driver's status names the step that failed: 3 for sourcing, 4 for nothing registered for
    // vendrel, 5 for a registration without a function, 6 for the function itself.
    ASSERT_EQ(r.status, 0) << shown << "\n" << r.err;
    // Anything bash prints here would land in the middle of the user's command line.
    EXPECT_EQ(r.err, "") << shown;
    std::set<std::string> offered;
    std::istringstream lines(r.out);
    // Reading by line keeps a name with blanks in one piece. With an empty COMPREPLY the driver
    // prints nothing, not even a line end, so the set stays empty and matches a row that expects
    // {}.
    for (std::string line; std::getline(lines, line);) offered.insert(line);
    EXPECT_EQ(offered, row.expected) << "words" << shown << " at " << row.cword << ": offered "
                                     << Show(offered) << ", expected " << Show(row.expected);
  }
}

}  // namespace
