// The definition document: its records, a new definition (`NewVendrel`), reading one from a
// file (`Load`) and writing it (`Vendrel::Save`). Lists are std::optional vectors: absent
// (null), present and empty ([]), or present with entries. VERIFY reads only what it compares
// of each resource (`CheckedResource`, `LoadForVerify`), with the checks and failures of Load.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "vendrel/config.h"
#include "vendrel/custom.h"
#include "vendrel/timestamp.h"

namespace vendrel {

class SafeFileWriter;  // safefile.h
class ResourceSource;  // json.h
struct PackedList;     // compact.h

template <class T>
using List = std::optional<std::vector<T>>;

struct hash {
  std::string Algo;
  std::string Value;
  bool Signed = false;
};

struct Attribute {
  std::string Category;
  std::string Name;
  std::string Function;
  std::string Comparison;
  std::string Value;
};

struct Resource {
  std::string Title;
  std::string Uid;
  std::string DocumentName;
  Timestamp IssueDate;
  Timestamp Modified;
  Timestamp Expires;
  std::string State;
  std::string Author;
  int64_t Length = 0;
  hash Hash;
  std::string Description;
  std::string Url;
  std::string Version;
  std::string Content_Type;
  std::string Encoding;
  std::string Compression;
  std::string Encryption;
  List<Attribute> Attributes;
};

// What VERIFY compares of one resource, and the fields it matches and reports it by.
struct CheckedResource {
  std::string DocumentName;
  std::string Url;
  int64_t Length = 0;
  std::string HashValue;    // Hash.Value
  Timestamp Expires;
  bool HasRecordCount = false;  // the resource has a record-count attribute
  std::string RecordCount;  // the Value of the first one (attributes.h: IsRecordCountAttribute)

  bool operator==(const CheckedResource&) const = default;
};

// Those fields of `r` / of each resource of `resources` (absent stays absent).
CheckedResource CheckedOf(const Resource& r);
List<CheckedResource> CheckedResources(const List<Resource>& resources);

struct Vendrel {
  std::string Content_type;
  std::string Title;
  std::string Uid;
  std::string Description;
  Timestamp Modified;
  std::string Publisher;
  std::string ContactPoint;
  std::string AccessLevel;
  std::string Rights;
  List<std::string> Tags;
  std::string License;
  std::string State;
  double Batch = 0;
  std::string DescribedBy;
  std::string LandingPage;
  std::string Theme;
  List<Resource> Resources;
  List<CustomValue> Custom;
  configuration config;  // never part of the JSON form

  // Writes the definition to `pathFile`; true when written. Prints an encoding failure on
  // stdout and logs a failure to create or write the file.
  bool Save(const std::string& pathFile) const;
  // The same into `file`, already opened on `pathFile` (the path for the log line), which is
  // committed on success and abandoned on any failure. With `resources`, the resource list
  // is taken from it (json.h: ResourceSource).
  bool Save(SafeFileWriter& file, const std::string& pathFile,
            const ResourceSource* resources = nullptr) const;
};

// The scheme before a described file's name in its resource's Url.
inline constexpr std::string_view kFileScheme = "file://";

// The Url of the resource of a file named `name`: kFileScheme followed by the name.
std::string FileUrl(std::string_view name);

// A new definition: content type, a new identifier, the three extension objects and the
// configuration of NewConfiguration().
Vendrel NewVendrel();

// Reads the definition at `pathFile`; `c` becomes its configuration. The error text is empty
// on success. A decoding failure is also printed on stdout as "error: " + description.
std::pair<Vendrel, std::string> Load(configuration c, const std::string& pathFile);
// Load with the resources into `*resources` (which must be empty; compact.h), each packed
// where it can be, in place of the definition's `Resources` (left absent).
std::pair<Vendrel, std::string> LoadPacked(configuration c, const std::string& pathFile,
                                           PackedList* resources);

// Reads the definition at `pathFile` as Load does (the same file reading, the same checks of
// every member, the same failures and the same printed line) but keeps of its resources only
// what VERIFY compares: CheckedResources(Load(...).first.Resources) without the full records.
std::pair<List<CheckedResource>, std::string> LoadForVerify(const std::string& pathFile);

}  // namespace vendrel
