// The clock of one run's resources: the current time and the dates of each resource, with
// the local zone's answers kept for the inputs seen last (the second of `now`, recent
// modification times), since a look-up of the zone costs more than the rest of a small file's
// resource. A kept answer is only reused for exactly the same input, so every date equals
// what Now, LocalTime and ExpireDateAt give. One clock per thread; not shared.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "vendrel/tree/resource.h"
#include "vendrel/base/timestamp.h"

namespace vendrel {

class ResourceClock {
 public:
  // `rule` is the configuration's expiry rule for every resource of the run.
  explicit ResourceClock(std::string rule);

  // As Now().
  Timestamp Now();
  // The modification time of `facts` in the local zone, and the expiry rule evaluated at
  // `now` (left to BuildResource when the rule is invalid, so that it stops the run).
  ResourceDates Dates(const Timestamp& now, const FileFacts& facts);

 private:
  static constexpr size_t kModifiedSlots = 64;
  struct ModifiedSlot {
    bool known = false;
    int64_t seconds = 0;
    int32_t offset = 0;
  };

  std::string rule_;
  bool now_known_ = false;
  int64_t now_seconds_ = 0;
  int32_t now_offset_ = 0;
  ModifiedSlot modified_[kModifiedSlots];
  bool expiry_known_ = false;
  Timestamp expiry_now_;   // the `now` the kept expiry was evaluated at
  Timestamp expiry_;
  bool expiry_keeps_nanos_ = false;  // the expiry has the nanoseconds of `now`, else zero
};

}  // namespace vendrel
