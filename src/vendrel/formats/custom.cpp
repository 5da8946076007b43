/*
 * Makes extension objects with preset fields and generic JSON values, and finds members in the
 * latter.
 */
#include "vendrel/formats/custom.h"

namespace vendrel {

oSoftware GetSoftware() {
  return oSoftware{"software", "ZEVODADOVIRODEDI", "team@vendrel.example", "0.0.1"};
}

oSpatial GetSpatial() { return oSpatial{"spatial", "", "", ""}; }

oTemporal GetTemporal() { return oTemporal{"temporal", kZeroTimestamp, kZeroTimestamp}; }

GenericValue GenericText(std::string text) {
  GenericValue v;
  v.kind = GenericValue::Kind::kString;
  v.string = std::move(text);
  return v;
}

GenericValue GenericObject(std::vector<std::pair<std::string, GenericValue>> members) {
  GenericValue v;
  v.kind = GenericValue::Kind::kObject;
  // Neither sorted nor deduplicated here, so members b, a compare unequal to a, b.
  v.object = std::move(members);
  return v;
}

GenericValue GenericNumber(double number) {
  GenericValue v;
  v.kind = GenericValue::Kind::kNumber;
  v.number = number;
  return v;
}

const GenericValue* MemberOf(const GenericValue& object, std::string_view key) {
  if (object.kind != GenericValue::Kind::kObject) return nullptr;
  // A linear scan, because GenericObject may leave the members unsorted. The pointer returned
  // leads into `object` itself and dangles once that is destroyed or its vector reallocates.
  for (const auto& [name, value] : object.object) {
    if (name == key) return &value;
  }
  return nullptr;
}

}  // namespace vendrel
