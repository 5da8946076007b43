// UTF-8: decoding the well-formed sequence at the front of some bytes and encoding a code
// point. Well-formed means what Unicode allows: no overlong forms, no surrogates (U+D800 to
// U+DFFF), nothing past U+10FFFF. What to do with bytes that are not well-formed is the
// caller's choice; the JSON code replaces each one by U+FFFD, upper-casing passes it through.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace vendrel {

// U+FFFD REPLACEMENT CHARACTER in UTF-8.
inline constexpr std::string_view kReplacementUtf8 = "\xEF\xBF\xBD";

// The length (1 to 4) of the well-formed sequence at the front of `s`, its code point in
// `*cp` when `cp` is not null. 0, `*cp` untouched, when none stands there: `s` empty, a
// continuation byte (0x80-0xBF) or a byte that never starts one (0xC0, 0xC1, 0xF5-0xFF) in
// front, a sequence cut short by the end of `s` or by a byte that does not continue it, an
// overlong form (C0 80, E0 80 80, F0 80 80 80), a surrogate (ED A0 80) or a code point past
// U+10FFFF (F4 90 80 80). Inline: the JSON reader and writer call it for every byte beyond
// ASCII.
inline size_t DecodeUtf8(std::string_view s, char32_t* cp = nullptr) {
  if (s.empty()) return 0;
  const auto byte = [&s](size_t i) { return static_cast<unsigned char>(s[i]); };
  const unsigned char b0 = byte(0);
  if (b0 < 0x80) {
    if (cp) *cp = b0;
    return 1;
  }
  size_t len;
  char32_t c;
  unsigned char lo = 0x80, hi = 0xBF;  // the range the second byte may take
  if (b0 < 0xC2) {
    return 0;
  } else if (b0 < 0xE0) {
    len = 2;
    c = b0 & 0x1F;
  } else if (b0 < 0xF0) {
    len = 3;
    c = b0 & 0x0F;
    if (b0 == 0xE0) lo = 0xA0;  // below: overlong
    if (b0 == 0xED) hi = 0x9F;  // above: surrogates
  } else if (b0 < 0xF5) {
    len = 4;
    c = b0 & 0x07;
    if (b0 == 0xF0) lo = 0x90;  // below: overlong
    if (b0 == 0xF4) hi = 0x8F;  // above: past U+10FFFF
  } else {
    return 0;
  }
  if (s.size() < len) return 0;
  const unsigned char b1 = byte(1);
  if (b1 < lo || b1 > hi) return 0;
  c = (c << 6) | (b1 & 0x3F);
  for (size_t i = 2; i < len; ++i) {
    const unsigned char b = byte(i);
    if ((b & 0xC0) != 0x80) return 0;
    c = (c << 6) | (b & 0x3F);
  }
  if (cp) *cp = c;
  return len;
}

// Appends the UTF-8 form of `cp` to `out`. A surrogate or a value past U+10FFFF, which have
// none, appends U+FFFD.
void AppendUtf8(char32_t cp, std::string* out);

}  // namespace vendrel
