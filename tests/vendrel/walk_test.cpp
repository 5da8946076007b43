#include "vendrel/walk.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "support/run.h"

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

  // A link to a directory given as the root is not entered.
  WriteFile(tmp / "real/x", "x");
  ASSERT_EQ(::symlink("real", (tmp / "link").c_str()), 0);
  EXPECT_EQ(Record(tmp / "link"), (std::vector<std::string>{tmp / "link f link"}));

  // A directory that vanishes after it was visited cannot be listed; the walk reports it
  // and goes on with the next name.
  WriteFile(tmp / "t/a/x", "x");
  WriteFile(tmp / "t/b", "x");
  const std::string a = tmp / "t/a";
  auto remove_a = [&](const std::string& path, const WalkInfo*, const std::string&) {
    if (path == a) {
      ::unlink((a + "/x").c_str());
      ::rmdir(a.c_str());
    }
  };
  EXPECT_EQ(Record(tmp / "t", remove_a),
            (std::vector<std::string>{tmp / "t d t", a + " d a",
                                      a + " d a ! open " + a + ": No such file or directory",
                                      tmp / "t/b f b"}));
}

}  // namespace
}  // namespace vendrel
