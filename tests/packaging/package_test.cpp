// What installing gives: `cmake --install` puts exactly the program, the manual page
// (gzipped), the schema with its validator, the completion and the copyright file under the
// prefix; `cpack -G DEB` makes vendrel_<version>_<arch>.deb holding the same six files under
// /usr, with its control fields and the shared-library dependencies computed, and the program
// unpacked from it describes examples/data as the built one does, in a definition that the
// unpacked validator finds valid by the unpacked schema. `cpack -G RPM` makes
// vendrel-<version>-1.<arch>.rpm with the same six files, its fields and computed Requires,
// and installs into a root of its own with a database inside it. The statically linked
// program (build-static, or $VENDREL_STATIC_BINARY) needs no shared library and no newer
// kernel than 3.10, describes examples/data as the built one does while opening no library
// and no OpenSSL configuration, and runs the Kubernetes example alone in a root that holds
// what examples/Containerfile puts in the image. All work on copies in temporary
// directories, so that suites running at the same time do not meet in the build tree.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include "packaging/schema_check.h"
#include "support/run.h"
#include "vendrel/formats/definition_file.h"
#include "vendrel/formats/vendrel.h"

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

// Runs `program` GEN over examples/data in `dir` into `output` and expects the five
// resources, with the sizes, digests and counts the built program gives.
void ExpectDescribesTheExamples(const std::string& program, const TempDir& dir,
                                const std::string& output) {
  const std::string examples = SourceDir() + "/examples/data";
  const RunResult made =
      RunCommand({program, "-t", "GEN", "-s", examples, "-o", output}, dir.path());
  ASSERT_EQ(made.status, 0) << made.out << made.err;
  EXPECT_EQ(made.out, "Created VENDREL definition: " + output + "\nCompleted GEN\n");
  const RunResult reference =
      RunCommand({BinaryPath(), "-t", "GEN", "-s", examples, "-o", "built.json"}, dir.path());
  ASSERT_EQ(reference.status, 0) << reference.out << reference.err;
  const auto measures = Measures(dir / output);
  EXPECT_EQ(measures.size(), 5u);
  EXPECT_EQ(measures, Measures(dir / "built.json"));
}

// Whether `name` is a program on PATH.
bool OnPath(const std::string& name) {
  TempDir dir;
  return RunCommand({"sh", "-c", "command -v \"$0\"", name}, dir.path()).status == 0;
}

// The lines of `text`.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// `text` split at runs of spaces.
std::vector<std::string> Words(const std::string& text) {
  std::vector<std::string> words;
  std::istringstream in(text);
  for (std::string word; in >> word;) words.push_back(word);
  return words;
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
  ASSERT_NO_FATAL_FAILURE(
      ExpectDescribesTheExamples(tmp / "root/usr/bin/vendrel", tmp, "packaged.json"));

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

TEST(RpmPackage, HoldsTheSixFilesAndInstallsIntoARootOfItsOwn) {
  if (!OnPath("rpmbuild") || !OnPath("rpm")) {
    GTEST_SKIP() << "rpmbuild is missing (Debian's package rpm; scripts/test installs it)";
  }
  TempDir tmp;
  const RunResult machine = RunCommand({"uname", "-m"}, tmp.path());
  ASSERT_EQ(machine.status, 0) << machine.err;
  const std::string arch = machine.out.substr(0, machine.out.find('\n'));

  const RunResult built =
      RunCommand({"cpack", "-G", "RPM", "--config",
                  std::string(VENDREL_BUILD_DIR) + "/CPackConfig.cmake", "-B", tmp / "packages"},
                 tmp.path());
  ASSERT_EQ(built.status, 0) << built.out << built.err;
  EXPECT_EQ(built.err.find("Warning"), std::string::npos) << built.err;
  const std::string rpm = tmp / ("packages/vendrel-" VENDREL_VERSION "-1." + arch + ".rpm");
  ASSERT_TRUE(testing_support::Exists(rpm)) << built.out;

  // The six files, and of directories only the two that are its own.
  const RunResult listed = RunCommand({"rpm", "-qlp", rpm}, tmp.path());
  ASSERT_EQ(listed.status, 0) << listed.err;
  const std::vector<std::string> lines = Lines(listed.out);
  std::set<std::string> expected = InstalledNames("/usr/");
  expected.insert({"/usr/share/vendrel", "/usr/share/doc/vendrel"});
  EXPECT_EQ(std::set<std::string>(lines.begin(), lines.end()), expected) << listed.out;

  // Its fields.
  const RunResult query =
      RunCommand({"rpm", "-qp", "--qf",
                  "%{NAME}\n%{VERSION}\n%{RELEASE}\n%{ARCH}\n%{LICENSE}\n%{GROUP}\n%{VENDOR}\n"
                  "%{SUMMARY}\n%{DESCRIPTION}\n",
                  rpm},
                 tmp.path());
  ASSERT_EQ(query.status, 0) << query.err;
  const std::vector<std::string> fields = Lines(query.out);
  ASSERT_GE(fields.size(), 9u) << query.out;
  EXPECT_EQ(fields[0], "vendrel");
  EXPECT_EQ(fields[1], VENDREL_VERSION);
  EXPECT_EQ(fields[2], "1");
  EXPECT_EQ(fields[3], arch);
  for (size_t i = 4; i < 9; ++i) {
    EXPECT_TRUE(fields[i] != "" && fields[i] != "unknown" && fields[i] != "(none)" &&
                fields[i].find("no package description") == std::string::npos)
        << "field " << i << ": " << query.out;
  }
  // Requires: the shared libraries rpmbuild found in the program (the C library and
  // libcrypto among them) and rpm's own features, nothing else (no interpreter for the
  // validator, whose python3-jsonschema is only suggested).
  const RunResult needed = RunCommand({"rpm", "-qp", "--requires", rpm}, tmp.path());
  ASSERT_EQ(needed.status, 0) << needed.err;
  bool libc = false, libcrypto = false;
  for (const std::string& entry : Lines(needed.out)) {
    libc = libc || entry.rfind("libc.so.6", 0) == 0;
    libcrypto = libcrypto || entry.rfind("libcrypto.so", 0) == 0;
    EXPECT_TRUE((entry.rfind("lib", 0) == 0 && entry.find(".so") != std::string::npos) ||
                entry.rfind("rpmlib(", 0) == 0 || entry.rfind("rtld(", 0) == 0)
        << entry;
  }
  EXPECT_TRUE(libc && libcrypto) << needed.out;
  const RunResult suggests = RunCommand({"rpm", "-qp", "--suggests", rpm}, tmp.path());
  EXPECT_EQ(suggests.out, "python3-jsonschema\n") << suggests.err;

  // Installed into a root of its own, with the package database inside it (rpm needs no
  // privilege for that, and the system's database is not touched); --nodeps, since that
  // database holds no C library.
  const std::string root = tmp / "root";
  const RunResult installed =
      RunCommand({"rpm", "--root", root, "--dbpath", "/rpmdb", "-i", "--nodeps", rpm}, tmp.path());
  ASSERT_EQ(installed.status, 0) << installed.out << installed.err;
  EXPECT_EQ(FilesUnder(root + "/usr"), InstalledNames(""));
  ExpectCopiesOfTheSources(root, "usr/");
  const RunResult verified = RunCommand({"rpm", "--root", root, "--dbpath", "/rpmdb", "-V",
                                         "--nodeps", "--nouser", "--nogroup", "vendrel"},
                                        tmp.path());
  EXPECT_EQ(verified.status, 0) << verified.out << verified.err;
  const RunResult version = RunCommand({root + "/usr/bin/vendrel", "--version"}, tmp.path());
  EXPECT_EQ(version.status, 0) << version.err;
  EXPECT_EQ(version.out, "vendrel " VENDREL_VERSION "\n");
  ASSERT_NO_FATAL_FAILURE(
      ExpectDescribesTheExamples(root + "/usr/bin/vendrel", tmp, "packaged.json"));
}

// The statically linked program: $VENDREL_STATIC_BINARY, else build-static/vendrel in the
// source tree (where scripts/test builds it); empty, with `why` set, when there is none.
std::string StaticBinary(std::string* why) {
  const char* chosen = std::getenv("VENDREL_STATIC_BINARY");
  const std::string path = chosen != nullptr && *chosen != '\0'
                               ? std::string(chosen)
                               : SourceDir() + "/build-static/vendrel";
  if (::access(path.c_str(), X_OK) == 0) return path;
  *why = "no static build at " + path +
         " (cmake -DVENDREL_STATIC=ON -B build-static; scripts/test builds it)";
  return "";
}

TEST(StaticBinary, NeedsNoSharedLibraryNorANewerKernelThan3_10) {
  std::string why;
  const std::string program = StaticBinary(&why);
  if (program.empty()) GTEST_SKIP() << why;
  TempDir tmp;
  const RunResult ldd = RunCommand({"ldd", program}, tmp.path());
  EXPECT_NE(ldd.status, 0);
  EXPECT_NE((ldd.out + ldd.err).find("not a dynamic executable"), std::string::npos)
      << ldd.out << ldd.err;
  // No program interpreter and no dynamic section, whatever ldd makes of it.
  const RunResult headers = RunCommand({"readelf", "-lW", program}, tmp.path());
  ASSERT_EQ(headers.status, 0) << headers.err;
  EXPECT_NE(headers.out.find("LOAD"), std::string::npos) << headers.out;
  EXPECT_EQ(headers.out.find("INTERP"), std::string::npos) << headers.out;
  EXPECT_EQ(headers.out.find("DYNAMIC"), std::string::npos) << headers.out;
  // The oldest kernel the C library linked in accepts: 3.10 and later covers the nodes of
  // the last ten years (3.10 is the kernel of the oldest RPM-based systems still run).
  const RunResult notes = RunCommand({"readelf", "-n", program}, tmp.path());
  ASSERT_EQ(notes.status, 0) << notes.err;
  const size_t at = notes.out.find("OS: Linux, ABI: ");
  ASSERT_NE(at, std::string::npos) << notes.out;
  int major = 0, minor = 0;
  ASSERT_EQ(std::sscanf(notes.out.c_str() + at, "OS: Linux, ABI: %d.%d", &major, &minor), 2);
  EXPECT_TRUE(major < 3 || (major == 3 && minor <= 10)) << major << "." << minor;
}

TEST(StaticBinary, DescribesTheExamplesOpeningNoLibraryAndNoOpenSslConfiguration) {
  std::string why;
  const std::string program = StaticBinary(&why);
  if (program.empty()) GTEST_SKIP() << why;
  TempDir tmp;
  const RunResult version = RunCommand({program, "--version"}, tmp.path());
  EXPECT_EQ(version.status, 0) << version.err;
  EXPECT_EQ(version.out, "vendrel " VENDREL_VERSION "\n");
  ASSERT_NO_FATAL_FAILURE(ExpectDescribesTheExamples(program, tmp, "static.json"));

  // The C library's loader and name services, and OpenSSL's modules and configuration, are
  // linked in but never reached: no path the run looks up is a shared object or OpenSSL's.
  if (!OnPath("strace")) GTEST_SKIP() << "strace is missing (scripts/test installs it)";
  const RunResult traced =
      RunCommand({"strace", "-f", "-qq", "-e", "trace=%file", "-o", tmp / "trace", program, "-t",
                  "GEN", "-s", SourceDir() + "/examples/data", "-o", "traced.json"},
                 tmp.path());
  ASSERT_EQ(traced.status, 0) << traced.out << traced.err;
  const std::string trace = ReadFile(tmp / "trace");
  EXPECT_NE(trace.find("README.txt"), std::string::npos) << trace;
  for (const std::string& line : Lines(trace)) {
    EXPECT_EQ(line.find(".so"), std::string::npos) << line;
    EXPECT_EQ(line.find("ssl"), std::string::npos) << line;
    EXPECT_EQ(line.find("nsswitch"), std::string::npos) << line;
  }
}

// The value after `key` on the first line of `text` that holds it, up to the end of the line
// or two spaces.
std::string After(const std::string& text, const std::string& key) {
  for (const std::string& line : Lines(text)) {
    const size_t at = line.find(key);
    if (at == std::string::npos) continue;
    const std::string rest = line.substr(at + key.size());
    return rest.substr(0, rest.find("  "));
  }
  return "";
}

// The Containerfile makes the image the manifest names, of the program alone; in a root that
// holds only that program, the tree and the parts directory (no shell, no library, no /etc,
// as a container from scratch has it), the manifest's PLAN, one pod's arguments for each
// index (with the index Kubernetes gives) and MERGE make the catalog one GEN makes.
TEST(StaticBinary, RunsTheKubernetesExampleAloneInTheImagesRoot) {
  std::string why;
  const std::string program = StaticBinary(&why);
  if (program.empty()) GTEST_SKIP() << why;
  TempDir tmp;
  const std::string containerfile = ReadFile(SourceDir() + "/examples/Containerfile");
  std::vector<std::string> instructions;
  for (const std::string& line : Lines(containerfile)) {
    if (!line.empty() && line[0] != '#') instructions.push_back(line);
  }
  EXPECT_EQ(instructions, (std::vector<std::string>{"FROM scratch", "COPY vendrel /vendrel",
                                                    "ENTRYPOINT [\"/vendrel\"]"}));
  const std::string manifest = ReadFile(SourceDir() + "/examples/kubernetes-indexed-job.yaml");
  const std::vector<std::string> build = Words(After(containerfile, "podman build "));
  const auto tag = std::find(build.begin(), build.end(), "-t");
  ASSERT_TRUE(tag != build.end() && tag + 1 != build.end()) << containerfile;
  EXPECT_EQ(After(manifest, "image: "), *(tag + 1));
  EXPECT_EQ(build.back(), "build-static");

  // The pod's arguments: the items of `args:`, the index in place of $(PART_INDEX).
  std::vector<std::string> args;
  bool inside = false;
  for (const std::string& line : Lines(manifest)) {
    const std::string item = line.substr(std::min(line.size(), line.find_first_not_of(' ')));
    if (item == "args:") {
      inside = true;
    } else if (inside && item.rfind("- ", 0) == 0) {
      std::string value = item.substr(2);
      if (value.size() >= 2 && value.front() == '"' && value.back() == '"') {
        value = value.substr(1, value.size() - 2);
      }
      args.push_back(value);
    } else if (inside) {
      break;
    }
  }
  ASSERT_FALSE(args.empty()) << manifest;
  const std::string completions = After(manifest, "completions: ");
  const int parts = std::atoi(completions.c_str());
  ASSERT_GT(parts, 0) << manifest;

  // The image's root, entered with chroot (as root) or in a user namespace.
  const std::string root = tmp / "root";
  std::filesystem::create_directories(root + "/parts");
  std::filesystem::copy_file(program, root + "/vendrel");
  std::filesystem::copy(SourceDir() + "/examples/data", root + "/data",
                        std::filesystem::copy_options::recursive);
  std::vector<std::string> enter{"chroot", root};
  if (::geteuid() != 0) enter.insert(enter.begin(), {"unshare", "-r"});
  const auto run = [&](const std::vector<std::string>& words,
                       const testing_support::EnvList& env = {}) {
    std::vector<std::string> argv = enter;
    argv.push_back("/vendrel");
    argv.insert(argv.end(), words.begin(), words.end());
    return RunCommand(argv, tmp.path(), env);
  };
  const RunResult entered = run({"--version"});
  if (entered.status != 0) GTEST_SKIP() << "cannot enter a root of its own here: " << entered.err;

  const auto commanded = [&](const std::string& task) {
    std::vector<std::string> words = Words(After(manifest, "vendrel -t " + task + " "));
    words.insert(words.begin(), {"-t", task});
    return words;
  };
  const RunResult planned = run(commanded("PLAN"));
  ASSERT_EQ(planned.status, 0) << planned.out << planned.err;
  for (int index = 0; index < parts; ++index) {
    std::vector<std::string> pod = args;
    for (std::string& arg : pod) {
      const size_t at = arg.find("$(PART_INDEX)");
      if (at != std::string::npos) arg.replace(at, 13, std::to_string(index));
    }
    const RunResult part = run(pod, {{"JOB_COMPLETION_INDEX", std::to_string(index)}});
    ASSERT_EQ(part.status, 0) << "index " << index << ": " << part.out << part.err;
  }
  const RunResult merged = run(commanded("MERGE"));
  ASSERT_EQ(merged.status, 0) << merged.out << merged.err;
  const std::string catalog = root + Words(After(manifest, "vendrel -t MERGE ")).back();
  const RunResult reference = RunCommand(
      {BinaryPath(), "-t", "GEN", "-s", SourceDir() + "/examples/data", "-o", "built.json"},
      tmp.path());
  ASSERT_EQ(reference.status, 0) << reference.err;
  EXPECT_EQ(Measures(catalog), Measures(tmp / "built.json"));
  EXPECT_EQ(Measures(catalog).size(), 5u);
}

}  // namespace
