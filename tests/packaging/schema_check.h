// Validating definition files against a definition schema with Debian's python3-jsonschema,
// through schema/validate_definition.py (installed as /usr/share/vendrel/validate_definition.py):
// one run of the validator for any number of
// files, with the verdict of each.
#pragma once

#include <unistd.h>

#include <map>
#include <string>
#include <vector>

#include "support/run.h"

namespace testing_support {

// Debian's interpreter: the python3-jsonschema package installs for it alone, whatever
// python3 comes first on PATH.
inline constexpr const char kDebianPython[] = "/usr/bin/python3";

inline std::string SourceSchemaPath() { return SourceDir() + "/schema/definition.schema.json"; }

// Empty when the validator can run; otherwise why not (a reason to skip the test).
inline std::string ValidatorMissing() {
  if (::access(kDebianPython, X_OK) != 0) return std::string(kDebianPython) + " is missing";
  TempDir dir;
  const RunResult r = RunCommand({kDebianPython, "-c", "import jsonschema"}, dir.path());
  if (r.status != 0) return "python3-jsonschema is not installed: " + r.err;
  return "";
}

// File -> its line from the validator: "valid" or "invalid at JSONPATH: MESSAGE". A file
// without a line (the validator failed to start, or the schema is not a valid schema) is
// missing from the map; `report` then holds the validator's output and errors.
inline std::map<std::string, std::string> ValidateDefinitions(const std::string& schema,
                                                              const std::vector<std::string>& files,
                                                              std::string* report) {
  std::vector<std::string> argv{kDebianPython, SourceDir() + "/schema/validate_definition.py",
                                "--schema", schema};
  argv.insert(argv.end(), files.begin(), files.end());
  TempDir dir;
  const RunResult r = RunCommand(argv, dir.path());
  *report = "status " + std::to_string(r.status) + "\n" + r.out + r.err;
  std::map<std::string, std::string> verdicts;
  size_t line_start = 0;
  for (const std::string& file : files) {
    const std::string prefix = file + ": ";
    const size_t line_end = r.out.find('\n', line_start);
    if (line_end == std::string::npos || r.out.compare(line_start, prefix.size(), prefix) != 0) {
      break;
    }
    verdicts[file] =
        r.out.substr(line_start + prefix.size(), line_end - line_start - prefix.size());
    line_start = line_end + 1;
  }
  return verdicts;
}

}  // namespace testing_support
