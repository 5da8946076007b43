// The byte scanners of the JSON reader and writer: each skips, sixteen bytes at a time where
// SSE2 is there, over the bytes that need no closer look and stops at the first that does.
// Internal to the JSON code; every function takes a half-open range and returns a position
// inside it or its end.
#pragma once

#include <array>
#include <cstddef>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace vendrel {

// Bytes that a text carries unchanged in the written form without a closer look: printable
// ASCII and DEL, less the quote, the backslash and < > &.
extern const std::array<bool, 256> kJsonWriteSafe;

// Bytes that stand for themselves inside a JSON string being read: ASCII from 0x20, less the
// quote and the backslash.
extern const std::array<bool, 256> kJsonReadPlain;

// The first index from `i` on (up to `n`) whose byte in `b` is not kJsonWriteSafe: a byte
// below 0x20 or beyond ASCII, or one of " \ < > &. `n` when there is none.
inline size_t SkipWriteSafe(const unsigned char* b, size_t i, size_t n) {
#if defined(__SSE2__)
  while (i + 16 <= n) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(b + i));
    __m128i m = _mm_cmplt_epi8(v, _mm_set1_epi8(0x20));  // signed: also 0x80-0xFF
    m = _mm_or_si128(m, _mm_cmpeq_epi8(v, _mm_set1_epi8('"')));
    m = _mm_or_si128(m, _mm_cmpeq_epi8(v, _mm_set1_epi8('\\')));
    m = _mm_or_si128(m, _mm_cmpeq_epi8(v, _mm_set1_epi8('<')));
    m = _mm_or_si128(m, _mm_cmpeq_epi8(v, _mm_set1_epi8('>')));
    m = _mm_or_si128(m, _mm_cmpeq_epi8(v, _mm_set1_epi8('&')));
    const unsigned mask = static_cast<unsigned>(_mm_movemask_epi8(m));
    if (mask != 0) return i + static_cast<size_t>(__builtin_ctz(mask));
    i += 16;
  }
#endif
  while (i < n && kJsonWriteSafe[b[i]]) ++i;
  return i;
}

// The first byte from `q` on that ends the plain part of a string being read: a quote, a
// backslash, a control character or a byte beyond ASCII. `end` when there is none.
inline const char* SkipReadPlain(const char* q, const char* end) {
#if defined(__SSE2__)
  while (end - q >= 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(q));
    __m128i m = _mm_cmplt_epi8(v, _mm_set1_epi8(0x20));  // signed: also 0x80-0xFF
    m = _mm_or_si128(m, _mm_cmpeq_epi8(v, _mm_set1_epi8('"')));
    m = _mm_or_si128(m, _mm_cmpeq_epi8(v, _mm_set1_epi8('\\')));
    const unsigned mask = static_cast<unsigned>(_mm_movemask_epi8(m));
    if (mask != 0) return q + __builtin_ctz(mask);
    q += 16;
  }
#endif
  while (q < end && kJsonReadPlain[static_cast<unsigned char>(*q)]) ++q;
  return q;
}

// The first byte from `p` on that is not JSON white space (blank, LF, CR, tab). `end` when
// there is none.
inline const char* SkipWhiteSpace(const char* p, const char* end) {
  if (p < end && static_cast<unsigned char>(*p) > ' ') return p;
#if defined(__SSE2__)
  // The written form indents every line: skip sixteen bytes at a time.
  while (end - p >= 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    __m128i ws = _mm_cmpeq_epi8(v, _mm_set1_epi8(' '));
    ws = _mm_or_si128(ws, _mm_cmpeq_epi8(v, _mm_set1_epi8('\n')));
    ws = _mm_or_si128(ws, _mm_cmpeq_epi8(v, _mm_set1_epi8('\r')));
    ws = _mm_or_si128(ws, _mm_cmpeq_epi8(v, _mm_set1_epi8('\t')));
    const unsigned other = ~static_cast<unsigned>(_mm_movemask_epi8(ws)) & 0xFFFF;
    if (other != 0) return p + __builtin_ctz(other);
    p += 16;
  }
#endif
  while (p < end && (*p == ' ' || *p == '\n' || *p == '\r' || *p == '\t')) ++p;
  return p;
}

}  // namespace vendrel
