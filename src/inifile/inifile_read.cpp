// How the INI text is read. The reader walks the text line by line (a line keeps its LF) and
// builds the document; enclosed and continued values take further lines.
#include "inifile/inifile_read.h"

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>

#include "inifile/inifile.h"

namespace inifile {
namespace {

// White space is the ASCII set (tab, LF, VT, FF, CR, blank) and the Unicode white space
// characters as UTF-8 sequences. Returns the length of the one that starts at s[i], or 0.
std::size_t SpaceAt(std::string_view s, std::size_t i) {
  const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char c = byte(i);
  if (c == ' ' || (c >= '\t' && c <= '\r')) return 1;
  const std::size_t left = s.size() - i;
  if (c == 0xC2 && left >= 2) {
    return (byte(i + 1) == 0x85 || byte(i + 1) == 0xA0) ? 2 : 0;  // U+0085, U+00A0
  }
  if (left < 3) return 0;
  const unsigned char d = byte(i + 1), e = byte(i + 2);
  if (c == 0xE1) return (d == 0x9A && e == 0x80) ? 3 : 0;  // U+1680
  if (c == 0xE2 && d == 0x80) {
    // U+2000-U+200A, U+2028, U+2029, U+202F
    return ((e >= 0x80 && e <= 0x8A) || e == 0xA8 || e == 0xA9 || e == 0xAF) ? 3 : 0;
  }
  if (c == 0xE2 && d == 0x81) return e == 0x9F ? 3 : 0;    // U+205F
  if (c == 0xE3) return (d == 0x80 && e == 0x80) ? 3 : 0;  // U+3000
  return 0;
}

// Length of the white space character that ends s, or 0.
std::size_t SpaceAtEnd(std::string_view s) {
  const std::size_t n = s.size();
  if (n >= 1 && SpaceAt(s, n - 1) == 1) return 1;
  if (n >= 2 && SpaceAt(s, n - 2) == 2) return 2;
  if (n >= 3 && SpaceAt(s, n - 3) == 3) return 3;
  return 0;
}

}  // namespace

std::string_view TrimLeft(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    const std::size_t n = SpaceAt(s, i);
    if (n == 0) break;
    i += n;
  }
  return s.substr(i);
}

std::string_view TrimRight(std::string_view s) {
  while (!s.empty()) {
    const std::size_t n = SpaceAtEnd(s);
    if (n == 0) break;
    s.remove_suffix(n);
  }
  return s;
}

std::string_view Trim(std::string_view s) { return TrimRight(TrimLeft(s)); }

bool HasSpaceAtEnds(std::string_view s) {
  return !s.empty() && (SpaceAt(s, 0) != 0 || SpaceAtEnd(s) != 0);
}

bool IsCommentStart(char c) { return c == '#' || c == ';'; }

std::string AutoNumberName(int number) {
  std::string name = "#";
  name += std::to_string(number);
  return name;
}

std::size_t MarkLength(std::string_view s) {
  if (s.starts_with("\xEF\xBB\xBF")) return 3;
  if (s.starts_with("\xFE\xFF") || s.starts_with("\xFF\xFE")) return 2;
  return 0;
}

namespace {

// A text in double quotes, with backslash escapes for double quotes, backslashes and control
// characters. Bytes from 0x80 up are copied as they are.
std::string Quote(std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "\"";
  for (const char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20 || c == 0x7F) {
          out += "\\x";
          out += kHex[c >> 4];
          out += kHex[c & 0xF];
        } else {
          out += ch;
        }
    }
  }
  out += '"';
  return out;
}

// One pass over a file's text. Every line keeps its LF (the last may lack one), so error
// texts and multi-line values carry the line breaks as they stand in the file.
class Reader {
 public:
  explicit Reader(std::string_view text) : text_(text) {}

  bool Read(Document* doc, std::string* err);

 private:
  bool NextLine(std::string_view* line);
  bool ReadHeader(std::string_view line, Document* doc, std::string* err);
  bool ReadKey(std::string_view line, std::string* err);
  // Reads the value that starts with `text`, the rest of the key line `line` after its
  // delimiter, taking further lines for enclosed and continued values. `comment` gets any
  // comment found in the value.
  bool ReadValue(std::string_view line, std::string_view text, std::string* value,
                 std::string_view* comment, std::string* err);

  std::string_view text_;
  std::size_t pos_ = 0;
  Section* section_ = nullptr;
  std::string collected_;  // comment lines waiting for the next header or key
};

bool Reader::NextLine(std::string_view* line) {
  if (pos_ >= text_.size()) return false;
  const std::size_t lf = text_.find('\n', pos_);
  const std::size_t end = lf == std::string_view::npos ? text_.size() : lf + 1;
  *line = text_.substr(pos_, end - pos_);
  pos_ = end;
  return true;
}

bool Reader::Read(Document* doc, std::string* err) {
  pos_ = MarkLength(text_);
  section_ = &doc->DefaultSection();
  std::string_view raw;
  while (NextLine(&raw)) {
    const std::string_view line = TrimLeft(raw);
    if (line.empty()) continue;
    if (IsCommentStart(line[0])) {
      collected_ += line;
    } else if (line[0] == '[') {
      if (!ReadHeader(line, doc, err)) return false;
    } else if (!ReadKey(line, err)) {
      return false;
    }
  }
  return true;  // comment lines after the last header or key are dropped
}

bool Reader::ReadHeader(std::string_view line, Document* doc, std::string* err) {
  const std::size_t close = line.rfind(']');
  if (close == std::string_view::npos) {
    *err = "unclosed section: " + std::string(line);
    return false;
  }
  const std::string_view name = line.substr(1, close - 1);
  if (name.empty()) {
    *err = "empty section name";
    return false;
  }
  const std::string_view rest = line.substr(close + 1);
  const std::size_t mark = rest.find_first_of("#;");
  if (mark != std::string_view::npos) collected_ += rest.substr(mark);
  section_ = &doc->GetSection(name);
  section_->comment = Trim(collected_);
  section_->next_auto_number = 1;
  collected_.clear();
  return true;
}

bool Reader::ReadKey(std::string_view line, std::string* err) {
  std::string_view quote;
  if (line.starts_with(kTripleQuote)) {
    quote = kTripleQuote;
  } else if (line[0] == '"') {
    quote = line.substr(0, 1);
  } else if (line[0] == '`') {
    quote = kBackquote;
  }
  std::string_view name;
  std::size_t delimiter;
  if (!quote.empty()) {
    const std::size_t close = line.find(quote, quote.size());
    if (close == std::string_view::npos) {
      *err = "missing closing key quote: " + std::string(line);
      return false;
    }
    name = Trim(line.substr(quote.size(), close - quote.size()));
    delimiter = line.find_first_of("=:", close + quote.size());
  } else {
    delimiter = line.find_first_of("=:");
    if (delimiter != std::string_view::npos) name = Trim(line.substr(0, delimiter));
  }
  if (delimiter == std::string_view::npos) {
    *err = "key-value delimiter not found: " + std::string(line);
    return false;
  }
  if (name.empty()) {
    *err = "error creating new key: empty key name";
    return false;
  }

  std::string value;
  std::string_view inline_comment;
  if (!ReadValue(line, line.substr(delimiter + 1), &value, &inline_comment, err)) return false;

  // The name "-", enclosed or not, stands for the section's next number.
  const bool auto_numbered = name == "-";
  std::string numbered;
  if (auto_numbered) {
    numbered = AutoNumberName(section_->next_auto_number++);
    name = numbered;
  }
  Key* key = section_->FindKey(name);
  if (key == nullptr) {
    key = &section_->GetKey(name);
    key->auto_numbered = auto_numbered;
  }
  key->value = std::move(value);
  collected_ += inline_comment;
  key->comment = Trim(collected_);
  collected_.clear();
  return true;
}

bool Reader::ReadValue(std::string_view line, std::string_view text, std::string* value,
                       std::string_view* comment, std::string* err) {
  text = TrimLeft(text);
  if (text.empty()) {
    value->clear();
    return true;
  }

  std::string_view quote;
  if (text.starts_with(kTripleQuote)) {
    quote = kTripleQuote;
  } else if (text[0] == '`') {
    quote = kBackquote;
  }
  if (!quote.empty()) {
    // Enclosed: up to the last occurrence of the quote on the first line that holds one
    // after the opening quote.
    const std::string_view rest = text.substr(quote.size());
    std::size_t close = rest.rfind(quote);
    if (close != std::string_view::npos) {
      value->assign(rest.substr(0, close));  // whatever follows the quote is dropped
      return true;
    }
    value->assign(rest);
    std::string_view last = line;
    std::string_view next;
    while (NextLine(&next)) {
      last = next;
      close = next.rfind(quote);
      if (close == std::string_view::npos) {
        value->append(next);
        continue;
      }
      value->append(next.substr(0, close));
      const std::string_view after = next.substr(close + quote.size());
      const std::size_t mark = after.find_first_of("#;");
      if (mark != std::string_view::npos) *comment = Trim(after.substr(mark));
      return true;
    }
    *err = "missing closing key quote from " + Quote(text) + " to " + Quote(last);
    return false;
  }

  text = TrimRight(text);
  if (text.ends_with('\\')) {
    // Continued: each following line, trimmed, is appended until one does not end with a
    // backslash, an empty line or the end of the text.
    value->assign(text.substr(0, text.size() - 1));
    std::string_view next;
    while (NextLine(&next)) {
      next = Trim(next);
      if (next.empty()) break;
      value->append(next);
      if (!value->ends_with('\\')) break;
      value->pop_back();
    }
    return true;
  }

  const std::size_t mark = text.find_first_of("#;");
  if (mark != std::string_view::npos) {
    *comment = text.substr(mark);
    text = Trim(text.substr(0, mark));
  }
  if (text.size() >= 2 && (text[0] == '"' || text[0] == '\'') && text.back() == text[0] &&
      text.find(text[0], 1) == text.size() - 1) {
    text = text.substr(1, text.size() - 2);
  }
  value->assign(text);
  return true;
}

}  // namespace

bool Parse(std::string_view text, Document* doc, std::string* err) {
  Document read;
  if (!Reader(text).Read(&read, err)) return false;
  *doc = std::move(read);
  return true;
}

}  // namespace inifile
