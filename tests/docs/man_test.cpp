// The manual page man/vendrel.1: groff renders it without a single warning, man shows every
// section, and the option words and environment variables it names are the program's own and
// stand in its SYNOPSIS and ENVIRONMENT.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "support/run.h"
#include "vendrel/cli.h"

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
const char* const kTaskWords[] = {"INIT", "GEN", "VERIFY", "RECON"};
const char* const kVariables[] = {
    "VENDREL_VENDREL_INI", "VENDREL_SIGNKEY_FILE", "VENDREL_SIGNKEY_PASSWORD",
    "VENDREL_LOGPATH",     "VENDREL_THREADS",      "TZ",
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

// The page's source with comment lines dropped and the escapes that only steer layout or
// fonts removed, so that "\-\-task" reads "--task" and "\fBGEN\fR" reads "GEN".
std::string PlainSource() {
  std::stringstream in(ReadFile(PagePath()));
  std::string line, text;
  static const std::regex layout(R"(\\f(\[[^\]]*\]|\(..|.)|\\%|\\&)");
  while (std::getline(in, line)) {
    if (line.rfind(".\\\"", 0) == 0) continue;
    line = std::regex_replace(line, layout, "");
    line = std::regex_replace(line, std::regex(R"(\\-)"), "-");
    text += line + "\n";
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

bool HasWord(const std::string& text, const std::string& word) {
  // The words hold only letters, digits, "-" and "_", none of them special in a pattern.
  const std::regex whole("(^|[^A-Za-z0-9_-])" + word + "($|[^A-Za-z0-9_-])");
  return std::regex_search(text, whole);
}

std::set<std::string> MatchesOf(const std::string& text, const std::regex& pattern, int group) {
  std::set<std::string> found;
  for (auto it = std::sregex_iterator(text.begin(), text.end(), pattern);
       it != std::sregex_iterator(); ++it) {
    found.insert((*it)[group].str());
  }
  return found;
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
  static const std::regex option_like(R"((^|[\s\[|({])(--?[A-Za-z][A-Za-z-]*))");
  for (const std::string& word : MatchesOf(text, option_like, 2)) {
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
  static const std::regex variable_like(R"(VENDREL_[A-Z_]+)");
  for (const std::string& name : MatchesOf(text, variable_like, 0)) {
    EXPECT_TRUE(known.count(name)) << "the page names an unknown variable: " << name;
  }
}

}  // namespace
