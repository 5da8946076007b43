/*
 * Turns a plan into JSON text and back, and answers which paths fall in one part's share of the
 * walk. EncodePlan escapes the ranges' first paths on the way out; ReadPlan bounds the file's size
 * and hands its text to DecodePlan, which checks each range against the one before it. PartRange
 * relies on that ascending order: it copies two neighbouring first paths and compares with
 * CompareWalkOrder, the same comparison DecodePlan checks with. Nothing here keeps state between
 * calls.
 */
#include "vendrel/tasks/plan.h"

#include <algorithm>
#include <cmath>
#include <utility>

#include "vendrel/formats/custom.h"
#include "vendrel/formats/json.h"
#include "vendrel/base/paths.h"
#include "vendrel/base/textfile.h"
#include "vendrel/base/utf8.h"
#include "vendrel/tree/walk.h"

namespace vendrel {
namespace {

// A plan of kMaxParts ranges with long paths stays far below this.
constexpr size_t kMaxPlanBytes = size_t{64} << 20;
// Counts are written as JSON numbers, exact up to 2^53.
constexpr double kMaxCount = 9007199254740992.0;

// Whether `rel` lies below the directory `dir` (relative paths; "" is the root).
bool IsBelow(std::string_view rel, std::string_view dir) {
  if (dir.empty()) return !rel.empty();
  // The slash test keeps siblings apart: "ab/c" starts with "a" but is not below it, while "a/c"
  // is. A path is not below itself, hence the strict size comparison.
  return rel.size() > dir.size() && rel.compare(0, dir.size(), dir) == 0 &&
         rel[dir.size()] == '/';
}

// Splits at each slash and checks the names between, so a leading, trailing or doubled slash fails
// as an empty name: "/a", "a/" and "a//b" are all refused.
bool IsPlainRelative(std::string_view rel) {
  if (rel.empty()) return false;
  size_t start = 0;
  for (;;) {
    const size_t slash = rel.find('/', start);
    const std::string_view name =
        rel.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    if (name.empty() || name == "." || name == ".." || name.find('\0') != std::string_view::npos)
      return false;
    if (slash == std::string_view::npos) return true;
    start = slash + 1;
  }
}

// Accepts lower-case hexadecimal only and does not look at the version digit.
bool IsUid(std::string_view s) {
  if (s.size() != 36) return false;
  for (size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (c != '-') return false;
    } else if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) {
      return false;
    }
  }
  return true;
}

bool Count(const GenericValue& object, std::string_view key, int64_t* out, std::string* err) {
  const GenericValue* v = MemberOf(object, key);
  // Written as !(number >= 0) so that a NaN is refused too. The upper bound comes before the cast
  // to int64_t, which would be undefined for a number out of its range.
  if (v == nullptr || v->kind != GenericValue::Kind::kNumber || !(v->number >= 0) ||
      v->number > kMaxCount || std::floor(v->number) != v->number) {
    err->assign(1, '"').append(key).append("\" is not a count");
    return false;
  }
  *out = static_cast<int64_t>(v->number);
  return true;
}

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

}  // namespace

std::string PlanSource(const Plan& plan, const std::string& cwd) {
  return plan.absolute_source.empty() ? AbsolutePath(plan.source, cwd) : plan.absolute_source;
}

// `k` must be below the number of ranges, as the index is not checked. A missing first path means
// "from the start" for part 0 but "past every file" for a later part, so only the latter sets
// empty_.
PartRange::PartRange(const Plan& plan, size_t k) {
  if (k > 0) {
    from_ = plan.ranges[k].first;
    empty_ = !from_.has_value();
  }
  // When the next range is empty it has no first path, so before_ stays absent and this part runs
  // to the end of the walk.
  if (k + 1 < plan.ranges.size()) before_ = plan.ranges[k + 1].first;
}

bool PartRange::Holds(std::string_view rel) const {
  if (empty_) return false;
  if (from_ && CompareWalkOrder(rel, *from_) < 0) return false;
  return !before_ || CompareWalkOrder(rel, *before_) < 0;
}

// A directory may sort before the range and still lead into it: with from_ "b/c", the directory
// "b" comes earlier but has to be entered to get to "b/c". Holds would say no for it.
bool PartRange::Reaches(std::string_view rel) const {
  if (empty_) return false;
  // Everything below `rel` comes after it and before whatever follows it outside it.
  if (from_ && CompareWalkOrder(rel, *from_) < 0 && !IsBelow(*from_, rel)) return false;
  return !before_ || CompareWalkOrder(rel, *before_) < 0;
}

std::string EscapePlanPath(std::string_view path) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(path.size());
  size_t i = 0;
  while (i < path.size()) {
    const unsigned char c = static_cast<unsigned char>(path[i]);
    size_t len = 1;
    if (c >= 0x80) len = DecodeUtf8(path.substr(i));
    // '%' is escaped as well, or a name that really contains "%41" would read back as "A". A
    // length of 0 from DecodeUtf8 marks a byte that starts no valid sequence; only that byte is
    // escaped, and decoding resumes at the next one.
    if (c == '%' || c < 0x20 || c == 0x7f || len == 0) {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
      ++i;
      continue;
    }
    out.append(path.substr(i, len));
    i += len;
  }
  return out;
}

// On failure `path` is left with what was decoded up to the bad escape.
bool UnescapePlanPath(std::string_view text, std::string* path) {
  path->clear();
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      path->push_back(text[i]);
      continue;
    }
    // Digits past the end count as -1, so a text cut short, such as "a%4", fails instead of being
    // read out of bounds.
    const int hi = i + 1 < text.size() ? HexDigit(text[i + 1]) : -1;
    const int lo = i + 2 < text.size() ? HexDigit(text[i + 2]) : -1;
    if (hi < 0 || lo < 0) return false;
    path->push_back(static_cast<char>(hi * 16 + lo));
    // Skips the two digits; the loop's own step passes the '%'.
    i += 2;
  }
  return true;
}

// The totals are summed from the ranges here, and DecodePlan does not read them back.
std::string EncodePlan(const Plan& plan) {
  GenericValue doc;
  doc.kind = GenericValue::Kind::kObject;
  int64_t files = 0, bytes = 0;
  GenericValue ranges;
  ranges.kind = GenericValue::Kind::kArray;
  for (const PlanRange& r : plan.ranges) {
    GenericValue range;
    range.kind = GenericValue::Kind::kObject;
    range.object.emplace_back("bytes", GenericNumber(static_cast<double>(r.bytes)));
    range.object.emplace_back("files", GenericNumber(static_cast<double>(r.files)));
    GenericValue first;  // null when absent
    if (r.first) first = GenericText(EscapePlanPath(*r.first));
    range.object.emplace_back("first", std::move(first));
    range.object.emplace_back("work", GenericNumber(static_cast<double>(r.work)));
    ranges.array.push_back(std::move(range));
    files += r.files;
    bytes += r.bytes;
  }
  // Members in byte order, as generic objects keep them.
  if (!plan.absolute_source.empty()) {
    doc.object.emplace_back("absoluteSource", GenericText(plan.absolute_source));
  }
  doc.object.emplace_back("bytes", GenericNumber(static_cast<double>(bytes)));
  doc.object.emplace_back("content-type", GenericText(std::string(kPlanContentType)));
  doc.object.emplace_back("files", GenericNumber(static_cast<double>(files)));
  doc.object.emplace_back("parts", GenericNumber(static_cast<double>(plan.ranges.size())));
  doc.object.emplace_back("ranges", std::move(ranges));
  doc.object.emplace_back("source", GenericText(plan.source));
  doc.object.emplace_back("uid", GenericText(plan.uid));
  std::string text, err;
  EncodeGenericValue(doc, &text, &err);  // texts and finite numbers only: cannot fail
  text.push_back('\n');
  return text;
}

// A text that is not JSON leaves `plan` untouched; a later failure leaves it partly filled, so it
// is usable only after true.
bool DecodePlan(std::string_view text, Plan* plan, std::string* err) {
  GenericValue doc;
  if (!DecodeGenericValue(text, &doc, err)) return false;
  *plan = Plan();
  if (doc.kind != GenericValue::Kind::kObject) {
    *err = "not a JSON object";
    return false;
  }
  const GenericValue* type = MemberOf(doc, "content-type");
  if (type == nullptr || type->kind != GenericValue::Kind::kString ||
      type->string != kPlanContentType) {
    *err = "not a plan (content-type is not \"" + std::string(kPlanContentType) + "\")";
    return false;
  }
  const GenericValue* uid = MemberOf(doc, "uid");
  if (uid == nullptr || uid->kind != GenericValue::Kind::kString || !IsUid(uid->string)) {
    *err = "\"uid\" is not an identifier";
    return false;
  }
  plan->uid = uid->string;
  const GenericValue* source = MemberOf(doc, "source");
  if (source == nullptr || source->kind != GenericValue::Kind::kString) {
    *err = "\"source\" is not a text";
    return false;
  }
  plan->source = source->string;
  if (const GenericValue* absolute = MemberOf(doc, "absoluteSource"); absolute != nullptr) {
    // Comparing the path with its own cleaned form refuses one that CleanPath would change, as
    // PlanSource returns this text without cleaning it again.
    if (absolute->kind != GenericValue::Kind::kString || absolute->string.empty() ||
        absolute->string.front() != '/' || CleanPath(absolute->string) != absolute->string) {
      *err = "\"absoluteSource\" is not an absolute, cleaned path";
      return false;
    }
    plan->absolute_source = absolute->string;
  }
  int64_t parts = 0;
  if (!Count(doc, "parts", &parts, err)) return false;
  const GenericValue* ranges = MemberOf(doc, "ranges");
  if (parts < 1 || static_cast<size_t>(parts) > kMaxParts) {
    *err = "\"parts\" is not from 1 to " + std::to_string(kMaxParts);
    return false;
  }
  if (ranges == nullptr || ranges->kind != GenericValue::Kind::kArray ||
      ranges->array.size() != static_cast<size_t>(parts)) {
    *err = "\"ranges\" does not hold one range per part";
    return false;
  }
  for (size_t k = 0; k < ranges->array.size(); ++k) {
    const GenericValue& r = ranges->array[k];
    const std::string at = "range " + std::to_string(k) + ": ";
    PlanRange range;
    // Count leaves its reason in `err`, and the next statement puts the range in front: range 3:
    // "files" is not a count.
    if (r.kind != GenericValue::Kind::kObject || !Count(r, "files", &range.files, err) ||
        !Count(r, "bytes", &range.bytes, err) || !Count(r, "work", &range.work, err)) {
      *err = at + (r.kind != GenericValue::Kind::kObject ? "not an object" : *err);
      return false;
    }
    const GenericValue* first = MemberOf(r, "first");
    if (first != nullptr && first->kind == GenericValue::Kind::kString) {
      std::string path;
      // Unescaping comes first so that the name checks see the real bytes: "a%2F%2Fb" becomes
      // "a//b" and is refused.
      if (!UnescapePlanPath(first->string, &path) || !IsPlainRelative(path)) {
        *err = at + "\"first\" is not a plain relative path";
        return false;
      }
      range.first = std::move(path);
    } else if (first == nullptr || first->kind != GenericValue::Kind::kNull) {
      *err = at + "\"first\" is neither a path nor null";
      return false;
    }
    if (k == 0 && range.first) {
      *err = at + "the first range has a first path";
      return false;
    }
    if (k > 0) {
      const std::optional<std::string>& before = plan->ranges.back().first;
      // Range 0 never has a first path, so a missing one before range 1 is normal. From range 2 on
      // it means the ranges have ended: the firsts null, null, "c" fail at range 2.
      const bool after_end = k > 1 && !before;
      // Equal paths are refused too, since two ranges with the same start would leave the earlier
      // one holding nothing.
      if (range.first && (after_end || (before && CompareWalkOrder(*before, *range.first) >= 0))) {
        *err = at + "\"first\" does not come after the range before";
        return false;
      }
    }
    plan->ranges.push_back(std::move(range));
  }
  return true;
}

bool ReadPlan(const std::string& path, Plan* plan, std::string* err) {
  TextLimits limits;
  // One byte above the bound, so that the size test below can tell a text that is too long:
  // 67,108,864 bytes pass, 67,108,865 do not.
  limits.max_bytes = kMaxPlanBytes + 1;
  TextFile file = ReadTextFile(path, limits);
  if (file.outcome != TextFile::kRead) {
    *err = file.err;
    return false;
  }
  if (file.text.size() > kMaxPlanBytes) {
    *err = "plan " + path + ": larger than a plan can be";
    return false;
  }
  std::string why;
  if (!DecodePlan(file.text, plan, &why)) {
    *err = "plan " + path + ": " + why;
    return false;
  }
  return true;
}

}  // namespace vendrel
