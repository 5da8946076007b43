// The extension objects of a definition (software, spatial, temporal) and the generic JSON
// value that reading puts into a definition's "custom" list.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "vendrel/base/timestamp.h"

namespace vendrel {

struct oSoftware {
  std::string Extension;
  std::string SoftwareName;
  std::string Author;
  std::string Version;
};

struct oSpatial {
  std::string Extension;
  std::string Country;
  std::string Region;
  std::string Town;
};

struct oTemporal {
  std::string Extension;
  Timestamp BusinessDate;
  Timestamp RunDate;
};

// Any JSON value. Objects keep their members sorted by key in ascending byte order, one
// member per key (a later duplicate replaces an earlier one).
struct GenericValue {
  enum class Kind { kNull, kBool, kNumber, kString, kArray, kObject };
  Kind kind = Kind::kNull;
  bool boolean = false;
  double number = 0;
  std::string string;
  std::vector<GenericValue> array;
  std::vector<std::pair<std::string, GenericValue>> object;

  bool operator==(const GenericValue&) const = default;
};

// A string, a number or an object (its members in the order given) as a generic value, and
// the value of an object's member `key` (the first of that name; null when there is none or
// `object` is no object).
GenericValue GenericText(std::string text);
GenericValue GenericNumber(double number);
GenericValue GenericObject(std::vector<std::pair<std::string, GenericValue>> members);
const GenericValue* MemberOf(const GenericValue& object, std::string_view key);

// One entry of a definition's "custom" list.
using CustomValue = std::variant<oSoftware, oSpatial, oTemporal, GenericValue>;

oSoftware GetSoftware();
oSpatial GetSpatial();
oTemporal GetTemporal();

}  // namespace vendrel
