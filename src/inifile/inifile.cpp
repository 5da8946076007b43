// How the document keeps its look-ups and replaces references. Sections and keys live in
// deques, with an index by name beside each; TakeValue replaces the leftmost reference it can
// resolve, every occurrence of it at once, round after round.
#include "inifile/inifile.h"

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>

namespace inifile {
namespace {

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

}  // namespace inifile
