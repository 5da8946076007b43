/*
 * Makes one part definition of a plan, and writes and reads the marks by which a part is known.
 * ProcessPart settles the plan, the index and the source tree first, then gives RunGeneration a
 * filter for the part's range and a finish step that completes the PartMark. The mark goes out
 * twice: as a title that can be recognised in a file's first bytes, and as a record among the
 * custom values that also carries settings, counts and the list's digest. Writers and readers of
 * both forms sit here side by side and must be changed together.
 */
#include "vendrel/tasks/part.h"

#include <dirent.h>

#include <algorithm>
#include <charconv>
#include <variant>

#include "vendrel/base/ascii.h"
#include "vendrel/base/fatal.h"
#include "vendrel/tasks/generate.h"
#include "vendrel/formats/json.h"
#include "vendrel/formats/list_digest.h"
#include "vendrel/base/logging.h"
#include "vendrel/tasks/output_kind.h"
#include "vendrel/base/paths.h"
#include "vendrel/formats/placer.h"
#include "vendrel/formats/threads.h"
#include "vendrel/base/workdir.h"

namespace vendrel {
namespace {

// What a part's resources are built from beyond the files, one line each: parts whose
// values differ would not merge into what one run makes.
struct Setting {
  // The key under which the value stands in a part's record. Renaming one makes parts already
  // written differ from a new run's settings.
  const char* name;
  std::string (*value)(const configuration& c);
};
// The rows may stand in any sequence, as PartSettings sorts them. A new option that changes what a
// resource looks like needs a row here, or parts made with different values of it would pass as
// alike.
const Setting kSettings[] = {
    {"author", [](const configuration& c) { return c.author; }},
    {"encoding", [](const configuration& c) { return c.encoding; }},
    {"expires", [](const configuration& c) { return c.expires; }},
    {"hashAlgorithm", [](const configuration& c) { return c.hashAlgorithm; }},
    // What a resource's DocumentName and Url are: the file's name or its path.
    {"names", [](const configuration& c) { return c.names; }},
    {"signed", [](const configuration& c) {
       // Records whether a key file is set, not which one, so its path may differ from node to
       // node.
       return std::string(c.signKey_File.empty() ? "false" : "true");
     }},
    {"state", [](const configuration& c) { return c.state; }},
    // The zone every modification time is shown in.
    {"TZ", [](const configuration&) { return Loadenv("TZ", ""); }},
};

// The value of the record's "extension" member, by which HasPartRecord and ReadPartRecord pick it
// out from other custom values.
constexpr std::string_view kExtension = "vendrelPart";
// PartTitle spells these words out itself, so a change here has to be made there too.
constexpr std::string_view kTitleStart = "vendrel part ";
// Counts are written as JSON numbers, exact up to 2^53.
constexpr double kMaxCount = 9007199254740992.0;

// Takes whole numbers from 0 to 2^53. Written as !(x >= 0), the test refuses NaN as well as
// negatives, and the range is checked before the cast because converting a double that does not
// fit is undefined. 3.5 casts to 3, which is not 3.5, and is refused.
bool Count(const GenericValue* v, uint64_t* out) {
  if (v == nullptr || v->kind != GenericValue::Kind::kNumber || !(v->number >= 0) ||
      v->number > kMaxCount || static_cast<double>(static_cast<uint64_t>(v->number)) != v->number)
    return false;
  *out = static_cast<uint64_t>(v->number);
  return true;
}

// Whether `path` is a directory that can be listed and holds no entry at all.
bool HoldsNoEntry(const std::string& path) {
  DIR* d = ::opendir(path.c_str());
  // A path that cannot be listed counts as not empty, so ProcessPart does not blame an empty tree
  // and goes on to the generation.
  if (d == nullptr) return false;
  bool empty = true;
  // Stops at the first entry other than "." and "..", so a large directory costs no more than a
  // small one.
  for (const dirent* e; empty && (e = ::readdir(d)) != nullptr;) {
    const std::string_view name = e->d_name;
    empty = name == "." || name == "..";
  }
  ::closedir(d);
  return empty;
}

bool IsText(const GenericValue* v) { return v != nullptr && v->kind == GenericValue::Kind::kString; }

// Reads, from `*at` within `text`, a JSON string without escapes into `*out`; false at
// anything else (an escape included: no key or title a part opens with holds one).
bool PlainString(std::string_view text, size_t* at, std::string_view* out) {
  if (*at >= text.size() || text[*at] != '"') return false;
  // Looks for a backslash or a quote, whichever comes first: a backslash means an escape, and
  // nothing found means the text was cut inside the string. In both cases `*at` and `*out` stay as
  // they were.
  const size_t end = text.find_first_of("\\\"", *at + 1);
  if (end == std::string_view::npos || text[end] != '"') return false;
  *out = text.substr(*at + 1, end - *at - 1);
  *at = end + 1;
  return true;
}

void SkipBlanks(std::string_view text, size_t* at) {
  while (*at < text.size() &&
         (text[*at] == ' ' || text[*at] == '\n' || text[*at] == '\r' || text[*at] == '\t'))
    ++*at;
}

// As Count, but bounded by kMaxParts, for the part's index and the number of parts.
bool Index(const GenericValue* v, size_t* out) {
  if (v == nullptr || v->kind != GenericValue::Kind::kNumber || !(v->number >= 0) ||
      v->number > static_cast<double>(kMaxParts) || static_cast<size_t>(v->number) != v->number)
    return false;
  *out = static_cast<size_t>(v->number);
  return true;
}

// A decimal index without sign or blanks, below `parts`.
bool ParseIndex(std::string_view text, size_t* out) {
  // Nine digits are at most 999999999, which fits a size_t, so from_chars below cannot overflow
  // and its result needs no check.
  if (text.empty() || text.size() > 9) return false;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
  }
  std::from_chars(text.data(), text.data() + text.size(), *out);
  return true;
}

}  // namespace

// Sorted by name in byte order, the order in which an object read back holds its members, so the
// list can be compared with the settings of a record. Capitals sort first: "TZ" comes before
// "author".
std::vector<std::pair<std::string, std::string>> PartSettings(const configuration& config) {
  std::vector<std::pair<std::string, std::string>> settings;
  for (const Setting& s : kSettings) settings.emplace_back(s.name, s.value(config));
  std::sort(settings.begin(), settings.end());
  return settings;
}

// The option goes before the Slurm variable and that before the Kubernetes one; an empty value
// counts as not given. `from` remembers which was used, for the message. With 4 parts, "3" is
// taken and "4" is refused.
bool PartIndex(const std::string& option, size_t parts, size_t* k, std::string* err) {
  std::string text = option, from = "--part";
  if (text.empty()) {
    // The task's own index, whatever the array's first one: `--array=K` runs part K again.
    if (!(text = Loadenv("SLURM_ARRAY_TASK_ID", "")).empty()) {
      from = "SLURM_ARRAY_TASK_ID";
    } else if (!(text = Loadenv("JOB_COMPLETION_INDEX", "")).empty()) {
      from = "JOB_COMPLETION_INDEX";
    } else {
      *err =
          "Missing 'part' parameter: give --part K, or run as a task of a Slurm array "
          "(SLURM_ARRAY_TASK_ID) or of a Kubernetes Indexed Job (JOB_COMPLETION_INDEX)";
      return false;
    }
  }
  size_t index = 0;
  if (!ParseIndex(text, &index) || index >= parts) {
    *err = "Invalid part from " + from + ": '" + text + "': the plan has parts 0 to " +
           std::to_string(parts - 1);
    return false;
  }
  *k = index;
  return true;
}

// Parts count from 0, so the last of 16 is "vendrel part 15 of 16, plan ..." and not 16 of 16.
// PartTitleOf takes this text apart again.
std::string PartTitle(const PartMark& mark) {
  return "vendrel part " + std::to_string(mark.part) + " of " + std::to_string(mark.parts) +
         ", plan " + mark.plan;
}

// Works on a head that may end anywhere: `*mark` is set only when the whole title was read, and
// then only its part, parts and plan, since a title holds no more.
bool PartTitleOf(std::string_view head, PartMark* mark) {
  // The leading members, while they are texts: the title among them, and a content type,
  // where there is one, that is the definition's.
  size_t at = 0;
  SkipBlanks(head, &at);
  if (at >= head.size() || head[at] != '{') return false;
  ++at;
  std::string_view title;
  bool titled = false;
  for (;;) {
    SkipBlanks(head, &at);
    std::string_view key, value;
    // Leaving the loop is no failure. A value that is not a plain string, or the end of the head,
    // ends the search, and a title met before it still counts.
    if (!PlainString(head, &at, &key)) break;
    SkipBlanks(head, &at);
    if (at >= head.size() || head[at] != ':') break;
    ++at;
    SkipBlanks(head, &at);
    if (!PlainString(head, &at, &value)) break;
    if (key == "content-type" && !EqualsIgnoringAsciiCase(value, kDefinitionContentType)) {
      return false;
    }
    if (key == "title") {
      title = value;
      titled = true;
    }
    SkipBlanks(head, &at);
    if (at >= head.size() || head[at] != ',') break;
    ++at;
  }
  if (!titled || title.substr(0, kTitleStart.size()) != kTitleStart) return false;
  title.remove_prefix(kTitleStart.size());
  // For "3 of 16, plan ab", what is left after the start, `of` is 1 and `plan` is 7: the index is
  // "3", the count is the 2 characters from 5, "16", and the plan is what follows from 14, "ab".
  const size_t of = title.find(" of ");
  const size_t plan = title.find(", plan ");
  if (of == std::string_view::npos || plan == std::string_view::npos || plan < of) return false;
  PartMark m;
  if (!ParseIndex(title.substr(0, of), &m.part) ||
      !ParseIndex(title.substr(of + 4, plan - of - 4), &m.parts)) {
    return false;
  }
  m.plan = std::string(title.substr(plan + 7));
  if (m.plan.empty()) return false;
  *mark = std::move(m);
  return true;
}

// Copies the mark as it stands, so every field must be filled before the call.
GenericValue PartRecord(const PartMark& mark) {
  GenericValue settings;
  settings.kind = GenericValue::Kind::kObject;
  for (const auto& [name, value] : mark.settings) settings.object.emplace_back(name, GenericText(value));
  GenericValue record;
  record.kind = GenericValue::Kind::kObject;
  // Members in byte order, as an object read back holds them.
  record.object.emplace_back("extension", GenericText(std::string(kExtension)));
  record.object.emplace_back("listSha256", GenericText(mark.list_sha256));
  record.object.emplace_back("part", GenericNumber(static_cast<double>(mark.part)));
  record.object.emplace_back("parts", GenericNumber(static_cast<double>(mark.parts)));
  record.object.emplace_back("plan", GenericText(mark.plan));
  record.object.emplace_back("resources", GenericNumber(static_cast<double>(mark.resources)));
  record.object.emplace_back("settings", std::move(settings));
  // Left out when nothing is shared: ReadPartRecord refuses a count below 1, so a written zero
  // would make the whole record unreadable.
  if (mark.shared > 0) {
    GenericValue shared;
    shared.kind = GenericValue::Kind::kObject;
    shared.object.emplace_back("count", GenericNumber(static_cast<double>(mark.shared)));
    shared.object.emplace_back("earlier", GenericText(mark.shared_earlier));
    shared.object.emplace_back("later", GenericText(mark.shared_later));
    record.object.emplace_back("shared", std::move(shared));
  }
  record.object.emplace_back("source", GenericText(mark.source));
  return record;
}

// Asks for the extension alone, so a part whose record is otherwise malformed still counts as a
// part and is not taken for a plain definition.
bool HasPartRecord(const List<CustomValue>& custom) {
  if (!custom) return false;
  for (const CustomValue& c : *custom) {
    const GenericValue* g = std::get_if<GenericValue>(&c);
    if (g == nullptr || g->kind != GenericValue::Kind::kObject) continue;
    if (IsText(MemberOf(*g, "extension")) && MemberOf(*g, "extension")->string == kExtension)
      return true;
  }
  return false;
}

std::string PartNotGrown(const std::string& path) {
  return "Output is a part, not a definition to grow (MERGE takes the parts): " + path;
}

bool ReadPartRecord(const List<CustomValue>& custom, PartMark* mark) {
  if (!custom) return false;
  for (const CustomValue& c : *custom) {
    const GenericValue* g = std::get_if<GenericValue>(&c);
    if (g == nullptr || g->kind != GenericValue::Kind::kObject) continue;
    const GenericValue* ext = MemberOf(*g, "extension");
    if (ext == nullptr || ext->kind != GenericValue::Kind::kString || ext->string != kExtension)
      continue;
    // Filled aside and moved out at the end, so `*mark` is untouched on false. The first record
    // with the extension decides: if it is malformed, the search ends there and later values are
    // not tried.
    PartMark m;
    const GenericValue* plan = MemberOf(*g, "plan");
    const GenericValue* settings = MemberOf(*g, "settings");
    if (!Index(MemberOf(*g, "part"), &m.part) || !Index(MemberOf(*g, "parts"), &m.parts) ||
        plan == nullptr || plan->kind != GenericValue::Kind::kString || settings == nullptr ||
        settings->kind != GenericValue::Kind::kObject) {
      return false;
    }
    const GenericValue* source = MemberOf(*g, "source");
    const GenericValue* digest = MemberOf(*g, "listSha256");
    if (!IsText(source) || !IsText(digest) || !Count(MemberOf(*g, "resources"), &m.resources)) {
      return false;
    }
    m.source = source->string;
    m.list_sha256 = digest->string;
    m.plan = plan->string;
    for (const auto& [name, value] : settings->object) {
      // PartSettings yields texts only, so a value of another kind makes the record invalid.
      if (value.kind != GenericValue::Kind::kString) return false;
      m.settings.emplace_back(name, value.string);
    }
    if (const GenericValue* shared = MemberOf(*g, "shared"); shared != nullptr) {
      const GenericValue* count = MemberOf(*shared, "count");
      const GenericValue* earlier = MemberOf(*shared, "earlier");
      const GenericValue* later = MemberOf(*shared, "later");
      if (shared->kind != GenericValue::Kind::kObject || count == nullptr ||
          count->kind != GenericValue::Kind::kNumber || !(count->number >= 1) ||
          count->number > 9007199254740992.0 ||
          static_cast<double>(static_cast<uint64_t>(count->number)) != count->number ||
          earlier == nullptr || earlier->kind != GenericValue::Kind::kString ||
          later == nullptr || later->kind != GenericValue::Kind::kString) {
        return false;
      }
      m.shared = static_cast<uint64_t>(count->number);
      m.shared_earlier = earlier->string;
      m.shared_later = later->string;
    }
    *mark = std::move(m);
    return true;
  }
  return false;
}

// `*source` is the path this run walks and `*plan_source` the one the part records, so a part's
// record names the plan's tree however the path was typed.
bool PartSource(const Plan& plan, const std::string& given, std::string* source,
                std::string* plan_source, std::string* err) {
  // The part describes the tree its plan cut, by whatever path this node reaches it: the
  // paths are compared as they are written, links not resolved.
  const std::string cwd = LogicalWorkingDirectory();
  *plan_source = PlanSource(plan, cwd);
  // With no path given, the plan's own spelling is kept if it leads to the plan's source from this
  // working directory; otherwise the absolute path is used, as a relative one would lead
  // elsewhere.
  if (given.empty()) {
    *source = AbsolutePath(plan.source, cwd) == *plan_source ? plan.source : *plan_source;
    return true;
  }
  if (const std::string absolute = AbsolutePath(given, cwd); absolute != *plan_source) {
    *err = "Not the plan's source: " + absolute + " (the plan's: " + *plan_source + ")";
    return false;
  }
  *source = given;
  return true;
}

bool ProcessPart(const std::string& ConfigPath, const std::string& SourcePath,
                 const std::string& TargetPath, const std::string& PlanPath,
                 const std::string& part) {
  Plan plan;
  std::string err;
  if (!ReadPlan(PlanPath, &plan, &err)) {
    WriteLog(err);
    Panic("Unable to read plan: " + PlanPath);
  }
  PartMark mark;
  mark.plan = plan.uid;
  mark.parts = plan.ranges.size();
  // Has to follow the reading of the plan, which gives the number of parts, and come before
  // `plan.ranges` is indexed below.
  if (!PartIndex(part, mark.parts, &mark.part, &err)) Panic(err);
  std::string source;
  if (!PartSource(plan, SourcePath, &source, &mark.source, &err)) Panic(err);
  const int64_t counted = plan.ranges[mark.part].files;
  // An empty tree is an error only where the plan counts files for this part; a part with a count
  // of 0 goes on.
  if (counted > 0 && HoldsNoEntry(source)) {
    Panic("No file in '" + source + "', where the plan counts " + std::to_string(counted) +
          (counted == 1 ? " file" : " files") + " of part " + std::to_string(mark.part) +
          ": is the tree there on this node?");
  }
  RefuseOutputOfOtherKind(TargetPath, OutputKind::kPart, ThreadCount());
  const PartRange range(plan, mark.part);
  GenerationSteps run;
  run.fresh = true;
  // Directories and files are asked different questions: Reaches decides for a directory, Holds
  // for a file. Both lambdas refer to locals of this function, so they must not be called after it
  // returns.
  run.filter = [&range](std::string_view rel, bool is_directory) {
    return is_directory ? range.Reaches(rel) : range.Holds(rel);
  };
  // Completes the mark from what generation has produced. The order matters: settings, shared
  // names, count and digest go in first, because PartRecord at the end copies them.
  run.finish = [&mark](Vendrel& v, const SharedNames& shared, const ResourcePlacer& list) {
    mark.settings = PartSettings(v.config);
    // MERGE adds these to the files that the later parts' resources leave undescribed.
    mark.shared = shared.count();
    mark.shared_earlier = shared.first_earlier();
    mark.shared_later = shared.first_later();
    // The list's bytes do not depend on the members around it: its text is made once here
    // for the digest, and once more by the save. A value that cannot be written fails the
    // save, which says so.
    mark.resources = list.size();
    ResourceListDigest digest;
    std::string write_err;
    // Writes to the digest instead of a file: each piece of the list is fed in and dropped, so the
    // text is not gathered in memory here.
    WriteDefinition(
        v,
        [&digest](std::string_view piece, std::string*) {
          digest.Feed(piece);
          return true;
        },
        &write_err, ThreadCount(), &list);
    mark.list_sha256 = digest.HexDigest();
    v.Title = PartTitle(mark);
    // Custom values already present are kept; the record is added after them.
    if (!v.Custom) v.Custom.emplace();
    v.Custom->push_back(PartRecord(mark));
  };
  return RunGeneration(ConfigPath, source, TargetPath, run);
}

}  // namespace vendrel
