// End to end, with the built binary: what a run loads and cannot use stops it before it writes
// anything. A configuration named with -c that exists but cannot be read or parsed (a line
// without a delimiter, an unclosed section, a directory, a named pipe, a file beyond 16 MiB)
// stops every task that reads one for a tree, leaving every file as it was; an output that
// is JSON but not a definition (another document, a plan, an array, a string) is refused
// by every task that loads one and left byte for byte, while {} and a definition with only a
// title load as before.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "support/fixtures.h"
#include "support/listing.h"
#include "support/run.h"

namespace {

namespace fs = std::filesystem;
using testing_support::BinaryPath;
using testing_support::ReadFile;
using testing_support::RunCommand;
using testing_support::RunResult;
using testing_support::StripLogDates;
using testing_support::TempDir;
using testing_support::WriteFile;

std::map<std::string, std::string> Snapshot(const std::string& dir) {
  return testing_support::TreeSnapshot(dir);
}

// The program with a deadline, so that a run that waits on a pipe fails instead of hanging.
RunResult RunTimed(const std::vector<std::string>& args, const std::string& cwd) {
  std::vector<std::string> argv{"timeout", "60", BinaryPath()};
  argv.insert(argv.end(), args.begin(), args.end());
  return RunCommand(argv, cwd);
}

class LoadStops : public ::testing::Test {
 protected:
  // A source tree, its definition, a plan of one part, that part, and the broken
  // configurations.
  void SetUp() override {
    dir_ = tmp_.path();
    WriteFile(dir_ + "/src/a.csv", "a\nb\n");
    WriteFile(dir_ + "/src/sub/b.csv", "c\n");
    ASSERT_EQ(RunTimed({"-t", "GEN", "-s", "src", "-o", "out.json"}, dir_).status, 0);
    ASSERT_EQ(RunTimed({"-t", "PLAN", "-s", "src", "-o", "plan.json", "--parts", "1"}, dir_).status,
              0);
    fs::create_directory(dir_ + "/parts");
    ASSERT_EQ(RunTimed({"-t", "GEN", "-s", "src", "-o", "parts/p0.json", "--plan", "plan.json",
                   "--part", "0"},
                  dir_)
                  .status,
              0);
    WriteFile(dir_ + "/noeq.ini", "[Vendrel]\npublisher = P\nword\n");
    WriteFile(dir_ + "/open.ini", "[Vendrel\npublisher = P\n");
    ASSERT_EQ(::mkdir((dir_ + "/cfgdir").c_str(), 0755), 0);
    ASSERT_EQ(::mkfifo((dir_ + "/fifo").c_str(), 0644), 0);
    // Beyond 16 MiB, as a hole that takes no room.
    fs::resize_file(WriteFileAndPath("huge.ini", "[Vendrel]\n"), (std::uintmax_t{16} << 20) + 1);
  }

  std::string WriteFileAndPath(const std::string& name, const std::string& text) {
    WriteFile(dir_ + "/" + name, text);
    return dir_ + "/" + name;
  }

  TempDir tmp_;
  std::string dir_;
};

// The tasks that read a configuration for a tree, each with its -c last.
struct Task {
  const char* name;
  std::vector<std::string> args;
};

const Task kTasks[] = {
    {"GEN over an existing output", {"-t", "GEN", "-s", "src", "-o", "out.json"}},
    {"GEN into a new output", {"-t", "GEN", "-s", "src", "-o", "new.json"}},
    {"UPDATE", {"-t", "UPDATE", "-s", "src", "-o", "out.json"}},
    {"VERIFY", {"-t", "VERIFY", "-s", "src", "-o", "out.json"}},
    {"a part", {"-t", "GEN", "-s", "src", "-o", "parts/p0.json", "--plan", "plan.json",
                "--part", "0"}},
    {"MERGE", {"-t", "MERGE", "--plan", "plan.json", "-s", "parts", "-o", "merged.json"}},
    {"PRUNE", {"-t", "PRUNE", "-s", "src", "-o", "out.json"}},
};

TEST_F(LoadStops, ANamedConfigurationThatCannotBeLoadedStopsEveryTaskAndWritesNothing) {
  const struct {
    const char* config;
    const char* reason;  // on standard output after "Fail to read file: "
  } configs[] = {
      {"noeq.ini", "key-value delimiter not found: word\n"},
      {"open.ini", "unclosed section: [Vendrel\n"},
      {"cfgdir", "read cfgdir: not a regular file (a directory)"},
      {"fifo", "read fifo: not a regular file (a named pipe)"},
      {"huge.ini", "read huge.ini: larger than 16 MiB"},
  };
  const std::map<std::string, std::string> before = Snapshot(dir_);
  for (const auto& config : configs) {
    for (const Task& task : kTasks) {
      SCOPED_TRACE(std::string(task.name) + " with -c " + config.config);
      std::vector<std::string> args = task.args;
      args.push_back("-c");
      args.push_back(config.config);
      const RunResult r = RunTimed(args, dir_);
      EXPECT_EQ(r.status, 2) << r.err;
      EXPECT_EQ(r.out, std::string("Fail to read file: ") + config.reason);
      const std::string err = StripLogDates(r.err);
      const std::string stop = std::string("Fail to read file: ") + config.config +
                               "\npanic: Configuration not loaded: " + config.config + "\n";
      ASSERT_GE(err.size(), stop.size()) << err;
      EXPECT_EQ(err.substr(err.size() - stop.size()), stop) << err;
      EXPECT_EQ(err.find("Loaded config file"), std::string::npos) << err;
      EXPECT_TRUE(Snapshot(dir_) == before) << "a file was made, changed or removed";
    }
  }
  // A -c file that does not exist is reported and the run goes on.
  const RunResult missing = RunTimed({"-t", "GEN", "-s", "src", "-o", "out.json", "-c", "no.ini"},
                                dir_);
  EXPECT_EQ(missing.status, 0) << missing.err;
  EXPECT_NE(StripLogDates(missing.err).find("Configuration path 'no.ini' does not exist\n"),
            std::string::npos)
      << missing.err;
}

// The configuration the search finds, and vendrel.ini loaded again over an existing output
// without -c, are only reported: the run goes on.
TEST_F(LoadStops, AConfigurationFoundWithoutCIsOnlyReported) {
  ASSERT_EQ(::symlink("noeq.ini", (dir_ + "/vendrel.ini").c_str()), 0);
  for (const Task& task : {kTasks[0], kTasks[3]}) {
    SCOPED_TRACE(task.name);
    const RunResult r = RunTimed(task.args, dir_);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(StripLogDates(r.err).find("panic:"), std::string::npos) << r.err;
    EXPECT_NE(StripLogDates(r.err).find("Fail to read file: vendrel.ini\n"), std::string::npos)
        << r.err;
  }
}

TEST_F(LoadStops, AJsonDocumentThatIsNotADefinitionIsNeverReplaced) {
  const std::string plan = ReadFile(dir_ + "/plan.json");
  const struct {
    const char* what;
    std::string text;
    const char* reason;  // in the log line, after "json: "
  } documents[] = {
      {"an object with no member of a definition", R"({"foo":1})",
       "the document is not a definition: it has none of a definition's members at offset 0"},
      {"an array", "[]", "the document is an array, not an object at offset 0"},
      {"a string", R"("text")", "the document is a string, not an object at offset 0"},
      {"a plan", plan, "the document is not a definition: its content-type is "
                       "\"application/vnd.vendrel.plan+json\""},
      {"another document that says what it is",
       R"({"title":"t","content-type":"application/json"})",
       "the document is not a definition: its content-type is \"application/json\" at "
       "offset 28"},
  };
  const std::vector<std::vector<std::string>> tasks = {
      {"-t", "GEN", "-s", "src", "-o", "doc.json"},
      {"-t", "UPDATE", "-s", "src", "-o", "doc.json"},
      {"-t", "VERIFY", "-s", "src", "-o", "doc.json"},
      {"-t", "GEN", "-s", "src", "-o", "doc.json", "-c", "good.ini"},
  };
  WriteFile(dir_ + "/good.ini", "[Vendrel]\npublisher = P\n");
  for (const auto& doc : documents) {
    WriteFile(dir_ + "/doc.json", doc.text);
    const std::map<std::string, std::string> before = Snapshot(dir_);
    for (const std::vector<std::string>& args : tasks) {
      SCOPED_TRACE(std::string(doc.what) + ", " + args[1]);
      const RunResult r = RunTimed(args, dir_);
      EXPECT_EQ(r.status, 2) << r.err;
      const std::string err = StripLogDates(r.err);
      EXPECT_NE(err.find(std::string("json: ") + doc.reason), std::string::npos) << err;
      const std::string stop = "panic: Unable to load existing Vendrel defintion: doc.json\n";
      ASSERT_GE(err.size(), stop.size()) << err;
      EXPECT_EQ(err.substr(err.size() - stop.size()), stop) << err;
      EXPECT_TRUE(Snapshot(dir_) == before) << "a file was made, changed or removed";
    }
  }
}

TEST_F(LoadStops, AnEmptyObjectAndADefinitionWithOnlyATitleLoad) {
  for (const char* text : {"{}", R"({"title":"kept"})"}) {
    SCOPED_TRACE(text);
    WriteFile(dir_ + "/doc.json", text);
    const RunResult gen = RunTimed({"-t", "GEN", "-s", "src", "-o", "doc.json"}, dir_);
    EXPECT_EQ(gen.status, 0) << gen.err;
    const std::string written = ReadFile(dir_ + "/doc.json");
    EXPECT_NE(written.find("\"documentName\": \"a.csv\""), std::string::npos) << written;
    EXPECT_NE(written.find("\"batch\": 0.001"), std::string::npos) << written;
    if (std::string(text) != "{}") {
      EXPECT_NE(written.find("\"title\": \"kept\""), std::string::npos) << written;
    }
    // The definition a re-run over {} wrote (its content type empty) loads again.
    const RunResult again = RunTimed({"-t", "GEN", "-s", "src", "-o", "doc.json"}, dir_);
    EXPECT_EQ(again.status, 0) << again.err;
    const RunResult verify = RunTimed({"-t", "VERIFY", "-s", "src", "-o", "doc.json"}, dir_);
    EXPECT_EQ(verify.status, 0) << verify.out << verify.err;
  }
}

// An output named with a trailing separator where a regular file stands is refused with the
// system's reason.
TEST_F(LoadStops, AnOutputWithATrailingSeparatorOverAFileGivesTheSystemsReason) {
  WriteFile(dir_ + "/rf", "precious");
  for (const char* task : {"GEN", "UPDATE", "VERIFY"}) {
    SCOPED_TRACE(task);
    const RunResult r = RunTimed({"-t", task, "-s", "src", "-o", "rf/"}, dir_);
    EXPECT_EQ(r.status, 2) << r.err;
    EXPECT_NE(r.err.find("rf/: Not a directory"), std::string::npos) << r.err;
    EXPECT_EQ(ReadFile(dir_ + "/rf"), "precious");
  }
}

}  // namespace
