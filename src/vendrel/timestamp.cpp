#include "vendrel/timestamp.h"

#include <time.h>

namespace vendrel {

int32_t LocalOffsetAt(int64_t unix_seconds) {
  const time_t t = static_cast<time_t>(unix_seconds);
  struct tm local {};
  if (localtime_r(&t, &local) == nullptr) return 0;
  return static_cast<int32_t>(local.tm_gmtoff);
}

Timestamp Now() {
  struct timespec ts {};
  clock_gettime(CLOCK_REALTIME, &ts);
  return LocalTime(static_cast<int64_t>(ts.tv_sec), static_cast<int32_t>(ts.tv_nsec));
}

Timestamp LocalTime(int64_t unix_seconds, int32_t nanos) {
  return Timestamp{unix_seconds, nanos, LocalOffsetAt(unix_seconds)};
}

Timestamp LocalWallTime(int64_t wall_seconds, int32_t nanos) {
  // The offsets in force a day before and a day after; zones change at most once in two
  // days. An offset fits when the instant it gives has that offset itself.
  const int32_t before = LocalOffsetAt(wall_seconds - 86400);
  const int32_t after = LocalOffsetAt(wall_seconds + 86400);
  const int64_t with_before = wall_seconds - before;
  const int32_t at_before = LocalOffsetAt(with_before);
  // at_before is compared as well, because equal offsets on both days could still enclose a
  // different one.
  if (before == after && at_before == before) return Timestamp{with_before, nanos, before};
  const int64_t with_after = wall_seconds - after;
  const bool before_fits = at_before == before;
  const bool after_fits = LocalOffsetAt(with_after) == after;
  int64_t t;
  // With clocks going back from -4 h to -5 h at 02:00, a reading of 01:30 fits both guesses,
  // 05:30Z and 06:30Z, and 05:30Z is taken. With clocks going forward from -5 h to -4 h, 02:30
  // fits neither: the last branch gives 07:30Z, which LocalTime shows as 03:30.
  if (before_fits && after_fits) {
    t = with_before < with_after ? with_before : with_after;  // shown twice: the earlier
  } else if (after_fits) {
    t = with_after;
  } else {
    // A reading the clock skips (or a zone that fits neither guess): the offset from before
    // the change puts the instant as far after the change as the reading is.
    t = with_before;
  }
  return LocalTime(t, nanos);
}

Timestamp LocalMidnight(int64_t year, int month, int day) {
  return LocalWallTime(DaysFromCivil(year, month, day) * 86400, 0);
}

}  // namespace vendrel
