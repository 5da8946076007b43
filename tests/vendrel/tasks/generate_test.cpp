// Generation end to end: the built program runs GEN in a temporary directory, and the
// written definition is read back with Load. A few in-process tests cover the number rule,
// the batch step and the placement of resources.
#include "vendrel/tasks/generate.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "support/fixtures.h"
#include "support/listing.h"
#include "support/run.h"
#include "support/same_text.h"
#include "support/switches.h"
#include "vendrel/base/fast_paths.h"
#include "vendrel/formats/batch.h"
#include "vendrel/formats/definition_file.h"
#include "vendrel/base/hash.h"
#include "vendrel/base/timestamp.h"
#include "vendrel/formats/placer.h"
#include "vendrel/formats/vendrel.h"

namespace vendrel {
namespace {

using testing_support::DirNames;
using testing_support::Exists;
using testing_support::FullVendrelConfig;
using testing_support::PlaceByScan;
using testing_support::ReadFile;
using testing_support::RunResult;
using testing_support::RunVendrel;
using testing_support::StripLogDates;
using testing_support::TempDir;
using testing_support::WriteFile;

// GEN in `cwd` with relative paths, so that every message is predictable.
RunResult Gen(const TempDir& cwd, const std::string& source, const std::string& output,
              const std::string& config = "") {
  std::vector<std::string> args{"-t", "GEN", "-s", source, "-o", output};
  if (!config.empty()) {
    args.push_back("-c");
    args.push_back(config);
  }
  return RunVendrel(args, cwd.path());
}

std::string Done(const std::string& output) {
  return "Created VENDREL definition: " + output + "\nCompleted GEN\n";
}

// Runs GEN and expects a clean success with `log` as the whole of stderr.
void GenOk(const TempDir& cwd, const std::string& source, const std::string& output,
           const std::string& config = "", const std::string& log = "") {
  const RunResult r = Gen(cwd, source, output, config);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, Done(output));
  EXPECT_EQ(StripLogDates(r.err), log);
}

Vendrel Read(const std::string& path) {
  auto [v, err] = Load(configuration{}, path, /*threads=*/8);
  EXPECT_EQ(err, "") << path;
  return v;
}

std::vector<std::string> Names(const Vendrel& v) {
  std::vector<std::string> names;
  if (v.Resources) {
    for (const Resource& r : *v.Resources) names.push_back(r.DocumentName);
  }
  return names;
}

std::vector<std::string> Uids(const Vendrel& v) {
  std::vector<std::string> uids;
  if (v.Resources) {
    for (const Resource& r : *v.Resources) uids.push_back(r.Uid);
  }
  return uids;
}

TEST(Generate, NewOutputDescribesEveryFileInWalkOrder) {
  TempDir tmp;
  WriteFile(tmp / "src/sub/b.txt", "b1\nb2\n");
  WriteFile(tmp / "src/a.txt", "alpha\n");
  GenOk(tmp, "src", "out.json");

  const Vendrel v = Read(tmp / "out.json");
  EXPECT_EQ(v.Content_type, "application/vnd.vendrel.json");
  EXPECT_EQ(v.Uid.size(), 36u);
  EXPECT_EQ(v.Batch, 0);
  for (const std::string* field : {&v.Publisher, &v.ContactPoint, &v.AccessLevel, &v.Rights,
                                   &v.License, &v.State, &v.Theme}) {
    EXPECT_EQ(*field, "");
  }
  EXPECT_FALSE(v.Tags.has_value());
  ASSERT_EQ(Names(v), (std::vector<std::string>{"a.txt", "b.txt"}));
  const Resource& a = (*v.Resources)[0];
  const Resource& b = (*v.Resources)[1];
  EXPECT_EQ(a.Title, "a.txt");
  EXPECT_EQ(a.Url, "file://a.txt");
  EXPECT_EQ(a.Length, 6);
  EXPECT_EQ(b.Title, "b.txt");
  EXPECT_EQ(b.Url, "file://b.txt");
  EXPECT_EQ(b.Length, 6);
  EXPECT_NE(a.Uid, b.Uid);
  // Digest and record count are both made during generation.
  EXPECT_EQ(a.Hash.Value.size(), 64u);
  ASSERT_TRUE(a.Attributes.has_value());
  EXPECT_EQ(a.Attributes->size(), 1u);

  const std::string text = ReadFile(tmp / "out.json");
  EXPECT_NE(text.find("\n    \"tags\": null,\n"), std::string::npos);
  EXPECT_NE(text.find("\n    \"batch\": 0,\n"), std::string::npos);
}

// A site's OpenSSL configuration that activates a provider module which cannot be loaded
// (so that the library, reading it, would have no SHA-256 at all) changes nothing: the
// program starts the library without it. The digest is that of "abc".
// Every resource is dated by the program's one clock, on whichever thread measured it: a
// test's clock gives each file of a run its issue date.
TEST(Generate, ResourcesAreIssuedAtTheClocksTime) {
  testing_support::ScopedTz tz("UTC");
  TempDir tmp;
  for (int i = 0; i < 40; ++i) WriteFile(tmp / ("src/f" + std::to_string(i)), "x\n");
  SetClockForTests([](int64_t* seconds, int32_t* nanos) {
    *seconds = 1904000000;  // 2030-05-02
    *nanos = 250000000;
  });
  const bool saved = ProcessDirectory("", tmp / "src", false, tmp / "out.json");
  SetClockForTests(nullptr);
  ASSERT_TRUE(saved);
  const Vendrel v = Read(tmp / "out.json");
  ASSERT_TRUE(v.Resources.has_value());
  ASSERT_EQ(v.Resources->size(), 40u);
  for (const Resource& r : *v.Resources) {
    EXPECT_EQ(r.IssueDate.unix_seconds, 1904000000) << r.Title;
    EXPECT_EQ(r.IssueDate.nanos, 250000000) << r.Title;
  }
  EXPECT_LT(Now().unix_seconds, 1904000000) << "the system's clock is back";
}

// A run over an existing definition lets the system drop the old text's cached pages once it
// has loaded it, rather than leave them to the rename at the end: after the run the replaced
// file (kept here under a second name) has few of its pages in the cache. Only a run that
// loads a definition does it, and it keeps the definition the same.
TEST(Generate, TheReplacedDefinitionsPagesLeaveTheCacheOnceLoaded) {
  TempDir tmp;
  for (int i = 0; i < 2000; ++i) WriteFile(tmp / ("src/f" + std::to_string(i)), "x\n");
  const std::string out = tmp / "out.json";
  // Pages of `path` in the cache, and in all.
  auto resident = [](const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    struct stat st;
    EXPECT_GE(fd, 0);
    EXPECT_EQ(::fstat(fd, &st), 0);
    const size_t page = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
    const size_t pages = (static_cast<size_t>(st.st_size) + page - 1) / page;
    void* map = ::mmap(nullptr, static_cast<size_t>(st.st_size), PROT_READ, MAP_SHARED, fd, 0);
    ::close(fd);
    EXPECT_NE(map, MAP_FAILED);
    std::vector<unsigned char> in(pages);
    EXPECT_EQ(::mincore(map, static_cast<size_t>(st.st_size), in.data()), 0);
    ::munmap(map, static_cast<size_t>(st.st_size));
    size_t count = 0;
    for (unsigned char c : in) count += c & 1;
    return std::pair<size_t, size_t>{count, pages};
  };
  for (const bool on : {true, false}) {
    SCOPED_TRACE(on ? "switched on" : "switched off");
    const testing_support::FastPathsForced forced(on ? 0 : SlowBit(FastPath::kDropReplacedPages));
    ::unlink(out.c_str());
    uint64_t taken = FastPathTaken(FastPath::kDropReplacedPages);
    ASSERT_TRUE(ProcessDirectory("", tmp / "src", false, out));
    EXPECT_EQ(FastPathTaken(FastPath::kDropReplacedPages), taken) << "nothing to replace";
    const std::string old_text = ReadFile(out);  // in the cache now
    ::unlink((tmp / "old.json").c_str());
    ASSERT_EQ(::link(out.c_str(), (tmp / "old.json").c_str()), 0);
    ASSERT_GT(resident(tmp / "old.json").first, 0u);
    ASSERT_TRUE(ProcessDirectory("", tmp / "src", false, out));
    EXPECT_EQ(FastPathTaken(FastPath::kDropReplacedPages) > taken, on);
    if (on) {
      const auto [in_cache, pages] = resident(tmp / "old.json");
      EXPECT_LT(in_cache, pages / 4) << in_cache << " of " << pages << " pages";
    }
    EXPECT_EQ(ReadFile(tmp / "old.json"), old_text);
    EXPECT_EQ(Read(out).Resources->size(), 2000u);
  }
}

TEST(Generate, DigestsIgnoreTheSitesOpenSslConfiguration) {
  TempDir tmp;
  WriteFile(tmp / "src/abc.txt", "abc");
  WriteFile(tmp / "openssl.cnf",
            "openssl_conf = init\n[init]\nproviders = providers\n[providers]\n"
            "missing = missing\n[missing]\nmodule = " + tmp / "missing.so" +
                "\nactivate = 1\n");
  const RunResult r = RunVendrel({"-t", "GEN", "-s", "src", "-o", "out.json"}, tmp.path(),
                                 {{"OPENSSL_CONF", tmp / "openssl.cnf"}});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, Done("out.json"));
  const Vendrel v = Read(tmp / "out.json");
  ASSERT_EQ(Names(v), std::vector<std::string>{"abc.txt"});
  EXPECT_EQ((*v.Resources)[0].Hash.Value,
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST(Generate, RerunsAdvanceTheBatchAndReplaceInPlace) {
  TempDir tmp;
  WriteFile(tmp / "src/a.txt", "a");
  WriteFile(tmp / "src/sub/b.txt", "b");
  GenOk(tmp, "src", "out.json");
  const Vendrel first = Read(tmp / "out.json");

  GenOk(tmp, "src", "out.json");
  const Vendrel second = Read(tmp / "out.json");
  EXPECT_EQ(second.Batch, 0.001);
  EXPECT_EQ(second.Uid, first.Uid);
  EXPECT_EQ(Names(second), (std::vector<std::string>{"a.txt", "b.txt"}));
  ASSERT_EQ(Uids(second).size(), 2u);
  for (size_t i = 0; i < 2; ++i) EXPECT_NE(Uids(second)[i], Uids(first)[i]) << i;

  GenOk(tmp, "src", "out.json");
  const Vendrel third = Read(tmp / "out.json");
  EXPECT_EQ(third.Batch, 0.002);
  EXPECT_EQ(third.Uid, first.Uid);
  EXPECT_EQ(Names(third), (std::vector<std::string>{"a.txt", "b.txt"}));

  for (int run = 4; run <= 10; ++run) GenOk(tmp, "src", "out.json");
  EXPECT_NE(ReadFile(tmp / "out.json").find("\n    \"batch\": 0.009000000000000001,\n"),
            std::string::npos);
}

TEST(Generate, ResourcesMatchByNameAndUrl) {
  {  // The same name in two directories: one resource, the later file, in the first place.
    TempDir tmp;
    WriteFile(tmp / "src/a.txt", "a");
    WriteFile(tmp / "src/x/data.csv", "1");
    WriteFile(tmp / "src/y/data.csv", "22");
    WriteFile(tmp / "src/z.txt", "z");
    GenOk(tmp, "src", "out.json", "",
          "1 file shares its name with a later file and is not described (first: "
          "'src/x/data.csv' by 'src/y/data.csv')\n");
    const Vendrel v = Read(tmp / "out.json");
    ASSERT_EQ(Names(v), (std::vector<std::string>{"a.txt", "data.csv", "z.txt"}));
    EXPECT_EQ((*v.Resources)[1].Length, 2);
  }
  {  // Letter case counts.
    TempDir tmp;
    WriteFile(tmp / "src/p/Data.csv", "1");
    WriteFile(tmp / "src/q/data.csv", "2");
    GenOk(tmp, "src", "out.json");
    EXPECT_EQ(Names(Read(tmp / "out.json")), (std::vector<std::string>{"Data.csv", "data.csv"}));
  }
}

TEST(Generate, VanishedFilesStayAndNewFilesComeLast) {
  TempDir tmp;
  WriteFile(tmp / "src/b.txt", "b");
  WriteFile(tmp / "src/c.txt", "c");
  GenOk(tmp, "src", "out.json");
  const Vendrel first = Read(tmp / "out.json");
  ASSERT_EQ(::unlink((tmp / "src/b.txt").c_str()), 0);
  WriteFile(tmp / "src/a.txt", "a");
  GenOk(tmp, "src", "out.json");
  const Vendrel second = Read(tmp / "out.json");
  ASSERT_EQ(Names(second), (std::vector<std::string>{"b.txt", "c.txt", "a.txt"}));
  EXPECT_EQ(Uids(second)[0], Uids(first)[0]);  // untouched
  EXPECT_NE(Uids(second)[1], Uids(first)[1]);  // described again
}

// Trees of more resources than the text written while the walk goes takes in a chunk, so that
// it is written ahead as far as the placements allow, and then started again: each run's
// definition lists every resource with the name, size and digest the plain placement rule
// gives, over a new output, a re-run, a re-run after a file early in the walk vanished and
// one was added, and a new output where a late file shares an early file's name.
TEST(Generate, LargeTreesWrittenWhileTheWalkGoesHoldEveryResourceAsPlaced) {
  TempDir tmp;
  struct File {
    std::string path;  // below src
    std::string text;
  };
  std::vector<File> tree;
  for (const char dir : {'a', 'b', 'c'}) {
    for (int i = 0; i < 700; ++i) {
      char name[32];
      std::snprintf(name, sizeof name, "%c/%c%04d.txt", dir, dir, i);
      tree.push_back(File{name, std::string(static_cast<size_t>(i % 37), dir) + "\n"});
    }
  }
  // The placement rule over the files in walk order (the tree's order is the walk's).
  List<Resource> expected;
  auto place = [&expected](const std::vector<File>& files) {
    for (const File& f : files) {
      Resource r;
      r.DocumentName = f.path.substr(f.path.rfind('/') + 1);
      r.Url = FileUrl(r.DocumentName);
      r.Length = static_cast<int64_t>(f.text.size());
      r.Hash.Value = Sha256Hex(f.text);
      PlaceByScan(&expected, r);
    }
  };
  auto check = [&](const char* run) {
    SCOPED_TRACE(run);
    const Vendrel v = Read(tmp / "out.json");
    ASSERT_TRUE(v.Resources.has_value());
    ASSERT_EQ(v.Resources->size(), expected->size());
    for (size_t i = 0; i < expected->size(); ++i) {
      const Resource& got = (*v.Resources)[i];
      const Resource& want = (*expected)[i];
      ASSERT_EQ(got.DocumentName, want.DocumentName) << i;
      ASSERT_EQ(got.Length, want.Length) << got.DocumentName;
      ASSERT_EQ(got.Hash.Value, want.Hash.Value) << got.DocumentName;
    }
  };
  for (const File& f : tree) WriteFile(tmp / ("src/" + f.path), f.text);
  GenOk(tmp, "src", "out.json");
  place(tree);
  check("a new output");
  GenOk(tmp, "src", "out.json");
  place(tree);
  check("a re-run");
  // The vanished file's resource stays; the added one comes last.
  ASSERT_EQ(::unlink((tmp / "src/a/a0003.txt").c_str()), 0);
  tree.erase(tree.begin() + 3);
  tree.push_back(File{"c/c9999.txt", "added\n"});
  WriteFile(tmp / "src/c/c9999.txt", "added\n");
  for (File& f : tree) {
    if (f.path[0] == 'b') {
      f.text += "changed\n";
      WriteFile(tmp / ("src/" + f.path), f.text);
    }
  }
  GenOk(tmp, "src", "out.json");
  place(tree);
  check("a re-run after a file vanished and one was added");
  // A new output: the late file takes the early one's place.
  ASSERT_EQ(::unlink((tmp / "out.json").c_str()), 0);
  tree.push_back(File{"c/d/a0005.txt", "late, of an early name\n"});
  WriteFile(tmp / "src/c/d/a0005.txt", "late, of an early name\n");
  expected.reset();
  const RunResult r = Gen(tmp, "src", "out.json");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.err.find("1 file shares its name with a later file"), std::string::npos) << r.err;
  std::vector<File> walked = tree;
  std::sort(walked.begin(), walked.end(),
            [](const File& x, const File& y) { return x.path < y.path; });
  place(walked);
  check("a new output where a late file shares an early name");
}

TEST(Generate, OnlyTheFirstOfTwoEqualKeysIsReplaced) {
  TempDir tmp;
  WriteFile(tmp / "src/a.txt", "a");
  WriteFile(tmp / "src/b.txt", "b");
  GenOk(tmp, "src", "out.json");
  Vendrel edited = Read(tmp / "out.json");
  ASSERT_EQ(Names(edited).size(), 2u);
  (*edited.Resources)[0].Description = "first";
  Resource twin = (*edited.Resources)[0];
  twin.Description = "second";
  edited.Resources->push_back(twin);
  ASSERT_TRUE(SaveDefinition(edited, tmp / "out.json", /*threads=*/8));

  GenOk(tmp, "src", "out.json");
  const Vendrel v = Read(tmp / "out.json");
  ASSERT_EQ(Names(v), (std::vector<std::string>{"a.txt", "b.txt", "a.txt"}));
  EXPECT_EQ((*v.Resources)[0].Description, "");
  EXPECT_NE((*v.Resources)[0].Uid, twin.Uid);
  EXPECT_EQ((*v.Resources)[2].Description, "second");
  EXPECT_EQ((*v.Resources)[2].Uid, twin.Uid);
}

TEST(Generate, SourceShapes) {
  {  // A single file.
    TempDir tmp;
    WriteFile(tmp / "dir/one.csv", "1\n");
    WriteFile(tmp / "dir/other.csv", "2\n");
    GenOk(tmp, "dir/one.csv", "out.json");
    const Vendrel v = Read(tmp / "out.json");
    ASSERT_EQ(Names(v), (std::vector<std::string>{"one.csv"}));
    EXPECT_EQ((*v.Resources)[0].Url, "file://one.csv");
  }
  {  // An empty directory: no resources at all.
    TempDir tmp;
    ASSERT_EQ(::mkdir((tmp / "empty").c_str(), 0755), 0);
    GenOk(tmp, "empty", "out.json");
    EXPECT_FALSE(Read(tmp / "out.json").Resources.has_value());
    EXPECT_NE(ReadFile(tmp / "out.json").find("\n    \"resources\": null,\n"), std::string::npos);
  }
  {  // Names with blanks are used as they are.
    TempDir tmp;
    WriteFile(tmp / "src/my data.csv", "1");
    GenOk(tmp, "src", "out.json");
    EXPECT_EQ((*Read(tmp / "out.json").Resources)[0].Url, "file://my data.csv");
  }
}

TEST(Generate, MissingSourceWritesNothing) {
  TempDir tmp;
  const RunResult r = Gen(tmp, "nothere", "out.json");
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(StripLogDates(r.err), "lstat nothere: No such file or directory\n");
  EXPECT_FALSE(Exists(tmp / "out.json"));

  WriteFile(tmp / "src/a.txt", "a");
  GenOk(tmp, "src", "out.json");
  const std::string before = ReadFile(tmp / "out.json");
  EXPECT_EQ(Gen(tmp, "nothere", "out.json").status, 1);
  EXPECT_TRUE(testing_support::SameText(ReadFile(tmp / "out.json"), before));
}

TEST(Generate, ConfigurationOfANewAndOfAnExistingDefinition) {
  TempDir tmp;
  WriteFile(tmp / "src/a.txt", "a");
  WriteFile(tmp / "cfg.ini", FullVendrelConfig("Acme", "state        = draft\n"));
  GenOk(tmp, "src", "out.json", "cfg.ini", "Loaded config file: cfg.ini\n");
  Vendrel v = Read(tmp / "out.json");
  EXPECT_EQ(v.Publisher, "Acme");
  EXPECT_EQ(v.ContactPoint, "data@acme.example");
  EXPECT_EQ(v.AccessLevel, "Public");
  EXPECT_EQ(v.Rights, "Open");
  EXPECT_EQ(v.License, "CC0");
  EXPECT_EQ(v.State, "draft");
  EXPECT_EQ(v.Theme, "Sales");
  EXPECT_EQ(v.Tags, (std::vector<std::string>{"a", " b", "", "c"}));
  EXPECT_EQ(v.Batch, 5);
  EXPECT_EQ((*v.Resources)[0].State, "draft");

  GenOk(tmp, "src", "out.json", "cfg.ini", "Loaded config file: cfg.ini\n");
  EXPECT_EQ(Read(tmp / "out.json").Batch, 5.001);

  // Over an existing definition the publisher-level values stay; the resource settings of
  // the new configuration apply.
  WriteFile(tmp / "other.ini",
            "[Vendrel]\npublisher = Other\ntags = x\nbatch = 99\n"
            "[Resources]\nstate = final\nauthor = Someone\nencoding = latin1\n");
  GenOk(tmp, "src", "out.json", "other.ini", "Loaded config file: other.ini\n");
  v = Read(tmp / "out.json");
  EXPECT_EQ(v.Publisher, "Acme");
  EXPECT_EQ(v.State, "draft");
  EXPECT_EQ(v.Tags, (std::vector<std::string>{"a", " b", "", "c"}));
  EXPECT_EQ(v.Batch, 5.002);
  ASSERT_EQ(Names(v), (std::vector<std::string>{"a.txt"}));
  EXPECT_EQ((*v.Resources)[0].State, "final");
  EXPECT_EQ((*v.Resources)[0].Author, "Someone");
  EXPECT_EQ((*v.Resources)[0].Encoding, "latin1");
}

TEST(Generate, BatchSettings) {
  const std::string long_line = std::string(200000, '0') + "7\nrest";
  const struct Row {
    const char* setting;
    const char* file;  // contents of n.txt; null for no file
    std::string contents;
    double batch;
    const char* log;  // after "Loaded config file: cfg.ini\n"
  } rows[] = {
      {"@n.txt", "n.txt", "7\n", 7, ""},
      {"@n.txt", "n.txt", "7", 7, ""},
      {"@n.txt", "n.txt", "7\r\n", 0, ""},
      {"@n.txt", "n.txt", "", 0, ""},
      {"@n.txt", "n.txt", "8\n9\n", 8, ""},
      {"@n.txt", "n.txt", " 8\n", 0, ""},
      {"@n.txt", "n.txt", long_line, 7, ""},
      {"@n.txt", nullptr, "", 0, "Batch file '@n.txt' does not exist\n"},
      {"@sub/n.txt", "sub/n.txt", "3.5\n", 3.5, ""},
      {"12.5", nullptr, "", 12.5, ""},
      {"abc", nullptr, "", 0, ""},
      {"-2", nullptr, "", -2, ""},
      {"1e3", nullptr, "", 1000, ""},
  };
  for (const Row& row : rows) {
    TempDir tmp;
    WriteFile(tmp / "src/a.txt", "a");
    WriteFile(tmp / "cfg.ini", std::string("[Vendrel]\nbatch = ") + row.setting + "\n");
    if (row.file != nullptr) WriteFile(tmp / row.file, row.contents);
    GenOk(tmp, "src", "out.json", "cfg.ini",
          std::string("Loaded config file: cfg.ini\n") + row.log);
    EXPECT_EQ(Read(tmp / "out.json").Batch, row.batch) << "setting " << row.setting;
  }
}

TEST(Generate, BatchFileThatCannotBeOpened) {
  TempDir tmp;
  WriteFile(tmp / "src/a.txt", "a");
  ASSERT_EQ(::symlink("loop", (tmp / "loop").c_str()), 0);
  WriteFile(tmp / "cfg.ini", "[Vendrel]\nbatch = @loop\n");
  const RunResult r = Gen(tmp, "src", "out.json", "cfg.ini");
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(StripLogDates(r.err),
            "Loaded config file: cfg.ini\n"
            "failed to open file: open loop: Too many levels of symbolic links\n");
  EXPECT_FALSE(Exists(tmp / "out.json"));
}

TEST(Generate, AFailedSaveEndsTheRunAndLeavesNoTrace) {
  {  // An infinite batch cannot be written: nothing is created.
    TempDir tmp;
    WriteFile(tmp / "src/a.txt", "a");
    WriteFile(tmp / "cfg.ini", "[Vendrel]\nbatch = 1e400\n");
    const RunResult r = Gen(tmp, "src", "out.json", "cfg.ini");
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, "json: unsupported value: +Inf\n");
    EXPECT_EQ(StripLogDates(r.err).rfind(
                  "Loaded config file: cfg.ini\npanic: Definition not saved to: out.json\n", 0),
              0u)
        << r.err;
    EXPECT_EQ(DirNames(tmp.path()), (std::set<std::string>{"cfg.ini", "src"}));
  }
  {  // An existing definition whose next batch overflows stays byte for byte.
    TempDir tmp;
    WriteFile(tmp / "src/a.txt", "a");
    GenOk(tmp, "src", "out.json");
    Vendrel v = Read(tmp / "out.json");
    v.Batch = std::numeric_limits<double>::max();
    ASSERT_TRUE(SaveDefinition(v, tmp / "out.json", /*threads=*/8));
    const std::string before = ReadFile(tmp / "out.json");
    const RunResult r = Gen(tmp, "src", "out.json");
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, "json: unsupported value: +Inf\n");
    EXPECT_EQ(StripLogDates(r.err).rfind("panic: Definition not saved to: out.json\n", 0), 0u)
        << r.err;
    EXPECT_TRUE(testing_support::SameText(ReadFile(tmp / "out.json"), before));
    EXPECT_EQ(DirNames(tmp.path()), (std::set<std::string>{"out.json", "src"}));
  }
  {  // The output's directory does not exist.
    TempDir tmp;
    WriteFile(tmp / "src/a.txt", "a");
    const RunResult r = Gen(tmp, "src", "gone/out.json");
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, "");
    EXPECT_NE(r.err.find("panic: Definition not saved to: gone/out.json\n"), std::string::npos)
        << r.err;
    EXPECT_FALSE(Exists(tmp / "gone"));
  }
}

TEST(Generate, ExistingOutputThatIsNotADefinition) {
  const struct Row {
    const char* text;
    bool decoded;  // false: the file cannot even be read, so no "error:" line
  } rows[] = {{"", true}, {"not json", true}, {"[1]", true}, {"{\"batch\": \"x\"}", true},
              {nullptr, false}};
  for (const Row& row : rows) {
    TempDir tmp;
    WriteFile(tmp / "src/a.txt", "a");
    if (row.text != nullptr) {
      WriteFile(tmp / "out.json", row.text);
    } else {
      ASSERT_EQ(::mkdir((tmp / "out.json").c_str(), 0755), 0);
    }
    const RunResult r = Gen(tmp, "src", "out.json");
    const std::string shown = row.text ? row.text : "(a directory)";
    EXPECT_EQ(r.status, 2) << shown;
    if (row.decoded) {
      EXPECT_EQ(r.out.rfind("error: ", 0), 0u) << shown << ": " << r.out;
      EXPECT_EQ(r.out.find('\n'), r.out.size() - 1) << shown << ": " << r.out;
      EXPECT_TRUE(testing_support::SameText(ReadFile(tmp / "out.json"), row.text)) << shown;
    } else {
      EXPECT_EQ(r.out, "") << shown;
    }
    // A directory is turned away before it is opened, with the reason; a text that is not a
    // definition gives the reason VERIFY gives too, as a log line.
    const std::string reason =
        row.decoded ? r.out.substr(std::string("error: ").size())
                    : "Error loading 'out.json': not a regular file (a directory)\n";
    EXPECT_EQ(StripLogDates(r.err).rfind(
                  reason + "panic: Unable to load existing Vendrel defintion: out.json\n", 0),
              0u)
        << shown << ": " << r.err;
    EXPECT_EQ(DirNames(tmp.path()), (std::set<std::string>{"out.json", "src"})) << shown;
  }
}

TEST(Generate, NamesThatAreNotUtf8AreReplacedOnLaterRuns) {
  TempDir tmp;
  WriteFile(tmp / "src/caf\xe9.csv", "latin-1 name");
  WriteFile(tmp / "src/caf\xc3\xa9.csv", "utf-8 name");
  for (int run = 0; run < 3; ++run) GenOk(tmp, "src", "out.json");
  const Vendrel v = Read(tmp / "out.json");
  // The invalid byte is written (and read back) as U+FFFD.
  EXPECT_EQ(Names(v), (std::vector<std::string>{"caf\xc3\xa9.csv", "caf\xef\xbf\xbd.csv"}));
}

// In process: the number rule, the batch step and the placement of resources.

TEST(ParseNumber, WholeTextMustBeTheNumber) {
  const double inf = std::numeric_limits<double>::infinity();
  const struct {
    const char* text;
    double want;
  } rows[] = {
      {"7", 7},          {"-2", -2},           {"+3", 3},          {"12.5", 12.5},
      {"1e3", 1000},     {"1E+3", 1000},       {"2e-3", 0.002},    {"1.", 1},
      {".5", 0.5},       {"-.5e1", -5},        {"007", 7},         {"Inf", inf},
      {"-inf", -inf},    {"+INFINITY", inf},   {"infinity", inf},  {"1e400", inf},
      {"-1e400", -inf},  {"", 0},              {"abc", 0},         {" 7", 0},
      {"7 ", 0},         {"7\r", 0},           {"7\n", 0},         {"0x10", 0},
      {"0x1p3", 0},      {"1e", 0},            {"1e+", 0},         {"e5", 0},
      {".", 0},          {"-", 0},             {"1_000", 0},       {"1,5", 0},
      {"infin", 0},      {"infinityx", 0},     {"-nan", 0},        {"+NaN", 0},
      {"nan(1)", 0},     {"1.2.3", 0},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(parseNumber(row.text), row.want) << "text \"" << row.text << "\"";
  }
  for (const char* nan : {"NaN", "nan", "nAN"}) EXPECT_TRUE(std::isnan(parseNumber(nan))) << nan;
}

TEST(AdvanceBatch, SnapsToTheGridThenSteps) {
  EXPECT_EQ(advanceBatch(0, 0.001), 0.001);
  EXPECT_EQ(advanceBatch(0.001, 0.001), 0.002);
  EXPECT_EQ(advanceBatch(0.0004, 0.001), 0.001);
  EXPECT_EQ(advanceBatch(5, 0.001), 5.001);
  double b = 0;
  for (int i = 0; i < 9; ++i) b = advanceBatch(b, 0.001);
  EXPECT_EQ(b, 0.009000000000000001);
  EXPECT_NE(b, 0.009);
}

Resource Named(const std::string& name, const std::string& url, const std::string& uid) {
  Resource r;
  r.DocumentName = name;
  r.Url = url;
  r.Uid = uid;
  return r;
}

TEST(PlaceResource, FirstMatchReplacedInPlaceOthersAppended) {
  Vendrel v;
  v.Resources = std::vector<Resource>{Named("x", "file://x", "1"), Named("x", "file://y", "2"),
                                      Named("x", "file://x", "3"),
                                      Named("caf\xef\xbf\xbd", "file://caf\xef\xbf\xbd", "4")};
  PlaceResource(v, Named("x", "file://x", "5"));
  PlaceResource(v, Named("y", "file://y", "6"));
  PlaceResource(v, Named("y", "file://y", "7"));      // the index follows appends
  PlaceResource(v, Named("caf\xe9", "file://caf\xe9", "8"));  // written form matches
  PlaceResource(v, Named("X", "file://x", "9"));      // case counts
  EXPECT_EQ(Uids(v), (std::vector<std::string>{"5", "2", "3", "8", "7", "9"}));
  EXPECT_EQ((*v.Resources)[3].DocumentName, "caf\xe9");

  Vendrel empty;
  PlaceResource(empty, Named("a", "file://a", "1"));
  EXPECT_EQ(Uids(empty), (std::vector<std::string>{"1"}));
}

// Name, URL and identifier of every entry, or "absent".
std::string Shown(const List<Resource>& list) {
  if (!list) return "absent";
  std::string out = "[";
  for (const Resource& r : *list) out += " " + r.DocumentName + "|" + r.Url + "|" + r.Uid;
  return out + " ]";
}

// Random runs of every way the list changes, checked after each step against the plain
// scan: runs of placements through one placer, single placements, AddResource, a save and
// load, and direct edits between them (renaming an entry in place, appending duplicates,
// erasing, reordering, replacing the list, making it absent or empty).
TEST(ResourcePlacer, EveryLookupRightThroughAddingReplacingLoadingAndDirectEdits) {
  TempDir tmp;
  for (int f = 0; f < 4; ++f) WriteFile(tmp / ("f" + std::to_string(f)), std::string(f, '\n'));
  std::mt19937 random(1212);
  auto below = [&](size_t n) { return static_cast<size_t>(random() % n); };
  // Few names and URLs, so that most placements meet an entry with their key.
  auto name = [&] { return "f" + std::to_string(below(4)); };
  auto url = [&] { return "file://u" + std::to_string(below(3)); };
  int serial = 0;
  auto fresh = [&] { return Named(name(), url(), std::to_string(++serial)); };

  Vendrel v;
  v.config.expires = "7:0:0";
  v.config.hashAlgorithm = "SHA256";
  List<Resource> expected;
  const std::string saved = tmp / "saved.json";
  for (int step = 0; step < 600; ++step) {
    const size_t size = v.Resources ? v.Resources->size() : 0;
    std::string what;
    switch (below(9)) {
      case 0: {
        what = "a run through one placer";
        ResourcePlacer placer(v);
        for (size_t n = below(40); n > 0; --n) {
          const Resource r = fresh();
          placer.Place(r);
          PlaceByScan(&expected, r);
        }
        break;
      }
      case 1: {
        what = "PlaceResource";
        const Resource r = fresh();
        PlaceResource(v, r);
        PlaceByScan(&expected, r);
        break;
      }
      case 2: {
        what = "AddResource";
        const std::string file = name();
        auto [r, err] = AddResource(v, "T", tmp / file, url());
        ASSERT_EQ(err, "");
        ASSERT_EQ(r.DocumentName, file);
        PlaceByScan(&expected, r);
        break;
      }
      case 3: {
        what = "Save and Load";
        ASSERT_TRUE(SaveDefinition(v, saved, /*threads=*/8));
        auto [loaded, err] = Load(v.config, saved, /*threads=*/8);
        ASSERT_EQ(err, "");
        v = std::move(loaded);
        break;
      }
      case 4: {
        if (size == 0) continue;
        what = "an entry renamed in place";
        const size_t at = below(size);
        const std::string new_name = name(), new_url = url();
        (*v.Resources)[at].DocumentName = (*expected)[at].DocumentName = new_name;
        (*v.Resources)[at].Url = (*expected)[at].Url = new_url;
        break;
      }
      case 5: {
        what = "appended directly (duplicates too)";
        const Resource r = size > 0 && below(2) == 0 ? (*v.Resources)[below(size)] : fresh();
        if (!v.Resources) {
          v.Resources.emplace();
          expected.emplace();
        }
        v.Resources->push_back(r);
        expected->push_back(r);
        break;
      }
      case 6: {
        if (size == 0) continue;
        what = "an entry erased, two swapped";
        const size_t at = below(size);
        v.Resources->erase(v.Resources->begin() + static_cast<std::ptrdiff_t>(at));
        expected->erase(expected->begin() + static_cast<std::ptrdiff_t>(at));
        if (size > 2) {
          const size_t i = below(size - 1), j = below(size - 1);
          std::swap((*v.Resources)[i], (*v.Resources)[j]);
          std::swap((*expected)[i], (*expected)[j]);
        }
        break;
      }
      case 7: {
        what = "the list replaced by a shuffled copy of part of it";
        std::vector<Resource> part = v.Resources ? *v.Resources : std::vector<Resource>{};
        std::shuffle(part.begin(), part.end(), random);
        part.resize(below(part.size() + 1));
        v.Resources = part;
        expected = part;
        break;
      }
      case 8: {
        what = "the list made absent or empty";
        if (below(2) == 0) {
          v.Resources.reset();
          expected.reset();
        } else {
          v.Resources.emplace();
          expected.emplace();
        }
        break;
      }
    }
    ASSERT_EQ(Shown(v.Resources), Shown(expected)) << "step " << step << ": " << what;
  }
}

TEST(AddResource, BuildsTitlesAndPlaces) {
  TempDir tmp;
  WriteFile(tmp / "a.csv", "1\n2\n");
  Vendrel v;
  v.config.expires = "7:0:0";
  v.config.hashAlgorithm = "SHA256";

  const std::string missing = tmp / "none.csv";
  auto [nothing, failure] = AddResource(v, "T0", missing, "file://none.csv");
  EXPECT_EQ(failure, "Error in adding resource: " + missing);
  EXPECT_EQ(nothing.Title, "");
  EXPECT_FALSE(v.Resources.has_value());

  auto [first, ok1] = AddResource(v, "T1", tmp / "a.csv", "file://a.csv");
  EXPECT_EQ(ok1, "");
  EXPECT_EQ(first.Title, "T1");
  EXPECT_EQ(first.Length, 4);
  ASSERT_EQ(Uids(v), (std::vector<std::string>{first.Uid}));

  auto [second, ok2] = AddResource(v, "T2", tmp / "a.csv", "file://a.csv");
  EXPECT_EQ(ok2, "");
  EXPECT_NE(second.Uid, first.Uid);
  ASSERT_EQ(Uids(v), (std::vector<std::string>{second.Uid}));
  EXPECT_EQ((*v.Resources)[0].Title, "T2");
}

}  // namespace
}  // namespace vendrel
