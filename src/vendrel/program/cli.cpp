/*
 * Turns the command line into the Parameters the program runs on, and holds its help text.
 * loadArguments has ParseArguments fill the shared params, and panics with its message when an
 * option lacks a value. ParseArguments works from a table that ties option words to fields, and
 * passes the task through UpperCase so that its letter case does not matter. A help or version
 * word only sets the request; RequestedText then gives the text for it, which is empty for an
 * ordinary run.
 */
#include "vendrel/program/cli.h"

#include <locale.h>
#include <unistd.h>
#include <wctype.h>

#include "vendrel/base/fatal.h"
#include "vendrel/base/utf8.h"
#include "vendrel/base/write_all.h"

namespace vendrel {

// The one set of parameters that loadArguments fills; ParseArguments itself writes only to the
// object it is given.
Parameters params;

namespace {

// The character-type rules of C.UTF-8, which carry the Unicode simple case mappings. A
// locale object of its own keeps the user's LANG and LC_* settings out of the conversion.
locale_t UnicodeLocale() {
  // Made on the first call and kept until the process ends, so no caller may free it. A failed
  // newlocale is remembered too: later calls get the same null locale.
  static const locale_t locale = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
  return locale;
}

// Maps one code point to one code point, so an upper-case form that needs several letters cannot
// come out of it.
char32_t UpperCodePoint(char32_t c) {
  // ASCII is done by arithmetic ('g', 103, less 32 is 'G', 71), so the task words are converted
  // even where the C.UTF-8 locale is not installed.
  if (c < 0x80) return (c >= 'a' && c <= 'z') ? c - ('a' - 'A') : c;
  const locale_t locale = UnicodeLocale();
  // Without the locale, letters beyond ASCII stay as they are; towupper_l must not be given a null
  // locale.
  if (locale == static_cast<locale_t>(0)) return c;
  return static_cast<char32_t>(towupper_l(static_cast<wint_t>(c), locale));
}

bool IsOption(const std::string& element, const char* short_word, const char* long_word) {
  return element == short_word || element == long_word;
}

// Written by hand apart from kOptions in ParseArguments, so an option added or renamed there has
// to be changed here as well.
constexpr const char kUsage[] =
    "Usage: vendrel -t TASK [-c CONFIG] [-s SOURCE] [-o OUTPUT] [--plan PLAN]\n"
    "               [--part K] [--parts N] [--dry-run] [--report FILE]\n"
    "               [--reports DIR]\n"
    "       vendrel -h | --help | --version\n"
    "\n"
    "Tasks (the word in any letter case):\n"
    "  INIT -c CONFIG             write the current settings to CONFIG, as a template\n"
    "  GEN [-s SOURCE] -o OUTPUT [-c CONFIG]\n"
    "                             describe every file of SOURCE in the definition\n"
    "                             OUTPUT; an existing OUTPUT is read and merged\n"
    "  UPDATE [-s SOURCE] -o OUTPUT [-c CONFIG]\n"
    "                             GEN, but a file whose path, device, inode, size,\n"
    "                             times are those of the last UPDATE (kept beside\n"
    "                             OUTPUT) is not read again\n"
    "  VERIFY [-s SOURCE] -o OUTPUT [-c CONFIG]\n"
    "                             check SOURCE against the definition OUTPUT, reading\n"
    "                             the files as GEN does; writes no file\n"
    "  PRUNE [-s SOURCE] -o OUTPUT [-c CONFIG] [--dry-run]\n"
    "                             remove from OUTPUT the resources no file of SOURCE\n"
    "                             matches (VERIFY's MISSING ones), reading no file;\n"
    "                             prints REMOVED NAME for each\n"
    "  PLAN [-s SOURCE] -o PLAN --parts N\n"
    "                             walk SOURCE as GEN does, reading no file, and write\n"
    "                             a plan that cuts it into N parts of equal work\n"
    "  GEN [-s SOURCE] -o PART --plan PLAN [--part K] [-c CONFIG]\n"
    "                             describe only part K of the plan into the new part\n"
    "                             definition PART (K from the scheduler if not given;\n"
    "                             SOURCE: the plan's if not given); PART may only be\n"
    "                             a part, a plan's output only a plan\n"
    "  MERGE --plan PLAN [-s PARTS_DIR] -o OUTPUT [-c CONFIG]\n"
    "                             place the parts found in PARTS_DIR into OUTPUT as\n"
    "                             one GEN over the whole tree would\n"
    "  VERIFY [-s SOURCE] -o OUTPUT --plan PLAN [--part K] --report FILE\n"
    "         [-c CONFIG]         check only part K of the plan against OUTPUT and\n"
    "                             write its findings to the report part FILE (K from\n"
    "                             the scheduler if not given, as GEN's); exit 0\n"
    "  VERIFY -o OUTPUT --plan PLAN --reports DIR [-c CONFIG]\n"
    "                             combine the report parts found in DIR into the\n"
    "                             report one VERIFY over the whole tree would print\n"
    "  RECON                      do nothing, report completion\n"
    "\n"
    "Options (each followed by its value as a separate argument):\n"
    "  -t, --task TASK            the task to run\n"
    "  -c, --config CONFIG        INIT: the file to write; GEN, UPDATE: settings;\n"
    "                             VERIFY, PRUNE: its names setting\n"
    "  -s, --source SOURCE        GEN, UPDATE, VERIFY, PRUNE: the directory, or a\n"
    "                             file (default: the current directory)\n"
    "  -o, --output OUTPUT        GEN, UPDATE, MERGE: the definition to write;\n"
    "                             VERIFY: to check; PRUNE: to prune; PLAN: the plan\n"
    "      --plan PLAN            GEN, MERGE, VERIFY: the plan that PLAN wrote\n"
    "      --part K               GEN, VERIFY: the part of the plan, from 0\n"
    "      --parts N              PLAN: the number of parts\n"
    "      --dry-run              PRUNE: print what would be removed, write nothing\n"
    "      --report FILE          VERIFY: the report part to write\n"
    "      --reports DIR          VERIFY: the directory of report parts to combine\n"
    "  -h, --help                 print this text and exit\n"
    "      --version              print the version and exit\n"
    "\n"
    "VERIFY prints one line per finding, the files in walk order, then the resources:\n"
    "  CHANGED PATH: WHAT         length, digest or record count differ\n"
    "  NEW PATH                   a file that no resource describes\n"
    "  MISSING NAME               a resource that no file matched\n"
    "  UNREADABLE PATH: REASON    a file that cannot be opened or read\n"
    "  SHADOWED PATH              a later file of the same name takes its resource\n"
    "  EXPIRED NAME: EXPIRES      a resource whose expiry has passed\n"
    "then \"Verified N resources: A match, B changed, C missing;\n"
    "      D new, E unreadable, F shadowed\" on one line.\n"
    "\n"
    "Example: describe a tree, change a file, check the tree:\n"
    "  $ vendrel -t GEN -s data -o catalog.json\n"
    "  Created VENDREL definition: catalog.json\n"
    "  Completed GEN\n"
    "  $ echo 'West,Oslo' >> data/regions.csv\n"
    "  $ vendrel -t VERIFY -s data -o catalog.json\n"
    "  CHANGED data/regions.csv: length 66 -> 76, digest, records 5 -> 6\n"
    "  Verified 5 resources: 4 match, 1 changed, 0 missing; 0 new, 0 unreadable, ...\n"
    "  Completed VERIFY\n"
    "\n"
    "Environment:\n"
    "  VENDREL_VENDREL_INI        the configuration file tried first\n"
    "  VENDREL_SIGNKEY_FILE, VENDREL_SIGNKEY_PASSWORD, VENDREL_LOGPATH\n"
    "                             replace those settings after a configuration load\n"
    "  VENDREL_THREADS            threads that read files for GEN, UPDATE, VERIFY\n"
    "                             (default: the CPUs; 1 on a rotational disk)\n"
    "  SLURM_ARRAY_TASK_ID, JOB_COMPLETION_INDEX\n"
    "                             GEN with --plan: the part, when --part is not given\n"
    "                             (the task's index itself: --array=0-(N-1))\n"
    "  TZ                         the local time zone of every time stamp\n"
    "\n"
    "Exit status:\n"
    "  0  the task ended (an unknown task too); VERIFY: nothing changed, missing,\n"
    "     new or unreadable\n"
    "  1  a fatal log line (a file GEN cannot read); VERIFY: any such finding;\n"
    "     PRUNE: resources kept below directories that could not be listed\n"
    "  2  a fatal stop, \"panic: ...\" (a missing parameter, a definition that\n"
    "     cannot be loaded or saved, VERIFY's missing source)\n"
    "\n"
    "The manual: man vendrel (in the source tree: man -l man/vendrel.1).\n";

}  // namespace

// Accepts text that is not valid UTF-8: whatever cannot be decoded goes through byte for byte.
std::string UpperCase(std::string_view text) {
  std::string out;
  // Only a first guess, as an upper-case form may take more or fewer bytes than the letter it
  // replaces; the string grows if it must.
  out.reserve(text.size());
  while (!text.empty()) {
    char32_t c;
    const size_t len = DecodeUtf8(text, &c);
    // A length of 0 means no character could be decoded here. One byte is copied and skipped, so
    // the loop still moves on and can pick up at the next valid character.
    if (len == 0) {
      out.push_back(text.front());
      text.remove_prefix(1);
      continue;
    }
    const char32_t upper = UpperCodePoint(c);
    // An unchanged character is copied from the input bytes; only a changed one is encoded anew.
    if (upper == c) {
      out.append(text.substr(0, len));
    } else {
      AppendUtf8(upper, &out);
    }
    text.remove_prefix(len);
  }
  return out;
}

// Returns false, with the message in err, only when an option that needs a value is the last
// element. Fields set before that point keep their new values, and an option given twice keeps the
// later value. Reading starts at element 1, as element 0 is the program's name; an empty vector is
// accepted too.
bool ParseArguments(const std::vector<std::string>& args, Parameters* p, std::string* err) {
  struct Option {
    const char* short_word;
    const char* long_word;
    const char* name;  // in the message of a missing value
    std::string Parameters::*field;
  };
  // The order of the rows matters, because a value is still compared with the rows below the one
  // that took it. Options without a short form repeat the long word in its place.
  static const Option kOptions[] = {
      {"-t", "--task", "TASK", &Parameters::task},
      {"-c", "--config", "CONFIG", &Parameters::configPath},
      {"-s", "--source", "SOURCE", &Parameters::sourcePath},
      {"-o", "--output", "OUTPUT", &Parameters::outputPath},
      {"--plan", "--plan", "PLAN", &Parameters::planPath},
      {"--part", "--part", "PART", &Parameters::part},
      {"--parts", "--parts", "PARTS", &Parameters::parts},
      {"--report", "--report", "REPORT", &Parameters::report},
      {"--reports", "--reports", "REPORTS", &Parameters::reports},
  };
  // One pass runs the tests in order on the element at `pos`; a test that takes a
  // value moves `pos` onto it, so the later tests of the pass look at the value. Only the
  // element a pass starts at is where an option word is expected, so only it can ask for
  // help or the version.
  for (size_t pos = 1; pos < args.size(); ++pos) {
    // Returns at once, so nothing after the word is checked: "--help -t" asks for help, with no
    // complaint about the missing task. In "-t --help" the word is the value of -t, and the task
    // becomes "--HELP".
    if (args[pos] == "-h" || args[pos] == "--help" || args[pos] == "--version") {
      p->request = args[pos] == "--version" ? Request::kVersion : Request::kHelp;
      return true;
    }
    // Takes no value, so the next element starts a pass of its own.
    if (args[pos] == "--dry-run") {
      p->dryRun = true;
      continue;
    }
    // For "-c -o out", the -c row moves pos to "-o" and stores it as configPath; the -o row
    // further down then matches that value, moves pos to "out" and stores it as outputPath. An
    // element that matches no row is passed over without an error.
    for (const Option& option : kOptions) {
      if (!IsOption(args[pos], option.short_word, option.long_word)) continue;
      // Tested before pos moves, so args[pos] below stays within the vector.
      if (pos + 1 >= args.size()) {
        *err = std::string("Missing parameter for ") + option.name;
        return false;
      }
      ++pos;
      // Records that a source was named at all, which the path alone cannot tell when it equals
      // the default or is empty.
      if (option.field == &Parameters::sourcePath) p->sourceSet = true;
      // Only the task is upper-cased ("gen" becomes "GEN"); paths and part numbers are kept
      // exactly as typed.
      p->*option.field = option.field == &Parameters::task ? UpperCase(args[pos]) : args[pos];
    }
  }
  return true;
}

std::string UsageText() { return kUsage; }

// An empty result means that no text was asked for and the task is to be run.
std::string RequestedText(const Parameters& p) {
  switch (p.request) {
    case Request::kHelp:
      return UsageText();
    case Request::kVersion:
      return std::string("vendrel ") + VENDREL_VERSION + "\n";
    case Request::kRun:
      break;
  }
  return "";
}

void SuggestHelp() {
  // A hint for a person at a terminal, not a report: no date, and nothing is said when it
  // cannot be written.
  if (::isatty(STDERR_FILENO) == 1) WriteAll(STDERR_FILENO, "Try 'vendrel --help'.\n");
}

// Does not clear params first: fields that the arguments do not mention keep the values they had.
void loadArguments(const std::vector<std::string>& args) {
  std::string err;
  if (!ParseArguments(args, &params, &err)) Panic(err);
}

}  // namespace vendrel
