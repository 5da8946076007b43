// The INI reader and writer of the configuration file: a document of sections and keys in
// order of first appearance (the default section "DEFAULT" first), read from a file strictly
// or leniently, values taken with their %(name)s references replaced, and written back with
// CR LF line ends and aligned "=". Texts are byte strings; no character set is converted.
#pragma once

#include <sys/types.h>

#include <deque>
#include <string>
#include <string_view>

namespace inifile {

inline constexpr const char* kDefaultSection = "DEFAULT";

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

  Key* FindKey(std::string_view name);
  // Finds the key, or adds it at the end with an empty value.
  Key& GetKey(std::string_view name);
};

class Document {
 public:
  Document();  // holds only the empty default section

  Section& DefaultSection() { return sections_.front(); }
  Section* FindSection(std::string_view name);
  // Finds the section, or adds an empty one at the end.
  Section& GetSection(std::string_view name);
  const std::deque<Section>& sections() const { return sections_; }

  // The key's value with references replaced (looked up in `section`, then in the default
  // section). When the result is empty, `default_value` is returned and stored as the key's
  // value.
  std::string TakeValue(Section& section, Key& key, const std::string& default_value);

  // The document as file text.
  std::string Text() const;

 private:
  std::deque<Section> sections_;
};

// Reads the text of a file into `doc`. On failure returns false with `err` set to one of the
// format's error texts.
bool Parse(std::string_view text, Document* doc, std::string* err);

// Reads the file at `path`. Strictly, a missing file is an error; leniently it gives the
// empty document. Any other failure is an error ("open PATH: reason", "read PATH: reason").
bool ReadFile(const std::string& path, bool strict, Document* doc, std::string* err);

// Writes the document's text to `path` by safe replacement; a new file gets `new_mode` less
// the umask.
bool WriteFile(const Document& doc, const std::string& path, mode_t new_mode, std::string* err);

}  // namespace inifile
