// Civil-date arithmetic, local offsets under zones with daylight-saving time, the instant of
// a local wall-clock reading in the gaps and overlaps those zones have, and the text form.
#include "vendrel/base/timestamp.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <ctime>
#include <limits>
#include <string>

#include "support/fixtures.h"

namespace vendrel {
namespace {

// POSIX zone rules, so the tests need no zone database.
constexpr const char* kBerlin = "CET-1CEST,M3.5.0,M10.5.0/3";
// POSIX counts offsets west of Greenwich as positive, so EST5 is UTC-5. M3.2.0 is the second
// Sunday of March and M11.1.0 the first of November, both at the default 02:00 local time; the
// "/3" in the Berlin rule moves its autumn change to 03:00.
constexpr const char* kNewYork = "EST5EDT,M3.2.0,M11.1.0";

// Counts seconds as if the reading were UTC. The wall-clock tests also pass local readings through
// it, as no zone is consulted.
int64_t Utc(int64_t y, int m, int d, int hh = 0, int mm = 0, int ss = 0) {
  return DaysFromCivil(y, m, d) * 86400 + hh * 3600 + mm * 60 + ss;
}

// The stamp whose reading at `offset` is the given date and time.
Timestamp Stamp(int64_t y, int mo, int d, int h, int mi, int s, int32_t nanos = 0,
                int32_t offset = 0) {
  // Subtracting the offset turns the local reading into the instant: 05:06:07 at +10:00 (36000) is
  // 19:06:07 UTC on the day before.
  return Timestamp{Utc(y, mo, d, h, mi, s) - offset, nanos, offset};
}

// The stamp as its local reading and offset, e.g. 2021-03-28T03:30:00+02:00.
std::string Show(const Timestamp& t) {
  const int64_t wall = t.unix_seconds + t.offset_seconds;
  // Division truncates towards zero, so a negative reading is shifted first to round down. For
  // wall = -1 this gives day -1 and second 86399, which is 1969-12-31T23:59:59; plain division
  // would give day 0 and a negative time of day.
  const int64_t days = wall >= 0 ? wall / 86400 : (wall - 86399) / 86400;
  const int64_t sod = wall - days * 86400;
  const CivilDate c = CivilFromDays(days);
  // The sign is printed on its own, so hours and minutes are taken from the magnitude: -19800
  // becomes 5 and 30 behind a '-'.
  const int off = t.offset_seconds < 0 ? -t.offset_seconds : t.offset_seconds;
  char buf[96];
  std::snprintf(buf, sizeof buf, "%04lld-%02d-%02dT%02lld:%02lld:%02lld%c%02d:%02d",
                static_cast<long long>(c.year), c.month, c.day, static_cast<long long>(sod / 3600),
                static_cast<long long>(sod / 60 % 60), static_cast<long long>(sod % 60),
                t.offset_seconds < 0 ? '-' : '+', off / 3600, off / 60 % 60);
  std::string s = buf;
  // This is the bare count of nanoseconds, not a decimal fraction; the readings compared through
  // Show have none and end at the offset.
  if (t.nanos != 0) {
    s += '.';
    s += std::to_string(t.nanos);
  }
  return s;
}

TEST(CivilTest, RoundTripsAndKnownDays) {
  EXPECT_EQ(DaysFromCivil(1970, 1, 1), 0);
  // The 30 years hold 10950 days and 7 leap days, then January and February of 2000 add 31 + 29,
  // as a year divisible by 400 keeps its leap day. 1900, checked below, has none.
  EXPECT_EQ(DaysFromCivil(2000, 3, 1), 11017);
  EXPECT_EQ(DaysFromCivil(1, 1, 1) * 86400, kZeroUnixSeconds);
  EXPECT_EQ(DaysFromCivil(2021, 3, 1) - DaysFromCivil(2021, 2, 28), 1);
  EXPECT_EQ(DaysFromCivil(2020, 3, 1) - DaysFromCivil(2020, 2, 28), 2);
  EXPECT_EQ(DaysFromCivil(1900, 3, 1) - DaysFromCivil(1900, 2, 28), 1);
  // Every day over several 400-year cycles, around year 0 and far out.
  for (int64_t base : {int64_t{-800}, int64_t{1600}, int64_t{1'000'000'000}}) {
    int64_t prev = DaysFromCivil(base, 1, 1) - 1;
    // Each base covers 1200 years, three full cycles of 146097 days, and -800 carries the walk
    // across year 0. ASSERT ends the test at the first bad day instead of reporting hundreds of
    // thousands.
    for (int64_t z = prev + 1; z < DaysFromCivil(base + 1200, 1, 1); ++z) {
      const CivilDate c = CivilFromDays(z);
      ASSERT_EQ(DaysFromCivil(c.year, c.month, c.day), z) << z;
      ASSERT_EQ(z, prev + 1);
      prev = z;
    }
  }
}

TEST(FloorDivTest, RoundsTowardsMinusInfinity) {
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  const struct {
    // Where the signs differ and there is a remainder, the quotient is one below what C++ division
    // gives: -7 / 2 is -4, not -3. The extreme rows stay within int64_t; kMin / -1 is not among
    // them because 2^63 does not fit, and kMin + 1 is the nearest that does.
    int64_t a, b, want;
  } cases[] = {
      {7, 2, 3},
      {-7, 2, -4},
      {7, -2, -4},
      {-7, -2, 3},
      {-8, 2, -4},
      {8, -2, -4},
      {0, 5, 0},
      {0, -5, 0},
      {-1, 86400, -1},
      {-86400, 86400, -1},
      {-86401, 86400, -2},
      {86399, 86400, 0},
      {1, -1, -1},
      {kMin, 1, kMin},
      {kMin, 86400, -106751991167301},  // floor(-2^63 / 86400)
      {kMin + 1, -1, kMax},
      {kMax, -1, -kMax},
      {kMax, kMin, -1},
      {kMin, kMax, -2},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FloorDiv(c.a, c.b), c.want) << c.a << " / " << c.b;
  }
  for (int64_t a = -60; a <= 60; ++a) {
    for (int64_t b = -9; b <= 9; ++b) {
      if (b == 0) continue;
      // Floating point is a sound reference here only because the operands are tiny; near the
      // int64_t limits a double could not hold them exactly.
      const auto want = static_cast<int64_t>(std::floor(static_cast<double>(a) / b));
      ASSERT_EQ(FloorDiv(a, b), want) << a << " / " << b;
    }
  }
}

TEST(LocalTimeTest, OffsetFollowsDaylightSavingTime) {
  testing_support::ScopedTz tz(kBerlin);
  const struct {
    // The rows come in pairs one second apart around each change. In March the reading jumps from
    // 01:59:59 to 03:00:00, in October it falls back from 02:59:59 to 02:00:00, and only the
    // offset tells the repeated hour apart.
    int64_t unix_seconds;
    const char* shown;
  } cases[] = {
      {Utc(2021, 1, 15, 12), "2021-01-15T13:00:00+01:00"},
      {Utc(2021, 7, 15, 12), "2021-07-15T14:00:00+02:00"},
      {Utc(2021, 3, 28, 0, 59, 59), "2021-03-28T01:59:59+01:00"},
      {Utc(2021, 3, 28, 1), "2021-03-28T03:00:00+02:00"},
      {Utc(2021, 10, 31, 0, 59, 59), "2021-10-31T02:59:59+02:00"},
      {Utc(2021, 10, 31, 1), "2021-10-31T02:00:00+01:00"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Show(LocalTime(c.unix_seconds, 0)), c.shown);
    // The zone may change the reading and the offset, but not the instant.
    EXPECT_EQ(LocalTime(c.unix_seconds, 0).unix_seconds, c.unix_seconds);
  }
  EXPECT_EQ(LocalTime(Utc(2021, 1, 1), 250).nanos, 250);
}

TEST(LocalTimeTest, NowIsTheClockInTheLocalZone) {
  testing_support::ScopedTz tz(kNewYork);
  // The bounds from the clock Now reads: time() reads a coarser one, which may still show the
  // last second when the fine clock has passed into the next.
  auto clock_seconds = [] {
    struct timespec ts {};
    ::clock_gettime(CLOCK_REALTIME, &ts);
    return static_cast<int64_t>(ts.tv_sec);
  };
  const int64_t before = clock_seconds();
  // Read between two samples of the same clock, so its seconds must lie between theirs, ends
  // included.
  const Timestamp now = Now();
  const int64_t after = clock_seconds();
  EXPECT_GE(now.unix_seconds, before);
  EXPECT_LE(now.unix_seconds, after);
  EXPECT_GE(now.nanos, 0);
  EXPECT_LT(now.nanos, 1'000'000'000);
  EXPECT_EQ(now.offset_seconds, LocalOffsetAt(now.unix_seconds));
  // Which of the two offsets holds depends on the date the test is run.
  EXPECT_TRUE(now.offset_seconds == -5 * 3600 || now.offset_seconds == -4 * 3600);
}

TEST(LocalWallTimeTest, GapsAndOverlaps) {
  const struct {
    const char* tz;
    // In the Berlin gap, 02:30 taken at the old +01:00 is 01:30 UTC, which then shows as
    // 03:30+02:00. In the overlap, 02:30 is both 00:30 UTC and 01:30 UTC, and the first is
    // expected.
    int64_t wall;  // the local reading, as civil seconds
    const char* shown;
  } cases[] = {
      {kBerlin, Utc(2021, 3, 27, 23, 30), "2021-03-27T23:30:00+01:00"},
      {kBerlin, Utc(2021, 3, 28, 1, 59, 59), "2021-03-28T01:59:59+01:00"},
      // Clocks go from 02:00 to 03:00: a reading in the gap lands as far after it.
      {kBerlin, Utc(2021, 3, 28, 2, 30), "2021-03-28T03:30:00+02:00"},
      {kBerlin, Utc(2021, 3, 28, 3), "2021-03-28T03:00:00+02:00"},
      // Clocks go from 03:00 back to 02:00: a reading shown twice takes the earlier instant.
      {kBerlin, Utc(2021, 10, 31, 2, 30), "2021-10-31T02:30:00+02:00"},
      {kBerlin, Utc(2021, 10, 31, 1, 59), "2021-10-31T01:59:00+02:00"},
      {kBerlin, Utc(2021, 10, 31, 3), "2021-10-31T03:00:00+01:00"},
      {kNewYork, Utc(2021, 3, 14, 2, 15), "2021-03-14T03:15:00-04:00"},
      {kNewYork, Utc(2021, 11, 7, 1, 30), "2021-11-07T01:30:00-04:00"},
      {kNewYork, Utc(2021, 11, 7, 2, 0), "2021-11-07T02:00:00-05:00"},
      {kNewYork, Utc(2021, 11, 7, 0, 30), "2021-11-07T00:30:00-04:00"},
      {"UTC0", Utc(2021, 6, 1, 12), "2021-06-01T12:00:00+00:00"},
  };
  for (const auto& c : cases) {
    // Set anew for each row, before the conversion, since LocalWallTime takes no zone argument.
    testing_support::ScopedTz tz(c.tz);
    EXPECT_EQ(Show(LocalWallTime(c.wall, 0)), c.shown) << c.tz;
  }
}

TEST(LocalWallTimeTest, MidnightCarriesThatDaysOffset) {
  testing_support::ScopedTz tz(kNewYork);
  EXPECT_EQ(Show(LocalMidnight(2021, 3, 14)), "2021-03-14T00:00:00-05:00");
  EXPECT_EQ(Show(LocalMidnight(2021, 3, 15)), "2021-03-15T00:00:00-04:00");
  // The clocks skip an hour at 02:00 on the 14th, so adding 86400 to one midnight would miss the
  // next.
  EXPECT_EQ(LocalMidnight(2021, 3, 15).unix_seconds - LocalMidnight(2021, 3, 14).unix_seconds,
            23 * 3600);
  EXPECT_EQ(Show(LocalMidnight(1'000'000'000, 12, 31)), "1000000000-12-31T00:00:00-05:00");
  EXPECT_EQ(Show(LocalMidnight(-1'000'000'000, 1, 1)), "-1000000000-01-01T00:00:00-05:00");
}

TEST(TimestampTextTest, Format) {
  const struct {
    Timestamp in;
    const char* text;
  } cases[] = {
      {Stamp(2021, 3, 4, 5, 6, 7, 500000000, 36000), "2021-03-04T05:06:07.5+10:00"},
      {Stamp(2021, 3, 4, 5, 6, 7, 1, -19800), "2021-03-04T05:06:07.000000001-05:30"},
      {Stamp(2021, 3, 4, 5, 6, 7, 120000000), "2021-03-04T05:06:07.12Z"},
      {kZeroTimestamp, "0001-01-01T00:00:00Z"},
      {Stamp(0, 1, 1, 0, 0, 0), "0000-01-01T00:00:00Z"},
      {Stamp(1969, 12, 31, 23, 59, 59), "1969-12-31T23:59:59Z"},
      // The offset in whole minutes, its hours capped at 99; the reading is still the one
      // at the full offset.
      {Stamp(2021, 3, 4, 5, 6, 7, 0, 3661), "2021-03-04T05:06:07+01:01"},
      {Stamp(2021, 3, 4, 5, 6, 7, 0, -59), "2021-03-04T05:06:07-00:00"},
      {Stamp(2021, 3, 4, 5, 6, 7, 0, 100 * 3600 + 60), "2021-03-04T05:06:07+99:01"},
      // The longest text there is.
      {Stamp(9999, 12, 31, 23, 59, 59, 999999999, 99 * 3600 + 59 * 60),
       "9999-12-31T23:59:59.999999999+99:59"},
  };
  for (const auto& c : cases) {
    // The buffer has room for the longest text and no terminating null, so the returned length
    // must be used to delimit it.
    char buf[kMaxTimestampText];
    std::string err;
    const size_t n = FormatTimestamp(c.in, buf, &err);
    EXPECT_EQ(std::string(buf, n), c.text) << err;
  }
  // Reads the last row by position, so the longest text has to stay at the end of the table.
  EXPECT_EQ(std::string_view(cases[std::size(cases) - 1].text).size(), kMaxTimestampText);
}

TEST(TimestampTextTest, YearsOutsideTheRangeHaveNone) {
  const struct {
    Timestamp in;
    const char* err;
  } cases[] = {
      {Stamp(10000, 1, 1, 0, 0, 0), "time stamp year 10000 is outside the range [0,9999]"},
      {Stamp(-1, 12, 31, 23, 59, 59), "time stamp year -1 is outside the range [0,9999]"},
      // 10000 where it is shown, though 9999 in UTC.
      {Timestamp{Utc(9999, 12, 31, 23, 30), 0, 3600},
       "time stamp year 10000 is outside the range [0,9999]"},
      {Timestamp{std::numeric_limits<int64_t>::max(), 0, 3600},
       "time stamp year is outside the range [0,9999]"},
  };
  // Both functions must refuse the same stamps with the same message. The row at the int64_t
  // maximum expects no year in it, as adding its offset would overflow.
  for (const auto& c : cases) {
    char buf[kMaxTimestampText];
    std::string err;
    EXPECT_EQ(FormatTimestamp(c.in, buf, &err), 0u) << c.err;
    EXPECT_EQ(err, c.err);
    err.clear();
    EXPECT_FALSE(CheckTimestampYear(c.in, &err));
    EXPECT_EQ(err, c.err);
  }
  std::string err;
  EXPECT_TRUE(CheckTimestampYear(Stamp(9999, 12, 31, 23, 59, 59, 999999999), &err));
  // The opposite case: 00:30 UTC on the first day of year 10000 reads 23:30 on the last day of
  // 9999 at -01:00, so it passes.
  EXPECT_TRUE(CheckTimestampYear(Timestamp{Utc(10000, 1, 1) + 1800, 0, -3600}, &err));
  EXPECT_EQ(err, "");
}

TEST(TimestampTextTest, Parse) {
  struct Case {
    std::string text;
    bool ok;
    // Compared only where ok is true. A tenth fraction digit is dropped, not rounded, and "-00:00"
    // gives offset 0.
    Timestamp want;
  } cases[] = {
      {"2021-03-04T05:06:07.5+10:00", true, Stamp(2021, 3, 4, 5, 6, 7, 500000000, 36000)},
      {"2021-03-04T05:06:07-00:00", true, Stamp(2021, 3, 4, 5, 6, 7)},
      {"2021-03-04T05:06:07.1234567891Z", true, Stamp(2021, 3, 4, 5, 6, 7, 123456789)},
      {"2024-02-29T23:59:59Z", true, Stamp(2024, 2, 29, 23, 59, 59)},
      {"0000-01-01T00:00:00Z", true, Stamp(0, 1, 1, 0, 0, 0)},
      {"2021-03-04T05:06:07", false, {}},
      {"2021-03-04t05:06:07Z", false, {}},
      {"2021-03-04T05:06:07z", false, {}},
      {"2021-03-04 05:06:07Z", false, {}},
      {"2021-03-04T05:06:07.Z", false, {}},
      {"2021-03-04T05:06:07+1000", false, {}},
      {"2021-03-04T05:06:07+24:00", false, {}},
      {"2021-03-04T05:06:07+10:60", false, {}},
      {"2023-02-29T00:00:00Z", false, {}},
      {"2021-13-01T00:00:00Z", false, {}},
      {"2021-00-01T00:00:00Z", false, {}},
      {"2021-04-31T00:00:00Z", false, {}},
      {"2021-03-04T24:00:00Z", false, {}},
      {"2021-03-04T23:60:00Z", false, {}},
      {"2021-03-04T23:59:60Z", false, {}},
      {"21-03-04T05:06:07Z", false, {}},
      {"2021-03-04T05:06:07Z ", false, {}},
      {"", false, {}},
  };
  for (const Case& c : cases) {
    Timestamp t;
    std::string why;
    EXPECT_EQ(ParseTimestamp(c.text, &t, &why), c.ok) << c.text << " " << why;
    if (c.ok) {
      EXPECT_EQ(t, c.want) << c.text;
    } else {
      // Any reason will do, so the wording can change without touching this table.
      EXPECT_FALSE(why.empty()) << c.text;
    }
  }
}

}  // namespace
}  // namespace vendrel
