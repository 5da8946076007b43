// VERIFY: the Verifier fed made-up facts in process (matching, shadowing, the comparisons,
// the order of the lines, the counts, expiries against a given time), and whole runs of the
// built program over a tree and the definition GEN made of it, one change per row, with one
// thread and with eight; the fatal stops; and that VERIFY writes nothing.
#include "vendrel/tasks/verify.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "support/fixtures.h"
#include "support/run.h"
#include "support/same_text.h"
#include "vendrel/base/contentfile.h"
#include "vendrel/formats/definition_file.h"
#include "vendrel/base/paths.h"
#include "vendrel/base/timestamp.h"
#include "vendrel/base/utf8.h"
#include "vendrel/formats/vendrel.h"

namespace vendrel {
namespace {

using testing_support::ReadFile;
using testing_support::RunResult;
using testing_support::RunVendrel;
using testing_support::StripLogDates;
using testing_support::TempDir;
using testing_support::WriteFile;

// 2026-01-01T00:00:00Z.
constexpr int64_t kNow = 1767225600;
// 64 digits is the length of a SHA-256 in hex. Nothing is hashed in the table tests, where it
// matters only whether two digests are equal.
const std::string kD1(64, '1');
const std::string kD2(64, '2');

Resource Res(const std::string& name, int64_t length, const std::string& digest,
             std::optional<int64_t> records) {
  Resource r;
  r.DocumentName = name;
  r.Title = name;
  r.Url = "file://" + name;
  r.Length = length;
  r.Hash.Algo = "SHA256";
  r.Hash.Value = digest;
  r.Attributes.emplace();
  if (records) r.Attributes->push_back(RecordCountAttribute(*records));
  return r;
}

// Length 1, digest kD1 and one record are fixed, so File(path, 1, kD1, 1) matches it and the rows
// about expiry show no other difference.
Resource Expiring(const std::string& name, const Timestamp& expires) {
  Resource r = Res(name, 1, kD1, 1);
  r.Expires = expires;
  return r;
}

// One call of the walk: a file with its facts, or a failure.
struct Step {
  // The loops below choose the call by `failure`: when it is not empty the facts are ignored and
  // AddFailure is called, otherwise AddFile gets them.
  std::string path;
  FileFacts facts;
  std::string failure;  // non-empty: AddFailure
};

// `lines` is what gets compared with the resource's record count. bytes_read is set equal to the
// size, as for a file that was read to its end.
Step File(const std::string& path, int64_t size, const std::string& digest, int64_t lines) {
  Step s{path, FileFacts{}, ""};
  s.facts.name = BaseName(path);
  s.facts.size = size;
  s.facts.digest_hex = digest;
  s.facts.line_feeds = lines;
  s.facts.bytes_read = size;
  return s;
}

// Stands for a path that turned out not to exist when its status was asked for, such as a dangling
// link. It leads to no line and takes no name from another file.
Step Missing(const std::string& path) {
  Step s{path, FileFacts{}, ""};
  s.facts.missing = true;
  return s;
}

// The status could not be taken for some other reason. The Verifier treats it like Missing: no
// line in the report and no claim on the name.
Step StatError(const std::string& path) {
  Step s{path, FileFacts{}, ""};
  s.facts.status_error = "stat " + path + ": Too many levels of symbolic links";
  return s;
}

// The status was taken, hence the size, but nothing was read, so there are no lines and no digest.
// Unlike Missing and StatError this file does get a line and does claim its name.
Step OpenError(const std::string& path) {
  Step s = File(path, 7, "", 0);
  s.facts.open_error = "open " + path + ": Permission denied";
  return s;
}

// The size 7 and the 3 lines are those of the resource b.txt in the table, and still the file
// counts as unreadable: after a read error nothing is compared, however well the other facts fit.
Step ReadError(const std::string& path) {
  Step s = File(path, 7, "", 3);
  s.facts.read_error = "read " + path + ": Input/output error";
  return s;
}

Step Failure(const std::string& path, const std::string& failure) {
  return Step{path, FileFacts{}, failure};
}

// The first three counts after `n` are about resources, the last three about files. They need not
// add up to n: a resource whose file is unreadable is in none of the first three, so Summary(2, 0,
// 0, 0, 0, 3) is two resources, neither of them compared or missing, and three unreadable files.
std::string Summary(int n, int match, int changed, int missing, int fresh, int unreadable,
                    int shadowed = 0) {
  return "Verified " + std::to_string(n) + " resources: " + std::to_string(match) + " match, " +
         std::to_string(changed) + " changed, " + std::to_string(missing) + " missing; " +
         std::to_string(fresh) + " new, " + std::to_string(unreadable) + " unreadable, " +
         std::to_string(shadowed) + " shadowed\n";
}

// `resources` can be absent altogether or present and empty, and the first two rows expect the
// same report from both. `steps` are fed in the order they stand, which plays the part of the walk
// order.
struct VerifierCase {
  const char* what;
  List<Resource> resources;
  std::vector<Step> steps;
  std::string text;
  int status;
};

TEST(VerifierTest, Table) {
  // A definition is UTF-8, so the byte 0xe9 of the file name is written there as the replacement
  // character. The row that uses this expects the raw name on disk to match that written form.
  const std::string caf_read = "caf" + std::string(kReplacementUtf8) + ".csv";
  const VerifierCase cases[] = {
      {"no resources, no files", std::nullopt, {}, Summary(0, 0, 0, 0, 0, 0), 0},
      {"present and empty", std::vector<Resource>{}, {}, Summary(0, 0, 0, 0, 0, 0), 0},
      {"all match",
       std::vector<Resource>{Res("a.txt", 10, kD1, 2), Res("b.txt", 5, kD2, 1)},
       {File("src/a.txt", 10, kD1, 2), File("src/sub/b.txt", 5, kD2, 1)},
       Summary(2, 2, 0, 0, 0, 0),
       0},
      {"digest differs",
       std::vector<Resource>{Res("a.txt", 10, kD1, 2)},
       {File("src/a.txt", 10, kD2, 2)},
       "CHANGED src/a.txt: digest\n" + Summary(1, 0, 1, 0, 0, 0),
       1},
      {"everything differs, in the order length, digest, records",
       std::vector<Resource>{Res("a.txt", 10, kD1, 2)},
       {File("src/a.txt", 12, kD2, 3)},
       "CHANGED src/a.txt: length 10 -> 12, digest, records 2 -> 3\n" + Summary(1, 0, 1, 0, 0, 0),
       1},
      {"only the count differs",
       std::vector<Resource>{Res("a.txt", 10, kD1, 2)},
       {File("src/a.txt", 10, kD1, 0)},
       "CHANGED src/a.txt: records 2 -> 0\n" + Summary(1, 0, 1, 0, 0, 0),
       1},
      {"without digest or count only the length counts",
       std::vector<Resource>{Res("a.txt", 10, "", std::nullopt), Res("b.txt", 4, "", {})},
       {File("src/a.txt", 10, kD2, 9), File("src/b.txt", 5, kD2, 9)},
       "CHANGED src/b.txt: length 4 -> 5\n" + Summary(2, 1, 1, 0, 0, 0),
       1},
      {"the digest in capitals",
       std::vector<Resource>{Res("a.txt", 3, std::string(32, 'A') + std::string(32, 'f'), 0)},
       {File("src/a.txt", 3, std::string(32, 'a') + std::string(32, 'F'), 0)},
       Summary(1, 1, 0, 0, 0, 0),
       0},
      {"a count written otherwise than generation writes it",
       std::vector<Resource>{[] {
         // Without a count Res leaves an empty attribute list, so the one pushed below is the only
         // count the resource has.
         Resource r = Res("a.txt", 3, kD1, std::nullopt);
         Attribute count = RecordCountAttribute(2);
         // The counts are compared as text: "02" and "2" are the same number and are still
         // reported as a change.
         count.Value = "02";
         r.Attributes->push_back(count);
         return r;
       }()},
       {File("src/a.txt", 3, kD1, 2)},
       "CHANGED src/a.txt: records 02 -> 2\n" + Summary(1, 0, 1, 0, 0, 0),
       1},
      {"a new file and a missing resource, lines in walk order then definition order",
       std::vector<Resource>{Res("z.txt", 1, kD1, 0), Res("a.txt", 10, kD1, 2),
                             Res("y.txt", 1, kD1, 0)},
       {File("src/n.txt", 1, kD1, 0), File("src/a.txt", 11, kD1, 2), File("src/b.txt", 1, kD1, 0)},
       "NEW src/n.txt\nCHANGED src/a.txt: length 10 -> 11\nNEW src/b.txt\nMISSING z.txt\n"
       "MISSING y.txt\n" +
           Summary(3, 0, 1, 2, 2, 0),
       1},
      {"the later file of a name is compared, the earlier shadowed",
       std::vector<Resource>{Res("a.txt", 10, kD1, 2)},
       {File("src/a.txt", 99, kD2, 9), File("src/sub/a.txt", 10, kD1, 2)},
       "SHADOWED src/a.txt\n" + Summary(1, 1, 0, 0, 0, 0, 1),
       0},
      {"the later file of a name differs",
       std::vector<Resource>{Res("a.txt", 10, kD1, 2)},
       {File("src/a.txt", 10, kD1, 2), File("src/sub/a.txt", 11, kD1, 2)},
       "SHADOWED src/a.txt\nCHANGED src/sub/a.txt: length 10 -> 11\n" +
           Summary(1, 0, 1, 0, 0, 0, 1),
       1},
      {"three files of a name",
       std::vector<Resource>{Res("a.txt", 10, kD1, 2)},
       {File("src/a.txt", 10, kD1, 2), File("src/b/a.txt", 10, kD1, 2),
        File("src/c/a.txt", 10, kD1, 2)},
       "SHADOWED src/a.txt\nSHADOWED src/b/a.txt\n" + Summary(1, 1, 0, 0, 0, 0, 2),
       0},
      {"two new files of a name: one new",
       std::vector<Resource>{},
       {File("src/n.txt", 1, kD1, 0), File("src/sub/n.txt", 2, kD2, 0)},
       "SHADOWED src/n.txt\nNEW src/sub/n.txt\n" + Summary(0, 0, 0, 0, 1, 0, 1),
       1},
      {"names are compared in letter case",
       std::vector<Resource>{Res("Data.csv", 1, kD1, 0)},
       {File("src/data.csv", 1, kD1, 0)},
       "NEW src/data.csv\nMISSING Data.csv\n" + Summary(1, 0, 0, 1, 1, 0),
       1},
      {"an unreadable file is not compared, and its resource is not missing",
       std::vector<Resource>{Res("a.txt", 10, kD1, 2), Res("b.txt", 7, kD1, 3)},
       {OpenError("src/a.txt"), ReadError("src/b.txt"), OpenError("src/new.txt")},
       "UNREADABLE src/a.txt: open: Permission denied\n"
       "UNREADABLE src/b.txt: read: Input/output error\n"
       "UNREADABLE src/new.txt: open: Permission denied\n" +
           Summary(2, 0, 0, 0, 0, 3),
       1},
      {"an unreadable file stays unreadable when a later file takes its name",
       std::vector<Resource>{Res("a.txt", 10, kD1, 2)},
       {ReadError("src/a.txt"), File("src/sub/a.txt", 10, kD1, 2)},
       "UNREADABLE src/a.txt: read: Input/output error\n" + Summary(1, 1, 0, 0, 0, 1),
       1},
      {"a later unreadable file of a name shadows the earlier",
       std::vector<Resource>{Res("a.txt", 10, kD1, 2)},
       {File("src/a.txt", 10, kD1, 2), OpenError("src/sub/a.txt")},
       "SHADOWED src/a.txt\nUNREADABLE src/sub/a.txt: open: Permission denied\n" +
           Summary(1, 0, 0, 0, 0, 1, 1),
       1},
      {"files that generation leaves out take no name and make no line",
       std::vector<Resource>{Res("a.txt", 10, kD1, 2), Res("b.txt", 1, kD1, 0)},
       {File("src/a.txt", 10, kD1, 2), Missing("src/sub/a.txt"), StatError("src/sub/b.txt"),
        Missing("src/b.txt"), StatError("src/loop")},
       "MISSING b.txt\n" + Summary(2, 1, 0, 1, 0, 0),
       1},
      {"failures of the walk stand in walk order, with the reason shortened when it names the "
       "path",
       std::vector<Resource>{Res("a.txt", 10, kD1, 2)},
       {Failure("src/locked", "open src/locked: Permission denied"),
        File("src/a.txt", 10, kD1, 2), Failure("src/x", "lstat src/x: Input/output error"),
        Failure("src/y", "something else"), Failure("src/z", "readdir src/zz: Bad message")},
       "UNREADABLE src/locked: open: Permission denied\n"
       "UNREADABLE src/x: lstat: Input/output error\n"
       "UNREADABLE src/y: something else\n"
       "UNREADABLE src/z: readdir src/zz: Bad message\n" +
           Summary(1, 1, 0, 0, 0, 4),
       1},
      {"a second resource of one key can match no file",
       std::vector<Resource>{Res("a.txt", 10, kD1, 2), Res("a.txt", 99, kD2, 9)},
       {File("src/a.txt", 10, kD1, 2)},
       "MISSING a.txt\n" + Summary(2, 1, 0, 1, 0, 0),
       1},
      {"the key holds the url",
       std::vector<Resource>{[] {
         Resource r = Res("a.txt", 10, kD1, 2);
         // The document name still fits the file, but the key does not, so the same name appears
         // once as new and once as missing.
         r.Url = "http://a.txt";
         return r;
       }()},
       {File("src/a.txt", 10, kD1, 2)},
       "NEW src/a.txt\nMISSING a.txt\n" + Summary(1, 0, 0, 1, 1, 0),
       1},
      {"a name that is not UTF-8 matches its written form",
       std::vector<Resource>{Res(caf_read, 10, kD1, 2)},
       {File("src/caf\xe9.csv", 10, kD1, 2)},
       Summary(1, 1, 0, 0, 0, 0),
       0},
      {"expiries before the given time, after the missing ones; none at or after it",
       std::vector<Resource>{
           Expiring("past.txt", Timestamp{kNow - 1, 0, 0}),
           Expiring("now.txt", Timestamp{kNow, 0, 0}),
           Expiring("later.txt", Timestamp{kNow, 1, 0}),
           Expiring("unset.txt", kZeroTimestamp),
           Expiring("zoned.txt", Timestamp{kNow - 86400, 500000000, 7200}),
           Expiring("gone.txt", Timestamp{kNow - 3600, 0, -18000}),
       },
       {File("src/later.txt", 1, kD1, 1), File("src/now.txt", 1, kD1, 1),
        File("src/past.txt", 1, kD1, 1), File("src/unset.txt", 1, kD1, 1),
        File("src/zoned.txt", 1, kD1, 1)},
       "MISSING gone.txt\n"
       "EXPIRED past.txt: 2025-12-31T23:59:59Z\n"
       "EXPIRED zoned.txt: 2025-12-31T02:00:00.5+02:00\n"
       "EXPIRED gone.txt: 2025-12-31T18:00:00-05:00\n" +
           Summary(6, 5, 0, 1, 0, 0),
       1},
      {"expired alone does not fail",
       std::vector<Resource>{Expiring("old.txt", Timestamp{946684800, 0, 0})},
       {File("old.txt", 1, kD1, 1)},
       "EXPIRED old.txt: 2000-01-01T00:00:00Z\n" + Summary(1, 1, 0, 0, 0, 0),
       0},
  };
  for (const VerifierCase& c : cases) {
    // The time is given and not taken from the clock, so the expiry rows hold on any day. The
    // comparison is strict: 1767225599 has expired and 1767225600 has not. The zone changes only
    // how the time is printed: a day before kNow plus half a second, at 7200 seconds east, reads
    // 2025-12-31T02:00:00.5+02:00.
    Verifier verifier(c.resources, Timestamp{kNow, 0, 0});
    // The order of the calls is part of the input. Lines come out in that order, and of two files
    // with one name the later one is compared.
    for (const Step& s : c.steps) {
      if (!s.failure.empty()) {
        verifier.AddFailure(s.path, s.failure);
      } else {
        verifier.AddFile(s.path, BaseName(s.path), s.facts);
      }
    }
    // The text is asked for only after the last step, because a later file can still turn an
    // earlier one into SHADOWED. The missing and the expired resources follow the lines of the
    // walk, each group in definition order.
    const VerifyReport report = verifier.Finish();
    EXPECT_EQ(report.text, c.text) << c.what;
    // Changed, missing, new and unreadable entries each give status 1. Shadowed files and expired
    // resources are reported but leave it at 0.
    EXPECT_EQ(report.status, c.status) << c.what;
  }
}

// Resources no file matched that may lie below an entry the walk could not list: under
// `path` UNREADABLE with its failure, in definition order among the MISSING ones and counted
// as unreadable; under `name` MISSING, with a line after the summary.
TEST(VerifierTest, BelowEntriesThatCannotBeListed) {
  // The line of the directory itself shortens this to "open: Permission denied", because the path
  // already stands before it. The lines of the resources below keep the full text, which is how
  // the reader learns which directory was to blame.
  const std::string locked = "open src/st1: Permission denied";
  // In the first row the locked st1 accounts for four unreadable entries: itself, st1/a.csv,
  // st1/y/b.csv and the resource named st1. Of the six resources one matches and two stay missing.
  // st1x/c.csv is one of those two, since a directory covers its own name and what follows it
  // after a slash, not every name that begins alike.
  const struct Case {
    const char* what;
    NameKey key;
    std::vector<Resource> resources;
    std::vector<Step> steps;
    std::string text;
  } cases[] = {
      {"path: below the directory, beside it, and the directory's own name",
       NameKey::kPath,
       {Res("st1/a.csv", 1, kD1, 0), Res("st2/gone.csv", 1, kD1, 0), Res("st1/y/b.csv", 1, kD1, 0),
        Res("st1x/c.csv", 1, kD1, 0), Res("st2/b.csv", 1, kD1, 0), Res("st1", 1, kD1, 0)},
       {Failure("src/st1", locked), File("src/st2/b.csv", 1, kD1, 0)},
       "UNREADABLE src/st1: open: Permission denied\n"
       "UNREADABLE st1/a.csv: " + locked + "\nMISSING st2/gone.csv\n"
       "UNREADABLE st1/y/b.csv: " + locked + "\nMISSING st1x/c.csv\n"
       "UNREADABLE st1: " + locked + "\n" + Summary(6, 1, 0, 2, 0, 4)},
      {"path: a later resource of a key and one keyed by name stay missing",
       NameKey::kPath,
       {Res("st1/a.csv", 1, kD1, 0), Res("st1/a.csv", 1, kD1, 0), Res("a.csv", 1, kD1, 0)},
       {Failure("src/st1", locked)},
       "UNREADABLE src/st1: open: Permission denied\n"
       "UNREADABLE st1/a.csv: " + locked + "\nMISSING st1/a.csv\nMISSING a.csv\n" +
           Summary(3, 0, 0, 2, 0, 2)},
      {"path: the root stands over every resource",
       NameKey::kPath,
       {Res("a.csv", 1, kD1, 0), Res("st1/b.csv", 1, kD1, 0)},
       {Failure("src", "open src: Permission denied")},
       "UNREADABLE src: open: Permission denied\nUNREADABLE a.csv: open src: Permission "
       "denied\nUNREADABLE st1/b.csv: open src: Permission denied\n" +
           Summary(2, 0, 0, 0, 0, 3)},
      {"path: an entry that could not be examined stands over itself",
       NameKey::kPath,
       {Res("st1/x", 1, kD1, 0), Res("st1/x/y.csv", 1, kD1, 0)},
       {Failure("src/st1/x", "lstat src/st1/x: Input/output error")},
       "UNREADABLE src/st1/x: lstat: Input/output error\n"
       "UNREADABLE st1/x: lstat src/st1/x: Input/output error\n"
       "UNREADABLE st1/x/y.csv: lstat src/st1/x: Input/output error\n" +
           Summary(2, 0, 0, 0, 0, 3)},
      {"path: no failure, no change",
       NameKey::kPath,
       {Res("st1/a.csv", 1, kD1, 0)},
       {},
       "MISSING st1/a.csv\n" + Summary(1, 0, 0, 1, 0, 0)},
      {"name: missing, counted after the summary; not a later resource of a key or one keyed "
       "by path",
       NameKey::kName,
       {Res("a.csv", 1, kD1, 0), Res("b.csv", 1, kD1, 0), Res("b.csv", 1, kD1, 0),
        Res("st1/c.csv", 1, kD1, 0), Res("d.csv", 1, kD1, 0)},
       {Failure("src/st1", locked), File("src/st2/d.csv", 1, kD1, 0)},
       "UNREADABLE src/st1: open: Permission denied\n"
       "MISSING a.csv\nMISSING b.csv\nMISSING b.csv\nMISSING st1/c.csv\n" +
           Summary(5, 1, 0, 4, 0, 1) +
           "2 missing resources may lie below directories that could not be listed\n"},
      {"name: one",
       NameKey::kName,
       {Res("a.csv", 1, kD1, 0)},
       {Failure("src/st1", locked)},
       "UNREADABLE src/st1: open: Permission denied\nMISSING a.csv\n" +
           Summary(1, 0, 0, 1, 0, 1) +
           "1 missing resource may lie below directories that could not be listed\n"},
  };
  for (const Case& c : cases) {
    Verifier verifier(List<Resource>(c.resources), Timestamp{kNow, 0, 0});
    // Set before the first step. The failures carry paths such as src/st1 while the resources are
    // named from below the source, st1/a.csv, so the Verifier has to know the source "src" to
    // relate the two.
    verifier.SetNaming(c.key, "src");
    for (const Step& s : c.steps) {
      if (!s.failure.empty()) {
        verifier.AddFailure(s.path, s.failure);
      } else {
        verifier.AddFile(s.path, BaseName(s.path), s.facts);
      }
    }
    const VerifyReport report = verifier.Finish();
    // Under the name key a resource does not say where its file lay, so it stays MISSING and is
    // only counted after the summary. In the row with five resources the note counts a.csv and the
    // first b.csv; the second b.csv could match no file anyway, and st1/c.csv is keyed by path.
    EXPECT_EQ(report.text, c.text) << c.what;
    // Every row has at least one missing or unreadable entry, so the status is the same for all of
    // them.
    EXPECT_EQ(report.status, 1) << c.what;
  }
}

// ---- Whole runs of the program ----

RunResult RunIn(const TempDir& dir, const std::vector<std::string>& args,
              const std::string& threads = "1") {
  // The program runs inside the temporary directory and gets relative paths, so the expected lines
  // can say "src/a.txt" without knowing where that directory is.
  return RunVendrel(args, dir.path(), {{"VENDREL_THREADS", threads}});
}

RunResult Verify(const TempDir& dir, const std::string& threads,
                 const std::string& source = "src", const std::string& definition = "def.json") {
  return RunIn(dir, {"-t", "VERIFY", "-s", source, "-o", definition}, threads);
}

void MakeSocket(const std::string& path) {
  // Binding a Unix socket to a path is what creates the socket file. Nothing listens on it or
  // connects to it, as only its presence in the tree matters.
  const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // sun_path is a short fixed array and has to hold the terminating zero too, hence "less than"
  // here and the size() + 1 bytes copied below. A temporary directory with a very long path would
  // fail at this check.
  ASSERT_LT(path.size(), sizeof addr.sun_path);
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  ASSERT_EQ(::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr), 0) << path;
  ::close(fd);  // the socket file stays
}

// Loads the definition, lets `edit` change the resource named `name`, saves it.
void EditResource(const TempDir& dir, const std::string& name,
                  const std::function<void(Resource&)>& edit) {
  // Goes through the program's own loader and writer, so the edited definition has the form that
  // VERIFY expects, and only the chosen resource differs from what GEN wrote.
  auto [v, err] = Load(configuration{}, dir / "def.json", /*threads=*/8);
  ASSERT_EQ(err, "");
  ASSERT_TRUE(v.Resources.has_value());
  // A name that is not in the definition fails the test at the check below. Otherwise the row
  // would run against an unedited definition.
  bool found = false;
  for (Resource& r : *v.Resources) {
    if (r.DocumentName == name) {
      edit(r);
      found = true;
    }
  }
  ASSERT_TRUE(found) << name;
  ASSERT_TRUE(SaveDefinition(v, dir / "def.json", /*threads=*/8));
}

// Every path under `root` with its size, or its link target, in order.
std::string Listing(const std::string& root) {
  // Shows files that appear, vanish, change their size or point elsewhere. A rewrite that keeps
  // the size does not show here, which is why the definition's text is compared separately.
  std::string listing;
  std::error_code ec;
  for (auto it = std::filesystem::recursive_directory_iterator(root, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    listing += it->path().string();
    // Asked first because is_regular_file follows links: a link to a file would otherwise be
    // listed with the size of its target and not with where it points.
    if (it->is_symlink(ec)) {
      listing += " -> " + std::filesystem::read_symlink(it->path(), ec).string();
    } else if (it->is_regular_file(ec)) {
      listing += " " + std::to_string(it->file_size(ec));
    }
    listing += "\n";
  }
  return listing;
}

// src/a.txt (11 bytes, 2 lines), src/b.csv (12, 3), src/sub/c.txt (6, 1) and
// src/sub/deep/d.bin (3, 0), described by GEN in def.json beside src.
void MakeTreeAndDefinition(const TempDir& dir) {
  WriteFile(dir / "src/a.txt", "alpha\nbeta\n");
  WriteFile(dir / "src/b.csv", "1,2\n3,4\n5,6\n");
  WriteFile(dir / "src/sub/c.txt", "gamma\n");
  // The length has to be given, as the literal begins with a zero byte and would otherwise end
  // there and make an empty file.
  WriteFile(dir / "src/sub/deep/d.bin", std::string("\0\1\2", 3));
  const RunResult gen = RunIn(dir, {"-t", "GEN", "-s", "src", "-o", "def.json"});
  // A failure here leaves only this helper. The calling test goes on and is reported as failed.
  ASSERT_EQ(gen.status, 0) << gen.err;
}

// `lines` and `summary` are kept apart so that a row names just its findings. The test joins them
// and adds the closing "Completed VERIFY" line.
struct RunCase {
  const char* what;
  std::function<void(const TempDir&)> change;
  std::string lines;  // stdout before the summary
  std::string summary;
  std::string err;    // stderr without the log dates
  int status;
};

// A definition kept in the tree it describes is left out, as GEN leaves out its output.
TEST(VerifyRunTest, DefinitionInsideTheTree) {
  TempDir dir;
  WriteFile(dir / "src/a.txt", "alpha\n");
  // The second GEN runs with def.json already lying in the tree, so it too has to leave the file
  // out for the definition to end up with one resource.
  for (int run = 0; run < 2; ++run) {
    const RunResult gen = RunIn(dir, {"-t", "GEN", "-s", "src", "-o", "src/def.json"});
    ASSERT_EQ(gen.status, 0) << gen.err;
  }
  for (const char* threads : {"1", "8"}) {
    const RunResult r = Verify(dir, threads, "src", "src/def.json");
    // One resource and one match, with no NEW line for src/def.json. VERIFY would otherwise report
    // the very file it reads its resources from.
    EXPECT_EQ(r.out, Summary(1, 1, 0, 0, 0, 0) + "Completed VERIFY\n") << threads;
    EXPECT_EQ(r.err, "") << threads;
    EXPECT_EQ(r.status, 0) << threads;
  }
}

// Each row starts from a fresh tree and the definition made from it, applies its one change and
// runs VERIFY with one thread and with eight. Output, log and status must be the same for both.
TEST(VerifyRunTest, OneChangePerRow) {
  // The expected numbers follow from the four files of the tree. For "alpha\nbetas\n", for
  // example, the length goes from 11 to 12 and the digest changes, while the two line feeds stay,
  // so no records part is printed.
  const RunCase cases[] = {
      {"nothing changed", [](const TempDir&) {}, "", Summary(4, 4, 0, 0, 0, 0), "", 0},
      {"content changed, length kept",
       [](const TempDir& d) { WriteFile(d / "src/a.txt", "alphA\nbeta\n"); },
       "CHANGED src/a.txt: digest\n", Summary(4, 3, 1, 0, 0, 0), "", 1},
      {"length changed, lines kept",
       [](const TempDir& d) { WriteFile(d / "src/a.txt", "alpha\nbetas\n"); },
       "CHANGED src/a.txt: length 11 -> 12, digest\n", Summary(4, 3, 1, 0, 0, 0), "", 1},
      {"a line added",
       [](const TempDir& d) { WriteFile(d / "src/b.csv", "1,2\n3,4\n5,6\n7,8\n"); },
       "CHANGED src/b.csv: length 12 -> 16, digest, records 3 -> 4\n",
       Summary(4, 3, 1, 0, 0, 0), "", 1},
      {"a file removed",
       [](const TempDir& d) { ASSERT_EQ(::unlink((d / "src/sub/c.txt").c_str()), 0); },
       "MISSING c.txt\n", Summary(4, 3, 0, 1, 0, 0), "", 1},
      {"a file added", [](const TempDir& d) { WriteFile(d / "src/sub/e.txt", "new\n"); },
       "NEW src/sub/e.txt\n", Summary(4, 4, 0, 0, 1, 0), "", 1},
      {"a file that opens but cannot be read (a link to a system file whose read fails)",
       [](const TempDir& d) {
         // The link takes the place and the name of b.csv, so the resource is tied to an
         // unreadable file. The summary shows three matches and no missing one.
         ASSERT_EQ(::unlink((d / "src/b.csv").c_str()), 0);
         ASSERT_EQ(::symlink(testing_support::UnreadableFile().path.c_str(),
                             (d / "src/b.csv").c_str()), 0);
       },
       "UNREADABLE src/b.csv: read: " + testing_support::UnreadableFile().reason + "\n",
       Summary(4, 3, 0, 0, 0, 1), "", 1},
      {"a file that cannot be opened, and the walk goes on",
       [](const TempDir& d) {
         // No resource has this name, so the unreadable file comes on top of the four resources:
         // three match, and the one edited below is changed.
         ASSERT_EQ(::symlink(testing_support::UnopenableFile().path.c_str(),
                             (d / "src/sock").c_str()), 0);
         // Lies after src/sock in the walk, so its line proves that the failure did not end the
         // run.
         WriteFile(d / "src/sub/c.txt", "gamma\ndelta\n");
       },
       "UNREADABLE src/sock: open: " + testing_support::UnopenableFile().reason + "\n"
       "CHANGED src/sub/c.txt: length 6 -> 12, digest, records 1 -> 2\n",
       Summary(4, 3, 1, 0, 0, 1), "", 1},
      {"a socket is described by its status alone: a new file",
       [](const TempDir& d) { MakeSocket(d / "src/sock"); },
       "NEW src/sock\n", Summary(4, 4, 0, 0, 1, 0), "", 1},
      {"two files with one name, the same contents",
       [](const TempDir& d) { WriteFile(d / "src/sub/deep/a.txt", "alpha\nbeta\n"); },
       "SHADOWED src/a.txt\n", Summary(4, 4, 0, 0, 0, 0, 1), "", 0},
      {"two files with one name, the later one differs",
       [](const TempDir& d) { WriteFile(d / "src/sub/deep/a.txt", "other\n"); },
       "SHADOWED src/a.txt\nCHANGED src/sub/deep/a.txt: length 11 -> 6, digest, records 2 -> 1\n",
       Summary(4, 3, 1, 0, 0, 0, 1), "", 1},
      {"a resource with an expiry in the past",
       [](const TempDir& d) {
         // The expiry is printed in its own zone: 03:05:06 UTC becomes 04:05:06+01:00.
         EditResource(d, "b.csv", [](Resource& r) { r.Expires = Timestamp{981169506, 0, 3600}; });
       },
       "EXPIRED b.csv: 2001-02-03T04:05:06+01:00\n", Summary(4, 4, 0, 0, 0, 0), "", 0},
      {"a resource without digest or count, contents changed with the length kept",
       [](const TempDir& d) {
         EditResource(d, "a.txt", [](Resource& r) {
           // Without an algorithm and value there is no digest to compare, and an empty attribute
           // list has no count. Only the length is left.
           r.Hash = hash{};
           r.Attributes.emplace();
         });
         // Still 11 bytes, but three line feeds where there were two, so both the digest and the
         // count would have differed had the resource kept them.
         WriteFile(d / "src/a.txt", "alpha\nbet\n\n");
       },
       "", Summary(4, 4, 0, 0, 0, 0), "", 0},
      {"a resource without digest or count, length changed",
       [](const TempDir& d) {
         EditResource(d, "a.txt", [](Resource& r) {
           r.Hash = hash{};
           // Here the attribute list is absent and not just empty as in the row before. Both must
           // be taken as "no count".
           r.Attributes.reset();
         });
         // 6 + 5 + 6 = 17 bytes against the 11 in the definition. The length is compared even when
         // nothing else is.
         WriteFile(d / "src/a.txt", "alpha\nbeta\ngamma\n");
       },
       "CHANGED src/a.txt: length 11 -> 17\n", Summary(4, 3, 1, 0, 0, 0), "", 1},
      {"a link to a directory is left out with GEN's log line",
       [](const TempDir& d) { ASSERT_EQ(::symlink("sub", (d / "src/link").c_str()), 0); },
       "", Summary(4, 4, 0, 0, 0, 0), "'src/link' is a link to a directory, not described\n", 0},
      {"a dangling link is left out with GEN's log line",
       [](const TempDir& d) { ASSERT_EQ(::symlink("nowhere", (d / "src/gone").c_str()), 0); },
       "", Summary(4, 4, 0, 0, 0, 0), "'src/gone' file does not exist.\n", 0},
      {"several findings at once, in walk order, then the missing",
       [](const TempDir& d) {
         ASSERT_EQ(::unlink((d / "src/a.txt").c_str()), 0);
         WriteFile(d / "src/0.txt", "zero\n");
         // Three bytes without a line feed, like the file it replaces, so only the digest differs
         // and the line names nothing else.
         WriteFile(d / "src/sub/deep/d.bin", "xyz");
       },
       "NEW src/0.txt\nCHANGED src/sub/deep/d.bin: digest\nMISSING a.txt\n",
       Summary(4, 2, 1, 1, 1, 0), "", 1},
  };
  // Rows made from the system's failing files need them there.
  const bool have_failing_files = !testing_support::UnreadableFile().path.empty() &&
                                  !testing_support::UnopenableFile().path.empty();
  for (const RunCase& c : cases) {
    // The rows are picked by the words "cannot be" in their label. A reworded label, or another
    // row with these words, changes what is skipped on a system without such files.
    if (!have_failing_files && std::string(c.what).find("cannot be") != std::string::npos) {
      continue;
    }
    TempDir dir;
    MakeTreeAndDefinition(dir);
    c.change(dir);
    // Taken after the change, so what is compared at the end is the effect of the two VERIFY runs
    // alone.
    const std::string definition = ReadFile(dir / "def.json");
    const std::string listing = Listing(dir.path());
    // Both runs use the same tree. That works only because the first one leaves everything as it
    // was.
    for (const char* threads : {"1", "8"}) {
      const RunResult r = Verify(dir, threads);
      EXPECT_EQ(r.out, c.lines + c.summary + "Completed VERIFY\n") << c.what << ", " << threads;
      EXPECT_EQ(StripLogDates(r.err), c.err) << c.what << ", " << threads;
      EXPECT_EQ(r.status, c.status) << c.what << ", " << threads;
    }
    // VERIFY writes nothing.
    EXPECT_TRUE(testing_support::SameText(ReadFile(dir / "def.json"), definition)) << c.what;
    EXPECT_EQ(Listing(dir.path()), listing) << c.what;
  }
}

// With a file as the source, that file alone is walked. It still matches its resource by its bare
// name, and the other three resources are missing, in definition order.
TEST(VerifyRunTest, SingleFileSource) {
  TempDir dir;
  MakeTreeAndDefinition(dir);
  const RunResult r = Verify(dir, "1", "src/sub/c.txt");
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_EQ(r.out, "MISSING a.txt\nMISSING b.csv\nMISSING d.bin\n" + Summary(4, 1, 0, 3, 0, 0) +
                       "Completed VERIFY\n");
}

TEST(VerifyRunTest, FatalStops) {
  struct Case {
    const char* what;
    // When this is empty the definition that GEN made stays in place, so the rows about a bad
    // source get past the loading and stop at the walk.
    std::string definition_text;  // written to def.json unless empty
    std::vector<std::string> args;
    std::string out;
    std::string err;  // without the log dates
  };
  // The rows append the path as it was given on the command line.
  const std::string load = "panic: Unable to load existing Vendrel defintion: ";
  // Offset 15 is the end of the broken text: `{"resources": [` has 15 characters, and a value or a
  // closing bracket would have to follow. The message is expected on stdout after "error: " and
  // once more on stderr.
  const std::string truncated = "json: unexpected end of input at offset 15 (expected a value)";
  // The row in which both the definition and the source are missing fixes the order of the checks:
  // the definition is loaded first, so only its failure is reported.
  const Case cases[] = {
      {"a definition that is not JSON",
       "{\"resources\": [",
       {"-s", "src", "-o", "def.json"},
       "error: " + truncated + "\n",
       truncated + "\n" + load + "def.json\n"},
      {"a missing definition",
       "",
       {"-s", "src", "-o", "nosuch.json"},
       "",
       "open nosuch.json: No such file or directory\n" + load + "nosuch.json\n"},
      {"a missing definition before a missing source",
       "",
       {"-s", "nosuch", "-o", "nosuch.json"},
       "",
       "open nosuch.json: No such file or directory\n" + load + "nosuch.json\n"},
      {"a missing source", "", {"-s", "nosuch", "-o", "def.json"}, "",
       "panic: lstat nosuch: No such file or directory\n"},
      {"a source under a file", "", {"-s", "def.json/x", "-o", "def.json"}, "",
       "panic: lstat def.json/x: Not a directory\n"},
  };
  for (const Case& c : cases) {
    TempDir dir;
    MakeTreeAndDefinition(dir);
    if (!c.definition_text.empty()) WriteFile(dir / "def.json", c.definition_text);
    // Read after the broken text was written, so for that row too the check is that the file stays
    // as it was found.
    const std::string definition = ReadFile(dir / "def.json");
    // The task is given in lower case here and in capitals elsewhere, and both must be accepted.
    std::vector<std::string> args{"-t", "verify"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    for (const char* threads : {"1", "8"}) {
      const RunResult r = RunIn(dir, args, threads);
      // 2 sets a run that could not be carried out apart from 1, which means that it finished and
      // found differences.
      EXPECT_EQ(r.status, 2) << c.what;
      EXPECT_EQ(r.out, c.out) << c.what;
      EXPECT_EQ(StripLogDates(r.err), c.err) << c.what;
    }
    EXPECT_TRUE(testing_support::SameText(ReadFile(dir / "def.json"), definition)) << c.what;
  }
}

}  // namespace
}  // namespace vendrel
