/*
 * Sums replaced files through the counting Add, which the single-file one calls, and LogLine words
 * the total.
 */
#include "vendrel/formats/shared_names.h"

namespace vendrel {

void SharedNames::Add(std::string_view earlier, std::string_view later) {
  Add(1, earlier, later);
}

void SharedNames::Add(uint64_t count, std::string_view earlier, std::string_view later) {
  if (count == 0) return;
  // A zero total marks that no pair is kept yet, so this test must come before the addition below.
  if (count_ == 0) {
    earlier_ = earlier;
    later_ = later;
  }
  count_ += count;
}

std::string SharedNames::LogLine() const {
  if (count_ == 0) return std::string();
  return std::to_string(count_) + (count_ == 1 ? " file shares its" : " files share their") +
         " name with a later file and " + (count_ == 1 ? "is" : "are") +
         " not described (first: '" + earlier_ + "' by '" + later_ + "')";
}

}  // namespace vendrel
