#include "vendrel/tree/resource_clock.h"

#include <utility>

#include "vendrel/formats/config.h"

namespace vendrel {

ResourceClock::ResourceClock(std::string rule) : rule_(std::move(rule)) {}

Timestamp ResourceClock::Now() {
  int64_t seconds = 0;
  int32_t nanos = 0;
  ReadClock(&seconds, &nanos);
  if (!now_known_ || seconds != now_seconds_) {
    now_seconds_ = seconds;
    now_offset_ = LocalOffsetAt(seconds);
    now_known_ = true;
  }
  return Timestamp{seconds, nanos, now_offset_};
}

ResourceDates ResourceClock::Dates(const Timestamp& now, const FileFacts& facts) {
  ResourceDates dates;
  if (facts.missing || !facts.status_error.empty()) return dates;  // no resource to date
  ModifiedSlot& m = modified_[static_cast<uint64_t>(facts.mtime_seconds) % kModifiedSlots];
  if (!m.known || m.seconds != facts.mtime_seconds) {
    m = ModifiedSlot{true, facts.mtime_seconds, LocalOffsetAt(facts.mtime_seconds)};
  }
  dates.modified = Timestamp{facts.mtime_seconds, facts.mtime_nanos, m.offset};

  // The rule's result depends on `now` only through its second and offset, except that its
  // nanoseconds are either those of `now` or zero; which of the two shows once `now` has
  // nanoseconds that are not zero.
  if (expiry_known_ && now.unix_seconds == expiry_now_.unix_seconds &&
      now.offset_seconds == expiry_now_.offset_seconds) {
    dates.expires = expiry_;
    if (expiry_keeps_nanos_) dates.expires.nanos = now.nanos;
    dates.have_expires = true;
    return dates;
  }
  std::string err;
  Timestamp out;
  // An invalid rule is left to BuildResource, which stops the run in the order of its reports.
  if (!ExpireDateAt(rule_, now, &out, &err)) return dates;
  dates.expires = out;
  dates.have_expires = true;
  if (now.nanos != 0 && (out.nanos == now.nanos || out.nanos == 0)) {
    expiry_known_ = true;
    expiry_now_ = now;
    expiry_ = out;
    expiry_keeps_nanos_ = out.nanos == now.nanos;
  }
  return dates;
}

}  // namespace vendrel
