// VERIFY in parts: the report part's file read back exactly and refused at every cut; and,
// through the built program, VERIFY in 1, 2, 5 and more parts than files, the parts run and
// combined in shuffled order, against one VERIFY over random edits of a tree (changed, new,
// gone, unreadable as the user nobody, shadowed across and within parts, expired, duplicates
// in the definition) under both keys; every refusal of the combining step, with the files
// left as they were.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <iostream>
#include <random>
#include <string>
#include <vector>

#include "support/cluster.h"
#include "support/run.h"
#include "support/same_text.h"
#include "vendrel/formats/definition_file.h"
#include "vendrel/tasks/report_part.h"
#include "vendrel/formats/vendrel.h"

namespace vendrel {
namespace {

namespace fs = std::filesystem;
using testing_support::BinaryPath;
using testing_support::MakeMixedTree;
using testing_support::ReadFile;
using testing_support::RegularFiles;
using testing_support::RunCommand;
using testing_support::RunResult;
using testing_support::RunVendrel;
using testing_support::SameText;
using testing_support::StripLogDates;
using testing_support::TempDir;
using testing_support::WriteFile;

// ---- The file ----

std::vector<StoredFinding> SomeFindings() {
  // Takes its arguments in the order the fields are set below, so each row of the table reads as
  // kind, path, detail, holds, resource, key.
  auto make = [](FindingKind kind, std::string path, std::string detail, bool holds,
                 size_t resource, std::string key) {
    StoredFinding f;
    f.kind = kind;
    f.path = std::move(path);
    f.detail = std::move(detail);
    f.holds = holds;
    f.resource = resource;
    f.key = std::move(key);
    return f;
  };
  // kNone marks a finding tied to no resource. The rows pair an index (0, 7, 3) with an empty key,
  // a key with no index, and neither. Their texts hold quotes, angle brackets, a tab, a line feed,
  // the byte 0x01 and bytes that are not UTF-8, so a writer that left any of these raw or dropped
  // them would fail the round trip.
  const size_t none = CheckedDefinition::kNone;
  return {
      make(FindingKind::kMatch, "src/a.csv", "", true, 0, ""),
      make(FindingKind::kChanged, "src/b <&> \"q\".csv", "length 1 -> 2, digest", true, 7, ""),
      make(FindingKind::kNew, "src/caf\xe9 100%.csv", "", true, none, "caf\xe9 100%\x01key"),
      make(FindingKind::kUnreadable, "src/line\nfeed", "open: Permission denied", false, none, ""),
      make(FindingKind::kUnreadable, "src/u", "read: Input/output error", true, 3, ""),
      make(FindingKind::kUnreadable, "src/v", "open: x", true, none, "v\tkey"),
      make(FindingKind::kShadowed, "src/\xff\xfe", "", false, none, ""),
      make(FindingKind::kFailure, "src/st1", "open src/st1: Permission denied", false, none, ""),
  };
}

// Part 3 of 5 is neither the first nor the last, and the source holds a percent sign and a byte
// that is not UTF-8, so the head is put through the same escaping as the findings.
ReportPartHead SomeHead() {
  ReportPartHead head;
  head.plan = "5c06f83b-969e-49d5-8fed-20a62d6eba22";
  head.part = 3;
  head.parts = 5;
  head.definition = DefinitionMark{"d-uid", 12345, 1767225600, 999999999};
  head.source = "da%ta/\xe9";
  head.key = NameKey::kPath;
  head.start = Timestamp{1767225601, 5, 0};
  return head;
}

// Compares the six fields that SomeFindings sets. A field added to StoredFinding has to be added
// here and there, or its loss in the file goes unnoticed.
bool SameFinding(const StoredFinding& a, const StoredFinding& b) {
  return a.kind == b.kind && a.path == b.path && a.detail == b.detail && a.holds == b.holds &&
         a.resource == b.resource && a.key == b.key;
}

// The writer is driven in the order Open, Begin, one Add per finding, Commit. The reader takes the
// head at Open and then hands out findings through Next. The text read back first is kept in
// memory and is the base for every damaged copy that follows.
TEST(ReportPartFile, RoundTripAndEveryCutRefused) {
  TempDir tmp;
  const std::string path = tmp / "part";
  const std::vector<StoredFinding> findings = SomeFindings();
  {
    // The block ends the writer's life before the file is read back.
    ReportPartWriter writer;
    std::string err;
    ASSERT_TRUE(writer.Open(path, &err)) << err;
    ASSERT_TRUE(writer.Begin(SomeHead(), &err)) << err;
    for (const StoredFinding& f : findings) ASSERT_TRUE(writer.Add(f.View(), &err)) << err;
    ASSERT_TRUE(writer.Commit(&err)) << err;
  }
  const std::string text = ReadFile(path);
  EXPECT_TRUE(IsReportPart(text));
  // One line for the head, one for each finding and one that closes the file: 8 findings make 10
  // line feeds. The finding whose path contains a line feed must have it escaped, or the count
  // would be 11.
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'),
            static_cast<long>(findings.size()) + 2);
  {
    ReportPartReader reader;
    ReportPartHead head;
    std::string err;
    ASSERT_TRUE(reader.Open(path, &head, &err)) << err;
    const ReportPartHead want = SomeHead();
    EXPECT_EQ(head.plan, want.plan);
    EXPECT_EQ(head.part, want.part);
    EXPECT_EQ(head.parts, want.parts);
    EXPECT_TRUE(head.definition == want.definition);
    EXPECT_EQ(head.source, want.source);
    EXPECT_EQ(head.key, want.key);
    EXPECT_EQ(head.start, want.start);
    StoredFinding f;
    size_t i = 0;
    // Next returns false both at the end and on a failure, and only err tells the two apart. That
    // is why err is checked after the loop.
    while (reader.Next(&f, &err)) {
      // Stops the test before findings[i] could be read past its end, should the reader give more
      // findings than were written.
      ASSERT_LT(i, findings.size());
      EXPECT_TRUE(SameFinding(f, findings[i])) << "finding " << i;
      ++i;
    }
    EXPECT_EQ(err, "");
    EXPECT_EQ(i, findings.size());
  }
  // Cut at every length, or one byte changed: never read whole.
  auto reads_whole = [&](const std::string& cut) {
    // Overwrites the part file with the damaged copy. The good text lives on in `text`.
    WriteFile(path, cut);
    ReportPartReader reader;
    ReportPartHead head;
    std::string err;
    // Damage in the head may show at Open and damage further on at Next. Either counts as a
    // refusal.
    if (!reader.Open(path, &head, &err)) return false;
    StoredFinding f;
    while (reader.Next(&f, &err)) {
    }
    return err.empty();
  };
  // Runs from the empty file (n = 0) to the text without its last line feed (n = size - 1), so
  // even a file short of that one byte must be refused.
  for (size_t n = 0; n < text.size(); ++n) {
    EXPECT_FALSE(reads_whole(text.substr(0, n))) << "cut at " << n;
  }
  for (size_t at = 0; at < text.size(); at += 7) {
    std::string changed = text;
    // A byte that is already 'x' becomes 'y', so the copy differs from the original at every
    // position tried.
    changed[at] = changed[at] == 'x' ? 'y' : 'x';
    EXPECT_FALSE(reads_whole(changed)) << "changed at " << at;
  }
  // An extra line after the closing one must be refused too, although everything before it is
  // intact.
  EXPECT_FALSE(reads_whole(text + "[\"S\",\"src/more\"]\n"));
  // The control: the undamaged text passes through the same lambda, so the refusals above come
  // from the damage and not from the way the file is rewritten.
  EXPECT_TRUE(reads_whole(text));
}

// ---- Through the built program ----

constexpr const char kPathIni[] = "[Resources]\nnames = path\n";
// The tests tell the two settings apart by address (ini == kPathIni), so these arrays themselves
// have to be passed around, not copies of their text.
constexpr const char kNameIni[] = "[Resources]\nnames = name\n";

// Both conditions matter: changing the user id needs root, and setpriv has to be there and work.
// Otherwise the rows run without unreadable entries.
bool CanRunAsNobody() {
  return ::geteuid() == 0 && RunCommand({"setpriv", "--reuid=65534", "true"}, "/").status == 0;
}

// The program as nobody (who, unlike root, cannot read what its mode forbids) when `nobody`.
RunResult RunAs(const std::string& cwd, const std::vector<std::string>& args, bool nobody,
              const std::string& threads = "1") {
  if (!nobody) return RunVendrel(args, cwd, {{"VENDREL_THREADS", threads}});
  // The group is changed and the supplementary groups are dropped as well, or a file could still
  // be readable through a group kept from root.
  std::vector<std::string> argv{"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups",
                                BinaryPath()};
  argv.insert(argv.end(), args.begin(), args.end());
  return RunCommand(argv, cwd, {{"VENDREL_THREADS", threads}});
}

// The iterator does not visit the root itself, hence the separate chown. Below it lchown changes a
// link and not its target, which may lie outside the tree. A failed ASSERT leaves only this
// helper, and the caller goes on with the test marked as failed.
void GiveToNobody(const std::string& root) {
  ASSERT_EQ(::chown(root.c_str(), 65534, 65534), 0);
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    ASSERT_EQ(::lchown(e.path().c_str(), 65534, 65534), 0) << e.path();
  }
}

// Every path below `root` with its size or link target and its mode, in order.
std::string Listing(const std::string& root) {
  // The nanoseconds of the modification time are part of each line, so a file rewritten with the
  // same bytes normally shows as a difference too.
  std::string listing;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(root, ec);
       !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    struct stat st;
    if (::lstat(it->path().c_str(), &st) != 0) continue;
    listing += it->path().string() + " " + std::to_string(st.st_mode) + " " +
               std::to_string(st.st_size) + " " + std::to_string(st.st_mtim.tv_nsec) + "\n";
  }
  return listing;
}

// Loads def.json, lets `edit` change its resources, saves it.
template <class Edit>
void EditDefinition(const std::string& path, Edit edit) {
  auto [v, err] = Load(configuration{}, path, /*threads=*/1);
  ASSERT_EQ(err, "");
  // Resources is optional, so it is checked before it is dereferenced for the edit.
  ASSERT_TRUE(v.Resources.has_value());
  edit(*v.Resources);
  ASSERT_TRUE(SaveDefinition(v, path, /*threads=*/1));
}

// Random edits of the tree at `work`/src and of its definition def.json, from `seed`:
// contents changed (some with the length kept), files removed, new files (some with the name
// of a file elsewhere, so that one shadows the other under the bare-name key), expiries in
// the past and a later duplicate of a resource in the definition; with `nobody`, a file and
// a directory that nobody can read. Returns the paths made unreadable.
void EditAtRandom(const std::string& work, unsigned seed, bool nobody) {
  // The generator gives the same numbers for a seed on every platform. The draws are taken in a
  // fixed order, so one more draw anywhere shifts all the edits after it for every seed.
  std::mt19937 random(seed);
  const std::string src = work + "/src";
  const std::vector<std::string> files = RegularFiles(src);
  for (const std::string& f : files) {
    // Of ten rolls one removes the file, one replaces its contents, one flips a bit, and seven
    // leave it alone.
    const unsigned roll = random() % 10;
    const std::string path = src + "/" + f;
    if (roll == 0) {
      fs::remove(path);
    } else if (roll == 1) {
      WriteFile(path, "changed " + std::to_string(random()) + "\n");
    } else if (roll == 2) {
      std::string text = ReadFile(path);
      // Flips the lowest bit of the middle byte, at index 5 of an 11-byte file, so that only the
      // digest and perhaps the line count can differ. An empty file has no such byte and is
      // written back empty.
      if (!text.empty()) text[text.size() / 2] ^= 1;  // the length kept
      WriteFile(path, text);
    }
  }
  // Each entry is empty or ends in a slash, so it can be put straight before a name. "a-1/" stands
  // beside "a/" because '-' sorts before '/': ordering whole paths by bytes gives a different
  // sequence from ordering directory by directory.
  const char* dirs[] = {"", "a/", "a/deep/er/", "a-1/", "b/", "b/x/", "c/"};
  for (int i = 0; i < 6; ++i) {
    const std::string dir = dirs[random() % 7];
    // Half of them take the name of a file of the tree, perhaps in another part.
    const std::string name = i % 2 == 0 ? "new" + std::to_string(random() % 1000) + ".txt"
                                        : fs::path(files[random() % files.size()]).filename().string();
    // The borrowed name comes from the list made before the removals, so this write may bring a
    // removed file back or overwrite an existing one instead of adding a new file.
    WriteFile(src + "/" + dir + name, "new " + std::to_string(i) + "\n");
  }
  EditDefinition(work + "/def.json", [&](std::vector<Resource>& resources) {
    for (Resource& r : resources) {
      // The two draws are independent and the second wins when both hit, so a resource keeps the
      // past expiry with a chance of 1/6 * 5/6 = 5/36.
      if (random() % 6 == 0) r.Expires = Timestamp{981169506, 0, 3600};  // 2001
      if (random() % 6 == 0) r.Expires = Timestamp{4102444800, 0, 0};     // 2100
    }
    // push_back may be given an element of the same vector, even when the vector has to grow. The
    // copy has the key of an earlier resource, and the earlier one takes the file.
    resources.push_back(resources[random() % resources.size()]);  // a later duplicate
  });
  if (!nobody) return;
  GiveToNobody(work);
  // Listed again because the edits above removed and added files.
  const std::vector<std::string> now = RegularFiles(src);
  // Mode 0 denies the owner too, but not root, so the file is unreadable only when the program
  // runs as nobody. This comes after every write to the tree.
  ASSERT_EQ(::chmod((src + "/" + now[random() % now.size()]).c_str(), 0), 0);
  const char* lockable[] = {"a", "a/deep", "b/x", "c"};
  ASSERT_EQ(::chmod((src + "/" + lockable[random() % 4]).c_str(), 0), 0);
}

// For each key and seed, the definition and the plans are made from the untouched tree and the
// tree is then edited. A single VERIFY gives the expected text, and each plan's parts, run one by
// one and combined, must reproduce it with the same status.
TEST(VerifyInParts, EqualsOneVerifyOverRandomEdits) {
  const bool nobody = CanRunAsNobody();
  if (!nobody) std::cerr << "not root or no setpriv: no unreadable files or directories\n";
  int rows = 0;
  for (const char* ini : {kNameIni, kPathIni}) {
    for (unsigned seed = 1; seed <= 3; ++seed) {
      TempDir tmp;
      const std::string work = tmp.path();
      MakeMixedTree(work + "/src", 30, seed);
      WriteFile(work + "/k.ini", ini);
      const RunResult gen = RunAs(work, {"-t", "GEN", "-s", "src", "-o", "def.json", "-c", "k.ini"},
                                false);
      ASSERT_EQ(gen.status, 0) << gen.err;
      const int files = static_cast<int>(RegularFiles(work + "/src").size());
      // Plans first: PLAN reads every directory, as GEN does.
      const std::vector<int> counts = {1, 2, 5, files + 4};
      for (int n : counts) {
        const RunResult plan = RunAs(work, {"-t", "PLAN", "-s", "src", "-o",
                                          "plan" + std::to_string(n) + ".json", "--parts",
                                          std::to_string(n)},
                                   false);
        ASSERT_EQ(plan.status, 0) << plan.err;
      }
      // Gives the edit seeds 7, 14, 21 under the name key and 107, 114, 121 under the path key, so
      // no two trees get the same series of draws.
      EditAtRandom(work, seed * 7 + (ini == kPathIni ? 100 : 0), nobody);
      const RunResult one =
          RunAs(work, {"-t", "VERIFY", "-s", "src", "-o", "def.json", "-c", "k.ini"}, nobody);
      // 0 and 1 are both results of a finished comparison. Anything else means that the run
      // stopped, and its output could not serve as the expected text.
      ASSERT_TRUE(one.status == 0 || one.status == 1) << one.err;
      std::mt19937 random(seed);
      for (int n : counts) {
        const std::string what = std::string(ini == kPathIni ? "path" : "name") + ", seed " +
                                 std::to_string(seed) + ", " + std::to_string(n) + " parts";
        const std::string plan = "plan" + std::to_string(n) + ".json";
        const std::string reports = "reports" + std::to_string(n);
        fs::create_directory(work + "/" + reports);
        if (nobody) {
          // The directory was just created by root, and nobody has to create the report files in
          // it.
          ASSERT_EQ(::chown((work + "/" + reports).c_str(), 65534, 65534), 0);
        }
        // The parts run in a shuffled order, each into a file whose name sorts elsewhere.
        std::vector<int> order(n), names(n);
        // `order` says when a part runs and `names` which file it writes. With five parts, part 0
        // may run third and write r4, so the combining step cannot rely on file names or file
        // times to put the parts in order.
        for (int k = 0; k < n; ++k) order[k] = names[k] = k;
        std::shuffle(order.begin(), order.end(), random);
        std::shuffle(names.begin(), names.end(), random);
        for (int k : order) {
          const std::string file = reports + "/r" + std::to_string(names[k]);
          const RunResult part =
              RunAs(work, {"-t", "VERIFY", "-s", "src", "-o", "def.json", "-c", "k.ini", "--plan",
                         plan, "--part", std::to_string(k), "--report", file},
                  nobody, k % 2 == 0 ? "1" : "4");
          // A part exits 0 even when it found changes. The status that reflects the findings comes
          // from the combining step.
          ASSERT_EQ(part.status, 0) << what << ", part " << k << ": " << part.err;
          EXPECT_EQ(part.out, "Created VENDREL report part: " + file + "\nCompleted VERIFY\n");
        }
        // No -s is given here: the combining step works from the plan, the definition and the
        // reports.
        const RunResult combined = RunAs(work, {"-t", "VERIFY", "-o", "def.json", "-c", "k.ini",
                                              "--plan", plan, "--reports", reports},
                                       nobody);
        EXPECT_TRUE(SameText(combined.out, one.out)) << what;
        EXPECT_EQ(combined.status, one.status) << what << ": " << combined.err;
        EXPECT_EQ(StripLogDates(combined.err), "Loaded config file: k.ini\n") << what;
        ++rows;
      }
      // The edits came to findings of every kind that they can make.
      if (ini == kNameIni) {
        // Only under the name key do files of the same name in different directories share a key,
        // so shadowing is not demanded of the path key.
        EXPECT_NE(one.out.find("SHADOWED "), std::string::npos) << one.out;
      }
      EXPECT_NE(one.out.find("EXPIRED "), std::string::npos) << one.out;
      EXPECT_NE(one.out.find("NEW "), std::string::npos) << one.out;
      // The duplicate added to the definition guarantees one such line, whatever the draws were,
      // because a second resource of a key can match no file.
      EXPECT_NE(one.out.find("MISSING "), std::string::npos) << one.out;
      if (nobody) {
        EXPECT_NE(one.out.find("UNREADABLE "), std::string::npos) << one.out;
      }
    }
  }
  // Two keys, three seeds and four part counts make 24 rows, so a loop that silently ran short
  // would show here.
  EXPECT_EQ(rows, 2 * 3 * 4);
}

// A tree of three parts with their report parts in "reports", and what each refusal names.
class ThreeReports {
 public:
  ThreeReports() {
    MakeMixedTree(tmp_ / "src", 40, 5);
    Ok({"-t", "GEN", "-s", "src", "-o", "def.json"});
    Ok({"-t", "PLAN", "-s", "src", "-o", "plan.json", "--parts", "3"});
    // Added after GEN and PLAN but before the parts run, so the reports hold a finding and a
    // successful combination ends with status 1.
    WriteFile(tmp_ / "src/a/extra.txt", "x\n");
    fs::create_directory(tmp_ / "reports");
    for (int k = 0; k < 3; ++k) Part("plan.json", k, "reports/r" + std::to_string(k));
    // Other files in the directory are left alone.
    WriteFile(tmp_ / "reports/notes.txt", "not a part\n");
    // A well-formed definition has to be passed over just like plain text.
    fs::copy_file(tmp_ / "def.json", tmp_ / "reports/def-copy.json");
  }

  // Holds the ASSERT for the constructor, which cannot contain one because the macro returns from
  // the function it stands in. On failure only Ok is left, and the caller continues.
  void Ok(const std::vector<std::string>& args) {
    const RunResult r = RunVendrel(args, tmp_.path());
    ASSERT_EQ(r.status, 0) << r.err;
  }
  void Part(const std::string& plan, int k, const std::string& file,
            const std::string& definition = "def.json") {
    Ok({"-t", "VERIFY", "-s", "src", "-o", definition, "--plan", plan, "--part",
        std::to_string(k), "--report", file});
  }
  RunResult Combine(const std::vector<std::string>& more = {}) {
    std::vector<std::string> args = {"-t", "VERIFY", "-o", "def.json", "--plan", "plan.json",
                                     "--reports", "reports"};
    args.insert(args.end(), more.begin(), more.end());
    return RunVendrel(args, tmp_.path());
  }

  TempDir tmp_;
};

// A combination of intact reports comes first as the control. Each case then spoils its own fresh
// set, so no damage carries over from one case to the next.
TEST(CombineRefusals, EachNamesTheFileAndChangesNothing) {
  ThreeReports first;
  const RunResult whole = first.Combine();
  ASSERT_EQ(whole.status, 1) << whole.err;
  const RunResult one =
      RunVendrel({"-t", "VERIFY", "-s", "src", "-o", "def.json"}, first.tmp_.path());
  EXPECT_EQ(whole.out, one.out);
  const struct Case {
    const char* what;
    std::function<void(ThreeReports&)> make;
    std::vector<std::string> more;  // options of the combining step
    std::string err;                // the last line of stderr, log dates removed
  } cases[] = {
      {"a part of another plan",
       [](ThreeReports& t) {
         // The same tree split into the same number of parts is still another plan.
         t.Ok({"-t", "PLAN", "-s", "src", "-o", "other-plan.json", "--parts", "3"});
         fs::remove(t.tmp_ / "reports/r2");
         t.Part("other-plan.json", 2, "reports/r2");
       },
       {},
       "panic: Report part of another plan: reports/r2 (plan "},
      {"a part of another definition",
       [](ThreeReports& t) {
         t.Ok({"-t", "GEN", "-s", "src", "-o", "def2.json"});
         t.Part("plan.json", 1, "reports/r1", "def2.json");
       },
       {},
       "panic: Report part of another definition: reports/r1 (uid "},
      {"the definition saved again since",
       [](ThreeReports& t) {
         // One more line feed leaves the JSON and its uid as they were and makes the file a byte
         // longer. All three parts are then out of date, and the first of them, r0, is named.
         const std::string text = ReadFile(t.tmp_ / "def.json");
         WriteFile(t.tmp_ / "def.json", text + "\n");
       },
       {},
       "panic: Report part of another definition: reports/r0 (the definition's size or "
       "modification time differs: saved again since)"},
      {"a part of another tree",
       [](ThreeReports& t) {
         std::string text = ReadFile(t.tmp_ / "reports/r1");
         const size_t at = text.find("\"source\":\"src\"");
         ASSERT_NE(at, std::string::npos);
         // The new text has the same 14 characters in length. The closing digest is left as it
         // was, yet the expected message speaks of the tree, so the source is compared before the
         // digest.
         text.replace(at, 14, "\"source\":\"srd\"");
         WriteFile(t.tmp_ / "reports/r1", text);
       },
       {},
       "panic: Report part of another tree: reports/r1 (source 'srd', the plan's '"},
      {"a part of another tree by its absolute path",
       [](ThreeReports& t) {
         std::string text = ReadFile(t.tmp_ / "reports/r1");
         const std::string absolute = "\"absoluteSource\":\"" + t.tmp_.path() + "/src\"";
         const size_t at = text.find(absolute);
         ASSERT_NE(at, std::string::npos);
         // The relative source stays 'src' and only the absolute one differs, as with a tree of
         // the same name in another place.
         text.replace(at, absolute.size(), "\"absoluteSource\":\"/elsewhere/src\"");
         WriteFile(t.tmp_ / "reports/r1", text);
       },
       {},
       "panic: Report part of another tree: reports/r1 (source 'src', the plan's '"},
      {"a part made under another key",
       [](ThreeReports& t) { WriteFile(t.tmp_ / "path.ini", kPathIni); },
       {"-c", "path.ini"},
       "panic: Report part made under another names key: reports/r0 ('name', here 'path')"},
      {"a part given twice",
       [](ThreeReports& t) {
         // Parts are told apart by the number in their head, so a copy under another file name is
         // still part 1.
         fs::copy_file(t.tmp_ / "reports/r1", t.tmp_ / "reports/r1-again");
       },
       {},
       "panic: Report part 1 given twice: reports/r1 and reports/r1-again"},
      {"a part cut short at a line's end",
       [](ThreeReports& t) {
         const std::string r1 = ReadFile(t.tmp_ / "reports/r1");
         // The search starts before the final line feed, so it finds the one that ends the last
         // line but one. "h\nf\ne\n" is cut to "h\nf\n", which leaves whole lines and no closing
         // one.
         WriteFile(t.tmp_ / "reports/r1", r1.substr(0, r1.rfind('\n', r1.size() - 2) + 1));
       },
       {},
       "panic: Report part cut short or changed: reports/r1 (cut short (no count and digest "
       "at its end))"},
      {"a part cut short within a line",
       [](ThreeReports& t) {
         const std::string r1 = ReadFile(t.tmp_ / "reports/r1");
         // Keeps the head line and the first four bytes of the line after it.
         WriteFile(t.tmp_ / "reports/r1", r1.substr(0, r1.find('\n') + 5));
       },
       {},
       "panic: Report part cut short or changed: reports/r1 (finding 1 is not well formed)"},
      {"a part with a finding changed",
       [](ThreeReports& t) {
         std::string text = ReadFile(t.tmp_ / "reports/r1");
         // The first "src/" lies in a finding, since the sources in the head end in "src" and a
         // quote. Flipping one bit of the byte after it leaves the line well formed, so only the
         // digest can give it away.
         text[text.find("src/") + 4] ^= 1;
         WriteFile(t.tmp_ / "reports/r1", text);
       },
       {},
       "panic: Report part cut short or changed: reports/r1 (changed (its digest is not that "
       "of its lines))"},
      {"a missing part",
       [](ThreeReports& t) { fs::remove(t.tmp_ / "reports/r2"); },
       {},
       "panic: Missing report part 2 of 3 of plan "},
      {"no plan",
       [](ThreeReports& t) { fs::remove(t.tmp_ / "plan.json"); },
       {},
       "panic: Unable to read plan: plan.json"},
  };
  for (const Case& c : cases) {
    ThreeReports t;
    c.make(t);
    // Taken after the case did its damage, so only what the combining step does to the files is
    // judged.
    const std::string before = Listing(t.tmp_.path());
    const RunResult r = t.Combine(c.more);
    EXPECT_EQ(r.status, 2) << c.what << ": " << r.err;
    EXPECT_EQ(r.out, "") << c.what;
    const std::string err = StripLogDates(r.err);
    // Skips the line feed at the very end to find the start of the last line. When there is only
    // one line, rfind gives npos and the whole text is used.
    const size_t last = err.rfind('\n', err.size() - 2);
    const std::string last_line = err.substr(last == std::string::npos ? 0 : last + 1);
    // Only the beginning is compared, because the rest of some messages holds plan ids or the
    // temporary directory, which differ from run to run.
    EXPECT_EQ(last_line.substr(0, c.err.size()), c.err) << c.what << "\n" << r.err;
    EXPECT_EQ(Listing(t.tmp_.path()), before) << c.what;
  }
}

// A part refuses before its walk, and exits 0 whatever it found.
TEST(CombineRefusals, APartsOwnStops) {
  // One set serves all the cases, as each of them must leave the files as they were and is checked
  // for it.
  ThreeReports t;
  const struct Case {
    const char* what;
    std::vector<std::string> args;
    std::string err;
    int status;
  } cases[] = {
      {"another source", {"-t", "VERIFY", "-s", "src/a", "-o", "def.json", "--plan", "plan.json",
                          "--part", "0", "--report", "r"},
       "panic: Not the plan's source: %/src/a (the plan's: %/src)\n", 2},
      {"no part", {"-t", "VERIFY", "-s", "src", "-o", "def.json", "--plan", "plan.json",
                   "--report", "r"},
       "panic: Missing 'part' parameter: give --part K, or run as a task of a Slurm array "
       "(SLURM_ARRAY_TASK_ID) or of a Kubernetes Indexed Job (JOB_COMPLETION_INDEX)\n", 2},
      {"no report", {"-t", "VERIFY", "-s", "src", "-o", "def.json", "--plan", "plan.json",
                     "--part", "1"},
       "panic: Missing 'report' parameter\n", 2},
      {"a report without a plan", {"-t", "VERIFY", "-s", "src", "-o", "def.json", "--report",
                                   "r"},
       "panic: Missing 'plan' parameter\n", 2},
      {"both", {"-t", "VERIFY", "-o", "def.json", "--plan", "plan.json", "--report", "r",
                "--reports", "reports"},
       "panic: Give --report (a part) or --reports (the combining step), not both\n", 2},
  };
  for (const Case& c : cases) {
    const std::string before = Listing(t.tmp_.path());
    const RunResult r = RunVendrel(c.args, t.tmp_.path());
    EXPECT_EQ(r.status, c.status) << c.what;
    // "%" stands for the directory the case runs in.
    std::string err = c.err;
    for (size_t at = err.find('%'); at != std::string::npos; at = err.find('%', at)) {
      err.replace(at, 1, t.tmp_.path());
      // Moves past the inserted path, so a '%' within that path would not be replaced again.
      at += t.tmp_.path().size();
    }
    EXPECT_EQ(StripLogDates(r.err), err) << c.what;
    EXPECT_EQ(Listing(t.tmp_.path()), before) << c.what;
  }
}

}  // namespace
}  // namespace vendrel
