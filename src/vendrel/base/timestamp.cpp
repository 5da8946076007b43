/*
 * Converts between instants, civil dates and RFC 3339 text, and finds the local zone's offsets.
 * CivilOf is the range check behind both CheckTimestampYear and FormatTimestamp, so they agree on
 * which stamps have a text. Local results end in LocalTime, which asks LocalOffsetAt for the
 * offset at the final instant. The clock source is the only state kept here, an atomic pointer.
 */
#include "vendrel/base/timestamp.h"

#include <time.h>

#include <algorithm>
#include <atomic>
#include <cstring>

namespace vendrel {
namespace {

// The civil date and time of a time stamp as shown at its offset.
struct Civil {
  // 64 bits, because 64-bit seconds reach years far beyond an int.
  int64_t year;
  int month, day, hour, minute, second;
};

// `*c` for `t`; false with `err` set when the year is outside 0-9999 (or the instant plus
// the offset is beyond any calendar).
bool CivilOf(const Timestamp& t, Civil* c, std::string* err) {
  int64_t local;
  const bool overflow =
      __builtin_add_overflow(t.unix_seconds, static_cast<int64_t>(t.offset_seconds), &local);
  bool ok = !overflow;
  if (ok) {
    // Rounding down keeps sod in 0 to 86399 before 1970 too: local -1 gives day -1 and sod 86399,
    // which is 1969-12-31 23:59:59.
    int64_t days = FloorDiv(local, 86400);
    int64_t sod = local - days * 86400;
    CivilDate d = CivilFromDays(days);
    *c = Civil{d.year, d.month, d.day, static_cast<int>(sod / 3600),
               static_cast<int>(sod / 60 % 60), static_cast<int>(sod % 60)};
    // Checked after *c is filled, since the failure text below quotes the year.
    ok = d.year >= 0 && d.year <= 9999;
  }
  if (!ok) {
    *err = "time stamp year ";
    if (overflow) {
      *err += "is";
    } else {
      *err += std::to_string(c->year) + " is";
    }
    *err += " outside the range [0,9999]";
  }
  return ok;
}

}  // namespace

bool CheckTimestampYear(const Timestamp& t, std::string* err) {
  Civil c;
  return CivilOf(t, &c, err);
}

size_t FormatTimestamp(const Timestamp& t, char* buf, std::string* err) {
  Civil c;
  if (!CivilOf(t, &c, err)) return 0;
  char* p = buf;
  // Writes exactly two digits, so v must be 0 to 99.
  auto two = [&p](int v) {
    *p++ = static_cast<char>('0' + v / 10);
    *p++ = static_cast<char>('0' + v % 10);
  };
  // CivilOf has bounded the year to 0-9999, so the cast loses nothing and both halves fit two
  // digits.
  const int y = static_cast<int>(c.year);
  two(y / 100);
  two(y % 100);
  *p++ = '-';
  two(c.month);
  *p++ = '-';
  two(c.day);
  *p++ = 'T';
  two(c.hour);
  *p++ = ':';
  two(c.minute);
  *p++ = ':';
  two(c.second);
  if (t.nanos != 0) {
    *p++ = '.';
    int32_t ns = t.nanos;
    char frac[9];
    // Filled from the last digit back, so leading zeros stay: 1000 ns becomes 000001000, then
    // .000001 once the trailing zeros are cut.
    for (int i = 8; i >= 0; --i) {
      frac[i] = static_cast<char>('0' + ns % 10);
      ns /= 10;
    }
    int len = 9;
    while (len > 1 && frac[len - 1] == '0') --len;
    std::memcpy(p, frac, static_cast<size_t>(len));
    p += len;
  }
  if (t.offset_seconds == 0) {
    *p++ = 'Z';
  } else {
    *p++ = t.offset_seconds < 0 ? '-' : '+';
    const int32_t off = t.offset_seconds < 0 ? -t.offset_seconds : t.offset_seconds;
    // Without the cap, 100 hours would put a character past '9' in the tens place. An offset of
    // -16200 gives -04:30.
    two(std::min(off / 3600, 99));
    *p++ = ':';
    two(off / 60 % 60);
  }
  return static_cast<size_t>(p - buf);
}

int32_t LocalOffsetAt(int64_t unix_seconds) {
  const time_t t = static_cast<time_t>(unix_seconds);
  struct tm local {};
  // Fails when the year does not fit struct tm; the instant is then shown in UTC.
  if (localtime_r(&t, &local) == nullptr) return 0;
  return static_cast<int32_t>(local.tm_gmtoff);
}

namespace {

std::atomic<ClockSource> clock_source{nullptr};

}  // namespace

void ReadClock(int64_t* seconds, int32_t* nanos) {
  if (const ClockSource source = clock_source.load(std::memory_order_relaxed)) {
    source(seconds, nanos);
    return;
  }
  struct timespec ts {};
  clock_gettime(CLOCK_REALTIME, &ts);
  *seconds = static_cast<int64_t>(ts.tv_sec);
  *nanos = static_cast<int32_t>(ts.tv_nsec);
}

void SetClockForTests(ClockSource source) { clock_source.store(source); }

Timestamp Now() {
  int64_t seconds = 0;
  int32_t nanos = 0;
  ReadClock(&seconds, &nanos);
  return LocalTime(seconds, nanos);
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
  // The usual case, no change nearby, is settled without a fourth zone lookup.
  if (before == after && at_before == before) return Timestamp{with_before, nanos, before};
  const int64_t with_after = wall_seconds - after;
  // Say the clock goes from +01:00 to +02:00 at 02:00 and the reading is 02:30. The earlier offset
  // gives 01:30 UTC, where +02:00 already holds; the later gives 00:30 UTC, where +01:00 still
  // holds. Neither fits, so 01:30 UTC is taken and shown as 03:30. On the way back at 03:00 both
  // fit, and the smaller instant wins.
  const bool before_fits = at_before == before;
  const bool after_fits = LocalOffsetAt(with_after) == after;
  int64_t t;
  if (before_fits && after_fits) {
    t = with_before < with_after ? with_before : with_after;  // shown twice: the earlier
  } else if (after_fits) {
    t = with_after;
  } else {
    // A reading the clock skips (or a zone that fits neither guess): the offset from before
    // the change puts the instant as far after the change as the reading is.
    t = with_before;
  }
  // The offset is looked up afresh, as a skipped reading ends up with neither the offset it was
  // computed from nor its own wall time.
  return LocalTime(t, nanos);
}

bool ParseTimestamp(std::string_view s, Timestamp* out, std::string* why) {
  auto fail = [why](const char* reason) {
    if (why) *why = reason;
    return false;
  };
  // Reads exactly n digits, with no sign or space allowed; text that ends too soon fails before
  // any byte is read.
  auto num = [&s](size_t pos, size_t n, int* v) {
    if (pos + n > s.size()) return false;
    int x = 0;
    for (size_t i = pos; i < pos + n; ++i) {
      if (s[i] < '0' || s[i] > '9') return false;
      x = x * 10 + (s[i] - '0');
    }
    *v = x;
    return true;
  };
  int year, month, day, hour, minute, second;
  // The order matters: each size test stands before the index it guards.
  if (!num(0, 4, &year) || s.size() < 5 || s[4] != '-' || !num(5, 2, &month) || s.size() < 8 ||
      s[7] != '-' || !num(8, 2, &day)) {
    return fail("the date is not YYYY-MM-DD");
  }
  if (s.size() < 11 || s[10] != 'T') return fail("no upper-case T after the date");
  if (!num(11, 2, &hour) || s.size() < 14 || s[13] != ':' || !num(14, 2, &minute) ||
      s.size() < 17 || s[16] != ':' || !num(17, 2, &second)) {
    return fail("the time is not hh:mm:ss");
  }
  static constexpr int kMonthDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (month < 1 || month > 12) return fail("month out of range");
  const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  // 2000 and 2024 have a 29 February, 1900 and 2023 do not.
  const int month_days = kMonthDays[month - 1] + (month == 2 && leap ? 1 : 0);
  if (day < 1 || day > month_days) return fail("day out of range");
  if (hour > 23) return fail("hour out of range");
  if (minute > 59) return fail("minute out of range");
  if (second > 59) return fail("second out of range");

  size_t pos = 19;
  int32_t nanos = 0;
  if (pos < s.size() && s[pos] == '.') {
    ++pos;
    size_t digits = 0;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
      // Stopping at nine digits keeps nanos within 999,999,999, while digits counts on.
      if (digits < 9) nanos = nanos * 10 + (s[pos] - '0');
      ++digits;
      ++pos;
    }
    if (digits == 0) return fail("no digits after the point");
    // Scales a short fraction to nanoseconds: .5 is 5 times ten eight times, 500,000,000.
    for (size_t i = digits; i < 9; ++i) nanos *= 10;
  }
  int32_t offset = 0;
  if (pos >= s.size()) return fail("no zone");
  if (s[pos] == 'Z') {
    ++pos;
  } else if (s[pos] == '+' || s[pos] == '-') {
    int oh, om;
    if (!num(pos + 1, 2, &oh) || pos + 3 >= s.size() || s[pos + 3] != ':' ||
        !num(pos + 4, 2, &om)) {
      return fail("the zone is not Z or +hh:mm");
    }
    if (oh > 23 || om > 59) return fail("zone offset out of range");
    // The sign is read before pos moves past the six characters of the zone.
    offset = (oh * 3600 + om * 60) * (s[pos] == '-' ? -1 : 1);
    pos += 6;
  } else {
    return fail("no zone");
  }
  if (pos != s.size()) return fail("text after the zone");

  // Written only after the last check has passed. Subtracting the offset turns the reading into
  // UTC: 05:06:07+10:00 is 19:06:07Z the day before.
  out->unix_seconds = DaysFromCivil(year, month, day) * 86400 + hour * 3600 + minute * 60 +
                      second - offset;
  out->nanos = nanos;
  out->offset_seconds = offset;
  return true;
}

Timestamp LocalMidnight(int64_t year, int month, int day) {
  // Where the clock skips from 00:00 to 01:00, the result reads 01:00 that day.
  return LocalWallTime(DaysFromCivil(year, month, day) * 86400, 0);
}

}  // namespace vendrel
