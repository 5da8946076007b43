// The lexical path operations, with the answers their callers rely on.
#include "vendrel/base/paths.h"

#include <gtest/gtest.h>

namespace vendrel {
namespace {

TEST(CleanPath, LexicalRules) {
  const struct {
    const char* in;
    const char* out;
  } rows[] = {
      {"", "."},
      {"abc", "abc"},
      {"abc/def", "abc/def"},
      {".", "."},
      {"..", ".."},
      {"../..", "../.."},
      {"../../abc", "../../abc"},
      {"/abc", "/abc"},
      {"/", "/"},
      {"abc/", "abc"},
      {"abc//def//ghi", "abc/def/ghi"},
      {"//abc", "/abc"},
      {"abc//", "abc"},
      {"abc/./def", "abc/def"},
      {"/./abc/def", "/abc/def"},
      {"abc/.", "abc"},
      {"abc/def/ghi/../jkl", "abc/def/jkl"},
      {"abc/def/../ghi/../jkl", "abc/jkl"},
      {"abc/def/..", "abc"},
      {"abc/def/../..", "."},
      {"/abc/def/../..", "/"},
      {"abc/def/../../..", ".."},
      {"/abc/def/../../..", "/"},
      {"abc/def/../../../ghi/jkl/../../../mno", "../../mno"},
      {"abc/./../def", "def"},
      {"abc/../../././../def", "../../def"},
      {"/../x", "/x"},
  };
  for (const auto& row : rows) EXPECT_EQ(CleanPath(row.in), row.out) << "input " << row.in;
}

// BaseName skips trailing separators and DirName does not: the walk and the resource builder
// name "a/" "a", and the safe file writer keeps its temporary file inside "a/" (see paths.h).
TEST(BaseNameAndDirName, OddInputs) {
  const struct {
    const char* in;
    const char* base;
    const char* dir;
  } rows[] = {
      {"", ".", "."},
      {"/", "/", "/"},
      {"///", "/", "/"},
      {"a/", "a", "a"},
      {"a//", "a", "a"},
      {"/a", "a", "/"},
      {"//a", "a", "/"},
      {"a/b/", "b", "a/b"},
      {"a", "a", "."},
      {"a/b", "b", "a"},
      {"a//b", "b", "a"},
      {"/a/b", "b", "/a"},
      {".", ".", "."},
      {"a/..", "..", "a"},
      {"a b/c d", "c d", "a b"},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(BaseName(row.in), row.base) << "input \"" << row.in << "\"";
    EXPECT_EQ(DirName(row.in), row.dir) << "input \"" << row.in << "\"";
  }
}

}  // namespace
}  // namespace vendrel
