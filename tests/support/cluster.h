// The trees and steps the tests of parts share: a small tree of the mixed corpus's shape
// (nested directories, empty files, a few large ones, names repeated across directories,
// links, and an entry of every kind), and the comparison of a merged definition with one
// GEN over the same tree.
#pragma once

#include <string>
#include <vector>

#include "support/run.h"

namespace testing_support {

// Makes the tree at `src` (which must not exist): `files` regular files or a few more (at
// least 12), spread over nested directories, names repeated across them, with 3 large files
// (256 KiB to 1 MiB), empty ones, links to a file, to a directory and dangling, a named
// pipe and a socket. The same `files` and `seed` give the same tree.
void MakeMixedTree(const std::string& src, int files, unsigned seed);

// The regular files of the tree at `src` (links not followed), relative to it.
std::vector<std::string> RegularFiles(const std::string& src);

// Runs the built program and fails the test, naming `what`, unless it ends with status 0.
RunResult RunOk(const std::string& what, const std::vector<std::string>& args,
                const std::string& cwd, const EnvList& env = {});

}  // namespace testing_support
