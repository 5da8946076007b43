// The command line parsed in-process, the task word's upper-casing, and whole runs of the
// built program for its result lines and exit statuses.
#include "vendrel/program/cli.h"

#include <gtest/gtest.h>

#include <clocale>
#include <string>
#include <vector>

#include "support/run.h"

namespace vendrel {
namespace {

using testing_support::RunVendrel;
using testing_support::StripLogDates;
using testing_support::TempDir;

struct ParseCase {
  std::vector<std::string> args;  // without the program's name
  bool ok;
  std::string err;
  std::string task, sourcePath, configPath, outputPath;
  Request request = Request::kRun;
  bool dry_run = false;
};

TEST(ParseArgumentsTest, Table) {
  const ParseCase cases[] = {
      {{}, true, "", "", "CWD", "", ""},
      {{"-t", "recon"}, true, "", "RECON", "CWD", "", ""},
      {{"--task", "Gen"}, true, "", "GEN", "CWD", "", ""},
      // Option words are compared byte for byte with the whole element.
      {{"-T", "GEN"}, true, "", "", "CWD", "", ""},
      {{"--TASK", "GEN"}, true, "", "", "CWD", "", ""},
      {{"--task=GEN"}, true, "", "", "CWD", "", ""},
      {{"-t ", "GEN"}, true, "", "", "CWD", "", ""},
      // A value that is an option word of a later test in the same pass counts as that too.
      {{"-t", "-c", "cfg.ini"}, true, "", "-C", "CWD", "cfg.ini", ""},
      {{"-c", "-s", "x"}, true, "", "", "x", "-s", ""},
      {{"-s", "-o", "y"}, true, "", "", "-o", "", "y"},
      // ... but one that matches an earlier test is not tested again.
      {{"-o", "-t"}, true, "", "", "CWD", "", "-t"},
      {{"-s", "-c", "z"}, true, "", "", "-c", "", ""},
      {{"-c", "-t"}, true, "", "", "CWD", "-t", ""},
      {{"-o", "a.json", "-o", "b.json"}, true, "", "", "CWD", "", "b.json"},
      {{"-t", "a", "--task", "b"}, true, "", "B", "CWD", "", ""},
      {{"-t", "gen", "-s", "data", "-o", "out.json"}, true, "", "GEN", "data", "", "out.json"},
      {{"-o", "out.json", "-s", "data", "-t", "gen"}, true, "", "GEN", "data", "", "out.json"},
      {{"-s", "data", "-t", "gen", "-o", "out.json"}, true, "", "GEN", "data", "", "out.json"},
      {{"--config", "c.ini", "--source", "src", "--output", "o.json"},
       true,
       "",
       "",
       "src",
       "c.ini",
       "o.json"},
      // Stray elements are skipped; values are kept exactly, an empty one included.
      {{"stray", "-t", "init", "x", "-c", " My File.ini "},
       true,
       "",
       "INIT",
       "CWD",
       " My File.ini ",
       ""},
      {{"-s", ""}, true, "", "", "", "", ""},
      {{"-t", "gén"}, true, "", "GÉN", "CWD", "", ""},
      // Help and version where an option word is expected; parsing ends there.
      {{"--help"}, true, "", "", "CWD", "", "", Request::kHelp},
      {{"-h"}, true, "", "", "CWD", "", "", Request::kHelp},
      {{"--version"}, true, "", "", "CWD", "", "", Request::kVersion},
      {{"--version", "--help"}, true, "", "", "CWD", "", "", Request::kVersion},
      {{"-t", "gen", "-h", "-c"}, true, "", "GEN", "CWD", "", "", Request::kHelp},
      {{"stray", "--help"}, true, "", "", "CWD", "", "", Request::kHelp},
      // As the value of an option they stay values, also for a later test of the same pass.
      {{"-c", "--help"}, true, "", "", "CWD", "--help", ""},
      {{"-t", "-h"}, true, "", "-H", "CWD", "", ""},
      {{"-o", "--version"}, true, "", "", "CWD", "", "--version"},
      {{"-c", "-s", "--help"}, true, "", "", "--help", "-s", ""},
      {{"--HELP"}, true, "", "", "CWD", "", ""},
      {{"-H"}, true, "", "", "CWD", "", ""},
      {{"--help=1"}, true, "", "", "CWD", "", ""},
      {{"-version"}, true, "", "", "CWD", "", ""},
      {{"--", "--help"}, true, "", "", "CWD", "", "", Request::kHelp},
      // --dry-run takes no value; as the value of an option it stays a value.
      {{"-t", "prune", "--dry-run", "-o", "o.json"}, true, "", "PRUNE", "CWD", "", "o.json",
       Request::kRun, true},
      {{"-o", "o.json", "--dry-run"}, true, "", "", "CWD", "", "o.json", Request::kRun, true},
      {{"-c", "--dry-run"}, true, "", "", "CWD", "--dry-run", "", Request::kRun, false},
      {{"-t", "--dry-run"}, true, "", "--DRY-RUN", "CWD", "", "", Request::kRun, false},
      {{"--DRY-RUN"}, true, "", "", "CWD", "", "", Request::kRun, false},
      {{"--dry-run=1"}, true, "", "", "CWD", "", "", Request::kRun, false},
      // An option without its value stops the run, whatever the task.
      {{"-c", "x", "-o"}, false, "Missing parameter for OUTPUT", "", "", "", ""},
      {{"-t"}, false, "Missing parameter for TASK", "", "", "", ""},
      {{"--task"}, false, "Missing parameter for TASK", "", "", "", ""},
      {{"-t", "recon", "-c"}, false, "Missing parameter for CONFIG", "", "", "", ""},
      {{"--config"}, false, "Missing parameter for CONFIG", "", "", "", ""},
      {{"-t", "gen", "-s"}, false, "Missing parameter for SOURCE", "", "", "", ""},
      {{"--source"}, false, "Missing parameter for SOURCE", "", "", "", ""},
      {{"-o"}, false, "Missing parameter for OUTPUT", "", "", "", ""},
      {{"-t", "gen", "--output"}, false, "Missing parameter for OUTPUT", "", "", "", ""},
  };
  for (const ParseCase& c : cases) {
    std::vector<std::string> args{"vendrel"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    std::string joined;
    for (const auto& a : c.args) joined += "[" + a + "]";
    Parameters p;
    p.sourcePath = "CWD";
    std::string err;
    ASSERT_EQ(ParseArguments(args, &p, &err), c.ok) << joined;
    if (!c.ok) {
      EXPECT_EQ(err, c.err) << joined;
      continue;
    }
    EXPECT_EQ(p.task, c.task) << joined;
    EXPECT_EQ(p.sourcePath, c.sourcePath) << joined;
    EXPECT_EQ(p.configPath, c.configPath) << joined;
    EXPECT_EQ(p.outputPath, c.outputPath) << joined;
    EXPECT_EQ(p.request, c.request) << joined;
    EXPECT_EQ(p.dryRun, c.dry_run) << joined;
    EXPECT_FALSE(p.recursive) << joined;
  }
}

TEST(UpperCaseTest, UnicodeSimpleMapping) {
  // The test process runs in the "C" locale, whose own rules map nothing beyond ASCII.
  ASSERT_STREQ(std::setlocale(LC_CTYPE, nullptr), "C");
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},
      {"gen", "GEN"},
      {"Recon-1_x", "RECON-1_X"},
      {"gén", "GÉN"},
      {"ß", "ß"},            // no single upper-case letter
      {"ÿ", "Ÿ"},            // U+00FF -> U+0178, into another block
      {"i ı", "I I"},        // no Turkish dotted capital
      {"ǆ ǅ", "Ǆ Ǆ"},        // title case maps to upper case too
      {"\u1F80", "\u1F88"},  // simple mapping, not the expanding full one
      {"привет", "ПРИВЕТ"},
      {"\u10D0\u10D1", "\u1C90\u1C91"},  // Georgian Mkhedruli -> Mtavruli
      {"\U00010428", "\U00010400"},      // four-byte sequence (Deseret)
      {"\u0345", "\u0399"},
      {"ω€", "Ω€"},
      // Bytes that are not well-formed UTF-8 pass through unchanged, one at a time.
      {"\xff", "\xff"},
      {"a\xc3", "A\xc3"},
      {"\xc3\xa9\xe9x", "\xc3\x89\xe9X"},
      {"\xc0\xa1q", "\xc0\xa1Q"},                // overlong form
      {"\xed\xa0\x80z", "\xed\xa0\x80Z"},        // encoded surrogate
      {"\xf4\x90\x80\x80", "\xf4\x90\x80\x80"},  // beyond U+10FFFF
      {"\xe2\x82", "\xe2\x82"},                  // truncated
      {"\x80\xc3\xa9", "\x80\xc3\x89"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(UpperCase(in), want) << in;
}

TEST(LoadArgumentsTest, FillsParamsAndStopsOnMissingValue) {
  params = Parameters{};
  loadArguments({"vendrel", "-t", "recon", "-o", "x.json"});
  EXPECT_EQ(params.task, "RECON");
  EXPECT_EQ(params.outputPath, "x.json");
  EXPECT_EXIT(loadArguments({"vendrel", "-s"}), ::testing::ExitedWithCode(2),
              "^panic: Missing parameter for SOURCE\n");
}

struct RunCase {
  std::vector<std::string> args;
  int status;
  std::string out;
  std::string err;  // with the log dates removed
};

TEST(CommandLineRunTest, ResultLinesAndExitStatuses) {
  const RunCase cases[] = {
      {{}, 0, "Unknown task: \n", ""},
      {{"-t", "recon"}, 0, "Completed RECON\n", ""},
      {{"--task", "RECON", "-s", "anything", "-o", "x"}, 0, "Completed RECON\n", ""},
      {{"-T", "GEN"}, 0, "Unknown task: \n", ""},
      {{"--TASK", "GEN"}, 0, "Unknown task: \n", ""},
      {{"--task=GEN"}, 0, "Unknown task: \n", ""},
      {{"-t", "-c", "cfg.ini"}, 0, "Unknown task: -C\n", ""},
      {{"-t", "gén"}, 0, "Unknown task: GÉN\n", ""},
      {{"-t", "help"}, 0, "Unknown task: HELP\n", ""},
      {{"--help"}, 0, UsageText(), ""},
      {{"-h"}, 0, UsageText(), ""},
      {{"-t", "gen", "--help", "-o"}, 0, UsageText(), ""},
      {{"--version"}, 0, "vendrel 1.0.0\n", ""},
      {{"-c", "--help"}, 0, "Unknown task: \n", ""},
      {{"-t", "recon", "-c", "--help"}, 0, "Completed RECON\n", ""},
      {{"-t", "--version"}, 0, "Unknown task: --VERSION\n", ""},
      {{"-t", "verify"}, 2, "", "panic: Missing 'output' parameter\n"},
      {{"-t", "verify", "-s", "", "-o", "d.json"}, 2, "", "panic: Missing 'source' parameter\n"},
      {{"-t"}, 2, "", "panic: Missing parameter for TASK\n"},
      {{"-t", "recon", "-c"}, 2, "", "panic: Missing parameter for CONFIG\n"},
      {{"-t", "recon", "-s"}, 2, "", "panic: Missing parameter for SOURCE\n"},
      {{"-t", "recon", "-o"}, 2, "", "panic: Missing parameter for OUTPUT\n"},
      {{"-t", "init"}, 2, "", "panic: Missing 'config' parameter\n"},
      {{"-t", "init", "-c", ""}, 2, "", "panic: Missing 'config' parameter\n"},
      {{"-t", "gen", "-s", "", "-o", "out.json"}, 2, "", "panic: Missing 'source' parameter\n"},
      {{"-t", "gen", "-s", ""}, 2, "", "panic: Missing 'source' parameter\n"},
      {{"-t", "gen"}, 2, "", "panic: Missing 'output' parameter\n"},
      {{"-t", "gen", "-s", "data"}, 2, "", "panic: Missing 'output' parameter\n"},
  };
  for (const RunCase& c : cases) {
    TempDir dir;
    std::string joined;
    for (const auto& a : c.args) joined += "[" + a + "]";
    const auto r = RunVendrel(c.args, dir.path());
    EXPECT_EQ(r.status, c.status) << joined;
    EXPECT_EQ(r.out, c.out) << joined;
    EXPECT_EQ(StripLogDates(r.err), c.err) << joined;
  }
}

// The usage text names every task, option word and environment variable, and the manual;
// it fits a terminal of 80 columns.
TEST(UsageTextTest, NamesEverythingAndFits) {
  const std::string text = UsageText();
  const char* const kWords[] = {
      "INIT", "GEN", "UPDATE", "VERIFY", "RECON", "-t", "--task", "-c", "--config", "-s", "--source", "-o",
      "--output", "-h", "--help", "--version", "PLAN", "MERGE", "--plan", "--part", "--parts",
      "SLURM_ARRAY_TASK_ID", "JOB_COMPLETION_INDEX",
      "VENDREL_VENDREL_INI", "VENDREL_SIGNKEY_FILE",
      "VENDREL_SIGNKEY_PASSWORD", "VENDREL_LOGPATH", "VENDREL_THREADS", "TZ", "man vendrel",
      "CHANGED", "NEW", "MISSING", "UNREADABLE", "SHADOWED", "EXPIRED", "Exit status"};
  for (const char* word : kWords) {
    EXPECT_NE(text.find(word), std::string::npos) << word;
  }
  size_t start = 0;
  while (start < text.size()) {
    const size_t end = text.find('\n', start);
    ASSERT_NE(end, std::string::npos) << "the text ends in a line feed";
    EXPECT_LE(end - start, 80u) << text.substr(start, end - start);
    start = end + 1;
  }
}

// After an unknown task, the hint at --help follows on stderr only when that is a terminal.
TEST(CommandLineRunTest, HintAtHelpOnATerminal) {
  struct Case {
    std::vector<std::string> args;
    std::string out;
    std::string err;  // on a terminal
  };
  const Case cases[] = {
      {{}, "Unknown task: \n", "Try 'vendrel --help'.\n"},
      {{"-t", "verfy"}, "Unknown task: VERFY\n", "Try 'vendrel --help'.\n"},
      {{"-t", "recon"}, "Completed RECON\n", ""},
      {{"--version"}, "vendrel 1.0.0\n", ""},
  };
  for (const Case& c : cases) {
    TempDir dir;
    std::string joined;
    for (const auto& a : c.args) joined += "[" + a + "]";
    const auto tty = testing_support::RunOnTerminal(c.args, dir.path());
    EXPECT_EQ(tty.status, 0) << joined;
    EXPECT_EQ(tty.out, c.out) << joined;
    EXPECT_EQ(tty.err, c.err) << joined;
    const auto plain = RunVendrel(c.args, dir.path());
    EXPECT_EQ(plain.out, c.out) << joined;
    EXPECT_EQ(plain.err, "") << joined;
  }
}

TEST(CommandLineRunTest, InitWritesTheNamedFile) {
  TempDir dir;
  // The file's old content plays no part.
  testing_support::WriteFile(dir / "new.ini", "garbage without delimiter\n");
  auto r = RunVendrel({"-t", "Init", "-c", "new.ini"}, dir.path());
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "Created VENDREL INI definition: new.ini\nCompleted INIT\n");
  EXPECT_EQ(testing_support::ReadFile(dir / "new.ini").rfind("[General]\r\n", 0), 0u);

  // "-c" "-s" "x": the config path is "-s".
  r = RunVendrel({"-t", "init", "-c", "-s", "x"}, dir.path());
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "Created VENDREL INI definition: -s\nCompleted INIT\n");
  EXPECT_TRUE(testing_support::Exists(dir / "-s"));
  EXPECT_FALSE(testing_support::Exists(dir / "x"));
}

TEST(CommandLineRunTest, InitThatCannotSaveStops) {
  TempDir dir;
  const auto r = RunVendrel({"-t", "init", "-c", "missing/dir/new.ini"}, dir.path());
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(StripLogDates(r.err),
            "Error saving to 'missing/dir/new.ini': cannot create files in 'missing/dir': No such "
            "file or directory\n"
            "panic: Configuration not saved to: missing/dir/new.ini\n");
}

TEST(CommandLineRunTest, GenDescribesTheWorkingDirectoryByDefault) {
  TempDir dir;
  testing_support::WriteFile(dir / "data.csv", "a,b\n1,2\n");
  const auto r = RunVendrel({"-t", "gen", "-o", "a.json", "-o", "b.json"}, dir.path());
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "Created VENDREL definition: b.json\nCompleted GEN\n");
  EXPECT_FALSE(testing_support::Exists(dir / "a.json"));
  EXPECT_NE(testing_support::ReadFile(dir / "b.json").find("\"data.csv\""), std::string::npos);
}

TEST(CommandLineRunTest, GenThatCannotSaveStopsWithoutResultLines) {
  TempDir dir;
  testing_support::WriteFile(dir / "data/one.txt", "x\n");
  const auto r = RunVendrel({"-t", "gen", "-s", "data", "-o", "nodir/out.json"}, dir.path());
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.out.find("Created VENDREL definition"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("Completed"), std::string::npos) << r.out;
  const std::string err = StripLogDates(r.err);
  EXPECT_NE(err.find("panic: Definition not saved to: nodir/out.json\n"), std::string::npos) << err;
}

}  // namespace
}  // namespace vendrel
