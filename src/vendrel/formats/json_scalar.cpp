/*
 * Turns single numbers, strings and time stamps into JSON text, and repairs malformed UTF-8. The
 * number and time stamp appenders format into a stack buffer first, so on failure they return
 * false with `err` set and leave `out` as it was. Strings cannot fail, because stray bytes are
 * replaced.
 */
#include "vendrel/formats/json_scalar.h"

#include <charconv>
#include <cmath>
#include <cstring>

#include "vendrel/formats/json.h"

namespace vendrel {
namespace {

// Appends to a std::string, for EscapeJsonString.
struct StringOut {
  std::string& s;
  void Raw(const char* data, size_t n) { s.append(data, n); }
};

}  // namespace

size_t FormatJsonNumber(double d, char* buf) {
  // The shortest digits that read back as `d`, from the scientific form "-d.ddde-XX".
  char sci[40];
  char* end = std::to_chars(sci, sci + sizeof sci, d, std::chars_format::scientific).ptr;
  const char* p = sci;
  const bool negative = *p == '-';
  if (negative) ++p;
  char digits[24];
  size_t k = 0;
  // Needs a finite `d`, since infinities and NaN have no 'e' to stop at. 1.25e+02 gives digits
  // 125, k = 3 and, below, exp = 2.
  for (; *p != 'e'; ++p) {
    if (*p != '.') digits[k++] = *p;
  }
  ++p;  // 'e'
  const bool exp_negative = *p == '-';
  ++p;
  int exp = 0;
  for (; p < end; ++p) exp = exp * 10 + (*p - '0');
  if (exp_negative) exp = -exp;

  char* o = buf;
  if (negative) *o++ = '-';
  const double a = std::fabs(d);
  // Zero is kept out of the exponent form and prints through the next branch, sign included.
  if (a != 0 && (a < 1e-6 || a >= 1e21)) {
    *o++ = digits[0];
    if (k > 1) {
      *o++ = '.';
      std::memcpy(o, digits + 1, k - 1);
      o += k - 1;
    }
    *o++ = 'e';
    *o++ = exp < 0 ? '-' : '+';
    o = std::to_chars(o, buf + kJsonScalarRoom, exp < 0 ? -exp : exp).ptr;
  } else if (exp >= 0) {
    const size_t int_len = static_cast<size_t>(exp) + 1;
    // Digits 15 with exp 3 are padded to 1500; digits 125 with exp 1 are split into 12.5.
    if (k <= int_len) {
      std::memcpy(o, digits, k);
      o += k;
      std::memset(o, '0', int_len - k);
      o += int_len - k;
    } else {
      std::memcpy(o, digits, int_len);
      o += int_len;
      *o++ = '.';
      std::memcpy(o, digits + int_len, k - int_len);
      o += k - int_len;
    }
  } else {
    *o++ = '0';
    *o++ = '.';
    // The point is already written, so 1.5e-03 needs two zeros before its digits: 0.0015.
    std::memset(o, '0', static_cast<size_t>(-exp - 1));
    o += -exp - 1;
    std::memcpy(o, digits, k);
    o += k;
  }
  return static_cast<size_t>(o - buf);
}

std::string UnsupportedJsonNumber(double d) {
  const char* name = std::isnan(d) ? "NaN" : d > 0 ? "+Inf" : "-Inf";
  return std::string("json: unsupported value: ") + name;
}

void AppendJsonString(std::string_view s, std::string* out) {
  StringOut o{*out};
  EscapeJsonString(s, o);
}

bool AppendJsonNumber(double d, std::string* out, std::string* err) {
  if (!std::isfinite(d)) {
    *err = UnsupportedJsonNumber(d);
    return false;
  }
  char buf[kJsonScalarRoom];
  out->append(buf, FormatJsonNumber(d, buf));
  return true;
}

bool AppendJsonTimestamp(const Timestamp& t, std::string* out, std::string* err) {
  char buf[kMaxTimestampText];
  const size_t n = FormatTimestamp(t, buf, err);
  if (n == 0) {
    *err = "json: " + *err;
    return false;
  }
  out->push_back('"');
  out->append(buf, n);
  out->push_back('"');
  return true;
}

std::string ToValidUtf8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  const auto* b = reinterpret_cast<const unsigned char*>(s.data());
  size_t i = 0, n = s.size(), run = 0;
  while (i < n) {
    if (b[i] < 0x80) {
      ++i;
      continue;
    }
    size_t len = DecodeUtf8(std::string_view(s.data() + i, n - i));
    if (len > 0) {
      i += len;
      continue;
    }
    // `run` marks the first byte not yet copied. Copy the good stretch, then replace just this one
    // byte, so decoding resumes at the next and several bad bytes give several replacements.
    out.append(s.data() + run, i - run);
    out += kReplacementUtf8;
    run = ++i;
  }
  out.append(s.data() + run, n - run);
  return out;
}

}  // namespace vendrel
