/*
 * Reads, writes and checks the record among a list's custom values that tells which name key
 * applies, and settles it against the configuration. The default, kName, is expressed by having no
 * record, so RecordNameKey writes one for kPath alone. Reader, writer and checker all find records
 * by their extension, so one with a malformed value is refused on reading and replaced or dropped
 * on writing.
 */
#include "vendrel/formats/names_record.h"

#include <utility>
#include <variant>

#include "vendrel/base/fatal.h"
#include "vendrel/base/logging.h"

namespace vendrel {
namespace {

// Whether `c` is a record of the key (whatever its "names" holds).
bool IsNamesRecord(const CustomValue& c) {
  const GenericValue* g = std::get_if<GenericValue>(&c);
  if (g == nullptr) return false;
  const GenericValue* ext = MemberOf(*g, "extension");
  return ext != nullptr && ext->kind == GenericValue::Kind::kString &&
         ext->string == kNamesExtension;
}

}  // namespace

GenericValue NamesRecord(NameKey key) {
  // Members in byte order, as an object read back holds them.
  return GenericObject({{"extension", GenericText(std::string(kNamesExtension))},
                        {"names", GenericText(std::string(NameKeyText(key)))}});
}

// The first record decides and later ones are not looked at. On false, `bad` holds the refused
// text, empty also when "names" is absent.
bool RecordedNameKey(const List<CustomValue>& custom, NameKey* key, std::string* bad) {
  if (!custom) {
    *key = NameKey::kName;
    return true;
  }
  for (const CustomValue& c : *custom) {
    if (!IsNamesRecord(c)) continue;
    const GenericValue* names = MemberOf(std::get<GenericValue>(c), "names");
    if (names == nullptr || names->kind != GenericValue::Kind::kString) {
      *bad = names == nullptr ? "" : "(not a text)";
      return false;
    }
    // The empty text is the default's spelling in a configuration, not a record's.
    if (names->string.empty() || !ParseNameKey(names->string, key)) {
      *bad = names->string;
      return false;
    }
    return true;
  }
  *key = NameKey::kName;
  return true;
}

void RecordNameKey(List<CustomValue>* custom, NameKey key) {
  // kName starts as placed, so the loop drops each record: [A, record, B, record] becomes [A, B].
  // For kPath the first is rewritten where it stands, giving [A, record, B].
  bool placed = key != NameKey::kPath;
  if (custom->has_value()) {
    std::vector<CustomValue>& list = **custom;
    size_t kept = 0;
    for (size_t i = 0; i < list.size(); ++i) {
      if (IsNamesRecord(list[i])) {
        if (placed) continue;
        list[i] = NamesRecord(key);
        placed = true;
      }
      // Survivors move down over dropped records; the test avoids moving an element onto itself.
      if (kept != i) list[kept] = std::move(list[i]);
      ++kept;
    }
    list.resize(kept);
  }
  if (!placed) {
    if (!custom->has_value()) custom->emplace();
    (*custom)->push_back(NamesRecord(key));
  }
}

// True when RecordNameKey would have nothing to change: a duplicate or an extra member in a kPath
// record makes it false.
bool RecordsNameKey(const List<CustomValue>& custom, NameKey key) {
  size_t records = 0;
  bool same = false;
  if (custom) {
    for (const CustomValue& c : *custom) {
      if (!IsNamesRecord(c)) continue;
      ++records;
      same = std::get<GenericValue>(c) == NamesRecord(key);
    }
  }
  return key == NameKey::kPath ? records == 1 && same : records == 0;
}

NameKey KeyInForce(const configuration& config, const List<CustomValue>* custom,
                   const std::string& path) {
  NameKey configured = NameKey::kName;
  if (!ParseNameKey(config.names, &configured)) FatalLog(InvalidNameKeyText(config.names));
  if (custom == nullptr) return configured;
  NameKey recorded = NameKey::kName;
  std::string bad;
  if (!RecordedNameKey(*custom, &recorded, &bad)) {
    FatalLog("Names value '" + bad + "' recorded in '" + path + "' is invalid: 'name' or 'path'");
  }
  // Tested after the record is read, so an invalid record is fatal even where the configuration
  // sets the key.
  if (!config.namesSet) return recorded;
  if (configured != recorded) {
    WriteLog("'" + path + "' is keyed by " + std::string(NameKeyText(recorded)) +
             ", the configuration sets names = " + std::string(NameKeyText(configured)) +
             ": the configuration's key counts");
  }
  return configured;
}

}  // namespace vendrel
