// How the INI text is read and written. Reading walks the text line by line (a line keeps
// its LF) and builds the document; enclosed and continued values take further lines. Writing
// lays out each section and checks every name and value it writes by reading it back, so
// that a text a plain reading would change is written enclosed instead.
#include "inifile/inifile.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "vendrel/logging.h"
#include "vendrel/safefile.h"

namespace inifile {
namespace {

constexpr std::string_view kTripleQuote = "\"\"\"";
constexpr std::string_view kBackquote = "`";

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

bool Contains(std::string_view s, std::string_view part) {
  return s.find(part) != std::string_view::npos;
}

bool IsCommentStart(char c) { return c == '#' || c == ';'; }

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
  if (text_.starts_with("\xEF\xBB\xBF")) {
    pos_ = 3;
  } else if (text_.starts_with("\xFE\xFF") || text_.starts_with("\xFF\xFE")) {
    pos_ = 2;
  }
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
    numbered = "#" + std::to_string(section_->next_auto_number++);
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

// Finds the leftmost reference "%(name)s" in `value` (a name is one or more characters
// other than ")"), giving its position and length.
bool FindReference(std::string_view value, std::size_t* pos, std::size_t* length) {
  std::size_t close = 0;  // the first ")" after the current "%("; reused while still ahead
  for (std::size_t i = value.find("%("); i != std::string_view::npos;
       i = value.find("%(", i + 1)) {
    if (close < i + 2) {
      close = value.find(')', i + 2);
      if (close == std::string_view::npos) return false;
    }
    if (close > i + 2 && close + 1 < value.size() && value[close + 1] == 's') {
      *pos = i;
      *length = close + 2 - i;
      return true;
    }
  }
  return false;
}

void WriteComment(std::string_view comment, bool of_key, std::string* out) {
  if (comment.empty()) return;
  for (;;) {
    const std::size_t end = comment.find("\r\n");
    const std::string_view line = comment.substr(0, end);
    if (!line.empty() && IsCommentStart(line[0])) {
      *out += line[0];
      *out += ' ';
      *out += Trim(line.substr(1));
    } else {
      *out += "; ";
      *out += of_key ? Trim(line) : line;
    }
    *out += "\r\n";
    if (end == std::string_view::npos) break;
    comment.remove_prefix(end + 2);
  }
}

std::string Enclose(std::string_view text, std::string_view quote) {
  std::string out(quote);
  out += text;
  out += quote;
  return out;
}

bool StartsWithMark(std::string_view text) {
  return text.starts_with("\xEF\xBB\xBF") || text.starts_with("\xFE\xFF") ||
         text.starts_with("\xFF\xFE");
}

// Whether `written` at the start of a key line reads back as a key named `name`. The line is
// checked after the first of the text, where a byte-order mark is not looked for; Text()
// sees to the first line.
bool NameReadsBack(const std::string& written, std::string_view name) {
  Document doc;
  std::string err;
  if (!Parse("\n" + written + " = \r\n", &doc, &err) || doc.sections().size() != 1) {
    return false;
  }
  const Section& section = doc.sections().front();
  return section.keys.size() == 1 && section.keys[0].name == name &&
         !section.keys[0].auto_numbered;
}

// Whether `written` after the delimiter reads back as the value `value`.
bool ValueReadsBack(const std::string& written, std::string_view value) {
  Document doc;
  std::string err;
  if (!Parse("k = " + written + "\r\n", &doc, &err) || doc.sections().size() != 1) return false;
  const Section& section = doc.sections().front();
  return section.keys.size() == 1 && section.keys[0].value == value;
}

// The first of `candidates` for which `reads_back` holds; else the first candidate, which is
// what the plain writing rules give.
template <typename Check>
std::string FirstThatReadsBack(std::vector<std::string> candidates, std::string_view text,
                               Check reads_back) {
  for (std::string& candidate : candidates) {
    if (reads_back(candidate, text)) return std::move(candidate);
  }
  return std::move(candidates.front());
}

// The name as written: the plain rules' choice (backquotes for a name holding a double
// quote, "=" or ":", else three double quotes for one holding a backquote, else plain) when
// it reads back, else the first enclosing that does.
std::string WrittenName(std::string_view name) {
  const bool has_backquote = Contains(name, kBackquote);
  std::string plain(name);
  std::string backquoted = Enclose(name, kBackquote);
  std::string triple = Enclose(name, kTripleQuote);
  std::vector<std::string> candidates;
  if (name.find_first_of("\"=:") != std::string_view::npos) {
    candidates = {backquoted, triple, plain};
  } else if (has_backquote) {
    candidates = {triple, plain, backquoted};
  } else {
    candidates = {plain, backquoted, triple};
  }
  return FirstThatReadsBack(std::move(candidates), name, NameReadsBack);
}

// The value as written: the plain rules' choice (three double quotes for a value holding a
// LF or a backquote, else backquotes for one holding "#" or ";", else double quotes for one
// with white space at an end, else plain) when it reads back, else the first enclosing that
// does: backquotes, or three double quotes for a text holding a backquote.
std::string WrittenValue(std::string_view value) {
  const bool has_backquote = Contains(value, kBackquote);
  std::string triple = Enclose(value, kTripleQuote);
  std::string backquoted = Enclose(value, kBackquote);
  std::vector<std::string> candidates;
  if (Contains(value, "\n") || has_backquote) {
    candidates = {triple, backquoted};
  } else if (value.find_first_of("#;") != std::string_view::npos) {
    candidates = {backquoted, triple};
  } else if (HasSpaceAtEnds(value)) {
    candidates = {Enclose(value, "\""), backquoted, triple};
  } else {
    candidates = {std::string(value), has_backquote ? triple : backquoted,
                  has_backquote ? backquoted : triple};
  }
  return FirstThatReadsBack(std::move(candidates), value, ValueReadsBack);
}

}  // namespace

const Key* Section::Lookup(std::string_view name) const {
  if (index_.size() != keys.size()) {
    index_.clear();
    for (std::size_t i = 0; i < keys.size(); ++i) index_.emplace(keys[i].name, i);
  }
  const auto it = index_.find(name);
  if (it == index_.end()) return nullptr;
  return &keys[it->second];
}

Key* Section::FindKey(std::string_view name) { return const_cast<Key*>(Lookup(name)); }

const Key* Section::FindKey(std::string_view name) const { return Lookup(name); }

namespace {

// The entry of `list` found by `found`, or a new one named `name` added at the end with its
// place recorded in `index`.
template <typename Entry, typename List, typename Index>
Entry& FindOrAdd(Entry* found, List& list, Index& index, std::string_view name) {
  if (found != nullptr) return *found;
  Entry& entry = list.emplace_back();
  entry.name = name;
  index.emplace(entry.name, list.size() - 1);
  return entry;
}

}  // namespace

Key& Section::GetKey(std::string_view name) {
  return FindOrAdd(FindKey(name), keys, index_, name);
}

Document::Document() {
  sections_.emplace_back().name = kDefaultSection;
  index_.emplace(kDefaultSection, 0);
}

Section* Document::FindSection(std::string_view name) {
  const auto it = index_.find(name);
  return it == index_.end() ? nullptr : &sections_[it->second];
}

const Section* Document::FindSection(std::string_view name) const {
  const auto it = index_.find(name);
  return it == index_.end() ? nullptr : &sections_[it->second];
}

Section& Document::GetSection(std::string_view name) {
  return FindOrAdd(FindSection(name), sections_, index_, name);
}

std::string Document::TakeValue(Section& section, Key& key, const std::string& default_value) {
  std::string value = key.value;
  std::size_t pos = 0;
  std::size_t length = 0;
  for (int round = 0; round < kMaxReplacements && FindReference(value, &pos, &length); ++round) {
    const std::string_view name = std::string_view(value).substr(pos + 2, length - 4);
    const Key* found = name == key.name ? nullptr : section.FindKey(name);
    if (found == nullptr) found = DefaultSection().FindKey(name);
    if (found == nullptr) break;  // this reference and any later ones stay
    const std::string reference = value.substr(pos, length);
    const std::string& replacement = found->value;
    // A reference to its own text would leave the value, and so every later round, as is.
    if (replacement == reference) break;

    std::size_t count = 0;
    for (std::size_t at = value.find(reference, pos); at != std::string::npos;
         at = value.find(reference, at + length)) {
      ++count;
    }
    const std::size_t new_size = value.size() - count * length + count * replacement.size();
    if (new_size > kMaxTakenValue) break;

    std::string next;
    next.reserve(new_size);
    std::size_t from = 0;
    for (std::size_t at = value.find(reference, pos); at != std::string::npos;
         at = value.find(reference, at + length)) {
      next.append(value, from, at - from);
      next += replacement;
      from = at + length;
    }
    next.append(value, from);
    value = std::move(next);
  }
  if (value.empty()) {
    key.value = default_value;
    return default_value;
  }
  return value;
}

std::string Document::Text() const {
  std::string out;
  for (const Section& section : sections_) {
    const bool is_default = &section == &sections_.front();
    WriteComment(section.comment, /*of_key=*/false, &out);
    if (!is_default) {
      out += '[';
      out += section.name;
      out += "]\r\n";
    }

    // An auto-numbered key is written as "-" when it reads back under its number: the
    // section's auto-numbered keys come as #1, #2, ... in order. Any other is written by name.
    std::vector<std::string> names;
    names.reserve(section.keys.size());
    std::size_t width = 0;
    int next_number = 1;
    for (const Key& key : section.keys) {
      if (key.auto_numbered && key.name == "#" + std::to_string(next_number)) {
        names.emplace_back("-");
        ++next_number;
      } else {
        names.push_back(WrittenName(key.name));
      }
      width = std::max(width, names.back().size());
    }

    for (std::size_t i = 0; i < section.keys.size(); ++i) {
      const Key& key = section.keys[i];
      WriteComment(key.comment, /*of_key=*/true, &out);
      out += names[i];
      out.append(width - names[i].size(), ' ');
      out += " = ";
      out += WrittenValue(key.value);
      out += "\r\n";
    }
    if (!is_default || !section.keys.empty()) out += "\r\n";
  }
  // A text that begins like a byte-order mark (a key name can) would lose it on reading;
  // a mark in front is skipped in its place.
  if (StartsWithMark(out)) out.insert(0, "\xEF\xBB\xBF");
  return out;
}

bool Parse(std::string_view text, Document* doc, std::string* err) {
  Document read;
  if (!Reader(text).Read(&read, err)) return false;
  *doc = std::move(read);
  return true;
}

bool ReadFile(const std::string& path, bool strict, Document* doc, std::string* err) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    const int error_number = errno;
    if (!strict && error_number == ENOENT) {
      *doc = Document();
      return true;
    }
    *err = vendrel::FileOpError("open", path, error_number);
    return false;
  }
  std::string text;
  char buffer[64 * 1024];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int error_number = errno;
      ::close(fd);
      // The first bytes are read to look for a byte-order mark.
      *err = (text.size() < 3 ? "BOM: " : "") + vendrel::FileOpError("read", path, error_number);
      return false;
    }
    if (n == 0) break;
    text.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return Parse(text, doc, err);
}

bool WriteFile(const Document& doc, const std::string& path, mode_t new_mode, std::string* err) {
  return vendrel::ReplaceFile(path, doc.Text(), new_mode, err);
}

}  // namespace inifile
