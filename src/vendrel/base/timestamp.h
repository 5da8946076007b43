// Time stamps: an instant with nanoseconds plus the zone offset it is shown in. Local times
// carry the local zone's offset at that instant (tm_gmtoff), so they are right across
// daylight-saving changes. The civil-date arithmetic here is proleptic Gregorian. The text
// form is RFC 3339 with the offset kept ("2021-03-04T05:06:07.5+10:00"), for years 0-9999.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace vendrel {

// 0001-01-01T00:00:00Z in seconds since the Unix epoch.
inline constexpr int64_t kZeroUnixSeconds = -62135596800;

struct Timestamp {
  int64_t unix_seconds = kZeroUnixSeconds;  // the instant, in seconds since 1970-01-01T00:00:00Z
  int32_t nanos = 0;                        // 0 to 999,999,999
  int32_t offset_seconds = 0;               // east of UTC; the zone the instant is shown in

  bool operator==(const Timestamp&) const = default;
};

// The zero time stamp: 00:00:00 on 1 January of year 1, offset zero.
inline constexpr Timestamp kZeroTimestamp{};

// a / b rounded towards minus infinity (-7 / 2 is -4, 7 / -2 is -4, -7 / -2 is 3), where the
// built-in division rounds towards zero; days from seconds before 1970 need it. `b` must not
// be 0, and INT64_MIN / -1 (which overflows) must not be asked.
constexpr int64_t FloorDiv(int64_t a, int64_t b) {
  return a / b - (a % b != 0 && (a < 0) != (b < 0));
}

// Days since 1970-01-01 of a proleptic Gregorian date (month 1-12, day 1-31). Valid for
// years within +-2^40.
constexpr int64_t DaysFromCivil(int64_t y, int64_t m, int64_t d) {
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const int64_t yoe = y - era * 400;
  const int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

struct CivilDate {
  int64_t year;
  int month;  // 1-12
  int day;    // 1-31
};

constexpr CivilDate CivilFromDays(int64_t z) {
  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const int64_t doe = z - era * 146097;
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const int64_t mp = (5 * doy + 2) / 153;
  const int64_t d = doy - (153 * mp + 2) / 5 + 1;
  const int64_t m = mp < 10 ? mp + 3 : mp - 9;
  return CivilDate{era * 400 + yoe + (m <= 2), static_cast<int>(m), static_cast<int>(d)};
}

// The longest text FormatTimestamp writes: "9999-12-31T23:59:59.999999999+99:59".
inline constexpr size_t kMaxTimestampText = 35;

// True when `t` has a text form: its civil date as shown at its offset falls in the years
// 0-9999. Otherwise false with `err` set to "time stamp year N is outside the range
// [0,9999]" (or "time stamp year is outside ..." when the instant plus its offset is beyond
// 64 bits).
bool CheckTimestampYear(const Timestamp& t, std::string* err);

// Writes the RFC 3339 text of `t` at `buf`, which has room for kMaxTimestampText bytes: the
// civil date and time as shown at its offset, a fraction only when the nanoseconds are not
// zero (without trailing zeros), and "Z" for offset zero or else the offset as +hh:mm (its
// seconds dropped, the hours capped at 99). Returns the length, or 0 with `err` set as
// CheckTimestampYear does.
size_t FormatTimestamp(const Timestamp& t, char* buf, std::string* err);

// Reads an RFC 3339 date-time ("2021-03-04T05:06:07.5+10:00") keeping its offset: an
// upper-case T and Z, the zone required, a fraction of one digit or more (those past the ninth
// dropped), no leap second, -00:00 read as offset zero. False when `text` is not one; `why`
// (when not null) then says what is wrong, and `*out` is untouched.
bool ParseTimestamp(std::string_view text, Timestamp* out, std::string* why);

// The current time in the local zone.
Timestamp Now();

// The clock every current time of the program is read from: the system's real-time clock, or
// the one a test set. Seconds and nanoseconds since 1970-01-01 00:00 UTC. Any thread.
void ReadClock(int64_t* seconds, int32_t* nanos);

// For tests: the clock ReadClock reads in place of the system's (null: the system's again).
using ClockSource = void (*)(int64_t* seconds, int32_t* nanos);
void SetClockForTests(ClockSource source);

// The instant shown in the local zone, with that zone's offset at the instant.
Timestamp LocalTime(int64_t unix_seconds, int32_t nanos);

// The local zone's offset east of UTC at the instant; 0 when the zone cannot say.
int32_t LocalOffsetAt(int64_t unix_seconds);

// The instant at which the local clock reads `wall_seconds` (civil seconds since
// 1970-01-01 00:00 on that clock). A reading that the clock skips (put forward) gives the
// instant as far after the change as the reading is; a reading it shows twice (put back)
// gives the earlier instant. Valid for years within +-10^9.
Timestamp LocalWallTime(int64_t wall_seconds, int32_t nanos);

// 00:00:00 local time on the given day (month 1-12, day 1-31).
Timestamp LocalMidnight(int64_t year, int month, int day);

}  // namespace vendrel
