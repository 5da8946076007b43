// Reading back what a run left behind: the names in a directory, and a definition loaded
// from a file with the reason when it is not one, its text with the values of the run
// masked, and the names of its resources.
#pragma once

#include <map>
#include <set>
#include <string>
#include <vector>

#include "vendrel/formats/vendrel.h"

namespace testing_support {

// The names in `dir` but "." and ".."; empty when it cannot be read.
std::set<std::string> DirNames(const std::string& dir);

// The names in `dir` but "." and "..", sorted; a directory that cannot be read fails the test.
std::vector<std::string> SortedNames(const std::string& dir);

// Every entry below `dir` (relative path) with its kind, and a regular file's contents:
// what a refused run must leave as it was. A named pipe is named, never opened.
std::map<std::string, std::string> TreeSnapshot(const std::string& dir);

// The definition at a path, or why it is not one.
struct ReadBack {
  bool ok = false;
  std::string err;
  vendrel::Vendrel v;
};
// Loads `path` with the default configuration; what Load prints to stdout is dropped.
ReadBack ReadDefinition(const std::string& path);

// A definition's text with the values that differ from run to run (every "uid",
// "issueDate" and "expires") blanked to "*".
std::string MaskedDefinition(const std::string& json);

// The document names of the definition's resources.
std::set<std::string> ResourceNames(const vendrel::Vendrel& v);

}  // namespace testing_support
