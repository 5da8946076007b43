// The plan: the range of a part in walk order (which files it holds, which directories it
// enters), the plan's text written and read back (every truncation and a table of wrong
// plans refused), the escaping of names that are not UTF-8, and the cutter's balance over
// walks of many shapes.
#include "vendrel/tasks/plan.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "support/same_text.h"
#include "vendrel/tasks/plan_cut.h"

namespace vendrel {
namespace {

// The uid and source are values DecodePlan accepts. The counts keep their defaults, and
// RefusesPlansThatAreWrong looks for a files count of 0 in the encoded text, so it leans on that
// default. A null first at position 0 stands for the start of the walk; at a later position it
// puts the range at the end of the walk, where it is empty.
Plan PlanOf(std::vector<std::optional<std::string>> firsts) {
  Plan plan;
  plan.uid = "0b1c2d3e-4f50-4617-8283-949596979899";
  plan.source = "src";
  for (auto& f : firsts) {
    PlanRange r;
    r.first = std::move(f);
    plan.ranges.push_back(r);
  }
  return plan;
}

TEST(PartRange, HoldsTheFilesFromItsFirstPathToTheNext) {
  // Walk order: "a" and all below it, then "a-1", then "a.txt", "b", ...
  const Plan plan = PlanOf({std::nullopt, "a/m.txt", "a.txt", "c/d/e", std::nullopt});
  struct Row {
    const char* rel;
    int part;  // the one part that holds it
  };
  // The order is not that of the whole paths' bytes: '-' and '.' are smaller than '/', yet a-1 and
  // a.txt come after a/z/y, since all that lies below a is walked first. A boundary belongs to the
  // part it opens, so a/m.txt and a/m.txt/x are in part 1 while a/m is still in part 0. The byte
  // 0xff sorts last, as an unsigned value. No row names part 4, which starts at the end and is
  // empty.
  const Row rows[] = {
      {"0.txt", 0},   {"a/a.txt", 0}, {"a/m", 0},      {"a/m.txt", 1},  {"a/m.txt/x", 1},
      {"a/z/y", 1},   {"a-1", 1},     {"a-1/q", 1},    {"a.txt", 2},    {"b", 2},
      {"c/d", 2},     {"c/d/a", 2},   {"c/d/e", 3},    {"c/d/e/f", 3},  {"c/d/f", 3},
      {"zzz", 3},     {"\xff", 3},
  };
  for (const Row& row : rows) {
    for (size_t k = 0; k < plan.ranges.size(); ++k) {
      // Comparing both truth values makes a path held by two parts fail as surely as one held by
      // none.
      EXPECT_EQ(PartRange(plan, k).Holds(row.rel), static_cast<int>(k) == row.part)
          << row.rel << " in part " << k;
    }
  }
}

TEST(PartRange, EntersOnlyDirectoriesThatMayHoldItsFiles) {
  const Plan plan = PlanOf({std::nullopt, "a/m.txt", "c/d/e"});
  struct Row {
    const char* dir;
    bool reaches[3];
  };
  // A directory can be reached by several parts, unlike a file, which has one. Part 1 begins at
  // a/m.txt, so a is shared by parts 0 and 1, a/b lies wholly before the boundary and a/z wholly
  // after it. A boundary taken as a directory, such as c/d/e, belongs to the part it opens alone,
  // because the part before ends just ahead of it.
  const Row rows[] = {
      {"a", {true, true, false}},      {"a/b", {true, false, false}},
      {"a/m.txt", {false, true, false}}, {"a/z", {false, true, false}},
      {"b", {false, true, false}},     {"c", {false, true, true}},
      {"c/d", {false, true, true}},    {"c/d/e", {false, false, true}},
      {"c/a", {false, true, false}},   {"d", {false, false, true}},
  };
  for (const Row& row : rows) {
    for (size_t k = 0; k < 3; ++k) {
      EXPECT_EQ(PartRange(plan, k).Reaches(row.dir), row.reaches[k]) << row.dir << " in part " << k;
    }
  }
  // Whatever a range holds lies below a directory it reaches.
  const char* files[] = {"a/b/c", "a/m.txt", "a/z/q", "b/x", "c/d/e", "c/d/e/f", "c/a/b"};
  for (const char* f : files) {
    for (size_t k = 0; k < 3; ++k) {
      const PartRange range(plan, k);
      if (!range.Holds(f)) continue;
      const std::string path = f;
      // Each slash ends one parent directory: for c/d/e/f these are c, c/d and c/d/e. All of them
      // must be reached, as a walk that skips one of them never gets to the file.
      for (size_t at = path.find('/'); at != std::string::npos; at = path.find('/', at + 1)) {
        EXPECT_TRUE(range.Reaches(path.substr(0, at))) << f << " in part " << k;
      }
    }
  }
}

TEST(PartRange, AnEmptyRangeAtTheEndHoldsNothing) {
  // Part 1 has a null after it, so it has no upper bound and runs to the end of the walk; parts 2
  // and 3 start there and have nothing left.
  const Plan plan = PlanOf({std::nullopt, "b", std::nullopt, std::nullopt});
  EXPECT_TRUE(PartRange(plan, 1).Holds("zzz"));
  for (size_t k : {2, 3}) {
    EXPECT_FALSE(PartRange(plan, k).Holds("zzz")) << k;
    EXPECT_FALSE(PartRange(plan, k).Reaches("a")) << k;
  }
}

TEST(PlanText, RoundTripsAndKeepsEveryName) {
  // The name holds a literal %41 on purpose. Its '%' is written as %25, giving %2541, so decoding
  // yields %41 again and not the letter A.
  Plan plan = PlanOf({std::nullopt, std::string("d/\xff\xfe-%41-\x01-caf\xc3\xa9"), "e f/g",
                      std::nullopt});
  for (size_t k = 0; k < plan.ranges.size(); ++k) {
    plan.ranges[k].files = static_cast<int64_t>(k) * 3;
    // The values lie beyond 32 bits, and work differs from bytes by 7, so a narrowed number or two
    // members mixed up would show in the comparison below.
    plan.ranges[k].bytes = int64_t{1} << (40 + k);
    plan.ranges[k].work = plan.ranges[k].bytes + 7;
  }
  const std::string text = EncodePlan(plan);
  // Bytes that are not UTF-8 and '%' are escaped; UTF-8 stays readable.
  EXPECT_NE(text.find("d/%FF%FE-%2541-%01-caf\xc3\xa9"), std::string::npos) << text;
  Plan back;
  std::string err;
  ASSERT_TRUE(DecodePlan(text, &back, &err)) << err;
  EXPECT_EQ(back.uid, plan.uid);
  EXPECT_EQ(back.source, plan.source);
  ASSERT_EQ(back.ranges.size(), plan.ranges.size());
  for (size_t k = 0; k < plan.ranges.size(); ++k) {
    EXPECT_EQ(back.ranges[k].first, plan.ranges[k].first) << k;
    EXPECT_EQ(back.ranges[k].files, plan.ranges[k].files) << k;
    EXPECT_EQ(back.ranges[k].bytes, plan.ranges[k].bytes) << k;
    EXPECT_EQ(back.ranges[k].work, plan.ranges[k].work) << k;
  }
  // Encoding the decoded plan must give the first text again, so the text form of a plan is stable
  // as well as its values.
  EXPECT_TRUE(testing_support::SameText(EncodePlan(back), text));
  // Every truncation is refused, and none crashes.
  for (size_t n = 0; n + 1 < text.size(); ++n) {
    EXPECT_FALSE(DecodePlan(text.substr(0, n), &back, &err)) << "cut at " << n;
  }
}

TEST(PlanText, RefusesPlansThatAreWrong) {
  // Each row makes one edit to this text, so the error it gets can come from that edit alone.
  const std::string good = EncodePlan(PlanOf({std::nullopt, "b", "c"}));
  struct Row {
    const char* name;
    std::string from, to;  // replaced in the good text
    const char* err;
  };
  // The strings in from depend on the encoder's indentation and member order. The negative count
  // spans two lines because each range has a files member, and the first path b on the next line
  // pins the edit to range 1. Replacing b by null is reported for range 2: a null there is allowed
  // and means the end of the walk, but then c follows the end.
  const Row rows[] = {
      {"another content type", "vnd.vendrel.plan+json", "json", "not a plan"},
      {"an identifier in upper case", "0b1c2d3e", "0B1C2D3E", "\"uid\" is not an identifier"},
      {"parts that do not match the ranges", "\"parts\": 3", "\"parts\": 4",
       "\"ranges\" does not hold one range per part"},
      {"no parts", "\"parts\": 3", "\"parts\": 0", "\"parts\" is not from 1 to 100000"},
      {"a fraction of a part", "\"parts\": 3", "\"parts\": 2.5", "\"parts\" is not a count"},
      {"a negative count", "\"files\": 0,\n            \"first\": \"b\"",
       "\"files\": -1,\n            \"first\": \"b\"", "range 1: \"files\" is not a count"},
      {"boundaries out of order", "\"first\": \"c\"", "\"first\": \"a\"",
       "range 2: \"first\" does not come after the range before"},
      {"a boundary twice", "\"first\": \"c\"", "\"first\": \"b\"",
       "range 2: \"first\" does not come after the range before"},
      {"a first path for the first range", "\"first\": null", "\"first\": \"a\"",
       "range 0: the first range has a first path"},
      {"a path that climbs", "\"first\": \"b\"", "\"first\": \"../b\"",
       "range 1: \"first\" is not a plain relative path"},
      {"an absolute path", "\"first\": \"b\"", "\"first\": \"/b\"",
       "range 1: \"first\" is not a plain relative path"},
      {"an empty name", "\"first\": \"b\"", "\"first\": \"a//b\"",
       "range 1: \"first\" is not a plain relative path"},
      {"a broken escape", "\"first\": \"b\"", "\"first\": \"b%4\"",
       "range 1: \"first\" is not a plain relative path"},
      {"an escaped NUL", "\"first\": \"b\"", "\"first\": \"b%00\"",
       "range 1: \"first\" is not a plain relative path"},
      {"a number for a path", "\"first\": \"b\"", "\"first\": 7",
       "range 1: \"first\" is neither a path nor null"},
      {"a path after the end", "\"first\": \"b\"", "\"first\": null",
       "range 2: \"first\" does not come after the range before"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    std::string text = good;
    // Only the first match is replaced, which is how the edit of "first": null lands on range 0.
    // The assertion below stops a row whose text is no longer found, which would otherwise test
    // the unchanged plan.
    const size_t at = text.find(row.from);
    ASSERT_NE(at, std::string::npos) << text;
    text.replace(at, row.from.size(), row.to);
    Plan plan;
    std::string err;
    EXPECT_FALSE(DecodePlan(text, &plan, &err));
    // Only the start of the message is compared, so DecodePlan may add detail after it.
    EXPECT_EQ(err.substr(0, std::string(row.err).size()), row.err) << err;
  }
}

// Walks of many shapes: the ranges hold every file once, in order, and the largest holds
// at most 1.25 times the average when no file is larger than a part's share.
TEST(PlanCutter, BalancesTheWorkOfManyShapes) {
  struct Shape {
    const char* name;
    int files;
    std::function<int64_t(std::mt19937&, int)> size;
    size_t parts;
    bool balanced;  // no file is larger than a share
  };
  // Empty files still have to be balanced, which works because each file adds kFileWork to its
  // size. In the row of huge files, files 500, 1500 and 2500 have 4 GiB each; by bytes alone a
  // share of 8 parts is about 1.5 GiB, so no cut can meet the bound. Five files in nine parts
  // leave at least four ranges empty.
  const Shape shapes[] = {
      {"small files", 100000, [](std::mt19937& r, int) { return int64_t(r() % 4096); }, 4, true},
      {"mixed sizes", 20000,
       [](std::mt19937& r, int) {
         return r() % 100 == 0 ? int64_t(r() % (8 << 20)) : int64_t(r() % 65536);
       },
       4, true},
      {"mixed sizes, 64 parts", 20000,
       [](std::mt19937& r, int) {
         return r() % 100 == 0 ? int64_t(r() % (8 << 20)) : int64_t(r() % 65536);
       },
       64, true},
      {"empty files", 5000, [](std::mt19937&, int) { return int64_t(0); }, 7, true},
      {"a few huge files among small", 3000,
       [](std::mt19937&, int i) { return i % 1000 == 500 ? int64_t(1) << 32 : int64_t(100); },
       8, false},
      {"more parts than files", 5, [](std::mt19937&, int) { return int64_t(10); }, 9, false},
  };
  for (const Shape& shape : shapes) {
    SCOPED_TRACE(shape.name);
    // A fixed seed, started anew for each shape, gives the same sizes on every run, so a failure
    // can be repeated.
    std::mt19937 random(7);
    PlanCutter cutter(shape.parts);
    std::vector<std::string> paths;
    std::vector<int64_t> sizes;
    int64_t bytes = 0;
    for (int i = 0; i < shape.files; ++i) {
      char path[64];
      // Zero padding makes the order of creation the walk order, in which the cutter is given the
      // files: file 12345 is d012/f0012345.
      std::snprintf(path, sizeof path, "d%03d/f%07d", i / 1000, i);
      paths.push_back(path);
      sizes.push_back(shape.size(random, i));
      bytes += sizes.back();
      cutter.Add(paths.back(), sizes.back());
    }
    const std::vector<PlanRange> ranges = cutter.Cut();
    ASSERT_EQ(ranges.size(), shape.parts);
    Plan plan = PlanOf({});
    plan.ranges = ranges;
    std::string err;
    Plan back;
    // Decoding is used here as a check of the cutter: its boundaries must satisfy the decoder's
    // rules on order and plain paths.
    ASSERT_TRUE(DecodePlan(EncodePlan(plan), &back, &err)) << err;
    int64_t files = 0, range_bytes = 0, largest = 0, work = 0;
    for (const PlanRange& r : ranges) {
      files += r.files;
      range_bytes += r.bytes;
      work += r.work;
      largest = std::max(largest, r.work);
    }
    EXPECT_EQ(files, shape.files);
    EXPECT_EQ(range_bytes, bytes);
    EXPECT_EQ(work, bytes + kFileWork * shape.files);
    // Each file is held by exactly the range the counts say.
    size_t at = 0;
    for (size_t k = 0; k < ranges.size(); ++k) {
      const PartRange range(plan, k);
      // The index at runs on across the ranges, so the counts alone decide which part each path is
      // expected in, and the boundaries must agree.
      for (int64_t n = 0; n < ranges[k].files; ++n, ++at) {
        ASSERT_TRUE(range.Holds(paths[at])) << paths[at] << " in part " << k;
      }
    }
    if (shape.balanced) {
      // This is largest <= 1.25 * work / parts with the division multiplied out, which avoids
      // rounding the average. With work 1000 and 4 parts, a largest of 312 passes (1248 <= 1250)
      // and 313 fails (1252).
      EXPECT_LE(largest * static_cast<int64_t>(shape.parts), work * 5 / 4)
          << "largest " << largest << " of " << work;
    }
  }
}

TEST(PlanCutter, PutsAFileLargerThanAShareInARangeOfItsOwn) {
  PlanCutter cutter(4);
  for (int i = 0; i < 400; ++i) {
    char path[32];
    std::snprintf(path, sizeof path, "f%04d", i);
    // The other 399 files come to 399000 bytes, so the 16 GiB file alone exceeds a quarter of the
    // total. With files on both sides of it, the cutter must cut right before and right after it.
    cutter.Add(path, i == 150 ? int64_t{1} << 34 : 1000);
  }
  const std::vector<PlanRange> ranges = cutter.Cut();
  ASSERT_EQ(ranges.size(), 4u);
  int alone = -1;
  for (size_t k = 0; k < ranges.size(); ++k) {
    // No range without the huge file can come near this size, so the test finds the range by its
    // bytes and stops below if there is none.
    if (ranges[k].bytes >= int64_t{1} << 34) alone = static_cast<int>(k);
  }
  ASSERT_GE(alone, 0);
  EXPECT_EQ(ranges[alone].files, 1);
  EXPECT_EQ(ranges[alone].first, "f0150");
  // The other files share the other three ranges, none left empty.
  for (size_t k = 0; k < ranges.size(); ++k) EXPECT_GT(ranges[k].files, 0) << k;
}

}  // namespace
}  // namespace vendrel
