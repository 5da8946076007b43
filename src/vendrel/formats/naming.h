// What a described file is called in its definition: the `names` setting of the
// configuration (a resource keyed by the file's name, or by its path in the tree), and the
// DocumentName, Url and Title that setting gives a file. The match key (matchkey.h) is made of
// the DocumentName and Url these give, so generation, VERIFY and any merge of parts that use
// them key a file alike. Pure functions, any thread.
#pragma once

#include <string>
#include <string_view>

namespace vendrel {

enum class NameKey {
  kName,  // "name": DocumentName is the file's name, so files of one name share a resource
  kPath,  // "path": DocumentName is the path below the source root, one resource a file
};

// The setting's text: "name" (also the empty text, the default) or "path", exactly. False
// for anything else, `*key` untouched.
bool ParseNameKey(std::string_view text, NameKey* key);

// The text of the setting, as ParseNameKey takes it.
std::string_view NameKeyText(NameKey key);

// "Names value 'TEXT' is invalid: 'name' or 'path'", the failure of ParseNameKey.
std::string InvalidNameKeyText(std::string_view text);

struct FileNames {
  std::string DocumentName;
  std::string Url;
  std::string Title;
};

// The names of the file `name` whose path below the source root is `relative` (as
// RelativeToRoot, walk.h, gives it): DocumentName `name` or
// `relative` as `key` says, Url FileUrl(DocumentName), Title the file's name (as the title
// rule "documentName" gives it).
FileNames NamesOf(std::string_view relative, std::string_view name, NameKey key);

// The DocumentName alone, as NamesOf gives it.
std::string_view DocumentNameOf(std::string_view relative, std::string_view name, NameKey key);

}  // namespace vendrel
