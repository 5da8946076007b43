/*
 * Parses JSON text in one forward pass over p_, building a GenericValue tree, or merely checking
 * the syntax when there is no target. Any is the main loop: it picks a case by the first byte of a
 * value, keeps open containers on stack_, and leaves the tokens to String, NumberToken and
 * Literal. Strings that need decoding pass through StringRest and Escape into scratch_, which a
 * later string overwrites, so the text is copied out before that. A false return travels straight
 * up to the caller, with the failure met first in err_.
 */
#include "vendrel/formats/json_read.h"

#include <algorithm>
#include <charconv>
#include <cstdio>

#include "vendrel/base/utf8.h"

namespace vendrel {
namespace {

// A number token that from_chars reports out of range: true when it is below the smallest
// double (it then reads as zero), false when it is beyond the largest.
bool Underflows(std::string_view tok) {
  // The token has already passed NumberToken, so it is not empty and a digit follows the
  // exponent's sign.
  size_t i = tok[0] == '-' ? 1 : 0;
  // Decimal exponent of the first significant digit.
  int64_t lead = 0;
  bool seen = false, before_point = true;
  int64_t int_digits = 0, frac_zeros = 0;
  for (; i < tok.size() && tok[i] != 'e' && tok[i] != 'E'; ++i) {
    char c = tok[i];
    if (c == '.') {
      before_point = false;
      continue;
    }
    if (before_point) {
      if (seen || c != '0') {
        seen = true;
        ++int_digits;
      }
    } else if (!seen) {
      if (c == '0') {
        ++frac_zeros;
      } else {
        seen = true;
      }
    }
  }
  // "123" has three integer digits and gives 2; "0.00012" has three zeros after the point and
  // gives -4.
  lead = int_digits > 0 ? int_digits - 1 : -frac_zeros - 1;
  int64_t exp = 0;
  bool negative = false;
  if (i < tok.size()) {
    ++i;
    if (tok[i] == '+' || tok[i] == '-') negative = tok[i++] == '-';
    for (; i < tok.size(); ++i) {
      // Digits stop counting once exp reaches 1000000000, so an exponent of any length cannot
      // overflow int64_t.
      if (exp < 1000000000) exp = exp * 10 + (tok[i] - '0');
    }
  }
  // The sign alone decides, as out-of-range numbers lie far from 1: "1e-400" gives -400 and
  // underflows, "1e400" gives 400 and does not.
  return lead + (negative ? -exp : exp) < 0;
}

}  // namespace

std::string JsonReader::Shorten(std::string_view s) {
  constexpr size_t kMax = 40;
  if (s.size() <= kMax) return std::string(s);
  return std::string(s.substr(0, kMax)) + "...";
}

bool JsonReader::WholeGeneric(GenericValue* v) {
  SkipWs();
  return Any(v) && AtEnd();
}

bool JsonReader::Fail(const char* at, const std::string& what, std::string_view expected) {
  if (err_.empty()) {
    err_ = "json: " + what + " at offset " + std::to_string(at - begin_);
    if (!expected.empty()) {
      err_ += " (expected ";
      err_ += expected;
      err_ += ')';
    }
  }
  return false;
}

std::string JsonReader::Found(const char* at) const {
  if (at >= end_) return "unexpected end of input";
  // Without the unsigned cast, a byte such as 0xe9 could be sign-extended and print as 0xffffffe9.
  unsigned char c = static_cast<unsigned char>(*at);
  char buf[40];
  if (c >= 0x20 && c < 0x7F) {
    std::snprintf(buf, sizeof buf, "unexpected character '%c'", c);
  } else {
    std::snprintf(buf, sizeof buf, "unexpected byte 0x%02x", c);
  }
  return buf;
}

bool JsonReader::AtEnd() {
  SkipWs();
  if (p_ == end_) return true;
  // For "1 2" this reports the character '2' at offset 2.
  return Fail(p_, Found(p_) + " after the document", "nothing more");
}

bool JsonReader::TooDeep() {
  return Fail(p_, "nesting deeper than " + std::to_string(kMaxJsonDepth) + " levels");
}

bool JsonReader::Literal(std::string_view word) {
  for (char c : word) {
    // p_ moves byte by byte, so the failure points at the first wrong one: offset 3 for "trux".
    // What follows the word is left to Next or AtEnd, which refuse the x of "truex".
    if (p_ >= end_ || *p_ != c) return Unexpected(std::string("the literal ") + std::string(word));
    ++p_;
  }
  return true;
}

bool JsonReader::Hex4(const char* at, uint32_t* v) {
  if (end_ - at < 4) return false;
  uint32_t x = 0;
  for (int i = 0; i < 4; ++i) {
    char c = at[i];
    // Each digit shifts the earlier ones up four bits: "00e9" goes 0, 0, 0xe, 0xe9. The result is
    // stored only when all four are valid.
    x <<= 4;
    if (c >= '0' && c <= '9') {
      x |= static_cast<uint32_t>(c - '0');
    } else if (c >= 'a' && c <= 'f') {
      x |= static_cast<uint32_t>(c - 'a' + 10);
    } else if (c >= 'A' && c <= 'F') {
      x |= static_cast<uint32_t>(c - 'A' + 10);
    } else {
      return false;
    }
  }
  *v = x;
  return true;
}

// The part of a string from the first byte that needs a closer look: escapes, bytes beyond
// ASCII (ill-formed UTF-8 becomes U+FFFD, one per byte), control characters (refused).
bool JsonReader::StringRest(std::string_view* out) {
  // String has already put the plain start of the text into scratch_ and left p_ at the byte that
  // stopped it, so this loop only appends.
  for (;;) {
    if (p_ >= end_) return Fail(p_, "unexpected end of input inside a string");
    unsigned char c = static_cast<unsigned char>(*p_);
    if (c == '"') {
      ++p_;
      *out = scratch_;
      return true;
    }
    if (c == '\\') {
      if (!Escape()) return false;
    } else if (c < 0x20) {
      char buf[48];
      std::snprintf(buf, sizeof buf, "control character 0x%02x inside a string", c);
      return Fail(p_, buf);
    } else if (c < 0x80) {
      // The byte at p_ is already known to be plain; starting after it means each round moves
      // forward.
      const char* q = SkipReadPlain(p_ + 1, end_);
      scratch_.append(p_, q);
      p_ = q;
    } else {
      const size_t n = DecodeUtf8(std::string_view(p_, static_cast<size_t>(end_ - p_)));
      if (n == 0) {
        scratch_ += kReplacementUtf8;
        // Going on by a single byte keeps a cut-off sequence from swallowing the closing quote
        // after it.
        ++p_;
      } else {
        scratch_.append(p_, n);
        p_ += n;
      }
    }
  }
}

bool JsonReader::Escape() {
  // Kept at the backslash, so that a bad escape is reported where it starts although p_ has moved
  // on.
  const char* at = p_;
  if (end_ - p_ < 2) return Fail(end_, "unexpected end of input inside a string");
  char e = p_[1];
  p_ += 2;
  switch (e) {
    case '"':
    case '\\':
    case '/':
      scratch_ += e;
      return true;
    case 'b':
      scratch_ += '\b';
      return true;
    case 'f':
      scratch_ += '\f';
      return true;
    case 'n':
      scratch_ += '\n';
      return true;
    case 'r':
      scratch_ += '\r';
      return true;
    case 't':
      scratch_ += '\t';
      return true;
    case 'u':
      break;
    default:
      return Fail(at, "invalid escape in a string");
  }
  uint32_t cp;
  if (!Hex4(p_, &cp)) return Fail(at, "invalid \\u escape in a string");
  p_ += 4;
  if (cp >= 0xD800 && cp < 0xDC00) {
    // A high surrogate counts only with a low one right after it; alone it is U+FFFD and
    // whatever follows is read on its own.
    uint32_t lo;
    // Six bytes are the backslash, the u and four digits. If any test fails, p_ stays put and the
    // next Escape call reads, or refuses, that second escape itself.
    if (end_ - p_ >= 6 && p_[0] == '\\' && p_[1] == 'u' && Hex4(p_ + 2, &lo) && lo >= 0xDC00 &&
        lo < 0xE000) {
      p_ += 6;
      AppendUtf8(0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00), &scratch_);
    } else {
      scratch_ += kReplacementUtf8;
    }
  } else if (cp >= 0xDC00 && cp < 0xE000) {
    // A low surrogate with no high one before it has no UTF-8 form of its own.
    scratch_ += kReplacementUtf8;
  } else {
    AppendUtf8(cp, &scratch_);
  }
  return true;
}

bool JsonReader::NumberToken(std::string_view* tok, bool* integer) {
  const char* start = p_;
  if (*p_ == '-') ++p_;
  if (p_ < end_ && *p_ == '0') {
    // A leading zero ends the integer part: of "01" only "0" is taken, and the 1 is then refused
    // as an unexpected character by whatever reads on.
    ++p_;
  } else if (p_ < end_ && *p_ >= '1' && *p_ <= '9') {
    while (p_ < end_ && *p_ >= '0' && *p_ <= '9') ++p_;
  } else {
    return Unexpected("a digit");
  }
  *integer = true;
  if (p_ < end_ && *p_ == '.') {
    ++p_;
    *integer = false;
    if (p_ >= end_ || *p_ < '0' || *p_ > '9') return Unexpected("a digit");
    while (p_ < end_ && *p_ >= '0' && *p_ <= '9') ++p_;
  }
  if (p_ < end_ && (*p_ == 'e' || *p_ == 'E')) {
    ++p_;
    *integer = false;
    if (p_ < end_ && (*p_ == '+' || *p_ == '-')) ++p_;
    if (p_ >= end_ || *p_ < '0' || *p_ > '9') return Unexpected("a digit");
    while (p_ < end_ && *p_ >= '0' && *p_ <= '9') ++p_;
  }
  *tok = std::string_view(start, static_cast<size_t>(p_ - start));
  return true;
}

bool JsonReader::ToDouble(const char* at, std::string_view tok, double* out) {
  double d;
  // The end pointer needs no check because the grammar was checked before; the only error left is
  // a number out of range, which leaves d unset.
  auto r = std::from_chars(tok.data(), tok.data() + tok.size(), d);
  if (r.ec == std::errc()) {
    *out = d;
    return true;
  }
  if (Underflows(tok)) {
    *out = tok[0] == '-' ? -0.0 : 0.0;
    return true;
  }
  return Fail(at,
              "number " + Shorten(tok) + " is beyond the range of a 64-bit floating-point number");
}

bool JsonReader::Any(GenericValue* root) {
  stack_.clear();
  GenericValue* target = root;
  for (;;) {
    // Reached with p_ at the end for texts such as "[1," or an object cut off after a colon.
    if (p_ >= end_) return Unexpected("a value");
    const char* at = p_;
    switch (*p_) {
      case '{':
      case '[': {
        const bool object = *p_ == '{';
        bool empty = false;
        if (!Open(object ? '}' : ']', &empty)) return false;
        if (target) {
          target->kind = object ? GenericValue::Kind::kObject : GenericValue::Kind::kArray;
        }
        // Open has already read the closing bracket and left the level, so an empty container gets
        // no frame and counts as a complete value.
        if (empty) break;
        // The pointer in the frame stays valid while the container is open: its parent's vector
        // grows only after this frame is popped.
        stack_.push_back(Frame{target, object});
        if (object ? !MemberStart(&target) : !ElementStart(&target)) return false;
        continue;
      }
      case '"': {
        std::string_view s;
        if (!String(&s)) return false;
        if (target) {
          target->kind = GenericValue::Kind::kString;
          // Copied at once, since s may view scratch_.
          target->string.assign(s);
        }
        break;
      }
      case 't':
      case 'f': {
        const bool value = *p_ == 't';
        if (!Literal(value ? "true" : "false")) return false;
        if (target) {
          target->kind = GenericValue::Kind::kBool;
          target->boolean = value;
        }
        break;
      }
      case 'n':
        if (!Literal("null")) return false;
        if (target) target->kind = GenericValue::Kind::kNull;
        break;
      default: {
        if (*p_ != '-' && (*p_ < '0' || *p_ > '9')) return Unexpected("a value");
        std::string_view tok;
        bool integer;
        if (!NumberToken(&tok, &integer)) return false;
        // Without a target only the grammar is checked, so 1e400 passes here but fails when a
        // value is built.
        if (target) {
          target->kind = GenericValue::Kind::kNumber;
          if (!ToDouble(at, tok, &target->number)) return false;
        }
        break;
      }
    }
    // A value is complete: go on to its next sibling, closing finished containers.
    for (;;) {
      if (stack_.empty()) return true;
      Frame& f = stack_.back();
      bool more = false;
      if (!Next(f.object ? '}' : ']', &more)) return false;
      if (more) {
        // target still points at the child just finished; the next slot has to be made in the
        // container.
        target = f.container;
        if (f.object ? !MemberStart(&target) : !ElementStart(&target)) return false;
        break;
      }
      // Sorting waits for the closing brace because it moves members, which would break pointers
      // to a child still being filled.
      if (f.object && f.container) SortMembers(f.container);
      // The closed container is itself a complete value of its parent, so the loop goes round
      // again: in [[1],2] the inner ']' is followed by the outer ','.
      stack_.pop_back();
    }
  }
}

// Reads a member's key and colon inside the object `*target`; `*target` becomes the slot
// for the member's value. p_ stands at the value.
bool JsonReader::MemberStart(GenericValue** target) {
  if (p_ >= end_ || *p_ != '"') return Unexpected("a member name");
  std::string_view key;
  // The key may view scratch_; Colon reads no string, so it is still intact when copied below.
  if (!String(&key) || !Colon()) return false;
  if (*target) {
    auto& members = (*target)->object;
    members.emplace_back(std::string(key), GenericValue{});
    *target = &members.back().second;
  }
  return true;
}

bool JsonReader::ElementStart(GenericValue** target) {
  if (*target) *target = &(*target)->array.emplace_back();
  return true;
}

// Members in ascending byte order of their keys; of equal keys the last one read stays.
void JsonReader::SortMembers(GenericValue* v) {
  auto& m = v->object;
  bool sorted = true;
  // The strict comparison makes equal neighbours count as unsorted, so the early return also
  // proves that there are no duplicates.
  for (size_t i = 1; i < m.size() && sorted; ++i) sorted = m[i - 1].first < m[i].first;
  if (sorted) return;
  // Stability keeps equal keys in reading order, so the last of a run is the last one read. Keys
  // b:1, a:2, b:3 become a:2, b:1, b:3, and the loop below leaves a:2, b:3.
  std::stable_sort(m.begin(), m.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  size_t out = 0;
  for (size_t i = 0; i < m.size(); ++i) {
    if (i + 1 < m.size() && m[i + 1].first == m[i].first) continue;  // a later one wins
    // Moves go only to lower slots already dealt with, so the keys still to be compared are
    // intact; the test avoids moving a member onto itself.
    if (out != i) m[out] = std::move(m[i]);
    ++out;
  }
  m.erase(m.begin() + static_cast<std::ptrdiff_t>(out), m.end());
}

// On failure `*out` may hold the part built so far; `*err` is written only then.
bool DecodeGenericValue(std::string_view text, GenericValue* out, std::string* err) {
  JsonReader r(text);
  if (r.WholeGeneric(out)) return true;
  *err = r.error();
  return false;
}

}  // namespace vendrel
