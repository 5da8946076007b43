// The INI reader and writer of the configuration file: a document of sections and keys in
// order of first appearance (the default section "DEFAULT" first), read from a file strictly
// or leniently, values taken with their %(name)s references replaced, and written back with
// CR LF line ends and aligned "=". Texts are byte strings; no character set is converted.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <deque>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>

namespace inifile {

inline constexpr const char* kDefaultSection = "DEFAULT";

// Taking a value makes at most this many rounds of reference replacement, and makes none that
// would leave the value longer than kMaxTakenValue bytes: a chain of keys that each refer twice
// to the next would otherwise grow a value exponentially.
inline constexpr int kMaxReplacements = 99;
inline constexpr std::size_t kMaxTakenValue = 1 << 20;

// Hash for looking names up by std::string_view without building a std::string.
struct NameHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};
using NameIndex = std::unordered_map<std::string, std::size_t, NameHash, std::equal_to<>>;

struct Key {
  std::string name;     // "#1", "#2", ... for auto-numbered keys
  std::string value;    // as stored: references not replaced
  std::string comment;  // comment lines (each with its line break) and inline comment, trimmed
  bool auto_numbered = false;
};

struct Section {
  std::string name;
  std::string comment;
  std::deque<Key> keys;  // a deque, so references to keys stay valid when keys are added
  int next_auto_number = 1;

  // Lookups go through an index by name, kept by GetKey and rebuilt when keys were added
  // some other way. A key's name must not change once it is in the section.
  Key* FindKey(std::string_view name);
  const Key* FindKey(std::string_view name) const;
  // Finds the key, or adds it at the end with an empty value.
  Key& GetKey(std::string_view name);

 private:
  const Key* Lookup(std::string_view name) const;
  mutable NameIndex index_;  // name -> position in keys
};

class Document {
 public:
  Document();  // holds only the empty default section

  Section& DefaultSection() { return sections_.front(); }
  Section* FindSection(std::string_view name);
  const Section* FindSection(std::string_view name) const;
  // Finds the section, or adds an empty one at the end.
  Section& GetSection(std::string_view name);
  const std::deque<Section>& sections() const { return sections_; }

  // The key's value with references replaced (looked up in `section`, then in the default
  // section). When the result is empty, `default_value` is returned and stored as the key's
  // value.
  std::string TakeValue(Section& section, Key& key, const std::string& default_value);

  // The document as file text. Every name and value is written so that it reads back as
  // itself: as the plain rules choose where that works, else enclosed in backquotes or in
  // three double quotes. A text that no way of writing carries (a value with a backquote and
  // three double quotes both before its last LF; an empty name, or one with a LF or white
  // space at an end; the name "-" of a key that is not auto-numbered, since "-" reads as the
  // next auto-number however it is enclosed) is written as the plain rules choose. Section names must be non-empty
  // and hold no LF. Auto-numbered keys are written as "-" while they come in order (#1, #2,
  // ... within the section), by name otherwise.
  std::string Text() const;

 private:
  std::deque<Section> sections_;
  NameIndex index_;  // section name -> position in sections_
};

// Reads the text of a file into `doc`. On failure returns false with `err` set to one of the
// format's error texts, and `doc` is left as it was.
bool Parse(std::string_view text, Document* doc, std::string* err);

// Reads the file at `path`. Strictly, a missing file is an error; leniently it gives the
// empty document. Any other failure is an error ("open PATH: reason", "read PATH: reason").
bool ReadFile(const std::string& path, bool strict, Document* doc, std::string* err);

// Writes the document's text to `path` by safe replacement; a new file gets `new_mode` less
// the umask.
bool WriteFile(const Document& doc, const std::string& path, mode_t new_mode, std::string* err);

}  // namespace inifile
