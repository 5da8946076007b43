// What installing gives: `cmake --install` puts exactly the program, the manual page
// (gzipped), the schema with its validator, the completion and the copyright file under the
// prefix; `cpack -G DEB` makes vendrel_<version>_<arch>.deb holding the same six files under
// /usr, with its control fields and the shared-library dependencies computed, and the program
// unpacked from it describes examples/data as the built one does, in a definition that the
// unpacked validator finds valid by the unpacked schema. Both work on copies in temporary
// directories, so that suites running at the same time do not meet in the build tree.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include "packaging/schema_check.h"
#include "support/run.h"
#include "vendrel/definition_file.h"
#include "vendrel/vendrel.h"

namespace {

using testing_support::BinaryPath;
using testing_support::ReadFile;
using testing_support::RunCommand;
using testing_support::RunResult;
using testing_support::SourceDir;
using testing_support::TempDir;
using testing_support::ValidateDefinitions;
using testing_support::ValidatorMissing;

// Installed path (under the prefix) -> the source file it is a copy of (gzipped, for a path
// ending in ".gz"); empty for the program.
const std::map<std::string, std::string> kInstalled = {
    {"bin/vendrel", ""},
    {"share/man/man1/vendrel.1.gz", "man/vendrel.1"},
    {"share/vendrel/definition.schema.json", "schema/definition.schema.json"},
    {"share/vendrel/validate_definition.py", "schema/validate_definition.py"},
    {"share/bash-completion/completions/vendrel", "completions/vendrel.bash"},
    {"share/doc/vendrel/copyright", "packaging/copyright"},
};

// Installed paths that must be executable.
const std::set<std::string> kExecutable = {"bin/vendrel", "share/vendrel/validate_definition.py"};

// The regular files under `root`, relative to it.
std::set<std::string> FilesUnder(const std::string& root) {
  std::set<std::string> files;
  std::error_code ec;
  for (auto it = std::filesystem::recursive_directory_iterator(root, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    if (it->is_regular_file()) {
      files.insert(std::filesystem::relative(it->path(), root).string());
    }
  }
  return files;
}

std::set<std::string> InstalledNames(const std::string& prefix) {
  std::set<std::string> names;
  for (const auto& [path, source] : kInstalled) names.insert(prefix + path);
  return names;
}

// Expects the data files under `root` + `prefix` to be copies of their sources, and the
// programs among them to be executable.
void ExpectCopiesOfTheSources(const std::string& root, const std::string& prefix) {
  for (const auto& [path, source] : kInstalled) {
    const std::string installed = root + "/" + prefix + path;
    SCOPED_TRACE(installed);
    const auto perms = std::filesystem::status(installed).permissions();
    EXPECT_EQ((perms & std::filesystem::perms::others_exec) != std::filesystem::perms::none,
              kExecutable.count(path) == 1);
    if (source.empty()) continue;
    std::string text = ReadFile(installed);
    const bool gzipped = path.size() > 3 && path.compare(path.size() - 3, 3, ".gz") == 0;
    if (gzipped) {
      ASSERT_EQ(text.compare(0, 2, "\x1f\x8b"), 0) << "not gzipped";
      const RunResult unzipped = RunCommand({"gzip", "-dc", installed}, root);
      ASSERT_EQ(unzipped.status, 0) << unzipped.err;
      text = unzipped.out;
    }
    EXPECT_TRUE(text == ReadFile(SourceDir() + "/" + source))
        << prefix + path << " differs from " << source;
  }
}

TEST(Install, GivesTheProgramManualPageSchemaValidatorCompletionAndCopyright) {
  TempDir tmp;
  const RunResult r =
      RunCommand({"cmake", "--install", VENDREL_BUILD_DIR, "--prefix", tmp / "prefix"}, tmp.path());
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(FilesUnder(tmp / "prefix"), InstalledNames(""));
  ExpectCopiesOfTheSources(tmp / "prefix", "");
}

// Name of each resource with its size, digest and record count.
std::vector<std::tuple<std::string, int64_t, std::string, std::string>> Measures(
    const std::string& path) {
  const auto [v, err] = vendrel::Load(vendrel::configuration{}, path, /*threads=*/8);
  EXPECT_EQ(err, "") << path;
  std::vector<std::tuple<std::string, int64_t, std::string, std::string>> measures;
  if (v.Resources) {
    for (const vendrel::Resource& r : *v.Resources) {
      const std::string count =
          r.Attributes && !r.Attributes->empty() ? (*r.Attributes)[0].Value : "";
      measures.emplace_back(r.DocumentName, r.Length, r.Hash.Value, count);
    }
  }
  return measures;
}

// "Field: value" lines of a control file; continuation lines are left out.
std::map<std::string, std::string> ControlFields(const std::string& text) {
  std::map<std::string, std::string> fields;
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    const size_t colon = line.find(": ");
    if (line.empty() || line[0] == ' ' || colon == std::string::npos) continue;
    fields[line.substr(0, colon)] = line.substr(colon + 2);
  }
  return fields;
}

TEST(DebianPackage, HoldsTheSixFilesAndItsProgramAndValidatorRun) {
  TempDir tmp;
  const RunResult arch = RunCommand({"dpkg", "--print-architecture"}, tmp.path());
  ASSERT_EQ(arch.status, 0) << arch.err;
  const std::string architecture = arch.out.substr(0, arch.out.find('\n'));

  // Built into a directory of its own: cpack stages the installation there too.
  const RunResult built =
      RunCommand({"cpack", "-G", "DEB", "--config",
                  std::string(VENDREL_BUILD_DIR) + "/CPackConfig.cmake", "-B", tmp / "packages"},
                 tmp.path());
  ASSERT_EQ(built.status, 0) << built.out << built.err;
  const std::string deb = tmp / ("packages/vendrel_" VENDREL_VERSION "_" + architecture + ".deb");
  ASSERT_TRUE(testing_support::Exists(deb)) << built.out;

  // The files it holds: the six and nothing else.
  const RunResult listed = RunCommand({"dpkg-deb", "-c", deb}, tmp.path());
  ASSERT_EQ(listed.status, 0) << listed.err;
  std::set<std::string> files;
  std::istringstream lines(listed.out);
  for (std::string line; std::getline(lines, line);) {
    if (line.empty() || line[0] != '-') continue;  // directories and links
    files.insert(line.substr(line.rfind(' ') + 1));
  }
  EXPECT_EQ(files, InstalledNames("./usr/"));

  // Its control fields.
  const RunResult control = RunCommand({"dpkg-deb", "-f", deb}, tmp.path());
  ASSERT_EQ(control.status, 0) << control.err;
  const auto fields = ControlFields(control.out);
  const auto field = [&fields](const char* name) {
    const auto it = fields.find(name);
    return it == fields.end() ? std::string() : it->second;
  };
  EXPECT_EQ(field("Package"), "vendrel");
  EXPECT_EQ(field("Version"), VENDREL_VERSION);
  EXPECT_EQ(field("Architecture"), architecture);
  const std::string maintainer = field("Maintainer");
  const size_t open = maintainer.find(" <");
  EXPECT_TRUE(open != std::string::npos && open > 0 && maintainer.back() == '>' &&
              maintainer.find('@', open) != std::string::npos)
      << maintainer;
  EXPECT_NE(field("Description"), "");
  EXPECT_EQ(field("Suggests"), "python3-jsonschema");
  // Depends names the C library and OpenSSL's crypto library (in libssl3 on Debian 12).
  const std::string depends = field("Depends");
  std::set<std::string> names;
  std::istringstream entries(depends);
  for (std::string entry; std::getline(entries, entry, ',');) {
    entry.erase(0, entry.find_first_not_of(' '));
    names.insert(entry.substr(0, entry.find(' ')));
  }
  EXPECT_TRUE(names.count("libc6")) << depends;
  EXPECT_TRUE(std::any_of(names.begin(), names.end(), [](const std::string& name) {
    return name.rfind("libssl", 0) == 0 || name.rfind("libcrypto", 0) == 0;
  })) << depends;

  // Unpacked into a root of its own: the data files as in the sources, and the program runs.
  const RunResult unpacked = RunCommand({"dpkg", "-x", deb, tmp / "root"}, tmp.path());
  ASSERT_EQ(unpacked.status, 0) << unpacked.err;
  ExpectCopiesOfTheSources(tmp / "root", "usr/");
  const std::string examples = SourceDir() + "/examples/data";
  const RunResult packaged =
      RunCommand({tmp / "root/usr/bin/vendrel", "-t", "GEN", "-s", examples, "-o", "packaged.json"},
                 tmp.path());
  ASSERT_EQ(packaged.status, 0) << packaged.out << packaged.err;
  EXPECT_EQ(packaged.out, "Created VENDREL definition: packaged.json\nCompleted GEN\n");
  const RunResult reference =
      RunCommand({BinaryPath(), "-t", "GEN", "-s", examples, "-o", "built.json"}, tmp.path());
  ASSERT_EQ(reference.status, 0) << reference.out << reference.err;
  const auto measures = Measures(tmp / "packaged.json");
  EXPECT_EQ(measures.size(), 5u);
  EXPECT_EQ(measures, Measures(tmp / "built.json"));

  // The definition it wrote is valid by the schema it installed, as the validator it installed
  // says with the package alone (no source tree) and python3-jsonschema; a definition that is
  // not valid is refused.
  const std::string missing = ValidatorMissing();
  if (missing.empty()) {
    const std::string validator = tmp / "root/usr/share/vendrel/validate_definition.py";
    const RunResult valid = RunCommand({validator, "packaged.json"}, tmp.path());
    EXPECT_EQ(valid.status, 0) << valid.out << valid.err;
    EXPECT_EQ(valid.out, "packaged.json: valid\n");
    testing_support::WriteFile(tmp / "bad.json", "{\"resources\": 7}");
    const RunResult invalid = RunCommand({validator, "bad.json"}, tmp.path());
    EXPECT_EQ(invalid.status, 1) << invalid.out << invalid.err;
    EXPECT_EQ(invalid.out.rfind("bad.json: invalid at ", 0), 0u) << invalid.out;
  }
  if (missing.empty()) {
    std::string report;
    const auto verdicts = ValidateDefinitions(tmp / "root/usr/share/vendrel/definition.schema.json",
                                              {tmp / "packaged.json"}, &report);
    EXPECT_EQ(verdicts.count(tmp / "packaged.json") ? verdicts.at(tmp / "packaged.json") : "",
              "valid")
        << report;
  } else {
    GTEST_SKIP() << "the validator cannot run: " << missing;
  }
}

}  // namespace
