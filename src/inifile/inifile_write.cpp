// How the INI text is written. Each section is laid out with its comments above and "="
// aligned; every name and value is checked by reading it back, so that a text a plain
// reading would change is written enclosed instead.
#include "inifile/inifile_write.h"

#include <algorithm>
#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "inifile/inifile.h"
#include "inifile/inifile_read.h"

namespace inifile {
namespace {

bool Contains(std::string_view s, std::string_view part) {
  return s.find(part) != std::string_view::npos;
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

// Whether `written` at the start of a key line reads back as a key named `name`. The line is
// checked after the first of the text, where a byte-order mark is not looked for; Text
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

std::string Text(const Document& doc) {
  std::string out;
  for (const Section& section : doc.sections()) {
    const bool is_default = &section == &doc.sections().front();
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
      if (key.auto_numbered && key.name == AutoNumberName(next_number)) {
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
  if (MarkLength(out) != 0) out.insert(0, "\xEF\xBB\xBF");
  return out;
}

}  // namespace inifile
