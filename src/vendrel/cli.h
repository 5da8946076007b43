// The command line: the `Parameters` record of one run, the process-wide `params`, and
// `loadArguments`, which fills it. Parsing happens once, before any task runs; a missing
// option value is a fatal stop.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace vendrel {

struct Parameters {
  std::string task;  // upper-cased
  std::string sourcePath;
  bool recursive = false;  // no option sets it
  std::string configPath;
  std::string outputPath;
};

// The run's parameters: written while the run starts, only read afterwards.
extern Parameters params;

// Parses `args` (the program's name first) into `*p`. Returns false with `err` set to the
// message of the fatal stop ("Missing parameter for CONFIG", ...) when an option is the last
// element; the fields set before that are left in place.
bool ParseArguments(const std::vector<std::string>& args, Parameters* p, std::string* err);

// ParseArguments into `params`; a missing option value stops the run.
void loadArguments(const std::vector<std::string>& args);

// The text upper-cased character by character by the Unicode simple upper-case mapping,
// whatever the user's locale. UTF-8 in and out; bytes that are not valid UTF-8 pass through.
std::string UpperCase(std::string_view text);

}  // namespace vendrel
