// The written form of single JSON values, shared by the streaming writer and the Append*
// functions of json.h: a string with its escapes, and a number in its shortest form. Internal
// to the JSON code.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "vendrel/formats/json_scan.h"
#include "vendrel/base/utf8.h"

namespace vendrel {

// Room enough for any number, or any time stamp with its quotes, in its written form.
inline constexpr size_t kJsonScalarRoom = 48;

// Writes the finite number `d` at `buf` (kJsonScalarRoom bytes) and returns its length: the
// shortest digits that read back as `d`, as plain decimals from 1e-6 up to below 1e21 ("0",
// "-0", "0.000001", "100000000000000000000") and in exponent form outside ("1e-7", "1e+21",
// "1.5e-10").
size_t FormatJsonNumber(double d, char* buf);

// "json: unsupported value: NaN" (or +Inf, -Inf): the failure for a number that is not
// finite.
std::string UnsupportedJsonNumber(double d);

// Writes `s` as a JSON string, quotes included, through `out.Raw(data, size)`: runs that stay
// as they are go in one piece, escapes between them. " \ LF CR tab get their short escapes,
// other control characters, < > & and U+2028, U+2029 a \u escape, and each byte that is not
// part of well-formed UTF-8 becomes \ufffd, as U+FFFD itself does: a name read back from a
// definition (its stray bytes U+FFFD by then) is written as the file's name was.
template <class Out>
void EscapeJsonString(std::string_view s, Out& out) {
  static constexpr char kHex[] = "0123456789abcdef";
  const auto* b = reinterpret_cast<const unsigned char*>(s.data());
  const size_t n = s.size();
  out.Raw("\"", 1);
  size_t run = 0, i = 0;
  for (;;) {
    i = SkipWriteSafe(b, i, n);
    if (i >= n) break;
    const unsigned char c = b[i];
    if (c >= 0x80) {
      char32_t cp = 0;
      const size_t len = DecodeUtf8(std::string_view(s.data() + i, n - i), &cp);
      const bool separator = cp == 0x2028 || cp == 0x2029;
      const bool replacement = len > 0 && cp == 0xFFFD;
      if (len > 0 && !separator && !replacement) {
        i += len;
        continue;
      }
      out.Raw(s.data() + run, i - run);
      if (separator) {
        out.Raw(cp == 0x2028 ? "\\u2028" : "\\u2029", 6);
        i += len;
      } else if (replacement) {
        out.Raw("\\ufffd", 6);
        i += len;
      } else {
        out.Raw("\\ufffd", 6);
        ++i;
      }
      run = i;
      continue;
    }
    out.Raw(s.data() + run, i - run);
    switch (c) {
      case '"':
        out.Raw("\\\"", 2);
        break;
      case '\\':
        out.Raw("\\\\", 2);
        break;
      case '\n':
        out.Raw("\\n", 2);
        break;
      case '\r':
        out.Raw("\\r", 2);
        break;
      case '\t':
        out.Raw("\\t", 2);
        break;
      default: {  // other control characters and < > &
        const char u[6] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xF]};
        out.Raw(u, 6);
        break;
      }
    }
    run = ++i;
  }
  out.Raw(s.data() + run, n - run);
  out.Raw("\"", 1);
}

}  // namespace vendrel
