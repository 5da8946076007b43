// The key a definition was written under, recorded in the definition itself: an extension
// object of its "custom" list, {"extension": "vendrelNames", "names": "path"}, present only
// in a definition whose resources are keyed by path (naming.h). A definition without it is
// keyed by name. Readers of the format may ignore it. Also the key a run goes by: the
// configuration's when a configuration file sets `names`, else the one the definition
// records. Pure functions but for KeyInForce's reports; any thread.
#pragma once

#include <string>
#include <string_view>

#include "vendrel/formats/config.h"
#include "vendrel/formats/custom.h"
#include "vendrel/formats/naming.h"
#include "vendrel/formats/vendrel.h"

namespace vendrel {

// The value of the record's "extension" member.
inline constexpr std::string_view kNamesExtension = "vendrelNames";

// The record of `key` as an entry of "custom".
GenericValue NamesRecord(NameKey key);

// The key that `custom` records: that of its first record (kName when it holds none). False
// when that record is not well formed (its "names" not "name" or "path"), with `*bad` the
// value it holds as text, `*key` untouched.
bool RecordedNameKey(const List<CustomValue>& custom, NameKey* key, std::string* bad);

// Makes `*custom` record `key`: under kPath the one record, in place of the first there was
// (others dropped) or appended (an absent list becomes a list of one); under kName no record
// (an absent list stays absent). Every other entry stays as and where it is.
void RecordNameKey(List<CustomValue>* custom, NameKey key);

// Whether `custom` records `key` exactly as RecordNameKey leaves it (so that it would not
// change it).
bool RecordsNameKey(const List<CustomValue>& custom, NameKey key);

// The key a run over the definition at `path` goes by: with `config.namesSet`, the
// configuration's `names`; otherwise the one `custom` records (null: no definition, so
// kName). A `names` that is invalid ends the run with the log line
// "Names value 'VALUE' is invalid: 'name' or 'path'", a record that is not well formed with
// "Names value 'VALUE' recorded in 'PATH' is invalid: 'name' or 'path'" (exit status 1). A
// configuration that sets the other key than a definition records gives one log line
// naming both; the configuration's counts.
NameKey KeyInForce(const configuration& config, const List<CustomValue>* custom,
                   const std::string& path);

}  // namespace vendrel
