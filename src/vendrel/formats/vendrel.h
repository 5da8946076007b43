// The definition document in memory: its records, a new definition (`NewVendrel`), the Url
// of a described file (`FileUrl`), the record-count attribute of a resource, and what VERIFY
// compares of each resource (`CheckedResource`). Lists are std::optional vectors: absent
// (null), present and empty ([]), or present with entries. The records are plain values,
// which several threads may read at once. Their JSON form is json.h; reading and saving the
// file, definition_file.h.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "vendrel/formats/config.h"
#include "vendrel/formats/custom.h"
#include "vendrel/base/timestamp.h"

namespace vendrel {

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

// The attribute "dataset" / "records" / "count" / "EQ" with `count` in decimal: the number
// of line feeds in a resource's file.
Attribute RecordCountAttribute(int64_t count);

// Whether `a` names that attribute (whatever its value): the one VERIFY compares.
bool IsRecordCountAttribute(const Attribute& a);

// What VERIFY compares of one resource, and the fields it matches and reports it by.
struct CheckedResource {
  std::string DocumentName;
  std::string Url;
  int64_t Length = 0;
  std::string HashValue;    // Hash.Value
  Timestamp Expires;
  bool HasRecordCount = false;  // the resource has a record-count attribute
  std::string RecordCount;  // the Value of the first one (IsRecordCountAttribute)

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
};

// The scheme before a described file's name in its resource's Url.
inline constexpr std::string_view kFileScheme = "file://";

// The Url of the resource of a file named `name`: kFileScheme followed by the name.
std::string FileUrl(std::string_view name);

// The content type of a definition. A document that names another is not one, and is
// never read as one (json.h: DecodeDefinition).
inline constexpr std::string_view kDefinitionContentType = "application/vnd.vendrel.json";

// A new definition: content type, a new identifier, the three extension objects and the
// configuration of NewConfiguration().
Vendrel NewVendrel();

}  // namespace vendrel
