// The manual page man/vendrel.1: groff renders it without a single warning, man shows every
// section, and the option words and environment variables it names are the program's own and
// stand in its SYNOPSIS and ENVIRONMENT. The page's source is read with plain string scans
// (fonts and layout escapes dropped, whole words, option-like words, variable names), which
// are checked on their own against made-up lines first.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cctype>
#include <cstdlib>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "support/run.h"
#include "vendrel/program/cli.h"

namespace {

using testing_support::ReadFile;
using testing_support::RunCommand;
using testing_support::SourceDir;
using testing_support::TempDir;

// The sections, in the order in which the page has them.
const char* const kHeadings[] = {
    "NAME",        "SYNOPSIS", "DESCRIPTION", "TASKS",    "CONFIGURATION FILE",
    "ENVIRONMENT", "FILES",    "EXIT STATUS", "SIGNALS",  "EXAMPLES",
    "NOTES",
};

// The option words of the command line and the field each sets.
struct OptionWord {
  const char* word;
  std::string vendrel::Parameters::*field;
};
const OptionWord kOptionWords[] = {
    {"-t", &vendrel::Parameters::task},       {"--task", &vendrel::Parameters::task},
    {"-c", &vendrel::Parameters::configPath}, {"--config", &vendrel::Parameters::configPath},
    {"-s", &vendrel::Parameters::sourcePath}, {"--source", &vendrel::Parameters::sourcePath},
    {"-o", &vendrel::Parameters::outputPath}, {"--output", &vendrel::Parameters::outputPath},
    {"--plan", &vendrel::Parameters::planPath}, {"--part", &vendrel::Parameters::part},
    {"--parts", &vendrel::Parameters::parts},
    {"--report", &vendrel::Parameters::report}, {"--reports", &vendrel::Parameters::reports},
};
// The words that ask for the usage text or the version instead of a task.
struct RequestWord {
  const char* word;
  vendrel::Request request;
};
const RequestWord kRequestWords[] = {
    {"-h", vendrel::Request::kHelp},
    {"--help", vendrel::Request::kHelp},
    {"--version", vendrel::Request::kVersion},
};
// Options of the schedulers (sbatch, GNU parallel) that the examples run the parts under, and
// the shell's test `[ -n ... ]` of the Slurm script.
const char* const kSchedulerOptionWords[] = {"--array", "--cpus-per-task", "--dependency",
                                             "--parsable", "--wrap", "--sshlogin", "-j",
                                             "--kill-on-invalid-dep", "-n"};
const char* const kTaskWords[] = {"INIT", "PLAN", "GEN", "UPDATE", "MERGE", "VERIFY", "PRUNE",
                                  "RECON"};
// The option words that take no value.
const char* const kFlagWords[] = {"--dry-run"};
const char* const kVariables[] = {
    "VENDREL_VENDREL_INI", "VENDREL_SIGNKEY_FILE", "VENDREL_SIGNKEY_PASSWORD",
    "VENDREL_LOGPATH",     "VENDREL_THREADS",      "TZ",
    "SLURM_ARRAY_TASK_ID", "JOB_COMPLETION_INDEX",
};

std::string PagePath() { return SourceDir() + "/man/vendrel.1"; }

// The program's path when `name` is an executable on PATH, else empty.
std::string FindTool(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::stringstream dirs(path ? path : "/usr/bin:/bin");
  std::string dir;
  while (std::getline(dirs, dir, ':')) {
    const std::string candidate = (dir.empty() ? "." : dir) + "/" + name;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return "";
}

// A layout or font escape at `at` (which holds a backslash): the length to drop, or 0. These
// are "\f" with its font ("\fB", "\f(CW", "\f[BI]"), "\%" and "\&".
size_t LayoutEscapeAt(std::string_view line, size_t at) {
  if (at + 1 >= line.size()) return 0;
  const char kind = line[at + 1];
  if (kind == '%' || kind == '&') return 2;
  if (kind != 'f' || at + 2 >= line.size()) return 0;
  const size_t font = at + 2;
  if (line[font] == '[') {
    const size_t close = line.find(']', font + 1);
    if (close != std::string_view::npos) return close + 1 - at;
  } else if (line[font] == '(' && font + 2 < line.size()) {
    return 5;
  }
  return 3;  // a one-character font name (or a "[" or "(" that no name follows)
}

// One line of the page's source with the escapes that only steer layout or fonts removed and
// "\-" read as "-", so that "\-\-task" reads "--task" and "\fBGEN\fR" reads "GEN". A
// backslash that starts nothing of these is kept, and the scan goes on after it.
std::string PlainLine(std::string_view line) {
  std::string unfonted;
  for (size_t i = 0; i < line.size();) {
    const size_t skip = line[i] == '\\' ? LayoutEscapeAt(line, i) : 0;
    if (skip > 0) {
      i += skip;
    } else {
      unfonted += line[i++];
    }
  }
  std::string plain;
  for (size_t i = 0; i < unfonted.size(); ++i) {
    if (unfonted[i] == '\\' && i + 1 < unfonted.size() && unfonted[i + 1] == '-') {
      plain += '-';
      ++i;
    } else {
      plain += unfonted[i];
    }
  }
  return plain;
}

// The page's source with comment lines dropped and every line made plain (PlainLine).
std::string PlainSource() {
  std::stringstream in(ReadFile(PagePath()));
  std::string line, text;
  while (std::getline(in, line)) {
    if (line.rfind(".\\\"", 0) == 0) continue;
    text += PlainLine(line) + "\n";
  }
  return text;
}

// Section heading -> the source lines under it.
std::map<std::string, std::string> SectionsOf(const std::string& text) {
  std::map<std::string, std::string> sections;
  std::stringstream in(text);
  std::string line, current;
  while (std::getline(in, line)) {
    if (line.rfind(".SH ", 0) == 0) {
      current = line.substr(4);
      std::erase(current, '"');
      sections[current];
      continue;
    }
    if (!current.empty()) sections[current] += line + "\n";
  }
  return sections;
}

bool IsAsciiLetter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
bool IsUpperOrUnderscore(char c) { return (c >= 'A' && c <= 'Z') || c == '_'; }
// A character that continues a word for HasWord: letters, digits, "_" and "-".
bool IsWordChar(char c) {
  return IsAsciiLetter(c) || (c >= '0' && c <= '9') || c == '_' || c == '-';
}

// Whether `word` stands in `text` as a whole word: no letter, digit, "_" or "-" right before
// or after it.
bool HasWord(const std::string& text, const std::string& word) {
  for (size_t at = text.find(word); at != std::string::npos; at = text.find(word, at + 1)) {
    const size_t end = at + word.size();
    if ((at == 0 || !IsWordChar(text[at - 1])) && (end == text.size() || !IsWordChar(text[end]))) {
      return true;
    }
  }
  return false;
}

// The words that look like options: "-" or "--", a letter, then letters and "-", at the start
// of the text or after white space or one of "[|({".
std::set<std::string> OptionLikeWords(const std::string& text) {
  std::set<std::string> found;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '-') continue;
    if (i > 0 && !std::isspace(static_cast<unsigned char>(text[i - 1])) &&
        std::string_view("[|({").find(text[i - 1]) == std::string_view::npos) {
      continue;
    }
    size_t end = i + 1;
    if (end < text.size() && text[end] == '-') ++end;
    if (end >= text.size() || !IsAsciiLetter(text[end])) {
      // "--" and no letter: a single "-" takes a letter only, and the second "-" is none.
      continue;
    }
    while (end < text.size() && (IsAsciiLetter(text[end]) || text[end] == '-')) ++end;
    found.insert(text.substr(i, end - i));
    i = end - 1;
  }
  return found;
}

// The names that look like the program's variables: "VENDREL_" and at least one upper-case
// letter or "_" after it, taken as far as they go.
std::set<std::string> VariableLikeNames(const std::string& text) {
  static const std::string kPrefix = "VENDREL_";
  std::set<std::string> found;
  for (size_t at = text.find(kPrefix); at != std::string::npos; at = text.find(kPrefix, at)) {
    size_t end = at + kPrefix.size();
    while (end < text.size() && IsUpperOrUnderscore(text[end])) ++end;
    if (end == at + kPrefix.size()) {
      ++at;
      continue;
    }
    found.insert(text.substr(at, end - at));
    at = end;
  }
  return found;
}

// The plain reading of source lines, which the checks below rely on: a font change left in
// would hide a word, an escape read too greedily would eat part of one.
TEST(ManPageTest, PlainLineDropsOnlyLayoutEscapes) {
  struct Case {
    const char* name;
    const char* line;
    const char* plain;
  };
  const Case cases[] = {
      {"one-letter font", R"(\fBGEN\fR)", "GEN"},
      {"two-letter font", R"(\f(CWcode\fP)", "code"},
      {"bracketed font", R"(\f[BI]word\f[])", "word"},
      {"unclosed bracket drops only the escape", R"(\f[BI word)", "BI word"},
      {"hyphens", R"(\-\-task)", "--task"},
      {"no-break and zero-width escapes", R"(\%VENDREL_THREADS\&.)", "VENDREL_THREADS."},
      {"font then hyphen", R"(\fB\-t\fR)", "-t"},
      {"trailing backslash kept", R"(end\)", R"(end\)"},
      {"other escapes kept", R"(\(ti and \e)", R"(\(ti and \e)"},
      {"escaped backslash before a font", R"(\\fB)", R"(\)"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(PlainLine(c.line), c.plain) << c.name;
  }
}

TEST(ManPageTest, WordScannersFindWholeWords) {
  struct WordCase {
    const char* name;
    const char* text;
    const char* word;
    bool found;
  };
  const WordCase word_cases[] = {
      {"alone", "-t", "-t", true},
      {"between blanks", "use -t here", "-t", true},
      {"inside a longer option", "--task", "-t", false},
      {"followed by a hyphen", "-t-x", "-t", false},
      {"later whole occurrence", "-tx and -t", "-t", true},
      {"after a bracket", "[-t|--task]", "--task", true},
      {"prefix of a variable", "VENDREL_THREADS_MAX", "VENDREL_THREADS", false},
  };
  for (const WordCase& c : word_cases) {
    EXPECT_EQ(HasWord(c.text, c.word), c.found) << c.name;
  }

  struct ScanCase {
    const char* name;
    const char* text;
    std::set<std::string> options;
    std::set<std::string> variables;
  };
  const ScanCase scan_cases[] = {
      {"synopsis words", "[-t|--task TASK] (-c x) {-o", {"-t", "--task", "-c", "-o"}, {}},
      {"start of text", "-s SOURCE", {"-s"}, {}},
      {"inside a word is no option", "file-name x-y", {}, {}},
      {"dash without a letter", "-- -1 --2 ---x", {}, {}},
      {"hyphenated option", "\n--dry-run", {"--dry-run"}, {}},
      {"variables, longest name",
       "VENDREL_VENDREL_INI and VENDREL_x VENDREL_",
       {},
       {"VENDREL_VENDREL_INI"}},
      {"two variables",
       "VENDREL_LOGPATH,VENDREL_THREADS",
       {},
       {"VENDREL_LOGPATH", "VENDREL_THREADS"}},
  };
  for (const ScanCase& c : scan_cases) {
    EXPECT_EQ(OptionLikeWords(c.text), c.options) << c.name;
    EXPECT_EQ(VariableLikeNames(c.text), c.variables) << c.name;
  }
}

TEST(ManPageTest, GroffRendersWithoutWarnings) {
  const std::string groff = FindTool("groff");
  if (groff.empty()) GTEST_SKIP() << "groff is not installed";
  TempDir dir;
  const auto r = RunCommand({groff, "-man", "-Tutf8", "-ww", PagePath()}, dir.path());
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
  EXPECT_NE(r.out.find("vendrel"), std::string::npos);
}

TEST(ManPageTest, ManShowsEverySection) {
  const std::string man = FindTool("man");
  if (man.empty() || FindTool("groff").empty()) GTEST_SKIP() << "man or groff is not installed";
  TempDir dir;
  const auto r = RunCommand({man, "-l", PagePath()}, dir.path(),
                            {{"MANPAGER", "cat"}, {"PAGER", "cat"}, {"MANWIDTH", "80"}});
  ASSERT_EQ(r.status, 0) << r.err;
  for (const char* heading : kHeadings) {
    std::string line = "\n";  // a heading stands alone on its line
    line.append(heading).append("\n");
    EXPECT_NE(r.out.find(line), std::string::npos) << "no heading " << heading;
  }
}

TEST(ManPageTest, SourceHasTheSectionsInOrder) {
  const std::string text = PlainSource();
  size_t from = 0;
  for (const char* heading : kHeadings) {
    const size_t at = text.find(".SH " + std::string(heading) + "\n", from);
    ASSERT_NE(at, std::string::npos) << heading << " missing or out of order";
    from = at;
  }
}

// Every option word the page names is one the program takes, and the SYNOPSIS shows it.
TEST(ManPageTest, OptionWordsAreTheProgramsAndInSynopsis) {
  const std::string text = PlainSource();
  const std::string synopsis = SectionsOf(text)["SYNOPSIS"];
  ASSERT_FALSE(synopsis.empty());
  std::set<std::string> known;
  for (const OptionWord& o : kOptionWords) {
    known.insert(o.word);
    EXPECT_TRUE(HasWord(synopsis, o.word)) << o.word << " not in SYNOPSIS";
    vendrel::Parameters p;
    std::string err;
    ASSERT_TRUE(vendrel::ParseArguments({"vendrel", o.word, "value"}, &p, &err)) << o.word;
    EXPECT_EQ(p.*o.field, o.field == &vendrel::Parameters::task ? "VALUE" : "value") << o.word;
  }
  for (const RequestWord& r : kRequestWords) {
    known.insert(r.word);
    EXPECT_TRUE(HasWord(synopsis, r.word)) << r.word << " not in SYNOPSIS";
    vendrel::Parameters p;
    std::string err;
    ASSERT_TRUE(vendrel::ParseArguments({"vendrel", r.word}, &p, &err)) << r.word;
    EXPECT_EQ(p.request, r.request) << r.word;
  }
  for (const char* task : kTaskWords) {
    EXPECT_TRUE(HasWord(synopsis, task)) << task << " not in SYNOPSIS";
  }
  for (const char* word : kFlagWords) {
    known.insert(word);
    EXPECT_TRUE(HasWord(synopsis, word)) << word << " not in SYNOPSIS";
    vendrel::Parameters p;
    std::string err;
    ASSERT_TRUE(vendrel::ParseArguments({"vendrel", word}, &p, &err)) << word;
    EXPECT_TRUE(p.dryRun) << word;
  }
  for (const char* word : kSchedulerOptionWords) {
    EXPECT_FALSE(HasWord(synopsis, word)) << word << " is not the program's";
    known.insert(word);
  }
  for (const std::string& word : OptionLikeWords(text)) {
    EXPECT_TRUE(known.count(word)) << "the page names an option the program lacks: " << word;
  }
}

// Every environment variable the page names is in the table and under ENVIRONMENT.
TEST(ManPageTest, VariablesAreInEnvironment) {
  const std::string text = PlainSource();
  const std::string environment = SectionsOf(text)["ENVIRONMENT"];
  ASSERT_FALSE(environment.empty());
  std::set<std::string> known;
  for (const char* variable : kVariables) {
    known.insert(variable);
    EXPECT_TRUE(HasWord(environment, variable)) << variable << " not in ENVIRONMENT";
  }
  for (const std::string& name : VariableLikeNames(text)) {
    EXPECT_TRUE(known.count(name)) << "the page names an unknown variable: " << name;
  }
}

}  // namespace
