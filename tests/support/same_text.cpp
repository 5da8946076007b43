/*
 * Finds the first differing byte of two texts and shows a bounded, escaped window of each around
 * it. Both windows are cut at the same offset, so they line up in the report. Cutting comes before
 * escaping, so offsets count raw bytes.
 */
#include "support/same_text.h"

#include <algorithm>
#include <cstdio>
#include <string>

namespace testing_support {

namespace {

constexpr size_t kBefore = 20;  // bytes of excerpt before the first difference
constexpr size_t kExcerpt = 40;

std::string Excerpt(std::string_view text, size_t at) {
  // Avoids unsigned wrap near the start: at 50 gives from 30, at 5 gives 0.
  const size_t from = at > kBefore ? at - kBefore : 0;
  const std::string_view part = text.substr(std::min(from, text.size()), kExcerpt);
  std::string shown;
  if (from > 0) shown += "...";
  shown += "\"" + Escaped(part) + "\"";
  if (from + part.size() < text.size()) shown += "...";
  return shown + " (from offset " + std::to_string(from) + ")";
}

}  // namespace

std::string Escaped(std::string_view text) {
  std::string out;
  for (const char c : text) {
    // Where char is signed, a byte such as 0xe9 would be negative and print as ffffffe9.
    const unsigned char u = static_cast<unsigned char>(c);
    if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\t') {
      out += "\\t";
    } else if (c == '\\' || c == '"') {
      out += '\\';
      out += c;
    } else if (u < 0x20 || u >= 0x7f) {
      char hex[8];
      std::snprintf(hex, sizeof hex, "\\x%02x", u);
      out += hex;
    } else {
      out += c;
    }
  }
  return out;
}

::testing::AssertionResult SameText(std::string_view a, std::string_view b) {
  if (a == b) return ::testing::AssertionSuccess();
  // When one text is a prefix of the other, the scan stops here: "abc" against "abcd" gives offset
  // 3.
  const size_t common = std::min(a.size(), b.size());
  size_t at = 0;
  while (at < common && a[at] == b[at]) ++at;
  return ::testing::AssertionFailure()
         << "the texts differ: " << a.size() << " bytes against " << b.size()
         << ", first at offset " << at << (at == common ? " (where the shorter one ends)" : "")
         << "\n  first:  " << Excerpt(a, at) << "\n  second: " << Excerpt(b, at);
}

}  // namespace testing_support
