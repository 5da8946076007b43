/*
 * Converts the `names` setting between text and key, and derives a file's names from that key,
 * NamesOf relying on DocumentNameOf for the choice.
 */
#include "vendrel/formats/naming.h"

#include "vendrel/formats/vendrel.h"

namespace vendrel {

bool ParseNameKey(std::string_view text, NameKey* key) {
  if (text.empty() || text == "name") {
    *key = NameKey::kName;
    return true;
  }
  if (text == "path") {
    *key = NameKey::kPath;
    return true;
  }
  return false;
}

std::string_view NameKeyText(NameKey key) { return key == NameKey::kPath ? "path" : "name"; }

std::string InvalidNameKeyText(std::string_view text) {
  return "Names value '" + std::string(text) + "' is invalid: 'name' or 'path'";
}

// The result views the caller's `relative` or `name`, so it must not outlive that text.
std::string_view DocumentNameOf(std::string_view relative, std::string_view name,
                                NameKey key) {
  return key == NameKey::kPath ? relative : name;
}

// Url is built from DocumentName, so that is set first; under kPath, "a/b.txt" keeps Title
// "b.txt".
FileNames NamesOf(std::string_view relative, std::string_view name, NameKey key) {
  FileNames names;
  names.DocumentName = DocumentNameOf(relative, name, key);
  names.Url = FileUrl(names.DocumentName);
  names.Title = name;
  return names;
}

}  // namespace vendrel
