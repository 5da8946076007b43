// Comparing texts by ASCII letter case alone: the case-insensitive words of the batch setting
// (Inf, NaN), digests in hexadecimal and the definition's member names. Bytes beyond ASCII
// compare as they are. Pure functions; any thread.
#pragma once

#include <cstddef>
#include <string_view>

namespace vendrel {

constexpr char AsciiLower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; }

// Whether `a` and `b` are equal once their ASCII capitals are made small.
constexpr bool EqualsIgnoringAsciiCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (AsciiLower(a[i]) != AsciiLower(b[i])) return false;
  }
  return true;
}

}  // namespace vendrel
