/*
 * Builds new definitions and reduces resources to the fields VERIFY compares; the record-count
 * attribute is both made and recognised here, so those two functions must agree on its four naming
 * fields.
 */
#include "vendrel/formats/vendrel.h"

#include <string>
#include <string_view>
#include <utility>

#include "vendrel/base/uuid.h"

namespace vendrel {

std::string FileUrl(std::string_view name) {
  std::string url;
  url.reserve(kFileScheme.size() + name.size());
  url.append(kFileScheme).append(name);
  return url;
}

Vendrel NewVendrel() {
  Vendrel v;
  v.Content_type = kDefinitionContentType;
  v.Uid = NewUid();
  // Custom starts out absent, so it must be given a vector before anything can be appended through
  // it.
  v.Custom.emplace();
  v.Custom->emplace_back(GetSoftware());
  v.Custom->emplace_back(GetSpatial());
  v.Custom->emplace_back(GetTemporal());
  v.config = NewConfiguration();
  return v;
}

Attribute RecordCountAttribute(int64_t count) {
  return Attribute{"dataset", "records", "count", "EQ", std::to_string(count)};
}

bool IsRecordCountAttribute(const Attribute& a) {
  return a.Category == "dataset" && a.Name == "records" && a.Function == "count" &&
         a.Comparison == "EQ";
}

CheckedResource CheckedOf(const Resource& r) {
  CheckedResource c;
  c.DocumentName = r.DocumentName;
  c.Url = r.Url;
  c.Length = r.Length;
  c.HashValue = r.Hash.Value;
  c.Expires = r.Expires;
  if (r.Attributes) {
    for (const Attribute& a : *r.Attributes) {
      if (IsRecordCountAttribute(a)) {
        c.HasRecordCount = true;
        // Copied as text and not parsed, so "07" and "7" compare as different counts.
        c.RecordCount = a.Value;
        break;
      }
    }
  }
  return c;
}

List<CheckedResource> CheckedResources(const List<Resource>& resources) {
  if (!resources) return std::nullopt;
  // Makes the list present from the start, so empty input gives an empty list, not an absent one.
  List<CheckedResource> checked(std::in_place);
  checked->reserve(resources->size());
  for (const Resource& r : *resources) checked->push_back(CheckedOf(r));
  return checked;
}

}  // namespace vendrel
