// The trees and steps the tests of parts share: a small tree of the mixed corpus's shape
// (nested directories, empty files, a few large ones, names repeated across directories,
// links, and an entry of every kind), the daemons of a cluster started for a test, and the
// comparison of a merged definition with one GEN over the same tree.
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

// A daemon a test starts in the foreground, as its child (munged, slurmctld, slurmd), stopped
// by its process id when the object goes, on every way out of the test (an assertion that
// failed included): SIGTERM to it and its process group, SIGKILL after ten seconds, reaped
// with a deadline.
class Daemon {
 public:
  Daemon() = default;
  Daemon(const Daemon&) = delete;
  Daemon& operator=(const Daemon&) = delete;
  ~Daemon() { Stop(); }

  bool Start(const std::vector<std::string>& argv, const std::string& cwd, const EnvList& env);
  // Whether it has been started and has not ended.
  bool Running() const;
  // What it has written to stdout and stderr so far.
  std::string Output() const;
  void Stop();

 private:
  Started started_;
};

// The shell blocks (```sh ... ```) of docs/cluster.md in the section headed "## `heading`",
// in order, each as its text between the fences; a section or block that is not there fails
// the test. The tests run the recipes as the document writes them.
std::vector<std::string> DocumentedShellBlocks(const std::string& heading);

// `text` with every `from` replaced by `to`.
std::string ReplaceAll(std::string text, const std::string& from, const std::string& to);

// Runs the built program and fails the test, naming `what`, unless it ends with status 0.
RunResult RunOk(const std::string& what, const std::vector<std::string>& args,
                const std::string& cwd, const EnvList& env = {});

}  // namespace testing_support
