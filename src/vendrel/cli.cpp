#include "vendrel/cli.h"

#include <locale.h>
#include <wctype.h>

#include "vendrel/logging.h"

namespace vendrel {

Parameters params;

namespace {

// The character-type rules of C.UTF-8, which carry the Unicode simple case mappings. A
// locale object of its own keeps the user's LANG and LC_* settings out of the conversion.
locale_t UnicodeLocale() {
  static const locale_t locale = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
  return locale;
}

char32_t UpperCodePoint(char32_t c) {
  if (c < 0x80) return (c >= 'a' && c <= 'z') ? c - ('a' - 'A') : c;
  const locale_t locale = UnicodeLocale();
  if (locale == static_cast<locale_t>(0)) return c;
  return static_cast<char32_t>(towupper_l(static_cast<wint_t>(c), locale));
}

// Decodes the well-formed UTF-8 sequence at the front of `s` (no overlong forms, no
// surrogates, nothing past U+10FFFF). Returns its length, or 0 when the front is not one.
size_t DecodeUtf8(std::string_view s, char32_t* out) {
  const auto byte = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
  const unsigned char b0 = byte(0);
  size_t len;
  char32_t c;
  unsigned char lo = 0x80, hi = 0xBF;  // allowed range of the second byte
  if (b0 < 0x80) {
    *out = b0;
    return 1;
  } else if (b0 >= 0xC2 && b0 <= 0xDF) {
    len = 2;
    c = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    len = 3;
    c = b0 & 0x0F;
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    len = 4;
    c = b0 & 0x07;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  if (s.size() < len) return 0;
  for (size_t i = 1; i < len; ++i) {
    const unsigned char b = byte(i);
    if (b < (i == 1 ? lo : 0x80) || b > (i == 1 ? hi : 0xBF)) return 0;
    c = (c << 6) | (b & 0x3F);
  }
  *out = c;
  return len;
}

void AppendUtf8(char32_t c, std::string* out) {
  if (c < 0x80) {
    out->push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out->push_back(static_cast<char>(0xC0 | (c >> 6)));
    out->push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    out->push_back(static_cast<char>(0xE0 | (c >> 12)));
    out->push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out->push_back(static_cast<char>(0xF0 | (c >> 18)));
    out->push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

bool IsOption(const std::string& element, const char* short_word, const char* long_word) {
  return element == short_word || element == long_word;
}

}  // namespace

std::string UpperCase(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  while (!text.empty()) {
    char32_t c;
    const size_t len = DecodeUtf8(text, &c);
    if (len == 0) {
      out.push_back(text.front());
      text.remove_prefix(1);
      continue;
    }
    const char32_t upper = UpperCodePoint(c);
    if (upper == c) {
      out.append(text.substr(0, len));
    } else {
      AppendUtf8(upper, &out);
    }
    text.remove_prefix(len);
  }
  return out;
}

bool ParseArguments(const std::vector<std::string>& args, Parameters* p, std::string* err) {
  struct Option {
    const char* short_word;
    const char* long_word;
    const char* name;  // in the message of a missing value
    std::string Parameters::*field;
  };
  static const Option kOptions[] = {
      {"-t", "--task", "TASK", &Parameters::task},
      {"-c", "--config", "CONFIG", &Parameters::configPath},
      {"-s", "--source", "SOURCE", &Parameters::sourcePath},
      {"-o", "--output", "OUTPUT", &Parameters::outputPath},
  };
  // One pass runs the four tests in order on the element at `pos`; a test that takes a
  // value moves `pos` onto it, so the later tests of the pass look at the value.
  for (size_t pos = 1; pos < args.size(); ++pos) {
    for (const Option& option : kOptions) {
      if (!IsOption(args[pos], option.short_word, option.long_word)) continue;
      if (pos + 1 >= args.size()) {
        *err = std::string("Missing parameter for ") + option.name;
        return false;
      }
      ++pos;
      p->*option.field = option.field == &Parameters::task ? UpperCase(args[pos]) : args[pos];
    }
  }
  return true;
}

void loadArguments(const std::vector<std::string>& args) {
  std::string err;
  if (!ParseArguments(args, &params, &err)) Panic(err);
}

}  // namespace vendrel
