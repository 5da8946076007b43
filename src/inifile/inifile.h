// The document of the INI configuration file: sections and keys in order of first appearance
// (the default section "DEFAULT" first), found or added by name, and values taken with their
// %(name)s references replaced. Texts are byte strings; no character set is converted.
// Reading a file is inifile_read.h, writing one inifile_write.h.
// Thread-safety: none; even a const look-up may rebuild a section's index, so a document is
// used by one thread at a time.
// Ownership: a document owns its sections and a section its keys; references to them stay
// valid as sections and keys are added, until the document is assigned to or destroyed.
#pragma once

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

 private:
  std::deque<Section> sections_;
  NameIndex index_;  // section name -> position in sections_
};

}  // namespace inifile
