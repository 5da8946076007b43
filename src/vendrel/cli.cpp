#include "vendrel/cli.h"

#include <locale.h>
#include <wctype.h>

#include "vendrel/logging.h"
#include "vendrel/utf8.h"

namespace vendrel {

Parameters params;

namespace {

// The character-type rules of C.UTF-8, which carry the Unicode simple case mappings. A
// locale object of its own keeps the user's LANG and LC_* settings out of the conversion.
locale_t UnicodeLocale() {
  // Created on the first call and kept for the life of the process. A failed newlocale gives a
  // zero locale, which is kept just the same, so there is no second attempt.
  static const locale_t locale = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
  return locale;
}

char32_t UpperCodePoint(char32_t c) {
  // ASCII is mapped by arithmetic, without the locale, so the task words compare correctly even
  // where C.UTF-8 is not installed: 'g' (0x67) less 0x20 is 'G' (0x47).
  if (c < 0x80) return (c >= 'a' && c <= 'z') ? c - ('a' - 'A') : c;
  const locale_t locale = UnicodeLocale();
  // Without the locale, characters beyond ASCII stay as they are; passing a zero locale to
  // towupper_l would be undefined.
  if (locale == static_cast<locale_t>(0)) return c;
  return static_cast<char32_t>(towupper_l(static_cast<wint_t>(c), locale));
}

// Compares whole elements, so a joined form such as "--task=GEN" matches no option. An option
// without a short form has its long word in both places of the table.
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
    // A length of 0 marks bytes that do not decode. Exactly one byte is copied and dropped, so the
    // loop still advances and decoding resumes at the next byte.
    if (len == 0) {
      out.push_back(text.front());
      text.remove_prefix(1);
      continue;
    }
    const char32_t upper = UpperCodePoint(c);
    // A character without a capital is copied as its original bytes. A mapped one may change
    // length: U+0131 takes two bytes and its capital "I" one, so the reserved size is only an
    // estimate.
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
  // ParseArguments only reports a missing value; ending the run is decided here, which keeps the
  // parser usable on any Parameters record.
  if (!ParseArguments(args, &params, &err)) Panic(err);
}

}  // namespace vendrel
