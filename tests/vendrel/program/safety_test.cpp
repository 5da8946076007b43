// A definition is never lost, end to end: the built program runs GEN (and INIT) where the
// save cannot be made, alongside another run, under stop signals and kill -9, with outputs
// that cannot be loaded, out of memory, and with stdout that cannot be written. Cases that
// need root (tmpfs mounts, another user) skip when it is not to be had.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "support/fixtures.h"
#include "support/listing.h"
#include "support/run.h"
#include "support/same_text.h"
#include "support/sandbox.h"
#include "vendrel/tasks/generate.h"
#include "vendrel/base/process_guards.h"
#include "vendrel/durable/runlock.h"
#include "vendrel/formats/vendrel.h"
#include "vendrel/base/work_files.h"

namespace vendrel {
namespace {

using testing_support::BinaryPath;
using testing_support::DirNames;
using testing_support::Exists;
using testing_support::kSanitized;
using testing_support::ReadBack;
using testing_support::ReadDefinition;
using testing_support::ReadFile;
using testing_support::ResourceNames;
using testing_support::RunCommand;
using testing_support::RunResult;
using testing_support::RunVendrel;
using testing_support::StripLogDates;
using testing_support::TempDir;
using testing_support::WriteFile;

std::vector<std::string> GenArgs(const std::string& source, const std::string& output) {
  return {"-t", "GEN", "-s", source, "-o", output};
}

RunResult Gen(const std::string& cwd, const std::string& source, const std::string& output) {
  return RunVendrel(GenArgs(source, output), cwd);
}

// GEN as the user nobody (setpriv), for directories whose permissions count.
RunResult GenAsNobody(const std::string& cwd, const std::string& source,
                      const std::string& output) {
  std::vector<std::string> argv{"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups",
                                BinaryPath()};
  for (const std::string& a : GenArgs(source, output)) argv.push_back(a);
  return RunCommand(argv, cwd);
}

bool CanRunAsNobody() {
  return ::geteuid() == 0 && RunCommand({"setpriv", "--reuid=65534", "true"}, "/").status == 0;
}

void MakeTree(const std::string& dir, const std::string& prefix, int files) {
  for (int i = 0; i < files; ++i) {
    WriteFile(dir + "/" + prefix + std::to_string(i) + ".txt", prefix + " line\n");
  }
}

void OpenToEveryone(const std::string& dir) { ASSERT_EQ(::chmod(dir.c_str(), 0755), 0); }

// A definition of one resource, made outside `into` and copied there with one new inode.
std::string OldDefinitionIn(const std::string& into, const TempDir& scratch) {
  MakeTree(scratch / "old", "o", 1);
  const RunResult r = Gen(scratch.path(), "old", "made.json");
  EXPECT_EQ(r.status, 0) << r.err;
  const std::string text = ReadFile(scratch / "made.json");
  WriteFile(into + "/out.json", text);
  return text;
}

// A save that cannot be made leaves the old definition byte for byte and no work file:
// no inode for the lock file, none for the temporary file, no room for the new text; and,
// where the directory refuses new files to its user, written in place on a disk without the
// room (found before the overwrite).
TEST(SaveSafety, FailedSavesLeaveTheOldDefinitionByteForByte) {
  TempDir tmp;
  OpenToEveryone(tmp.path());
  MakeTree(tmp / "src", "f", 200);
  // A list long enough to be encoded in chunks, which are written whole: the disk fills
  // in the middle of them.
  MakeTree(tmp / "long", "f", 3000);
  const struct Row {
    const char* what;
    const char* options;
    bool as_nobody;
    const char* reason;  // after "Error saving to 'PATH': "
    const char* source = "src";
  } rows[] = {
      {"no inode for the lock file", "size=1m,nr_inodes=2", false,
       "cannot create files in 'fs': No space left on device"},
      {"no inode for the temporary file", "size=1m,nr_inodes=3", false,
       "cannot create files in 'fs': No space left on device"},
      {"no room for the new text", "size=16k", false, "write fs/out.json: No space left on device"},
      {"no room for a long list", "size=1m", false, "write fs/out.json: No space left on device",
       "long"},
      {"in place, no room for the new text", "size=16k", true,
       "reserve space for fs/out.json: No space left on device"},
  };
  for (const Row& row : rows) {
    testing_support::ScopedTmpfs fs(tmp / "fs", row.options);
    if (!fs.mounted()) GTEST_SKIP() << fs.error();
    if (row.as_nobody && !CanRunAsNobody()) GTEST_SKIP() << "no setpriv to run as nobody";
    TempDir scratch;
    const std::string old_text = OldDefinitionIn(fs.path(), scratch);
    if (row.as_nobody) {
      ASSERT_EQ(::chmod((fs.path() + "/out.json").c_str(), 0666), 0);
      ASSERT_EQ(::chmod(fs.path().c_str(), 0555), 0);
    }
    const RunResult r = row.as_nobody ? GenAsNobody(tmp.path(), row.source, "fs/out.json")
                                      : Gen(tmp.path(), row.source, "fs/out.json");
    EXPECT_EQ(r.status, 2) << row.what << ": " << r.err;
    EXPECT_EQ(r.out, "") << row.what;
    const std::string err = StripLogDates(r.err);
    const std::string in_place =
        row.as_nobody ? "Writing 'fs/out.json' in place: no temporary file can be created in "
                        "fs: Permission denied\n"
                      : "";
    EXPECT_EQ(err, in_place + "Error saving to 'fs/out.json': " + row.reason +
                       "\npanic: Definition not saved to: fs/out.json\n")
        << row.what;
    EXPECT_TRUE(testing_support::SameText(ReadFile(fs.path() + "/out.json"), old_text)) << row.what;
    EXPECT_EQ(DirNames(fs.path()), std::set<std::string>{"out.json"}) << row.what;
  }
}

// The one fallback, when it succeeds: the directory refuses new files to the user, the
// output may be written; it is rewritten in place, with a log line that says so.
TEST(SaveSafety, ReadOnlyDirectoryWithAWritableOutputIsWrittenInPlace) {
  if (!CanRunAsNobody()) GTEST_SKIP() << "no setpriv to run as nobody";
  TempDir tmp;
  OpenToEveryone(tmp.path());
  MakeTree(tmp / "src", "f", 20);
  ASSERT_EQ(::mkdir((tmp / "ro").c_str(), 0755), 0);
  RunResult r = Gen(tmp.path(), "src", "ro/out.json");
  ASSERT_EQ(r.status, 0) << r.err;
  ASSERT_EQ(::chmod((tmp / "ro/out.json").c_str(), 0666), 0);
  ASSERT_EQ(::chmod((tmp / "ro").c_str(), 0555), 0);
  MakeTree(tmp / "src", "g", 20);
  r = GenAsNobody(tmp.path(), "src", "ro/out.json");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(StripLogDates(r.err),
            "Writing 'ro/out.json' in place: no temporary file can be created in ro: "
            "Permission denied\n");
  const ReadBack after = ReadDefinition(tmp / "ro/out.json");
  ASSERT_TRUE(after.ok) << after.err;
  EXPECT_EQ(after.v.Batch, 0.001);
  EXPECT_EQ(ResourceNames(after.v).size(), 40u);
  EXPECT_EQ(DirNames(tmp / "ro"), std::set<std::string>{"out.json"});
}

// Output names up to 255 bytes: the work files get shortened names, a leftover of such a
// name is removed, and re-runs update the definition.
TEST(SaveSafety, LongOutputNamesAreSavedAndTheirLeftoversRemoved) {
  for (size_t length : {239u, 250u, 255u}) {
    TempDir tmp;
    MakeTree(tmp / "src", "f", 3);
    const std::string name(length, 'd');
    RunResult r = Gen(tmp.path(), "src", name);
    ASSERT_EQ(r.status, 0) << length << ": " << r.err;
    std::string leftover = WorkFileName(name, "Ab12Cd");
    ASSERT_LE(leftover.size(), 255u);
    WriteFile(tmp / leftover, "left by kill -9");
    r = Gen(tmp.path(), "src", name);
    EXPECT_EQ(r.status, 0) << length << ": " << r.err;
    EXPECT_EQ(StripLogDates(r.err),
              "Removed './" + leftover + "', left by a run that was stopped\n")
        << length;
    const ReadBack after = ReadDefinition(tmp / name);
    ASSERT_TRUE(after.ok) << after.err;
    EXPECT_EQ(after.v.Batch, 0.001) << length;
    EXPECT_EQ(DirNames(tmp.path()), (std::set<std::string>{name, "src"})) << length;
  }
}

// What the save needs is settled before the walk reads a file. The tree holds a link to a
// system file whose read fails: a run that read it would end with that failure.
TEST(EarlyFailure, AnOutputThatCannotBeSavedStopsBeforeAnyFileIsRead) {
  TempDir tmp;
  OpenToEveryone(tmp.path());
  WriteFile(tmp / "src/a.txt", "a\n");
  const testing_support::FailingFile unreadable = testing_support::UnreadableFile();
  if (unreadable.path.empty()) GTEST_SKIP() << "no system file whose read fails";
  ASSERT_EQ(::symlink(unreadable.path.c_str(), (tmp / "src/trap").c_str()), 0);
  {  // The trap works: with a writable output the read fails.
    const RunResult r = Gen(tmp.path(), "src", "control.json");
    ASSERT_EQ(r.status, 1) << r.err;
    ASSERT_NE(r.err.find("read src/trap: " + unreadable.reason), std::string::npos) << r.err;
  }
  ASSERT_EQ(::mkfifo((tmp / "fifo.json").c_str(), 0644), 0);
  WriteFile(tmp / "file", "x");
  ASSERT_EQ(::symlink("loop.json", (tmp / "loop.json").c_str()), 0);
  ASSERT_EQ(::mkdir((tmp / "ro").c_str(), 0555), 0);
  const bool nobody = CanRunAsNobody();
  testing_support::ScopedTmpfs rofs(tmp / "rofs", "ro,size=64k");
  const struct Row {
    const char* output;
    bool as_nobody;
    bool needs_mount;
    std::string err;
  } rows[] = {
      {"fifo.json", false, false,
       "Error loading 'fifo.json': not a regular file (a named pipe)\n"
       "panic: Unable to load existing Vendrel defintion: fifo.json\n"},
      {"/dev/null", false, false,
       "Error loading '/dev/null': not a regular file (a character device)\n"
       "panic: Unable to load existing Vendrel defintion: /dev/null\n"},
      {"gone/out.json", false, false,
       "Error saving to 'gone/out.json': cannot create files in 'gone': No such file or "
       "directory\npanic: Definition not saved to: gone/out.json\n"},
      {"file/out.json", false, false,
       "Error saving to 'file/out.json': cannot create files in 'file': Not a directory\n"
       "panic: Definition not saved to: file/out.json\n"},
      {"loop.json", false, false,
       "Error saving to 'loop.json': open loop.json: Too many levels of symbolic links\n"
       "panic: Definition not saved to: loop.json\n"},
      {"ro/out.json", true, false,
       "Error saving to 'ro/out.json': cannot create files in 'ro': Permission denied\n"
       "panic: Definition not saved to: ro/out.json\n"},
      {"rofs/out.json", false, true,
       "Error saving to 'rofs/out.json': cannot create files in 'rofs': Read-only file "
       "system\npanic: Definition not saved to: rofs/out.json\n"},
  };
  for (const Row& row : rows) {
    if (row.as_nobody && !nobody) continue;
    if (row.needs_mount && !rofs.mounted()) continue;
    // A run that waited on the pipe would be ended by the harness's deadline, and fail.
    std::vector<std::string> argv;
    if (row.as_nobody) {
      for (const char* a : {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"}) {
        argv.push_back(a);
      }
    }
    argv.push_back(BinaryPath());
    for (const std::string& a : GenArgs("src", row.output)) argv.push_back(a);
    const RunResult r = RunCommand(argv, tmp.path());
    EXPECT_EQ(r.status, 2) << row.output << ": " << r.err;
    EXPECT_EQ(r.out, "") << row.output;
    EXPECT_EQ(StripLogDates(r.err), row.err) << row.output;
  }
  EXPECT_EQ(DirNames(tmp.path()), (std::set<std::string>{"file", "fifo.json", "loop.json", "ro",
                                                          "rofs", "src"}));
}

// The batch file's first line is read at most 1 MiB, and one that is not a regular file is
// refused at once, never waited on or read.
TEST(EarlyFailure, BatchFilesAreBoundedAndNeverWaitedOn) {
  TempDir tmp;
  WriteFile(tmp / "src/a.txt", "a\n");
  WriteFile(tmp / "small", "0000005\n");
  WriteFile(tmp / "long", std::string(size_t{1} << 20, '0') + "5\n");  // 5 after 1 MiB
  ASSERT_EQ(::mkfifo((tmp / "silent").c_str(), 0644), 0);
  ASSERT_EQ(::mkfifo((tmp / "held").c_str(), 0644), 0);
  // A writer that holds the pipe open and never writes.
  const int writer = ::open((tmp / "held").c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(writer, 0);
  const struct {
    const char* setting;
    double batch;
    const char* refusal;  // the reason a file that is not a regular file stops the run
  } rows[] = {{"@small", 5, nullptr},
              {"@long", 0, nullptr},
              {"@silent", 0, "open silent: not a regular file (a named pipe)"},
              {"@held", 0, "open held: not a regular file (a named pipe)"},
              {"@/dev/zero", 0, "open /dev/zero: not a regular file (a character device)"}};
  for (const auto& row : rows) {
    WriteFile(tmp / "cfg.ini", std::string("[Vendrel]\nbatch = ") + row.setting + "\n");
    const std::string out = std::string("out") + std::to_string(&row - rows) + ".json";
    std::vector<std::string> argv{BinaryPath(), "-c", "cfg.ini"};
    for (const std::string& a : GenArgs("src", out)) argv.push_back(a);
    const RunResult r = RunCommand(argv, tmp.path());
    if (row.refusal != nullptr) {
      EXPECT_EQ(r.status, 1) << row.setting << ": " << r.err;
      EXPECT_EQ(StripLogDates(r.err), std::string("Loaded config file: cfg.ini\n") +
                                          "failed to open file: " + row.refusal + "\n")
          << row.setting;
      EXPECT_FALSE(Exists(tmp / out)) << row.setting;
      continue;
    }
    EXPECT_EQ(r.status, 0) << row.setting << ": " << r.err;
    const ReadBack d = ReadDefinition(tmp / out);
    EXPECT_TRUE(d.ok) << row.setting << ": " << d.err;
    EXPECT_EQ(d.v.Batch, row.batch) << row.setting;
  }
  ::close(writer);
}

TEST(OutOfMemory, AHugeExistingOutputIsAFatalReportNotAnAbort) {
  if (kSanitized) GTEST_SKIP() << "the sanitizer's allocator ends the process itself";
  TempDir tmp;
  WriteFile(tmp / "src/a.txt", "a\n");
  // A sparse 4 GiB definition, loaded under a limit of 1 GiB of address space.
  {
    const int fd = ::open((tmp / "out.json").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::ftruncate(fd, off_t{4} << 30), 0);
    ::close(fd);
  }
  const RunResult r = RunCommand(
      {"sh", "-c", "ulimit -v 1048576 && exec \"$0\" -t GEN -s src -o out.json", BinaryPath()},
      tmp.path());
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(StripLogDates(r.err), "out of memory while loading 'out.json'\n");
  struct stat st;
  ASSERT_EQ(::stat((tmp / "out.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_size, off_t{4} << 30);
  EXPECT_EQ(DirNames(tmp.path()), (std::set<std::string>{"out.json", "src"}));
}

// Result lines that cannot be written end the run with status 1 and a report; a definition
// already saved stays. A log line to a closed pipe does not stop the save.
TEST(ResultLines, AFailedWriteOfTheResultLinesIsStatusOne) {
  const struct Row {
    const char* what;
    const char* reason;
  } rows[] = {
      {"stdout closed", "Bad file descriptor"},
      {"stdout a full device", "No space left on device"},
      {"stdout a pipe whose reader has gone", "Broken pipe"},
  };
  for (const Row& row : rows) {
    for (const char* task : {"GEN", "RECON"}) {
      TempDir tmp;
      WriteFile(tmp / "src/a.txt", "a\n");
      int out_fd = -1;
      int pipe_fds[2] = {-1, -1};
      const size_t index = &row - rows;
      if (index == 1) out_fd = ::open("/dev/full", O_WRONLY | O_CLOEXEC);
      if (index == 2) {
        ASSERT_EQ(::pipe2(pipe_fds, O_CLOEXEC), 0);
        ::close(pipe_fds[0]);
        out_fd = pipe_fds[1];
      }
      std::vector<std::string> argv;
      if (index == 0) {
        argv = {"sh", "-c", "exec \"$0\" \"$@\" >&-", BinaryPath()};
      } else {
        argv = {BinaryPath()};
      }
      for (const std::string& a : GenArgs("src", "out.json")) argv.push_back(a);
      argv[argv.size() - 5] = task;
      testing_support::Started s = testing_support::StartCommand(argv, tmp.path(), {}, out_fd);
      if (out_fd >= 0) ::close(out_fd);
      const RunResult r = Finish(s);
      EXPECT_EQ(r.status, 1) << row.what << ", " << task << ": " << r.err;
      EXPECT_EQ(StripLogDates(r.err), std::string("write standard output: ") + row.reason + "\n")
          << row.what << ", " << task;
      if (std::string(task) == "GEN") {
        const ReadBack d = ReadDefinition(tmp / "out.json");
        EXPECT_TRUE(d.ok) << row.what << ": " << d.err;
        EXPECT_EQ(ResourceNames(d.v), std::set<std::string>{"a.txt"}) << row.what;
      }
    }
  }
  {  // Log lines into a pipe nobody reads: the run goes on and saves.
    TempDir tmp;
    WriteFile(tmp / "src/a.txt", "a\n");
    WriteFile(tmp / "cfg.ini", "[Vendrel]\npublisher = p\n");
    int fds[2];
    ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    ::close(fds[0]);
    std::vector<std::string> argv{BinaryPath(), "-c", "cfg.ini"};
    for (const std::string& a : GenArgs("src", "out.json")) argv.push_back(a);
    testing_support::Started s = testing_support::StartCommand(argv, tmp.path(), {}, -1, fds[1]);
    ::close(fds[1]);
    const RunResult r = Finish(s);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "Created VENDREL definition: out.json\nCompleted GEN\n");
    const ReadBack d = ReadDefinition(tmp / "out.json");
    EXPECT_TRUE(d.ok) << d.err;
    EXPECT_EQ(d.v.Publisher, "p");
  }
}

}  // namespace
}  // namespace vendrel
