// The include check scripts/test makes first (scripts/check_layers.sh), run on a copy of
// src/ and src/layers.txt: it passes on the tree as it is, and each kind of fault added to the
// copy fails it with a line naming what is wrong.
#include <gtest/gtest.h>

#include <string>

#include "support/run.h"

namespace {

using testing_support::ReadFile;
using testing_support::RunCommand;
using testing_support::RunResult;
using testing_support::SourceDir;
using testing_support::TempDir;
using testing_support::WriteFile;

// A copy of the script and of src/ in `dir`, where the script finds src/ as it does in the
// repository.
void CopyTree(const TempDir& dir) {
  const RunResult copied =
      RunCommand({"sh", "-c", "mkdir -p scripts && cp \"$0/scripts/check_layers.sh\" scripts/ && "
                              "cp -R \"$0/src\" src", SourceDir()},
                 dir.path());
  ASSERT_EQ(copied.status, 0) << copied.err;
}

RunResult Check(const TempDir& dir) {
  return RunCommand({"bash", dir / "scripts/check_layers.sh"}, dir.path());
}

TEST(CheckLayers, PassesOnTheTreeAsItIs) {
  TempDir dir;
  CopyTree(dir);
  const RunResult result = Check(dir);
  EXPECT_EQ(result.status, 0) << result.err;
  EXPECT_NE(result.out.find("every include runs down"), std::string::npos) << result.out;
}

TEST(CheckLayers, FailsOnEachFaultNamingIt) {
  struct Case {
    const char* name;
    const char* file;    // below the copy, appended to
    const char* append;  // added at its end
    const char* report;  // a part of the line on standard error
    const char* layers = "";  // added to src/layers.txt besides
  };
  const Case cases[] = {
      {"an include of a higher layer", "src/vendrel/tree/walk.cpp",
       "#include \"vendrel/tasks/generate.h\"\n",
       "vendrel/tree/walk includes \"vendrel/tasks/generate.h\" of layer tasks, above its own "
       "layer tree"},
      {"the library including the program", "src/inifile/inifile_write.h",
       "#include \"vendrel/durable/safefile.h\"\n",
       "inifile/inifile_write includes \"vendrel/durable/safefile.h\" of layer durable, above "
       "its own layer inifile"},
      {"a module without a layer", "src/vendrel/tree/newmodule.h", "#pragma once\n",
       "src/vendrel/tree/newmodule.h: module vendrel/tree/newmodule has no layer in "
       "src/layers.txt"},
      {"a module listed twice", "src/layers.txt", "tasks vendrel/tree/walk\n",
       "module vendrel/tree/walk listed twice (layers tree and tasks)"},
      {"a module listed with no file", "src/layers.txt", "tasks vendrel/tasks/gone\n",
       "module vendrel/tasks/gone is listed but has no file under src/"},
      {"a module outside its layer's folder", "src/vendrel/tasks/stray.h", "#pragma once\n",
       "module vendrel/tasks/stray of layer tree sits in vendrel/tasks, not in its layer's "
       "folder (vendrel/tree)",
       "tree vendrel/tasks/stray\n"},
  };
  for (const Case& c : cases) {
    TempDir dir;
    CopyTree(dir);
    const std::string path = dir / c.file;
    const std::string before = testing_support::Exists(path) ? ReadFile(path) : std::string();
    WriteFile(path, before + c.append);
    const std::string layers = dir / "src/layers.txt";
    WriteFile(layers, ReadFile(layers) + c.layers);
    const RunResult result = Check(dir);
    EXPECT_EQ(result.status, 1) << c.name;
    EXPECT_NE(result.err.find(c.report), std::string::npos) << c.name << ": " << result.err;
  }
}

}  // namespace
