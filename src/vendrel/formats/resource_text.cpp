// The text is matched against the writer's layout literally: the members' keys with their
// separators and indentation as fixed strings, the values checked to be in the form the
// writer gives the value they read as (a string as EscapeJsonString writes it, a time stamp
// as FormatTimestamp does, an integer as to_chars does). The top level is walked by a small
// scanner of strings and brackets; the rest of the definition is read afterwards by the
// caller from `rest`, which is valid JSON exactly when the whole text is (an element in the
// writer's form is a valid value). A long list is cut into pieces at element boundaries found
// by their first line, each piece matched on a thread; the pieces, each a run of whole
// elements in the writer's form that starts where the one before ended, make up the list.
#include "vendrel/formats/resource_text.h"

#include <charconv>
#include <cstring>
#include <functional>

#include "vendrel/base/ordered.h"
#include "vendrel/base/timestamp.h"
#include "vendrel/formats/json.h"
#include "vendrel/formats/json_read.h"
#include "vendrel/formats/json_scalar.h"
#include "vendrel/formats/keyindex.h"
#include "vendrel/formats/matchkey.h"

namespace vendrel {
namespace {

// A piece of a long list is at least this long.
constexpr size_t kPieceBytes = size_t{1} << 20;

// `n` blanks.
std::string Blanks(int n) { return std::string(static_cast<size_t>(n), ' '); }

// ",\n" (or "\n" for the first member), the indentation, the quoted key and ": ".
std::string Member(int indent, std::string_view key, bool first = false) {
  return std::string(first ? "\n" : ",\n") + Blanks(indent) + "\"" + std::string(key) + "\": ";
}

// The fixed text between the values of an element of a definition's resource list (the list
// at level 1: the element's '{' indented by 8, its members by 12, those of its Hash and its
// attributes' elements by 16, the attributes' members by 20).
struct Layout {
  std::string first_element = "\n" + Blanks(8);
  std::string next_element = ",\n" + Blanks(8);
  std::string list_end = "\n" + Blanks(4) + "]";
  std::string title = "{" + Member(12, "title", true);
  std::string uid = Member(12, "uid");
  std::string document_name = Member(12, "documentName");
  std::string issue_date = Member(12, "issueDate");
  std::string modified = Member(12, "modified");
  std::string expires = Member(12, "expires");
  std::string state = Member(12, "state");
  std::string author = Member(12, "author");
  std::string length = Member(12, "length");
  std::string hash_algo = Member(12, "Hash") + "{" + Member(16, "algo", true);
  std::string hash_value = Member(16, "value");
  std::string hash_signed = Member(16, "signed");
  std::string description = "\n" + Blanks(12) + "}" + Member(12, "description");
  std::string url = Member(12, "url");
  std::string version = Member(12, "version");
  std::string content_type = Member(12, "content-type");
  std::string encoding = Member(12, "encoding");
  std::string compression = Member(12, "compression");
  std::string encryption = Member(12, "encryption");
  std::string attributes = Member(12, "attributes");
  std::string first_attribute = "\n" + Blanks(16);
  std::string next_attribute = ",\n" + Blanks(16);
  std::string category = "{" + Member(20, "category", true);
  std::string attribute_name = Member(20, "name");
  std::string function = Member(20, "function");
  std::string comparison = Member(20, "comparison");
  std::string attribute_value = Member(20, "value");
  std::string attribute_end = "\n" + Blanks(16) + "}";
  std::string attributes_end = "\n" + Blanks(12) + "]";
  std::string element_end = "\n" + Blanks(8) + "}";
  // Where a piece of a long list may start: the separator before an element and its first
  // line, which stand only there in a list in the writer's form.
  std::string cut = next_element + title;
};

const Layout& TheLayout() {
  static const Layout layout;
  return layout;
}

// Compares what EscapeJsonString writes with a text, piece by piece.
struct SameAs {
  std::string_view want;
  size_t at = 0;
  bool same = true;
  void Raw(const char* s, size_t n) {
    same = same && at + n <= want.size() && std::memcmp(want.data() + at, s, n) == 0;
    at += n;
  }
  bool Whole() const { return same && at == want.size(); }
};

// Whether `value` is written as `token` (its quotes included).
bool WrittenAs(std::string_view value, std::string_view token) {
  SameAs out{token};
  EscapeJsonString(value, out);
  return out.Whole();
}

// Matches the elements of a list in the writer's form, from a position of `t`.
class ElementMatcher {
 public:
  ElementMatcher(std::string_view t, size_t at) : t_(t), at_(at), layout_(TheLayout()) {}

  size_t at() const { return at_; }

  bool Next(std::string_view s) const {
    return t_.size() - at_ >= s.size() && std::memcmp(t_.data() + at_, s.data(), s.size()) == 0;
  }
  bool Lit(std::string_view s) {
    if (!Next(s)) return false;
    at_ += s.size();
    return true;
  }

  // A string in its written form; its value into `*value` when not null.
  bool String(std::string* value = nullptr) {
    std::string_view raw;
    if (!StringToken(&raw, value)) return false;
    return true;
  }

  bool Time() {
    std::string_view raw;
    if (!StringToken(&raw, nullptr) || raw.size() < 2) return false;
    const std::string_view inner = raw.substr(1, raw.size() - 2);
    if (inner.find('\\') != std::string_view::npos) return false;
    Timestamp ts;
    if (!ParseTimestamp(inner, &ts, nullptr)) return false;
    char buf[kMaxTimestampText];
    std::string err;
    const size_t n = FormatTimestamp(ts, buf, &err);
    return n == inner.size() && std::memcmp(buf, inner.data(), n) == 0;
  }

  bool Integer() {
    const size_t from = at_;
    if (at_ < t_.size() && t_[at_] == '-') ++at_;
    const size_t digits = at_;
    while (at_ < t_.size() && t_[at_] >= '0' && t_[at_] <= '9') ++at_;
    const size_t n = at_ - digits;
    if (n == 0 || (n > 1 && t_[digits] == '0') || (t_[from] == '-' && n == 1 && t_[digits] == '0')) {
      return false;
    }
    int64_t value;
    const auto r = std::from_chars(t_.data() + from, t_.data() + at_, value);
    return r.ec == std::errc() && r.ptr == t_.data() + at_;
  }

  bool Bool() { return Lit("true") || Lit("false"); }

  bool Attributes() {
    const Layout& l = layout_;
    if (Lit("null") || Lit("[]")) return true;
    if (!Lit("[")) return false;
    for (bool first = true;; first = false) {
      if (!Lit(first ? l.first_attribute : l.next_attribute)) return false;
      if (!(Lit(l.category) && String() && Lit(l.attribute_name) && String() &&
            Lit(l.function) && String() && Lit(l.comparison) && String() &&
            Lit(l.attribute_value) && String() && Lit(l.attribute_end))) {
        return false;
      }
      if (Next(l.next_attribute)) continue;
      return Lit(l.attributes_end);
    }
  }

  // One element, '{' to '}', at the current position.
  bool Element(ResourceText* e) {
    const Layout& l = layout_;
    const size_t from = at_;
    std::string url;
    if (!(Lit(l.title) && String() && Lit(l.uid) && String() && Lit(l.document_name) &&
          String(&e->name) && Lit(l.issue_date) && Time() && Lit(l.modified) && Time() &&
          Lit(l.expires) && Time() && Lit(l.state) && String() && Lit(l.author) && String() &&
          Lit(l.length) && Integer() && Lit(l.hash_algo) && String() && Lit(l.hash_value) &&
          String() && Lit(l.hash_signed) && Bool() && Lit(l.description) && String() &&
          Lit(l.url) && String(&url) && Lit(l.version) && String() && Lit(l.content_type) &&
          String() && Lit(l.encoding) && String() && Lit(l.compression) && String() &&
          Lit(l.encryption) && String() && Lit(l.attributes) && Attributes() &&
          Lit(l.element_end))) {
      return false;
    }
    if (url.size() != kFileScheme.size() + e->name.size() ||
        url.compare(0, kFileScheme.size(), kFileScheme) != 0 ||
        url.compare(kFileScheme.size(), std::string::npos, e->name) != 0) {
      return false;
    }
    e->text = t_.substr(from, at_ - from);
    e->hash = KeyIndex::Hash(MatchKey(e->name, url));
    return true;
  }

 private:
  // The string token at the current position, quotes included, into `*raw`, when it is
  // written as the value it reads as; the value into `*value` when not null.
  bool StringToken(std::string_view* raw, std::string* value) {
    if (at_ >= t_.size() || t_[at_] != '"') return false;
    const auto* b = reinterpret_cast<const unsigned char*>(t_.data());
    size_t q = SkipWriteSafe(b, at_ + 1, t_.size());
    if (q < t_.size() && t_[q] == '"') {  // nothing but bytes written as they are
      *raw = t_.substr(at_, q + 1 - at_);
      if (value != nullptr) value->assign(t_.data() + at_ + 1, q - at_ - 1);
      at_ = q + 1;
      return true;
    }
    // Find the closing quote past any escapes.
    bool escapes = false;
    while (q < t_.size() && t_[q] != '"') {
      if (t_[q] == '\\') {
        escapes = true;
        ++q;
      }
      ++q;
    }
    if (q >= t_.size()) return false;
    const std::string_view token = t_.substr(at_, q + 1 - at_);
    std::string read;
    if (escapes) {
      // Read as the reader reads it, then written again.
      JsonReader reader(token);
      GenericValue g;
      if (!reader.WholeGeneric(&g) || g.kind != GenericValue::Kind::kString) return false;
      read = std::move(g.string);
    } else {
      read.assign(token.substr(1, token.size() - 2));
    }
    if (!WrittenAs(read, token)) return false;
    *raw = token;
    if (value != nullptr) *value = std::move(read);
    at_ = q + 1;
    return true;
  }

  std::string_view t_;
  size_t at_;
  const Layout& layout_;
};

// Walks `t` from `at` outside strings at the depth `depth` of nested objects and lists. Finds
// the first top-level member "resources" whose value is a list (its '[' into `*list`) when
// `list` is not null; otherwise refuses a top-level member "resources". Either way refuses a
// top-level key with an escape (it might read as "resources"). Meant for valid JSON; on other
// text the caller's reading of the rest fails anyway.
bool WalkTopLevel(std::string_view t, size_t at, int depth, size_t* list) {
  const size_t n = t.size();
  while (at < n) {
    const char c = t[at];
    if (c == '"') {
      const size_t from = at + 1;
      bool escapes = false;
      for (++at; at < n && t[at] != '"'; ++at) {
        if (t[at] == '\\') {
          escapes = true;
          ++at;
        }
      }
      if (at >= n) return false;
      const std::string_view s = t.substr(from, at - from);
      ++at;
      if (depth != 1) continue;
      size_t p = at;
      while (p < n && (t[p] == ' ' || t[p] == '\n' || t[p] == '\r' || t[p] == '\t')) ++p;
      if (p >= n || t[p] != ':') continue;  // a value, not a key
      if (escapes) return false;
      if (s != "resources") continue;
      if (list == nullptr) return false;
      for (++p; p < n && (t[p] == ' ' || t[p] == '\n' || t[p] == '\r' || t[p] == '\t');) ++p;
      if (p >= n || t[p] != '[') return false;
      *list = p;
      return true;
    }
    if (c == '{' || c == '[') ++depth;
    if (c == '}' || c == ']') --depth;
    ++at;
  }
  return list == nullptr;
}

// A run of elements from `begin` (the list's first element when `first`, else the ',' before
// one) up to `cut` (where the next piece starts) or the list's end.
struct Piece {
  size_t begin = 0;
  size_t cut = std::string_view::npos;
  bool first = false;
  bool ok = false;
  bool ended = false;  // the list's end was met; `end` is past its ']'
  size_t end = 0;
  std::vector<ResourceText> elements;
};

void MatchPiece(std::string_view t, Piece* piece) {
  const Layout& l = TheLayout();
  ElementMatcher m(t, piece->begin);
  for (bool first = piece->first;; first = false) {
    if (!m.Lit(first ? l.first_element : l.next_element)) return;
    ResourceText& e = piece->elements.emplace_back();
    if (!m.Element(&e)) return;
    if (m.at() == piece->cut) break;
    if (m.at() > piece->cut) return;
    if (m.Next(l.list_end)) {
      piece->ended = true;
      piece->end = m.at() + l.list_end.size();
      break;
    }
  }
  piece->ok = true;
}

}  // namespace

size_t ResourceListOpen(std::string_view text) {
  size_t open = 0;
  return WalkTopLevel(text, 0, 0, &open) ? open : std::string_view::npos;
}

bool ScanResourceList(std::string_view text, size_t threads, ResourceListText* out) {
  size_t open = 0;
  if (!WalkTopLevel(text, 0, 0, &open)) return false;
  // The pieces: cut where an element starts, at about equal lengths of the text after '['.
  const size_t span = text.size() - open;
  size_t count = std::min(std::max<size_t>(threads, 1), span / kPieceBytes);
  if (count == 0) count = 1;
  std::vector<Piece> pieces(1);
  pieces[0].begin = open + 1;
  pieces[0].first = true;
  const std::string& cut = TheLayout().cut;
  for (size_t k = 1; k < count; ++k) {
    const size_t at = text.find(cut, std::max(open + k * (span / count), pieces.back().begin + 1));
    if (at == std::string_view::npos) break;
    pieces.back().cut = at;
    pieces.emplace_back().begin = at;
  }
  RunOrdered(
      pieces.size(), threads, pieces.size(), [&](size_t k) { MatchPiece(text, &pieces[k]); },
      [](size_t) { return true; });
  // The pieces up to the one that met the list's end make the list; any after it were cut
  // in the text beyond.
  size_t end = 0;
  size_t used = 0;
  while (used < pieces.size()) {
    const Piece& p = pieces[used++];
    if (!p.ok) return false;
    if (p.ended) {
      end = p.end;
      break;
    }
  }
  if (end == 0) return false;
  if (!WalkTopLevel(text, end, 1, nullptr)) return false;
  out->list = text.substr(open, end - open);
  out->rest.reserve(text.size() - out->list.size() + 2);
  out->rest.assign(text.substr(0, open)).append("[]").append(text.substr(end));
  size_t total = 0;
  for (size_t k = 0; k < used; ++k) total += pieces[k].elements.size();
  out->elements.clear();
  out->elements.reserve(total);
  for (size_t k = 0; k < used; ++k) {
    for (ResourceText& e : pieces[k].elements) out->elements.push_back(std::move(e));
  }
  return true;
}

bool ReadResourceText(std::string_view element, Resource* out) {
  std::string text = "{\"resources\": [";
  text.append(element).append("]}");
  Vendrel v;
  std::string err;
  if (!DecodeDefinition(text, &v, &err) || !v.Resources || v.Resources->size() != 1) {
    return false;
  }
  *out = std::move(v.Resources->front());
  return true;
}

}  // namespace vendrel
