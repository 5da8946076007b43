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
  // First guess: the offset in force at the wall time read as UTC. When the instant that
  // guess gives lies in a period with another offset, that period's offset is the one the
  // wall time belongs to. A wall time in a gap (clocks put forward) thereby lands after the
  // gap; one in an overlap (clocks put back) takes the later of its two instants.
  const int32_t guess = LocalOffsetAt(wall_seconds);
  const int32_t offset = LocalOffsetAt(wall_seconds - guess);
  return LocalTime(wall_seconds - offset, nanos);
}

Timestamp LocalMidnight(int64_t year, int month, int day) {
  return LocalWallTime(DaysFromCivil(year, month, day) * 86400, 0);
}

}  // namespace vendrel
