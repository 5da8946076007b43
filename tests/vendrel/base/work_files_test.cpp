/*
 * Pins down the naming scheme of work files from both sides: WorkFileName builds a name from a
 * target and a suffix, and the two predicates recognise such names again. IsOwnWorkFile accepts
 * the form for whatever target, while IsTemporaryFileOf ties a name to one target and refuses its
 * lock file.
 */
#include "vendrel/base/work_files.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(WorkFileNameTest, OwnFilesAreKnownByTheirForm) {
  EXPECT_EQ(vendrel::WorkFileName("out.json", "lock"), ".out.json.vendrel-lock");
  EXPECT_EQ(vendrel::WorkFileName("out.json", "XXXXXX"), ".out.json.vendrel-XXXXXX");
  // A name needs a leading dot, a non-empty stem and a known suffix. Work files nest:
  // "..out.json.vendrel-state.vendrel-Ab12Cd" is the temporary file of the target
  // ".out.json.vendrel-state".
  const struct {
    const char* name;
    bool own;
  } rows[] = {
      {".out.json.vendrel-lock", true},   {".out.json.vendrel-Ab12Cd", true},
      {".x.vendrel-000000", true},        {".x~0123456789abcdef.vendrel-zZ09aA", true},
      {"out.json.vendrel-lock", false},   {".vendrel-lock", false},
      {".vendrel-Ab12Cd", false},         {".out.json.vendrel-Ab12C", false},
      {".out.json.vendrel-Ab12Cde", false}, {".out.json.vendrel-Ab_2Cd", false},
      {".out.json.tmp-Ab12Cd", false},    {".out.json.vendrel-locks", false},
      {"out.json", false},                {"", false},
      {".out.json.vendrel-state", true},  {"..out.json.vendrel-state.vendrel-Ab12Cd", true},
      {"out.json.vendrel-state", false},  {".vendrel-state", false},
      {".out.json.vendrel-stat", false},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(vendrel::IsOwnWorkFile(row.name), row.own) << '"' << row.name << '"';
  }
}

// A temporary file of a target is its work file's name with six letters or digits, and of
// that target alone.
TEST(WorkFileNameTest, TemporaryFilesAreKnownByTheirTarget) {
  const struct {
    const char* name;
    bool temporary;
  } rows[] = {
      {".out.json.vendrel-Ab12Cd", true},  {".out.json.vendrel-000000", true},
      {".out.json.vendrel-lock", false},   {".out.json.vendrel-Ab12C", false},
      {".out.json.vendrel-Ab_2Cd", false}, {".other.vendrel-Ab12Cd", false},
      {"out.json.vendrel-Ab12Cd", false},  {".out.json.vendrel-Ab12Cde", false},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(vendrel::IsTemporaryFileOf(row.name, "out.json"), row.temporary)
        << '"' << row.name << '"';
  }
  const std::string long_name(300, 'n');
  std::string temporary = vendrel::WorkFileName(long_name, "XXXXXX");
  // Swaps the six placeholder characters for letters and digits, as in a real temporary name.
  temporary.replace(temporary.size() - 6, 6, "q1W2e3");
  EXPECT_TRUE(vendrel::IsTemporaryFileOf(temporary, long_name)) << "a shortened stem";
  // The targets differ only after byte 300, beyond what a shortened stem can hold literally, yet
  // must not be taken for each other.
  EXPECT_FALSE(vendrel::IsTemporaryFileOf(temporary, long_name + "x"));
}

}  // namespace
