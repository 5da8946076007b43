// The command line: the `Parameters` record of one run, the process-wide `params`, and
// `loadArguments`, which fills it. Parsing happens once, before any task runs; a missing
// option value is a fatal stop. Also the texts that --help and --version ask for, and the
// hint at --help after an unknown task.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace vendrel {

// What the command line asks for beside a task: "-h" or "--help" gives kHelp, "--version"
// kVersion, where an option word is expected (as the value of an option they stay values).
enum class Request { kRun, kHelp, kVersion };

struct Parameters {
  std::string task;  // upper-cased
  std::string sourcePath;
  bool sourceSet = false;  // -s was given (GEN with --plan: else the plan's source)
  bool recursive = false;  // no option sets it
  std::string configPath;
  std::string outputPath;
  std::string planPath;  // GEN (a part), MERGE: the plan
  std::string part;      // GEN: the part of the plan (empty: from the scheduler)
  std::string parts;     // PLAN: how many parts
  bool dryRun = false;   // PRUNE: --dry-run, report and write nothing
  // VERIFY in parts: the report part a part writes, and the directory of the report parts
  // that the combining step reads.
  std::string report;
  std::string reports;
  Request request = Request::kRun;
};

// The run's parameters: written while the run starts, only read afterwards.
extern Parameters params;

// Parses `args` (the program's name first) into `*p`. Returns false with `err` set to the
// message of the fatal stop ("Missing parameter for CONFIG", ...) when an option is the last
// element; the fields set before that are left in place. A help or version word ends the
// parsing where it stands, with `request` set: the elements after it are not looked at.
// "--dry-run", which takes no value, sets `dryRun` where an option word is expected (as the
// value of an option it stays a value).
bool ParseArguments(const std::vector<std::string>& args, Parameters* p, std::string* err);

// ParseArguments into `params`; a missing option value stops the run.
void loadArguments(const std::vector<std::string>& args);

// The text to print for `p.request` (the usage text, or "vendrel X.Y.Z" with the project's
// version), ending in a line feed; empty for kRun.
std::string RequestedText(const Parameters& p);

// The usage text: tasks, options, environment variables, exit statuses, the manual.
std::string UsageText();

// After an unknown task: "Try 'vendrel --help'." on stderr, only when stderr is a terminal
// (a script reading stderr sees what it always saw).
void SuggestHelp();

// The text upper-cased character by character by the Unicode simple upper-case mapping,
// whatever the user's locale. UTF-8 in and out; bytes that are not valid UTF-8 pass through.
std::string UpperCase(std::string_view text);

}  // namespace vendrel
