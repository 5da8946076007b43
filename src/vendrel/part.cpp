/*
 * Makes one part of a plan and reads back what a part says of itself. ProcessPart settles which
 * part to make, runs generation over that part's range alone and, in the finish step, stamps the
 * definition with a title and a record in Custom. Both carry the plan, the part and the number of
 * parts: PartTitleOf recognises a part from its first bytes without loading it, while
 * ReadPartRecord takes the settings and shared names from a loaded definition. Either reader fills
 * the caller's mark only when it succeeds.
 */
#include "vendrel/part.h"

#include <algorithm>
#include <charconv>
#include <variant>

#include "vendrel/generate.h"
#include "vendrel/logging.h"
#include "vendrel/placer.h"

namespace vendrel {
namespace {

// What a part's resources are built from beyond the files, one line each: parts whose
// values differ would not merge into what one run makes.
struct Setting {
  const char* name;
  std::string (*value)(const configuration& c);
};
// MERGE compares the whole list from PartSettings with the one in the part, so adding, removing or
// renaming an entry makes it refuse parts written before the change.
const Setting kSettings[] = {
    {"author", [](const configuration& c) { return c.author; }},
    {"encoding", [](const configuration& c) { return c.encoding; }},
    {"expires", [](const configuration& c) { return c.expires; }},
    {"hashAlgorithm", [](const configuration& c) { return c.hashAlgorithm; }},
    // What a resource's DocumentName and Url are: the file's name or its path.
    {"names", [](const configuration& c) { return c.names; }},
    {"signed", [](const configuration& c) {
       // Records only whether a key file is configured, so its path does not enter the comparison.
       return std::string(c.signKey_File.empty() ? "false" : "true");
     }},
    {"state", [](const configuration& c) { return c.state; }},
    // The zone every modification time is shown in.
    {"TZ", [](const configuration&) { return Loadenv("TZ", ""); }},
};

constexpr std::string_view kExtension = "vendrelPart";
// Has to match the start of a saved definition byte for byte, indentation included, and end with
// the words PartTitle begins with; if either side changes alone, PartTitleOf no longer recognises
// parts.
constexpr std::string_view kTitleHead =
    "{\n    \"content-type\": \"application/vnd.vendrel.json\",\n    \"title\": \"vendrel part ";

// The negated comparison also refuses NaN, and the range is tested before the cast because casting
// an out-of-range double is undefined. The last test refuses fractions: 2.5 casts to 2, which
// differs.
bool Index(const GenericValue* v, size_t* out) {
  if (v == nullptr || v->kind != GenericValue::Kind::kNumber || !(v->number >= 0) ||
      v->number > static_cast<double>(kMaxParts) || static_cast<size_t>(v->number) != v->number)
    return false;
  *out = static_cast<size_t>(v->number);
  return true;
}

// A decimal index without sign or blanks, below `parts`.
bool ParseIndex(std::string_view text, size_t* out) {
  // Nine digits reach at most 999999999, which fits in size_t, so from_chars below cannot overflow
  // and its result needs no check. Leading zeros pass: "007" gives 7.
  if (text.empty() || text.size() > 9) return false;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
  }
  std::from_chars(text.data(), text.data() + text.size(), *out);
  return true;
}

}  // namespace

std::vector<std::pair<std::string, std::string>> PartSettings(const configuration& config) {
  std::vector<std::pair<std::string, std::string>> settings;
  for (const Setting& s : kSettings) settings.emplace_back(s.name, s.value(config));
  // MERGE compares the lists element by element, so both sides need one order whatever the order
  // of the table. Byte order puts "TZ" before "author".
  std::sort(settings.begin(), settings.end());
  return settings;
}

// An explicit option wins over the environment, and the Slurm variable over the Kubernetes one; an
// empty variable counts as absent. `*k` is written only on success.
bool PartIndex(const std::string& option, size_t parts, size_t* k, std::string* err) {
  std::string text = option, from = "--part";
  int64_t offset = 0;
  if (text.empty()) {
    if (!(text = Loadenv("SLURM_ARRAY_TASK_ID", "")).empty()) {
      from = "SLURM_ARRAY_TASK_ID";
      const std::string min = Loadenv("SLURM_ARRAY_TASK_MIN", "");
      size_t m = 0;
      if (!min.empty() && !ParseIndex(min, &m)) {
        *err = "Invalid SLURM_ARRAY_TASK_MIN: '" + min + "'";
        return false;
      }
      // Slurm arrays need not start at 0, so the lowest task number is taken off: with a minimum
      // of 1, task 3 makes part 2. The offset stays 0 for the other two sources.
      offset = static_cast<int64_t>(m);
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
  // The index is compared with the offset first, so the subtraction cannot go below zero: with a
  // minimum of 1, task 0 is refused here.
  if (!ParseIndex(text, &index) || static_cast<int64_t>(index) < offset ||
      static_cast<size_t>(static_cast<int64_t>(index) - offset) >= parts) {
    *err = "Invalid part from " + from + ": '" + text + "'" +
           (offset != 0 ? " (less SLURM_ARRAY_TASK_MIN " + std::to_string(offset) + ")" : "") +
           ": the plan has parts 0 to " + std::to_string(parts - 1);
    return false;
  }
  *k = static_cast<size_t>(static_cast<int64_t>(index) - offset);
  return true;
}

std::string PartTitle(const PartMark& mark) {
  return "vendrel part " + std::to_string(mark.part) + " of " + std::to_string(mark.parts) +
         ", plan " + mark.plan;
}

bool PartTitleOf(std::string_view head, PartMark* mark) {
  if (head.substr(0, kTitleHead.size()) != kTitleHead) return false;
  head.remove_prefix(kTitleHead.size());
  const size_t quote = head.find('"');
  // The caller may pass only the first bytes of a file; a title whose closing quote is not among
  // them is not recognised.
  if (quote == std::string_view::npos) return false;
  const std::string_view title = head.substr(0, quote);
  const size_t of = title.find(" of ");
  const size_t plan = title.find(", plan ");
  // In "2 of 5, plan abc", " of " is found at 1 and ", plan " at 6, so the count is the one
  // character at 5 and the plan starts at 13. As " of " holds no comma, the two matches cannot
  // overlap, and with the order checked the length plan - of - 4 is never negative.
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

GenericValue PartRecord(const PartMark& mark) {
  GenericValue settings;
  settings.kind = GenericValue::Kind::kObject;
  // Keeps the sorted order of PartSettings, which ReadPartRecord hands back unchanged for the
  // comparison in MERGE.
  for (const auto& [name, value] : mark.settings) settings.object.emplace_back(name, GenericText(value));
  GenericValue record;
  record.kind = GenericValue::Kind::kObject;
  record.object.emplace_back("extension", GenericText(std::string(kExtension)));
  record.object.emplace_back("part", GenericNumber(static_cast<double>(mark.part)));
  record.object.emplace_back("parts", GenericNumber(static_cast<double>(mark.parts)));
  record.object.emplace_back("plan", GenericText(mark.plan));
  record.object.emplace_back("settings", std::move(settings));
  // Without shared names the member is left out, and ReadPartRecord accepts a record that lacks
  // it.
  if (mark.shared > 0) {
    GenericValue shared;
    shared.kind = GenericValue::Kind::kObject;
    shared.object.emplace_back("count", GenericNumber(static_cast<double>(mark.shared)));
    shared.object.emplace_back("earlier", GenericText(mark.shared_earlier));
    shared.object.emplace_back("later", GenericText(mark.shared_later));
    record.object.emplace_back("shared", std::move(shared));
  }
  return record;
}

// The first Custom object with the part extension decides: other values are passed over, but a
// malformed part record ends the search with false instead of trying the next. Whether the plan
// and index are the expected ones is for the caller to compare.
bool ReadPartRecord(const Vendrel& v, PartMark* mark) {
  if (!v.Custom) return false;
  for (const CustomValue& c : *v.Custom) {
    const GenericValue* g = std::get_if<GenericValue>(&c);
    if (g == nullptr || g->kind != GenericValue::Kind::kObject) continue;
    const GenericValue* ext = MemberOf(*g, "extension");
    if (ext == nullptr || ext->kind != GenericValue::Kind::kString || ext->string != kExtension)
      continue;
    PartMark m;
    const GenericValue* plan = MemberOf(*g, "plan");
    const GenericValue* settings = MemberOf(*g, "settings");
    if (!Index(MemberOf(*g, "part"), &m.part) || !Index(MemberOf(*g, "parts"), &m.parts) ||
        plan == nullptr || plan->kind != GenericValue::Kind::kString || settings == nullptr ||
        settings->kind != GenericValue::Kind::kObject) {
      return false;
    }
    m.plan = plan->string;
    for (const auto& [name, value] : settings->object) {
      // One value that is not text refuses the whole record; skipping it would give MERGE an
      // incomplete list of settings.
      if (value.kind != GenericValue::Kind::kString) return false;
      m.settings.emplace_back(name, value.string);
    }
    if (const GenericValue* shared = MemberOf(*g, "shared"); shared != nullptr) {
      const GenericValue* count = MemberOf(*shared, "count");
      const GenericValue* earlier = MemberOf(*shared, "earlier");
      const GenericValue* later = MemberOf(*shared, "later");
      // The count travels as a double, exact for whole numbers up to 2^53, the limit tested here
      // before the cast to uint64_t. Zero is refused too, since PartRecord writes no member for
      // it, and so are NaN and fractions.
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
  // Has to come before the range is built, which needs a part number the plan has.
  if (!PartIndex(part, mark.parts, &mark.part, &err)) Panic(err);
  const PartRange range(plan, mark.part);
  GenerationRun run;
  run.fresh = true;
  // Holds `range` by reference, as the finish step holds `mark`; both live in this frame, so the
  // run must not be used after this function returns.
  run.filter = [&range](std::string_view rel, bool is_directory) {
    return is_directory ? range.Reaches(rel) : range.Holds(rel);
  };
  run.finish = [&mark](Vendrel& v, const SharedNames& shared) {
    // The settings come from the definition's own configuration, as this function knows only the
    // path of the file.
    mark.settings = PartSettings(v.config);
    // MERGE adds these to the files that the later parts' resources leave undescribed.
    mark.shared = shared.count();
    mark.shared_earlier = shared.first_earlier();
    mark.shared_later = shared.first_later();
    // Replaces the title the definition had, because MERGE finds parts by this text.
    v.Title = PartTitle(mark);
    if (!v.Custom) v.Custom.emplace();
    // Comes last because the record copies the settings and shared names filled in above. It is
    // appended, so other Custom values stay.
    v.Custom->push_back(PartRecord(mark));
  };
  return RunGeneration(ConfigPath, SourcePath, TargetPath, nullptr, run);
}

}  // namespace vendrel
