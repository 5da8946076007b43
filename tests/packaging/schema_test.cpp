// The definition schema, schema/definition.schema.json, checked with Debian's
// python3-jsonschema (the validator first checks the schema against the draft 2020-12
// meta-schema): every definition that GEN writes is valid (a new one, over an existing one,
// with configurations, in other time zones, for odd file names), documents that GEN could
// also write are valid and read back without loss, and documents broken in one place each are
// not.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <ctime>
#include <string>
#include <utility>
#include <vector>

#include "packaging/schema_check.h"
#include "support/fixtures.h"
#include "support/run.h"
#include "vendrel/formats/custom.h"
#include "vendrel/formats/json.h"
#include "vendrel/formats/vendrel.h"

namespace {

using testing_support::EnvList;
using testing_support::FullVendrelConfig;
using testing_support::ReadFile;
using testing_support::RunResult;
using testing_support::RunVendrel;
using testing_support::ShowLineBreaks;
using testing_support::SourceDir;
using testing_support::SourceSchemaPath;
using testing_support::TempDir;
using testing_support::ValidateDefinitions;
using testing_support::ValidatorMissing;
using testing_support::WriteFile;
using vendrel::GenericValue;

// Definitions written by GEN, copied aside after each run with a word on how they came about.
class Outputs {
 public:
  // The directory is held by reference, so the `TempDir` passed in has to outlive this object. The
  // tests read the copies through `files()` until the last expectation has run.
  explicit Outputs(const TempDir& store) : store_(store) {}

  // Runs GEN in `cwd` (relative paths) and keeps a copy of the output it wrote.
  void Gen(const std::string& how, const TempDir& cwd, const std::string& source,
           const std::string& config = "", const EnvList& env = {}) {
    // The output is out.json on each call, so a second call in the same `cwd` is a run over the
    // definition the first one left there. A caller that wants a new definition unlinks out.json
    // first.
    std::vector<std::string> args{"-t", "GEN", "-s", source, "-o", "out.json"};
    if (!config.empty()) args.insert(args.end(), {"-c", config});
    const RunResult r = RunVendrel(args, cwd.path(), env);
    // A fatal assertion here returns from `Gen` alone, and the calling test goes on with its next
    // run. Stopping before the copy matters on a re-run: the out.json of the earlier run may still
    // be there and would be validated under the wrong `how`.
    ASSERT_EQ(r.status, 0) << how << ": " << r.out << r.err;
    // Copies are numbered by how many are held already: 0.json, then 1.json. The list only grows
    // and `Keep` uses the same count, so no copy overwrites another.
    const std::string copy = store_ / (std::to_string(files_.size()) + ".json");
    WriteFile(copy, ReadFile(cwd / "out.json"));
    // Both vectors grow together, after the copy is written, so index i means the same run in
    // `files_` and `hows_`.
    files_.push_back(copy);
    hows_.push_back(how);
  }

  // Keeps a copy of the definition at `path`, written by another run.
  void Keep(const std::string& how, const std::string& path) {
    // Takes the next number in the sequence shared with `Gen`. The caller has already checked the
    // status of the run that wrote `path`.
    const std::string copy = store_ / (std::to_string(files_.size()) + ".json");
    WriteFile(copy, ReadFile(path));
    files_.push_back(copy);
    hows_.push_back(how);
  }

  const std::vector<std::string>& files() const { return files_; }
  // Not range-checked: `i` must be below `files().size()`.
  const std::string& how(size_t i) const { return hows_[i]; }

 private:
  // Not owned. It lies apart from the working directories, which go out of scope block by block
  // before the copies are validated.
  const TempDir& store_;
  std::vector<std::string> files_;
  std::vector<std::string> hows_;
};

// Sets the access time and the modification time to the same instant. `nanos` must lie in
// 0..999999999, or `utimensat` fails with EINVAL. As in `Gen`, the assertion ends this helper and
// not the test.
void SetModified(const std::string& path, time_t seconds, long nanos) {
  const timespec times[2] = {{seconds, nanos}, {seconds, nanos}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0) << path;
}

// Each block runs GEN in a working directory of its own, so no definition or configuration leaks
// into the next block. Nothing is validated until the end, where a single start of the validator
// covers the copies from all blocks.
TEST(DefinitionSchema, EveryDefinitionGenWritesIsValid) {
  const std::string missing = ValidatorMissing();
  if (!missing.empty()) GTEST_SKIP() << missing;
  TempDir store;
  Outputs outputs(store);

  {  // The sample tree.
    TempDir tmp;
    outputs.Gen("examples/data", tmp, SourceDir() + "/examples/data");
  }
  {  // New, again over it, then with a file gone and one added.
    TempDir tmp;
    WriteFile(tmp / "src/a.txt", "alpha\n");
    WriteFile(tmp / "src/sub/b.txt", "b1\r\nb2");
    WriteFile(tmp / "src/empty", "");
    WriteFile(tmp / "src/deep/er/c.csv", "1\n2\n3\n");
    outputs.Gen("new", tmp, "src");
    // Same arguments as the run before; what differs is that out.json now exists, so GEN meets its
    // own earlier output.
    outputs.Gen("re-run", tmp, "src");
    // Unlinked between runs, so the existing definition was written while a.txt was there, and
    // d.txt is a file it has not seen.
    ASSERT_EQ(::unlink((tmp / "src/a.txt").c_str()), 0);
    WriteFile(tmp / "src/d.txt", "new\n");
    outputs.Gen("re-run, one file gone, one new", tmp, "src");
  }
  {  // Configurations: over a new definition, then another one over the existing definition.
    TempDir tmp;
    WriteFile(tmp / "src/a.txt", "a\n");
    WriteFile(tmp / "src/b.txt", "b");
    // The first argument holds `<`, `>`, `&` and double quotes. JSON requires at least the quotes
    // to be escaped, so this value also tests how the text is written.
    WriteFile(tmp / "cfg.ini",
              FullVendrelConfig("Acme <data> & \"sons\"",
                                "author       = Someone\n"
                                "title        = other\n"
                                "state        = draft\n"
                                "expires      = 1:2:3:4:5:6\n"
                                "encoding     = latin1\n"
                                "[Hash]\n"
                                "hashAlgorithm = MD5\n"
                                "signKey_File  = key.pem\n"));
    outputs.Gen("configuration", tmp, "src", "cfg.ini");
    // out.json is still there, written with cfg.ini, so this run combines a different set of keys
    // with an existing definition.
    WriteFile(tmp / "other.ini",
              "[Vendrel]\ntags = x\nbatch = 1e-7\n[Resources]\nexpires = 0:0:0\n");
    outputs.Gen("another configuration over it", tmp, "src", "other.ini");
    WriteFile(tmp / "n.txt", "-2.5\n");
    WriteFile(tmp / "third.ini", "[Vendrel]\ntags =\nbatch = @n.txt\n");
    ::unlink((tmp / "out.json").c_str());
    // out.json was unlinked just above, so this one is new. The source here is a file and not a
    // directory.
    outputs.Gen("a batch file, empty tags, a single file, new", tmp, "src/a.txt", "third.ini");
  }
  {  // Time zones: offsets of whole and half hours, a rule with summer time, leap days.
    // In a POSIX TZ value the sign counts westward: `ABC+3:30` is the offset -03:30, `XYZ-5:45` is
    // +05:45 and `AAA-14` is +14:00. The instants below therefore cross day borders:
    // 2000-02-29T00:00:00Z is still 28 February, 20:30, at -03:30, and the last second of
    // 2024-02-29 in UTC is 1 March, 13:59:59, at +14:00.
    TempDir tmp;
    WriteFile(tmp / "src/leap.txt", "x");
    SetModified(tmp / "src/leap.txt", 951782400, 0);  // 2000-02-29T00:00:00Z
    WriteFile(tmp / "src/epoch.txt", "y");
    SetModified(tmp / "src/epoch.txt", 0, 0);
    WriteFile(tmp / "src/late.txt", "z");
    SetModified(tmp / "src/late.txt", 1709251199, 999999999);  // 2024-02-29T23:59:59.999999999Z
    WriteFile(tmp / "src/tenth.txt", "t");
    // 100000000 ns is a tenth of a second. As nine digits it would end in zeros, and the schema
    // refuses a fraction with a trailing zero, so `.1` is the form that passes.
    SetModified(tmp / "src/tenth.txt", 1700000000, 100000000);
    for (const char* tz : {"UTC0", "ABC+3:30", "XYZ-5:45", "EST5EDT,M3.2.0,M11.1.0", "AAA-14"}) {
      ::unlink((tmp / "out.json").c_str());
      // The zone is given in the environment of the run. Because out.json is unlinked on each
      // pass, every zone gets a new definition and not one that carries stamps from the zone
      // before.
      outputs.Gen(std::string("TZ=") + tz, tmp, "src", "", {{"TZ", tz}});
    }
  }
  {  // Odd names, new and read back.
    TempDir tmp;
    // Two of the names are not valid UTF-8: a lone byte e9, and ed a0 80, which would encode a
    // surrogate. When adding names, mind that a hex escape swallows all hex digits after it:
    // `\xa8x` ends at the x, but `\xa8a` would be read as one escape too large for a char.
    for (const char* name : {"caf\xe9.csv", "a\"b<c>&d.txt", "back\\slash", "tab\there",
                             "line\nfeed", "sep\xe2\x80\xa8x", "ctl\x01x\x7f", "\xc3\xa9t\xc3\xa9",
                             " lead", "-t", "\xf0\x9f\x93\x84.json", "\xed\xa0\x80surrogate"}) {
      WriteFile(tmp / "src/" + name, name);
    }
    outputs.Gen("odd names", tmp, "src");
    // The run before only had to write these names; this one also has to read them back from
    // out.json.
    outputs.Gen("odd names, re-run", tmp, "src");
  }
  {  // Keyed by path: the key record, in a new definition and kept by a run without -c.
    TempDir tmp;
    WriteFile(tmp / "src/x/a.csv", "1\n");
    WriteFile(tmp / "src/y/a.csv", "2\n");
    WriteFile(tmp / "path.ini", "[Resources]\nnames = path\n");
    // The two files share their last component, a.csv, and differ in the directory before it.
    outputs.Gen("names = path, new", tmp, "src", "path.ini");
    outputs.Gen("names = path, re-run without -c", tmp, "src");
  }
  {  // The parts of a plan, with names shared within a part, and an empty part.
    TempDir tmp;
    WriteFile(tmp / "src/x/a.csv", "1\n");
    WriteFile(tmp / "src/y/a.csv", "2\n");
    WriteFile(tmp / "src/z.txt", "z\n");
    // The plan is made once, and the three GEN runs below read the same plan.json, one for each
    // part index.
    ASSERT_EQ(RunVendrel({"-t", "PLAN", "-s", "src", "-o", "plan.json", "--parts", "3"},
                         tmp.path()).status, 0);
    for (const char* k : {"0", "1", "2"}) {
      const RunResult r = RunVendrel(
          {"-t", "GEN", "-s", "src", "-o", "part.json", "--plan", "plan.json", "--part", k},
          tmp.path());
      ASSERT_EQ(r.status, 0) << r.err;
      // The next index writes to the same part.json, so the copy is taken before the loop goes on.
      outputs.Keep(std::string("part ") + k + " of 3", tmp / "part.json");
    }
  }
  {  // Nothing to describe.
    TempDir tmp;
    // Made with `mkdir`, since a directory made by way of a file in it would not be empty.
    ASSERT_EQ(::mkdir((tmp / "empty").c_str(), 0755), 0);
    outputs.Gen("empty source", tmp, "empty");
    outputs.Gen("empty source, re-run", tmp, "empty");
  }

  std::string report;
  const auto verdicts = ValidateDefinitions(SourceSchemaPath(), outputs.files(), &report);
  // `ValidateDefinitions` stops at the first file whose line is not the expected one, so a smaller
  // map means the validator broke off. The sizes can be compared because the copies have distinct
  // paths. Past this check `verdicts.at` below finds each file; without it, a missing one would
  // throw and hide the report.
  ASSERT_EQ(verdicts.size(), outputs.files().size()) << report;
  for (size_t i = 0; i < outputs.files().size(); ++i) {
    const std::string& file = outputs.files()[i];
    EXPECT_EQ(verdicts.at(file), "valid") << outputs.how(i) << ":\n" << ReadFile(file);
  }
}

// ---------------------------------------------------------------------------------------
// Documents made from a GEN output by one change each.

constexpr const char kPlaceholder[] = "@@the changed value@@";

// One change to a document: `path` leads to a member (by name) or an element (by index).
struct Change {
  // Names the change in failure messages; nothing else depends on it.
  const char* what;
  // Must hold at least one step, since `Apply` takes the last one off to find the parent. Array
  // indices are given as decimal text, as in {"resources", "0", "length"}.
  std::vector<std::string> path;
  // A C++ null and the text "null" differ: the first removes the member, the second gives it the
  // JSON value null. The pointer is not owned, so text built at run time has to live in a named
  // string until the changes have been applied.
  const char* json;              // the new value, as JSON text; null removes the member
  // Takes precedence over `json`, which the rows that rename leave null.
  const char* rename = nullptr;  // when set, the member is renamed instead
};

// The value at `path` in `root`; when `add` is set, a missing last member is added, and so is
// an element just past the end of an array. Null when the path leads nowhere.
GenericValue* Find(GenericValue* root, const std::vector<std::string>& path, bool add) {
  // Walks one step for each pass. For {"resources", "0", "Hash"} `v` goes from the root object to
  // the array, to its first element, to that element's member. A step into a text, number or null
  // finds nothing, sets `v` to null and ends the loop. An empty path gives `root` itself.
  GenericValue* v = root;
  for (size_t i = 0; i < path.size() && v; ++i) {
    const std::string& step = path[i];
    GenericValue* next = nullptr;
    if (v->kind == GenericValue::Kind::kArray) {
      // `std::stoul` throws when the step is not a number, so a member name used on an array ends
      // the test with an exception and not with a null result.
      const size_t index = std::stoul(step);
      if (index < v->array.size()) {
        next = &v->array[index];
      } else if (add && i + 1 == path.size() && index == v->array.size()) {
        // With three elements in `custom`, the step "3" appends a fourth, while "4" would leave a
        // gap and gives null.
        next = &v->array.emplace_back();
      }
    } else if (v->kind == GenericValue::Kind::kObject) {
      for (auto& member : v->object) {
        // There is no early exit, so if a name occurs twice the last member is taken.
        if (member.first == step) next = &member.second;
      }
      // Only the last step may be created. A path whose middle is missing gives null, so a
      // mistyped path does not grow a branch of its own.
      if (!next && add && i + 1 == path.size()) {
        next = &v->object.emplace_back(step, GenericValue{}).second;
      }
    }
    v = next;
  }
  return v;
}

// The text of `base` with `change` made; empty when its path leads nowhere.
std::string Apply(const GenericValue& base, const Change& change) {
  // Works on a copy, so each change starts from the unchanged base and the changes cannot add up.
  GenericValue doc = base;
  std::vector<std::string> parent_path = change.path;
  parent_path.pop_back();
  GenericValue* parent = Find(&doc, parent_path, false);
  if (!parent) return "";
  if (change.rename || !change.json) {
    // Removing and renaming work by member name, so an array element cannot be removed this way;
    // such a change counts as one that could not be made.
    if (parent->kind != GenericValue::Kind::kObject) return "";
    auto& members = parent->object;
    for (auto it = members.begin(); it != members.end(); ++it) {
      if (it->first != change.path.back()) continue;
      if (change.rename) {
        // Renamed in place: the value and its position among the members stay as they were, so the
        // letter case of the name is the whole difference.
        it->first = change.rename;
      } else {
        // `erase` invalidates `it`; the loop has to be left before the next increment, which the
        // return below does.
        members.erase(it);
      }
      std::string text, err;
      EncodeGenericValue(doc, &text, &err);
      return text;
    }
    return "";
  }
  // Here `add` is true, so the same code replaces a value, adds an unknown member such as
  // `config`, or appends an extension object at {"custom", "3"}.
  GenericValue* target = Find(&doc, change.path, true);
  if (!target) return "";
  *target = GenericValue{};
  target->kind = GenericValue::Kind::kString;
  target->string = kPlaceholder;
  std::string text, err;
  if (!EncodeGenericValue(doc, &text, &err)) return "";
  // The search includes the quotes, so they are replaced too. With `json` as 2 the member becomes
  // the number 2 and not the text "2"; a row that wants a text brings its own quotes.
  const std::string quoted = std::string("\"") + kPlaceholder + "\"";
  const size_t at = text.find(quoted);
  if (at == std::string::npos) return "";
  return text.replace(at, quoted.size(), change.json);
}

// A document from a new GEN run over two files with a configuration that gives tags, decoded
// as a generic value. Empty text in `err` on success.
GenericValue BaseDocument(const TempDir& tmp, std::string* err) {
  WriteFile(tmp / "src/a.txt", "one\ntwo\n");
  WriteFile(tmp / "src/b.txt", "");
  // Gives `tags` two elements, so that the change at {"tags", "0"} replaces an existing tag in an
  // array.
  WriteFile(tmp / "cfg.ini", "[Vendrel]\ntags = x, y\n");
  const RunResult r =
      RunVendrel({"-t", "GEN", "-s", "src", "-o", "base.json", "-c", "cfg.ini"}, tmp.path());
  GenericValue doc;
  // The status comes first because base.json need not exist after a failed run. `err` is not
  // cleared here, so the caller passes it in empty, and on failure must not use the document
  // returned.
  if (r.status != 0) {
    *err = "GEN failed: " + r.out + r.err;
  } else if (!vendrel::DecodeGenericValue(ReadFile(tmp / "base.json"), &doc, err)) {
    *err = "not JSON: " + *err;
  }
  return doc;
}

// A document made by one change, and the validator's verdict on it.
struct Changed {
  std::string text;     // empty when the change could not be made
  std::string verdict;  // empty when the validator gave none
};

// Makes each change of `changes` to the base document, each in a file of its own, and
// validates them all in one run; the results come in the order of `changes`.
std::vector<Changed> MakeAndValidate(const std::vector<Change>& changes, std::string* report) {
  // The files live as long as this call. The results carry the text itself, so that the callers
  // can still read the documents back afterwards.
  TempDir tmp;
  std::string err;
  const GenericValue base = BaseDocument(tmp, &err);
  if (!err.empty()) {
    *report = err;
    // An empty result differs in size from `changes`, which is how both tests notice the failure;
    // they then print `report`.
    return {};
  }
  // Sized before anything is made, so entry i belongs to change i even when some changes are
  // skipped.
  std::vector<Changed> out(changes.size());
  std::vector<std::string> files;
  for (size_t i = 0; i < changes.size(); ++i) {
    out[i].text = Apply(base, changes[i]);
    // No file is written for a change that could not be made. Its verdict stays empty, which is
    // neither "valid" nor a text starting with "invalid at ", so both tests fail on it and do not
    // pass it over.
    if (out[i].text.empty()) continue;
    // Named after the index of the change and not the position in `files`: if change 4 is skipped,
    // the fifth file is change-5.json. The lookup below builds the same name from i.
    files.push_back(tmp / ("change-" + std::to_string(i) + ".json"));
    WriteFile(files.back(), out[i].text);
  }
  const auto verdicts = ValidateDefinitions(SourceSchemaPath(), files, report);
  for (size_t i = 0; i < changes.size(); ++i) {
    // Looked up with `find`, since a skipped change, or a file after the point where the validator
    // broke off, has no entry.
    const auto it = verdicts.find(tmp / ("change-" + std::to_string(i) + ".json"));
    if (it != verdicts.end()) out[i].verdict = it->second;
  }
  return out;
}

// Empty when Load's reader takes `text` and writes back the same document (members of the
// extension objects may come back in another order); otherwise what went wrong.
std::string RoundTripProblem(const std::string& text) {
  // The text goes through the definition's own reader and writer. Both versions are then decoded
  // as generic JSON and compared as values, so differences in blanks or in the spelling of escapes
  // do not count, while a lost or altered value does.
  vendrel::Vendrel v;
  std::string err, written;
  if (!vendrel::DecodeDefinition(text, &v, &err)) return "not read: " + err;
  if (!vendrel::EncodeDefinition(v, &written, &err)) return "not written: " + err;
  GenericValue before, after;
  if (!vendrel::DecodeGenericValue(text, &before, &err) ||
      !vendrel::DecodeGenericValue(written, &after, &err)) {
    return "not JSON: " + err;
  }
  return before == after ? "" : "written back otherwise:\n" + written;
}

// Serves as a whole path, to replace the resource itself, and as the start of the paths that
// `InResource` builds.
const std::vector<std::string> kResource0 = {"resources", "0"};

// Prefixes the path of the first resource: {"Hash", "value"} becomes {"resources", "0", "Hash",
// "value"}.
std::vector<std::string> InResource(std::vector<std::string> rest) {
  std::vector<std::string> path = kResource0;
  path.insert(path.end(), rest.begin(), rest.end());
  return path;
}

// Leads to a member of the first attribute of the first resource, which holds its record count;
// "value" gives {"resources", "0", "attributes", "0", "value"}.
std::vector<std::string> InCount(const char* member) {
  return InResource({"attributes", "0", member});
}

// Checks both directions for each document: the schema must accept it, and the reader must keep
// what it says. A form that the schema allows but the reader drops fails in the second
// expectation.
TEST(DefinitionSchema, DocumentsGenCouldWriteAreValid) {
  const std::string missing = ValidatorMissing();
  if (!missing.empty()) GTEST_SKIP() << missing;
  // The third field is JSON text, so a raw string such as R"("")" is the empty text with its
  // quotes. Index 3 of `custom` lies just past software (0), spatial (1) and temporal (2), so it
  // appends. Some rows sit on a limit: the length 9223372036854775807 is 2^63 - 1, whose successor
  // the next test expects to be refused, while the count, being a text, may be 2^64.
  const std::vector<Change> changes = {
      {"unchanged (members in byte order)", {"title"}, R"("")"},
      {"texts with escapes",
       {"title"},
       R"("1 \u003c 2 \u0026 \"q\" \\ \t \u001f \ufffd \u2028 é")"},
      {"tags absent", {"tags"}, "null"},
      {"tags empty", {"tags"}, "[]"},
      {"tags with an empty text", {"tags"}, R"(["", " b"])"},
      {"batch in exponent form", {"batch"}, "1e+21"},
      {"batch tiny", {"batch"}, "1e-7"},
      {"batch negative fraction", {"batch"}, "-2.009000000000001"},
      {"batch the largest double", {"batch"}, "1.7976931348623157e+308"},
      {"resources empty", {"resources"}, "[]"},
      {"resources absent", {"resources"}, "null"},
      {"attributes absent", InResource({"attributes"}), "null"},
      {"attributes empty", InResource({"attributes"}), "[]"},
      {"an attribute that is not the count", InResource({"attributes", "1"}),
       R"({"category": "x", "comparison": "GT", "function": "max", "name": "y", "value": "-1.5"})"},
      {"a large count", InCount("value"), R"("18446744073709551616")"},
      {"length zero", InResource({"length"}), "0"},
      {"length the largest 64-bit integer", InResource({"length"}), "9223372036854775807"},
      {"signed", InResource({"Hash", "signed"}), "true"},
      {"another algorithm name", InResource({"Hash", "algo"}), R"("")"},
      {"custom absent", {"custom"}, "null"},
      {"custom empty", {"custom"}, "[]"},
      {"a generic extension object",
       {"custom", "3"},
       R"({"extension": "mine", "list": [1, {"deep": null}], "n": 1.5})"},
      {"an object without extension", {"custom", "3"}, "{}"},
      {"the key record", {"custom", "3"}, R"({"extension": "vendrelNames", "names": "path"})"},
      {"software with a member more", {"custom", "0", "licence"}, R"("CC0")"},
      {"temporal dates set", {"custom", "2", "RunDate"}, R"("2021-03-04T05:06:07.5+10:00")"},
      {"stamp in year 0 on its leap day", {"modified"}, R"("0000-02-29T00:00:00Z")"},
      {"stamp on 29 February 2000", {"modified"}, R"("2000-02-29T12:00:00Z")"},
      {"stamp on the last day", {"modified"}, R"("9999-12-31T23:59:59.999999999-23:59")"},
      {"stamp with a fraction of one digit", {"modified"}, R"("2021-03-04T05:06:07.5+10:00")"},
      {"stamp with a fraction of 100 ns", {"modified"}, R"("2021-03-04T05:06:07.0000001Z")"},
      {"stamp on 30 April", InResource({"expires"}), R"("2021-04-30T00:00:00+05:45")"},
      {"stamp on 31 December", InResource({"issueDate"}), R"("2021-12-31T00:00:00-00:01")"},
  };
  std::string report;
  const std::vector<Changed> changed = MakeAndValidate(changes, &report);
  ASSERT_EQ(changed.size(), changes.size()) << report;
  for (size_t i = 0; i < changes.size(); ++i) {
    EXPECT_EQ(changed[i].verdict, "valid") << changes[i].what << "\n" << report;
    // What the schema takes, reading keeps.
    EXPECT_EQ(RoundTripProblem(changed[i].text), "") << changes[i].what;
  }
}

TEST(DefinitionSchema, BrokenDocumentsAreRejected) {
  const std::string missing = ValidatorMissing();
  if (!missing.empty()) GTEST_SKIP() << missing;
  // The digests are built from a known length so that each breaks one rule: 63 digits, 63 + 2 = 65
  // digits, and 64 digits that are wrong only in their case. They are named variables because the
  // rows below keep the bare `c_str()` pointers, which would dangle if they came from temporaries.
  const std::string hex63(63, 'a');
  const std::string digest63 = "\"" + hex63 + "\"";
  const std::string digest65 = "\"" + hex63 + "ab\"";
  const std::string digest_upper = "\"" + std::string(64, 'A') + "\"";
  // Each row should break one rule and keep the rest, or it no longer shows which rule refused it.
  // 29 February 1900 fails because 1900 is divisible by 100 but not by 400, while the test above
  // accepts that day in 2000. The rows ending in a line feed matter because `$` in a Python
  // pattern also matches just before a final line feed. A null third field removes the member, or
  // renames it when a fourth field follows.
  const std::vector<Change> changes = {
      // The digest and the record count.
      {"digest of 63 digits", InResource({"Hash", "value"}), digest63.c_str()},
      {"digest of 65 digits", InResource({"Hash", "value"}), digest65.c_str()},
      {"digest in upper case", InResource({"Hash", "value"}), digest_upper.c_str()},
      {"digest empty", InResource({"Hash", "value"}), R"("")"},
      {"digest then a line feed", InResource({"Hash", "value"}),
       R"("e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855\n")"},
      {"count that is a number", InCount("value"), "2"},
      {"count with a leading zero", InCount("value"), R"("02")"},
      {"count with a sign", InCount("value"), R"("+2")"},
      {"count negative", InCount("value"), R"("-1")"},
      {"count empty", InCount("value"), R"("")"},
      {"count with a fraction", InCount("value"), R"("2.0")"},
      {"count compared otherwise", InCount("comparison"), R"("GE")"},
      {"attribute value null", InCount("value"), "null"},
      // Members missing, added or in another letter case.
      {"no resources member", {"resources"}, nullptr},
      {"no custom member", {"custom"}, nullptr},
      {"no tags member", {"tags"}, nullptr},
      {"no Hash in a resource", InResource({"Hash"}), nullptr},
      {"no attributes in a resource", InResource({"attributes"}), nullptr},
      {"no value in the digest", InResource({"Hash", "value"}), nullptr},
      {"no value in the count", InCount("value"), nullptr},
      {"software without its version", {"custom", "0", "version"}, nullptr},
      {"spatial without its Town", {"custom", "1", "Town"}, nullptr},
      {"temporal without its RunDate", {"custom", "2", "RunDate"}, nullptr},
      {"a key record of name, which is never written",
       {"custom", "3"},
       R"({"extension": "vendrelNames", "names": "name"})"},
      {"a key record with a member more",
       {"custom", "3"},
       R"({"extension": "vendrelNames", "names": "path", "by": "me"})"},
      {"a key record without its key", {"custom", "3"}, R"({"extension": "vendrelNames"})"},
      {"a member more in the definition", {"config"}, "{}"},
      {"a member more in a resource", InResource({"size"}), "1"},
      {"a member more in the digest", InResource({"Hash", "bits"}), "256"},
      {"a member more in an attribute", InCount("unit"), R"("lines")"},
      {"Hash written hash", InResource({"Hash"}), nullptr, "hash"},
      {"title written Title", {"title"}, nullptr, "Title"},
      {"Region written region", {"custom", "1", "Region"}, nullptr, "region"},
      // Time stamps.
      {"30 February", {"modified"}, R"("2021-02-30T00:00:00Z")"},
      {"29 February of a common year", {"modified"}, R"("2021-02-29T00:00:00Z")"},
      {"29 February of 1900", {"modified"}, R"("1900-02-29T00:00:00Z")"},
      {"31 April", {"modified"}, R"("2021-04-31T00:00:00Z")"},
      {"month 13", {"modified"}, R"("2021-13-01T00:00:00Z")"},
      {"day 0", {"modified"}, R"("2021-01-00T00:00:00Z")"},
      {"hour 24", {"modified"}, R"("2021-01-01T24:00:00Z")"},
      {"minute 60", {"modified"}, R"("2021-01-01T23:60:00Z")"},
      {"leap second", {"modified"}, R"("2016-12-31T23:59:60Z")"},
      {"lower-case t", {"modified"}, R"("2021-01-01t00:00:00Z")"},
      {"lower-case z", {"modified"}, R"("2021-01-01T00:00:00z")"},
      {"a blank for the T", {"modified"}, R"("2021-01-01 00:00:00Z")"},
      {"no zone", {"modified"}, R"("2021-01-01T00:00:00")"},
      {"zone without colon", {"modified"}, R"("2021-01-01T00:00:00+0100")"},
      {"zone hour 24", {"modified"}, R"("2021-01-01T00:00:00+24:00")"},
      {"offset zero written +00:00", {"modified"}, R"("2021-01-01T00:00:00+00:00")"},
      {"offset zero written -00:00", {"modified"}, R"("2021-01-01T00:00:00-00:00")"},
      {"point without digits", {"modified"}, R"("2021-01-01T00:00:00.Z")"},
      {"ten fraction digits", {"modified"}, R"("2021-01-01T00:00:00.1234567891Z")"},
      {"fraction with a trailing zero", {"modified"}, R"("2021-01-01T00:00:00.50Z")"},
      {"fraction of zero", {"modified"}, R"("2021-01-01T00:00:00.0Z")"},
      {"two-digit year", {"modified"}, R"("21-01-01T00:00:00Z")"},
      {"five-digit year", {"modified"}, R"("10000-01-01T00:00:00Z")"},
      {"no seconds", {"modified"}, R"("2021-01-01T00:00Z")"},
      {"stamp then a line feed", {"modified"}, R"("2021-01-01T00:00:00Z\n")"},
      {"stamp empty", {"modified"}, R"("")"},
      {"stamp null", {"modified"}, "null"},
      {"stamp a number", {"modified"}, "0"},
      {"bad issue date", InResource({"issueDate"}), R"("2021-02-29T00:00:00Z")"},
      {"bad business date", {"custom", "2", "BusinessDate"}, R"("0001-01-01")"},
      // Other values.
      {"wrong content-type", {"content-type"}, R"("application/json")"},
      {"content-type in other letter case", {"content-type"}, R"("application/VND.vendrel.json")"},
      {"uid in upper case", {"uid"}, R"("3F552834-DB30-4BFA-AA62-34974750556C")"},
      {"uid not of version 4", InResource({"uid"}), R"("3f552834-db30-1bfa-aa62-34974750556c")"},
      {"uid without dashes", {"uid"}, R"("3f552834db304bfaaa6234974750556c")"},
      {"title null", {"title"}, "null"},
      {"publisher a number", {"publisher"}, "1"},
      {"tags a text", {"tags"}, R"("a, b")"},
      {"a tag that is a number", {"tags", "0"}, "1"},
      {"batch a text", {"batch"}, R"("0")"},
      {"batch null", {"batch"}, "null"},
      {"batch beyond a double", {"batch"}, "1e400"},
      {"length a text", InResource({"length"}), R"("8")"},
      {"length with a fraction", InResource({"length"}), "8.5"},
      {"length negative", InResource({"length"}), "-1"},
      {"length beyond 64 bits", InResource({"length"}), "9223372036854775808"},
      {"signed a text", InResource({"Hash", "signed"}), R"("false")"},
      {"signed a number", InResource({"Hash", "signed"}), "0"},
      {"Hash null", InResource({"Hash"}), "null"},
      {"resources an object", {"resources"}, "{}"},
      {"a resource null", kResource0, "null"},
      {"a resource a text", kResource0, R"("a.txt")"},
      {"attributes an object", InResource({"attributes"}), "{}"},
      {"custom an object", {"custom"}, "{}"},
      {"an extension that is a text", {"custom", "3"}, R"("software")"},
      {"an extension that is a number", {"custom", "3"}, "1"},
      {"an extension name that is a number", {"custom", "3"}, R"({"extension": 1})"},
      {"software version a number", {"custom", "0", "version"}, "3"},
      {"spatial country null", {"custom", "1", "country"}, "null"},
  };
  std::string report;
  const std::vector<Changed> changed = MakeAndValidate(changes, &report);
  // Guards the indexing below: when GEN or the decoding of its output fails, the result is empty
  // and `changed[i]` would be out of range.
  ASSERT_EQ(changed.size(), changes.size()) << report;
  for (size_t i = 0; i < changes.size(); ++i) {
    // `rfind` with position 0 can match only at the start, so 0 means the verdict begins with
    // these words. An empty verdict gives `npos` and fails, so a mistyped path or a validator that
    // did not start is not mistaken for a refusal.
    EXPECT_EQ(changed[i].verdict.rfind("invalid at ", 0), 0u)
        << changes[i].what << ": " << ShowLineBreaks(changed[i].verdict);
  }
}

}  // namespace
