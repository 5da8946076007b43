#include "vendrel/tree/walk.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "support/fixtures.h"
#include "support/run.h"
#include "vendrel/base/paths.h"

namespace vendrel {
namespace {

using testing_support::TempDir;
using testing_support::WriteFile;

// One line per callback: the path, "d" for a directory, "f" for anything else, "-" for no
// information, then the failure text when there is one.
std::vector<std::string> Record(const std::string& root, const WalkFunc& also = nullptr) {
  std::vector<std::string> seen;
  Walk(root, [&](const std::string& path, const WalkInfo* info, const std::string& failure) {
    std::string line = path + " " + (info == nullptr ? "-" : info->is_directory ? "d" : "f");
    if (info != nullptr) line += " " + info->name;
    if (!failure.empty()) line += " ! " + failure;
    seen.push_back(line);
    if (also) also(path, info, failure);
  });
  return seen;
}

const char* TypeName(EntryType type) {
  switch (type) {
    case EntryType::kUnknown: return "unknown";
    case EntryType::kRegular: return "regular";
    case EntryType::kDirectory: return "directory";
    case EntryType::kSymlink: return "symlink";
    case EntryType::kOther: return "other";
  }
  return "?";
}

TEST(Walk, OrderIsByteOrderDepthFirstAndLinksAreNotFollowed) {
  TempDir tmp;
  const std::string t = tmp / "tree";
  for (const char* f : {"a.txt", "B.txt", "a10", "a9", "sub-x", "sub/z.txt", "sub/nested/n.txt",
                        "\xff", "caf\xe9.csv"}) {
    WriteFile(t + "/" + f, "x");
  }
  ASSERT_EQ(::mkdir((t + "/sub2").c_str(), 0755), 0);
  ASSERT_EQ(::symlink("sub", (t + "/link_dir").c_str()), 0);
  ASSERT_EQ(::symlink("a.txt", (t + "/link_file").c_str()), 0);
  ASSERT_EQ(::symlink("nowhere", (t + "/dangling").c_str()), 0);

  // "sub-x" sorts after "sub" among the names but before "sub/..." as a whole path: the
  // contents of sub must still come first.
  const std::vector<std::string> want = {
      t + " d tree",
      t + "/B.txt f B.txt",
      t + "/a.txt f a.txt",
      t + "/a10 f a10",
      t + "/a9 f a9",
      t + "/caf\xe9.csv f caf\xe9.csv",
      t + "/dangling f dangling",
      t + "/link_dir f link_dir",
      t + "/link_file f link_file",
      t + "/sub d sub",
      t + "/sub/nested d nested",
      t + "/sub/nested/n.txt f n.txt",
      t + "/sub/z.txt f z.txt",
      t + "/sub-x f sub-x",
      t + "/sub2 d sub2",
      t + "/\xff f \xff",
  };
  EXPECT_EQ(Record(t), want);
}

// The listing of one directory is the walk's: its names in byte order, a link to a
// directory given as the path followed; what cannot be listed says why, as the walk does.
TEST(Walk, OneDirectoryIsListedInTheWalksOrder) {
  TempDir tmp;
  const std::string t = tmp / "parts";
  for (const char* f : {"b", "B", "a10", "a9", "\xff", "caf\xe9", "sub/inner"}) {
    WriteFile(t + "/" + f, "x");
  }
  ASSERT_EQ(::symlink("parts", (tmp / "link").c_str()), 0);
  const std::vector<std::string> want = {"B", "a10", "a9", "b", "caf\xe9", "sub", "\xff"};
  for (const std::string& path : {t, tmp / "link"}) {
    std::vector<std::string> names = {"left over"};
    std::string failure;
    EXPECT_TRUE(vendrel::ListDirectoryNames(path, &names, &failure)) << failure;
    EXPECT_EQ(names, want) << path;
  }
  struct Case {
    std::string path;
    std::string failure;
  };
  for (const Case& c : {Case{t + "/b", "open " + t + "/b: Not a directory"},
                        Case{tmp / "none", "open " + (tmp / "none") + ": No such file or directory"}}) {
    std::vector<std::string> names;
    std::string failure;
    EXPECT_FALSE(vendrel::ListDirectoryNames(c.path, &names, &failure));
    EXPECT_EQ(failure, c.failure);
  }
}

TEST(Walk, RootIsVisitedAsGivenAndChildPathsAreCleaned) {
  TempDir tmp;
  WriteFile(tmp / "tree/d/f", "x");
  const std::string t = tmp / "tree";
  struct Row {
    std::string root;
    std::string root_name;
  } rows[] = {
      {t + "//./", "."},
      {t + "/d/..", ".."},
      {t + "/", "tree"},
      {t + "/../tree", "tree"},
  };
  for (const Row& row : rows) {
    const std::vector<std::string> want = {row.root + " d " + row.root_name, t + "/d d d",
                                           t + "/d/f f f"};
    EXPECT_EQ(Record(row.root), want) << "root " << row.root;
  }
}

TEST(Walk, RelativeRoots) {
  TempDir tmp;
  WriteFile(tmp / "d/f", "x");
  char old[4096];
  ASSERT_NE(::getcwd(old, sizeof old), nullptr);
  ASSERT_EQ(::chdir(tmp.path().c_str()), 0);
  const std::vector<std::string> dot = Record(".");
  const std::vector<std::string> dotslash = Record("./d/");
  const std::vector<std::string> file = Record("d/f");
  ASSERT_EQ(::chdir(old), 0);
  EXPECT_EQ(dot, (std::vector<std::string>{". d .", "d d d", "d/f f f"}));
  EXPECT_EQ(dotslash, (std::vector<std::string>{"./d/ d d", "d/f f f"}));
  EXPECT_EQ(file, (std::vector<std::string>{"d/f f f"}));
}

TEST(Walk, FailuresGoToTheCallback) {
  TempDir tmp;
  EXPECT_EQ(Record(tmp / "missing"),
            (std::vector<std::string>{tmp / "missing - ! lstat " + tmp / "missing" +
                                      ": No such file or directory"}));

  // A directory that vanishes after its parent was listed cannot be opened; the walk
  // reports it and goes on with the next name.
  WriteFile(tmp / "t/0", "x");
  WriteFile(tmp / "t/a/x", "x");
  WriteFile(tmp / "t/b", "x");
  const std::string a = tmp / "t/a";
  auto remove_a = [&](const std::string& path, const WalkInfo*, const std::string&) {
    if (path == tmp / "t/0") {
      ::unlink((a + "/x").c_str());
      ::rmdir(a.c_str());
    }
  };
  EXPECT_EQ(Record(tmp / "t", remove_a),
            (std::vector<std::string>{tmp / "t d t", tmp / "t/0 f 0",
                                      a + " d a ! open " + a + ": No such file or directory",
                                      tmp / "t/b f b"}));
}

TEST(Walk, TheRootAsALinkToADirectoryIsWalkedUnderItsPath) {
  TempDir tmp;
  WriteFile(tmp / "real/x", "x");
  WriteFile(tmp / "real/sub/y", "y");
  ASSERT_EQ(::symlink("real", (tmp / "link").c_str()), 0);
  ASSERT_EQ(::symlink("real/x", (tmp / "file-link").c_str()), 0);
  for (const std::string& root : {tmp / "link", tmp / "link/"}) {
    EXPECT_EQ(Record(root), (std::vector<std::string>{root + " d link", tmp / "link/sub d sub",
                                                      tmp / "link/sub/y f y",
                                                      tmp / "link/x f x"}))
        << root;
  }
  EXPECT_EQ(Record(tmp / "file-link"), (std::vector<std::string>{tmp / "file-link f file-link"}));
}

// What the walk hands out for an entry lets it be opened again, relative to its directory.
TEST(Walk, EntriesCarryTheirDirectoryAndType) {
  TempDir tmp;
  WriteFile(tmp / "t/d/file", "contents");
  ASSERT_EQ(::symlink("d", (tmp / "t/link").c_str()), 0);
  ASSERT_EQ(::mkfifo((tmp / "t/fifo").c_str(), 0644), 0);
  std::vector<std::string> seen;
  DirectoryRef kept;
  Walk(tmp / "t", [&](const std::string& path, const WalkInfo* info, const std::string& failure) {
    ASSERT_NE(info, nullptr) << path;
    ASSERT_EQ(failure, "") << path;
    if (info->is_directory) return;
    const EntryLocation& at = info->location;
    ASSERT_NE(at.dir, nullptr) << path;
    EXPECT_EQ(at.name, info->name);
    seen.push_back(path + " " + TypeName(at.type));
    if (info->name == "file") kept = at.dir;
  });
  EXPECT_EQ(seen, (std::vector<std::string>{tmp / "t/d/file regular", tmp / "t/fifo other",
                                            tmp / "t/link symlink"}));
  // A reference kept after the walk keeps its directory open, even once it is renamed.
  ASSERT_NE(kept, nullptr);
  ASSERT_EQ(::rename((tmp / "t/d").c_str(), (tmp / "t/moved").c_str()), 0);
  const int fd = ::openat(kept->fd(), "file", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  char buffer[16];
  EXPECT_EQ(::read(fd, buffer, sizeof buffer), 8);
  ::close(fd);
}

// A directory replaced between the listing of its parent and its own opening is visited as
// what it has become; a link is never followed.
TEST(Walk, ADirectorySwappedForALinkOrAFileIsNotEntered) {
  TempDir tmp;
  WriteFile(tmp / "outside/secret", "s");
  struct Row {
    const char* what;
    std::string entry;  // how the directory "t/b" is visited
    void (*swap)(const std::string& b, const std::string& outside);
  } rows[] = {
      {"a link", "/b f b symlink",
       [](const std::string& b, const std::string& outside) {
         ASSERT_EQ(::rename(b.c_str(), (b + "-old").c_str()), 0);
         ASSERT_EQ(::symlink(outside.c_str(), b.c_str()), 0);
       }},
      {"a file", "/b f b regular",
       [](const std::string& b, const std::string&) {
         ASSERT_EQ(::rename(b.c_str(), (b + "-old").c_str()), 0);
         WriteFile(b, "now a file");
       }},
  };
  for (const Row& row : rows) {
    const std::string t = tmp / ("t-" + std::string(row.what).substr(2));
    WriteFile(t + "/a", "a");
    WriteFile(t + "/b/inner", "i");
    WriteFile(t + "/c", "c");
    std::vector<std::string> seen;
    Walk(t, [&](const std::string& path, const WalkInfo* info, const std::string& failure) {
      ASSERT_NE(info, nullptr) << path;
      std::string line = path.substr(t.size());
      line.append(info->is_directory ? " d " : " f ").append(info->name);
      if (!info->is_directory) line.append(" ").append(TypeName(info->location.type));
      if (!failure.empty()) line.append(" ! ").append(failure);
      seen.push_back(line);
      if (path == t + "/a") row.swap(t + "/b", tmp / "outside");
    });
    EXPECT_EQ(seen, (std::vector<std::string>{" d " + BaseName(t), "/a f a regular", row.entry,
                                              "/c f c regular"}))
        << row.what;
  }
}

TEST(Walk, DepthIsLimitedByDescriptorsNotByPathLength) {
  TempDir tmp;
  ASSERT_EQ(::mkdir((tmp / "t").c_str(), 0755), 0);
  testing_support::DirectoryChain chain(tmp / "t", 24, std::string(250, 'n'));
  ASSERT_TRUE(chain.complete());
  ASSERT_TRUE(chain.MakeFile("leaf", "x"));
  const std::string deepest = chain.Path(tmp / "t") + "/leaf";
  ASSERT_GT(deepest.size(), 6000u);

  const std::vector<std::string> seen = Record(tmp / "t");
  ASSERT_EQ(seen.size(), 26u);
  EXPECT_EQ(seen.back(), deepest + " f leaf");
}

// What a walk under a lowered limit of open descriptors gave.
struct FewDescriptorsWalk {
  std::vector<std::string> seen;      // as Record gives them
  std::vector<std::string> failures;  // their reasons
  int releases = 0;                   // requests granted
  size_t peak = 0;                    // the most directories open at any callback
};

// Walks `root` with the soft limit of open descriptors lowered so that the walk may hold
// `budget` directories (half the limit, the other half being the process's); with `hold`,
// every handed-out entry's directory is held until the walk asks for them back (when
// `give_back`).
FewDescriptorsWalk WalkWithFewDescriptors(const std::string& root, size_t budget, bool hold,
                                          bool give_back, const WalkFunc& also = nullptr) {
  struct rlimit old;
  EXPECT_EQ(::getrlimit(RLIMIT_NOFILE, &old), 0);
  struct rlimit low = old;
  low.rlim_cur = 2 * budget;
  std::vector<DirectoryRef> held;
  FewDescriptorsWalk walk;
  EXPECT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  Walk(
      root,
      [&](const std::string& path, const WalkInfo* info, const std::string& failure) {
        std::string line = path + " " + (info == nullptr ? "-" : info->is_directory ? "d" : "f");
        if (info != nullptr) line += " " + info->name;
        if (!failure.empty()) line += " ! " + failure;
        walk.seen.push_back(line);
        if (!failure.empty()) walk.failures.push_back(failure.substr(failure.rfind(": ") + 2));
        if (hold && info != nullptr && !info->is_directory) held.push_back(info->location.dir);
        walk.peak = std::max(walk.peak, Directory::OpenCount());
        if (also) also(path, info, failure);
      },
      [&] {
        if (!give_back || held.empty()) return false;
        ++walk.releases;
        held.clear();
        return true;
      });
  EXPECT_EQ(::setrlimit(RLIMIT_NOFILE, &old), 0);
  return walk;
}

// A budget of directories that leaves room, below a limit of twice as many descriptors, for
// those open besides the walk's.
size_t BudgetAboveOpenDescriptors() {
  int open_now = 0;
  for (int fd = 0; fd < 1024; ++fd) open_now += ::fcntl(fd, F_GETFD) >= 0;
  return static_cast<size_t>(open_now) + 16;
}

// Deeper than the budget, the walk lets go of the oldest levels of its path and reaches them
// again on its way back up: the same entries in the same order, within the budget. Files held
// by whoever took them keep their directories open; where those take the budget up they are
// asked for, and where they are not given back, the descriptors run out.
TEST(Walk, FewDescriptorsAreEnoughForAnyDepthUnlessEntriesKeepThem) {
  TempDir tmp;
  const size_t budget = BudgetAboveOpenDescriptors();

  // A chain three times deeper than the budget, a file at every level after its "d".
  std::string level = tmp / "chain";
  for (size_t i = 0; i < 3 * budget; ++i) {
    WriteFile(level + "/f" + std::to_string(i), "x");
    level += "/d";
  }
  WriteFile(level + "/leaf", "x");
  // A wide tree: every directory left stays open while its file is held.
  for (size_t i = 0; i < 2 * budget; ++i) {
    WriteFile(tmp / ("wide/d" + std::to_string(100 + i) + "/f"), "f");
  }
  const struct Row {
    const char* name;
    std::string root;
    bool hold;
    bool give_back;
    bool runs_out;  // false: the walk is the one of an unlowered limit
  } rows[] = {
      {"a chain deeper than the budget", tmp / "chain", false, false, false},
      {"the chain, its files held until asked for", tmp / "chain", true, true, false},
      {"a wide tree, its files held until asked for", tmp / "wide", true, true, false},
      {"a wide tree, its files held", tmp / "wide", true, false, true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const FewDescriptorsWalk walk =
        WalkWithFewDescriptors(row.root, budget, row.hold, row.give_back);
    EXPECT_LE(walk.peak, budget);
    // Asked for (and granted) exactly where files are held and given back.
    EXPECT_EQ(walk.releases > 0, row.give_back);
    if (row.runs_out) {
      EXPECT_FALSE(walk.failures.empty());
      for (const std::string& f : walk.failures) EXPECT_EQ(f, "Too many open files");
    } else {
      EXPECT_EQ(walk.failures, std::vector<std::string>{});
      EXPECT_EQ(walk.seen, Record(row.root));
    }
    EXPECT_EQ(Directory::OpenCount(), 0u);
  }
}

// A level let go of is reached again only when it is the directory the walk left: one moved
// out of the tree while the walk was below it, another made in its place, leaves its
// remaining entries failing, and the walk goes on above it. The levels below it, moved with
// it, are walked to their end under the names the walk gave them.
TEST(Walk, ALevelLetGoOfAndReplacedIsNotEnteredAgain) {
  TempDir tmp;
  const size_t budget = BudgetAboveOpenDescriptors();
  const size_t levels = 3 * budget;
  std::string bottom = tmp / "t";
  for (size_t i = 0; i < levels; ++i) {
    WriteFile(bottom + "/f", "x");
    bottom += "/d";
  }
  WriteFile(bottom + "/leaf", "x");
  const std::vector<std::string> untouched = Record(tmp / "t");
  // The second level: let go of, far above the levels held at the bottom.
  const std::string second = tmp / "t/d/d";
  auto replace_second = [&](const std::string& path, const WalkInfo*, const std::string&) {
    if (path != bottom + "/leaf") return;
    // Its child leaves too, so that ".." from there leads elsewhere.
    ASSERT_EQ(::rename((second + "/d").c_str(), (tmp / "third").c_str()), 0);
    ASSERT_EQ(::rename(second.c_str(), (tmp / "second").c_str()), 0);
    ASSERT_EQ(::mkdir(second.c_str(), 0755), 0);
  };
  const FewDescriptorsWalk walk =
      WalkWithFewDescriptors(tmp / "t", budget, false, false, replace_second);
  std::vector<std::string> want = untouched;
  const std::string lost = second + "/f";
  for (std::string& line : want) {
    if (line == lost + " f f") line = lost + " - ! lstat " + lost + ": No such file or directory";
  }
  ASSERT_NE(want, untouched);
  EXPECT_EQ(walk.seen, want);
  EXPECT_LE(walk.peak, budget);
  EXPECT_EQ(Directory::OpenCount(), 0u);
}

// Threads that share the walk's table get the reserve but what the rest of the process holds.
TEST(Walk, SharedTableThreadsFitInTheReserve) {
  struct rlimit old;
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &old), 0);
  const struct Row {
    const char* name;
    rlim_t limit;
    size_t threads;
  } rows[] = {
      {"the fewest reserved: one thread", 12, 1},
      {"a reserve of 13", 26, 5},
      {"half of 64", 64, 24},
      {"the full reserve of 320", 640, 312},
      {"no more above it", 4000, 312},
  };
  for (const Row& row : rows) {
    if (old.rlim_max != RLIM_INFINITY && row.limit > old.rlim_max) continue;
    struct rlimit low = old;
    low.rlim_cur = row.limit;
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0) << row.name;
    const size_t threads = SharedTableThreads();
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &old), 0) << row.name;
    EXPECT_EQ(threads, row.threads) << row.name;
  }
}

}  // namespace
}  // namespace vendrel

namespace vendrel {
namespace {

// The filter sees every entry below the root once, by its path relative to the root, before
// the entry is reported; a directory it turns down is not opened, nor anything below it.
TEST(Walk, AFilterLeavesOutEntriesAndWholeDirectories) {
  TempDir tmp;
  const std::string t = tmp / "tree";
  for (const char* f : {"a.txt", "sub/x.txt", "sub/deep/y.txt", "sub-x", "skip/z.txt",
                        "skip/deeper/w.txt"}) {
    WriteFile(t + "/" + f, "x");
  }
  std::vector<std::string> asked, seen;
  const WalkFilter filter = [&](std::string_view rel, bool is_directory) {
    std::string line(rel);
    if (is_directory) line.push_back('/');
    asked.push_back(line);
    return rel != "skip" && rel != "sub/x.txt";
  };
  Walk(
      t,
      [&](const std::string& path, const WalkInfo* info, const std::string& failure) {
        EXPECT_TRUE(failure.empty()) << failure;
        seen.push_back(path + (info != nullptr && info->is_directory ? "/" : ""));
      },
      nullptr, nullptr, filter);
  const std::vector<std::string> want_asked = {"a.txt", "skip/", "sub/", "sub/deep/",
                                               "sub/deep/y.txt", "sub/x.txt", "sub-x"};
  const std::vector<std::string> want_seen = {t + "/", t + "/a.txt", t + "/sub/", t + "/sub/deep/",
                                              t + "/sub/deep/y.txt", t + "/sub-x"};
  EXPECT_EQ(asked, want_asked);
  EXPECT_EQ(seen, want_seen);
  // A root that is a file is asked for by its name.
  asked.clear();
  seen.clear();
  Walk(t + "/a.txt", [&](const std::string& path, const WalkInfo*, const std::string&) {
    seen.push_back(path);
  }, nullptr, nullptr, [&](std::string_view rel, bool) {
    std::string line = "[";
    line.append(rel).push_back(']');
    asked.push_back(line);
    return false;
  });
  EXPECT_EQ(asked, std::vector<std::string>{"[a.txt]"});
  EXPECT_TRUE(seen.empty());
}

TEST(Walk, RelativeToRoot) {
  struct Case {
    const char* root;  // as CleanPath gives it
    const char* path;  // as the walk names the entry
    const char* name;
    const char* relative;
  };
  const Case cases[] = {
      {"src", "src/a/b.csv", "b.csv", "a/b.csv"},
      {"src", "src/b.csv", "b.csv", "b.csv"},
      {".", "a/b.csv", "b.csv", "a/b.csv"},
      {".", "b.csv", "b.csv", "b.csv"},
      {"/", "/a/b.csv", "b.csv", "a/b.csv"},
      {"/", "/b", "b", "b"},
      {"/data/in", "/data/in/x", "x", "x"},
      {"../up", "../up/s/t", "t", "s/t"},
      {"a b", "a b/c d", "c d", "c d"},
      // The root itself (a source that is one file, or the directory): its name, whatever
      // form it was given in.
      {"src/one.csv", "src/one.csv", "one.csv", "one.csv"},
      {"one.csv", "./one.csv", "one.csv", "one.csv"},
      {"one.csv", "one.csv", "one.csv", "one.csv"},
      {"/one.csv", "//one.csv", "one.csv", "one.csv"},
      {"src", "src/", "src", "src"},
      {".", ".", ".", "."},
      {"/", "/", "/", "/"},
      // A root that only starts like the path's directory.
      {"src", "srcx/a", "a", "a"},
      {"src", "src", "src", "src"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.root) + " " + c.path);
    EXPECT_EQ(RelativeToRoot(c.root, c.path, c.name), c.relative);
  }
}

TEST(Walk, OrderComparesElementByElement) {
  struct Case {
    const char* name;
    const char* a;
    const char* b;
    int order;
  };
  const Case cases[] = {
      {"equal", "a/b", "a/b", 0},
      {"a directory's contents before a longer name", "a/b", "a.txt", -1},
      {"a longer name after a directory's contents", "a.txt", "a/b", 1},
      {"byte order, upper case first", "B.txt", "a.txt", -1},
      {"bytes above 127 last", "\xe9", "z", 1},
      {"a prefix first", "a", "a/b", -1},
      {"the root first", "", "a", -1},
      {"a control byte after the end of an element", "a\x01", "a/z", 1},
  };
  for (const Case& c : cases) {
    const int got = CompareWalkOrder(c.a, c.b);
    EXPECT_EQ((got > 0) - (got < 0), c.order) << c.name;
  }
}

// What the filter is asked and what RelativeToRoot gives every entry visited are one path,
// whatever form the root is given in.
TEST(Walk, TheFilterIsAskedThePathRelativeToRootGives) {
  TempDir tmp;
  for (const char* f : {"tree/a.txt", "tree/sub/x.txt", "tree/sub/deep/y.txt"}) {
    WriteFile(tmp / f, "x");
  }
  char old[4096];
  ASSERT_NE(::getcwd(old, sizeof old), nullptr);
  ASSERT_EQ(::chdir(tmp.path().c_str()), 0);
  struct Row {
    const char* root;
    std::vector<std::string> want;  // the filter's answers, in walk order
  } rows[] = {
      {"tree", {"a.txt", "sub", "sub/deep", "sub/deep/y.txt", "sub/x.txt"}},
      {"./tree/", {"a.txt", "sub", "sub/deep", "sub/deep/y.txt", "sub/x.txt"}},
      {"tree/sub/..", {"a.txt", "sub", "sub/deep", "sub/deep/y.txt", "sub/x.txt"}},
      {"tree/sub", {"deep", "deep/y.txt", "x.txt"}},
      {"tree/a.txt", {"a.txt"}},
      {"./tree//a.txt", {"a.txt"}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.root);
    const std::string clean = CleanPath(row.root);
    std::vector<std::string> asked, named;
    Walk(
        row.root,
        [&](const std::string& path, const WalkInfo* info, const std::string& failure) {
          EXPECT_TRUE(failure.empty()) << failure;
          if (path != row.root || !info->is_directory) {
            named.emplace_back(RelativeToRoot(clean, path, info->name));
          }
        },
        nullptr, nullptr, [&](std::string_view rel, bool) {
          asked.emplace_back(rel);
          return true;
        });
    EXPECT_EQ(asked, row.want);
    EXPECT_EQ(named, row.want);
  }
  ASSERT_EQ(::chdir(old), 0);
}

}  // namespace
}  // namespace vendrel
