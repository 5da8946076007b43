// The elements of a definition's resource list found in its text without reading them into
// resources: for each, its text from '{' to '}' and its DocumentName, so that an element can
// be placed by its match key and written again as it stands. A text is taken only when it is
// exactly what the writer (json.h) writes for what it reads as: the list is the one top-level
// member "resources", with at least one element, and every element has its members in field
// order, four blanks a level, each value in its written form and the Url FileUrl of its
// DocumentName. Any other text is not taken (the caller reads it in full); nothing is
// reported. Pure functions on their arguments; ScanResourceList starts threads of its own.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "vendrel/formats/vendrel.h"

namespace vendrel {

struct ResourceText {
  std::string_view text;  // the element, '{' to '}', viewing the scanned text
  std::string name;       // its DocumentName as read; its Url is FileUrl(name)
  uint64_t hash = 0;      // KeyIndex::Hash of its match key
};

struct ResourceListText {
  std::string_view list;  // the list's text, '[' to ']' both included
  // The text with the list's elements left out ("[]" in their place): the rest of the
  // definition, to be read on its own.
  std::string rest;
  std::vector<ResourceText> elements;
};

// Scans `text` (which must outlive `*out`'s views) as above, on up to `threads` threads for
// a long list. True when it is taken, `*out` then filled.
bool ScanResourceList(std::string_view text, size_t threads, ResourceListText* out);

// Where in `text` the list ScanResourceList scans opens: the position of its '[', or npos
// where `text` has none (ScanResourceList then takes nothing).
size_t ResourceListOpen(std::string_view text);

// The resource that the element text `element` (as ScanResourceList gives it) reads as, into
// `*out`. False when it does not read as one.
bool ReadResourceText(std::string_view element, Resource* out);

}  // namespace vendrel
