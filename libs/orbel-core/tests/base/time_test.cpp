/*
 * Checks the calendar conversions, the Timestamp value, the RFC 3339 writers and reader, and the
 * clocks. An instant is a count of Unix seconds plus nanoseconds that run forward from that
 * second, also before 1970. A leap second has no count of its own: it shares the count of second
 * 59 and is told apart by nanoseconds of 1,000,000,000 or more. The arithmetic and reader tables
 * compare instants through the nine-digit writer, and a random round trip feeds the writers'
 * output back to the reader. Conversions that can leave the range give back something that tests
 * false when they refuse.
 */
#include "orbel/core/base/time.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <thread>
#include <vector>

#include "orbel/core/base/panic.hpp"

namespace orbel::core {
// Failure messages show the instant instead of its bytes.
void PrintTo(const Timestamp& t, std::ostream* os) { *os << format_rfc3339_nanos(t); }
}  // namespace orbel::core

namespace {

using orbel::core::CivilDate;
using orbel::core::CivilDateTime;
using orbel::core::FakeClock;
using orbel::core::Timestamp;
using orbel::core::format_rfc3339_auto;
using orbel::core::format_rfc3339_millis;
using orbel::core::format_rfc3339_nanos;
using orbel::core::parse_rfc3339;

// Builds the instant that a table row names. A second of 60 gives a leap second, with `nanos`
// still below 1,000,000,000.
Timestamp at(std::int64_t year, unsigned month, unsigned day, unsigned hour, unsigned minute,
             unsigned second, std::uint32_t nanos = 0) {
  auto t = Timestamp::from_civil(CivilDateTime{{year, month, day}, hour, minute, second, nanos});
  // A row that the conversion refuses throws, so a slip in a table fails its test here instead of
  // reading an empty result.
  if (!t) throw std::logic_error("bad test instant");
  return *t;
}

// --- calendar ------------------------------------------------------------------------------

// Walks day by day through two 400-year cycles around year 0 and the years around the epoch,
// stepping the date by hand, so every month length and leap rule is checked against the
// closed-form conversion in both directions.
TEST(Calendar, DayCountMatchesAHandSteppedCalendar) {
  // The first walk runs from year -400 up to 400, the second from 1900 up to 2700, 292,194 days
  // each. The second holds both 1900, which is no leap year, and 2000, which is one.
  for (std::int64_t first_year : {std::int64_t{-400}, std::int64_t{1900}}) {
    CivilDate date{first_year, 1, 1};
    std::int64_t days = orbel::core::days_from_civil(first_year, 1, 1);
    const std::int64_t last = orbel::core::days_from_civil(first_year + 800, 1, 1);
    for (; days < last; ++days) {
      // ASSERT stops the walk at the first wrong day; one slip could otherwise be reported again
      // for each day after it.
      ASSERT_EQ(orbel::core::civil_from_days(days), date) << days;
      ASSERT_EQ(orbel::core::days_from_civil(date.year, date.month, date.day), days);
      // The calendar's own validity check decides whether the month goes on. After 2024-02-28 day
      // 29 is valid; after that day 30 is not, so the date becomes 2024-03-01. A wrong month
      // length would show as a mismatch with the conversion on the next pass.
      if (orbel::core::is_valid_civil_date(date.year, date.month, date.day + 1)) {
        ++date.day;
      } else if (date.month < 12) {
        date = {date.year, date.month + 1, 1};
      } else {
        date = {date.year + 1, 1, 1};
      }
    }
  }
  // The walk takes its start from days_from_civil itself, so the same constant shift in both
  // directions would pass it. This line pins day 0 to the epoch.
  EXPECT_EQ(orbel::core::days_from_civil(1970, 1, 1), 0);
}

TEST(Calendar, LeapYearsAndRangeEnds) {
  // Centuries are leap years only when 400 divides them, so 2000 is one and 1900 is not. Years 0
  // and -4 follow the same rule, so the remainder test has to hold for zero and negative years
  // too.
  EXPECT_TRUE(orbel::core::is_leap_year(2024));
  EXPECT_TRUE(orbel::core::is_leap_year(2000));
  EXPECT_TRUE(orbel::core::is_leap_year(0));
  EXPECT_FALSE(orbel::core::is_leap_year(1900));
  EXPECT_FALSE(orbel::core::is_leap_year(2023));
  EXPECT_TRUE(orbel::core::is_leap_year(-4));

  // Both ends belong to the range: kMinSeconds is the first second of year -262143 and kMaxSeconds
  // the last second of year 262142.
  EXPECT_EQ(Timestamp::from_unix(Timestamp::kMinSeconds, 0)->to_civil(),
            (CivilDateTime{{-262143, 1, 1}, 0, 0, 0, 0}));
  EXPECT_EQ(Timestamp::from_unix(Timestamp::kMaxSeconds, 999'999'999)->to_civil(),
            (CivilDateTime{{262142, 12, 31}, 23, 59, 59, 999'999'999}));
  // This is exactly one nanosecond before the first instant; the next line is the first second
  // after the last.
  EXPECT_FALSE(Timestamp::from_unix(Timestamp::kMinSeconds - 1, 999'999'999));
  EXPECT_FALSE(Timestamp::from_unix(Timestamp::kMaxSeconds + 1, 0));
  EXPECT_FALSE(Timestamp::from_civil(CivilDateTime{{262143, 1, 1}, 0, 0, 0, 0}));
  // A year this far out would overflow int64 once turned into days, so it has to be refused before
  // that arithmetic.
  EXPECT_FALSE(Timestamp::from_civil(CivilDateTime{{INT64_MIN, 1, 1}, 0, 0, 0, 0}));
}

// --- the Timestamp value -------------------------------------------------------------------

TEST(Timestamp, ConstructionFromUnixCountsAndBack) {
  EXPECT_EQ(format_rfc3339_auto(Timestamp()), "1970-01-01T00:00:00Z");
  // Counts round down, not toward zero: -1 ms becomes second -1 plus 999,000,000 ns, which prints
  // as .999 of the second before the epoch.
  EXPECT_EQ(format_rfc3339_auto(*Timestamp::from_unix_millis(-1)), "1969-12-31T23:59:59.999Z");
  EXPECT_EQ(Timestamp::from_unix_millis(-1)->unix_millis(), -1);
  EXPECT_EQ(Timestamp::from_unix_millis(1'700'000'000'123)->unix_millis(), 1'700'000'000'123);
  // An int64 of milliseconds reaches about 292 million years either way, far past the year limits,
  // so from_unix_millis has to be able to refuse.
  EXPECT_FALSE(Timestamp::from_unix_millis(INT64_MAX));
  EXPECT_FALSE(Timestamp::from_unix_millis(INT64_MIN));

  // An int64 of nanoseconds spans only 1677 to 2262, well inside the range, so from_unix_nanos
  // returns a plain Timestamp. INT64_MIN is -9,223,372,036.854775808 s, which rounds down to
  // second -9,223,372,037 plus 145,224,192 ns.
  EXPECT_EQ(format_rfc3339_nanos(Timestamp::from_unix_nanos(INT64_MIN)),
            "1677-09-21T00:12:43.145224192Z");
  EXPECT_EQ(format_rfc3339_nanos(Timestamp::from_unix_nanos(INT64_MAX)),
            "2262-04-11T23:47:16.854775807Z");
  EXPECT_EQ(Timestamp::from_unix_nanos(-1).unix_seconds(), -1);
  EXPECT_EQ(Timestamp::from_unix_nanos(-1).subsec_nanos(), 999'999'999u);

  // Millis of the range ends are far inside int64, so they are exact, not saturated.
  EXPECT_EQ(Timestamp::from_unix(Timestamp::kMinSeconds, 0)->unix_millis(),
            Timestamp::kMinSeconds * 1000);
}

TEST(Timestamp, LeapSecondSitsOnlyOnSecond59AndOrdersInsideTheMinute) {
  // The count must be second 59 of its minute; no list of real leap seconds is asked. 59 qualifies
  // and so does -1, the last second of 1969, but 58 does not. 1,999,999,999 ns is the largest
  // value accepted.
  EXPECT_TRUE(Timestamp::from_unix(59, 1'000'000'000));
  EXPECT_TRUE(Timestamp::from_unix(-1, 1'999'999'999));  // 1969-12-31T23:59:60.999999999
  EXPECT_FALSE(Timestamp::from_unix(58, 1'000'000'000));
  EXPECT_FALSE(Timestamp::from_unix(59, 2'000'000'000));
  // In civil form the leap second is written as second 60, so 61 is refused, and the nanoseconds
  // stay below 1,000,000,000 there.
  EXPECT_FALSE(Timestamp::from_civil(CivilDateTime{{2024, 1, 1}, 0, 0, 61, 0}));
  EXPECT_FALSE(Timestamp::from_civil(CivilDateTime{{2024, 1, 1}, 0, 0, 0, 1'000'000'000}));

  const Timestamp leap = at(2016, 12, 31, 23, 59, 60);
  EXPECT_TRUE(leap.is_leap_second());
  // The leap second sorts between its neighbours by second count and then nanoseconds: 999,999,999
  // ends second 59, 1,000,000,000 is `leap`, 1,000,000,001 comes one later, and midnight has the
  // next second count.
  EXPECT_LT(at(2016, 12, 31, 23, 59, 59, 999'999'999), leap);
  EXPECT_LT(leap, at(2016, 12, 31, 23, 59, 60, 1));
  EXPECT_LT(at(2016, 12, 31, 23, 59, 60, 999'999'999), at(2017, 1, 1, 0, 0, 0));
  EXPECT_EQ(leap.to_civil(), (CivilDateTime{{2016, 12, 31}, 23, 59, 60, 0}));
}

TEST(Timestamp, AddNanos) {
  struct Case {
    Timestamp start;
    std::int64_t delta;
    const char* expected;
  };
  // A negative delta borrows from the seconds: the epoch less 1.5 s is second -2 plus 500,000,000
  // ns, printed as 23:59:58.5. A leap second uses up a real second of the sum: 23:59:60.7 plus 0.5
  // s passes its end by 0.2 s and lands on 00:00:00.2. For the same reason INT64_MAX added to
  // 23:59:60 ends in :15.854775807, while from a midnight it ends in :16.854775807.
  const Case cases[] = {
      {at(2024, 1, 1, 0, 0, 0), 1, "2024-01-01T00:00:00.000000001Z"},
      {at(2024, 1, 1, 0, 0, 0, 999'999'999), 1, "2024-01-01T00:00:01.000000000Z"},
      {at(2024, 1, 1, 0, 0, 0), -1, "2023-12-31T23:59:59.999999999Z"},
      {Timestamp(), -1'500'000'000, "1969-12-31T23:59:58.500000000Z"},
      {at(2024, 2, 28, 12, 0, 0), 86'400'000'000'000, "2024-02-29T12:00:00.000000000Z"},
      {Timestamp(), INT64_MAX, "2262-04-11T23:47:16.854775807Z"},
      {Timestamp(), INT64_MIN, "1677-09-21T00:12:43.145224192Z"},
      // Inside a leap second the sum stays inside it; leaving it continues on either side.
      {at(2016, 12, 31, 23, 59, 60, 300'000'000), 600'000'000, "2016-12-31T23:59:60.900000000Z"},
      {at(2016, 12, 31, 23, 59, 60, 700'000'000), 500'000'000, "2017-01-01T00:00:00.200000000Z"},
      {at(2016, 12, 31, 23, 59, 60, 500'000'000), -500'000'000, "2016-12-31T23:59:60.000000000Z"},
      {at(2016, 12, 31, 23, 59, 60, 300'000'000), -500'000'000, "2016-12-31T23:59:59.800000000Z"},
      {at(2016, 12, 31, 23, 59, 60), INT64_MAX, "2309-04-12T23:47:15.854775807Z"},
  };
  for (const Case& c : cases) {
    auto sum = c.start.add_nanos(c.delta);
    // This has to be an ASSERT, because the next check reads through `sum`.
    ASSERT_TRUE(sum) << format_rfc3339_nanos(c.start) << " + " << c.delta;
    EXPECT_EQ(format_rfc3339_nanos(*sum), c.expected)
        << format_rfc3339_nanos(c.start) << " + " << c.delta;
  }
}

TEST(Timestamp, AddNanosOverflowLeavesTheRange) {
  const Timestamp last = *Timestamp::from_unix(Timestamp::kMaxSeconds, 999'999'999);
  const Timestamp first = *Timestamp::from_unix(Timestamp::kMinSeconds, 0);
  // One step outward is refused at each end, while a zero delta must still succeed there.
  EXPECT_FALSE(last.add_nanos(1));
  EXPECT_FALSE(first.add_nanos(-1));
  EXPECT_EQ(last.add_nanos(0), last);
  EXPECT_EQ(first.add_nanos(0), first);
  EXPECT_TRUE(last.add_nanos(-1));
  // The last second of the range is second 59, so its leap second exists; leaving it overflows.
  const Timestamp last_leap = *Timestamp::from_unix(Timestamp::kMaxSeconds, 1'999'999'999);
  EXPECT_GT(last_leap, last);
  // 1,999,999,999 ns is the very end of the leap second, so one more would need second kMaxSeconds
  // + 1. Going back a full second lands on 999,999,999 ns, the ordinary end of the range.
  EXPECT_FALSE(last_leap.add_nanos(1));
  EXPECT_EQ(last_leap.add_nanos(-1'000'000'000), last);
}

// --- writers -------------------------------------------------------------------------------

TEST(Rfc3339Writers, AllThreeSpellings) {
  struct Case {
    Timestamp t;
    const char* auto_form;
    const char* millis_form;
    const char* nanos_form;
  };
  // The auto form writes 0, 3, 6 or 9 fraction digits, the fewest of these that lose nothing:
  // 500,000,000 ns gives .500, 123,456,000 gives .123456 and 1 needs all nine. The millis form
  // cuts instead of rounding, so 999,999,999 ns is .999 and does not carry into the next second.
  // Years 0 to 9999 have four digits and no sign; outside them the sign is written and the year
  // has at least four digits, as in -0001 and +10000.
  const Case cases[] = {
      {at(2024, 3, 1, 12, 0, 0), "2024-03-01T12:00:00Z", "2024-03-01T12:00:00.000Z",
       "2024-03-01T12:00:00.000000000Z"},
      {at(2024, 3, 1, 12, 34, 1, 500'000'000), "2024-03-01T12:34:01.500Z",
       "2024-03-01T12:34:01.500Z", "2024-03-01T12:34:01.500000000Z"},
      {at(2024, 3, 1, 12, 0, 0, 123'456'000), "2024-03-01T12:00:00.123456Z",
       "2024-03-01T12:00:00.123Z", "2024-03-01T12:00:00.123456000Z"},
      {at(2024, 3, 1, 12, 0, 0, 1'000), "2024-03-01T12:00:00.000001Z", "2024-03-01T12:00:00.000Z",
       "2024-03-01T12:00:00.000001000Z"},
      {at(2024, 3, 1, 12, 0, 0, 1), "2024-03-01T12:00:00.000000001Z", "2024-03-01T12:00:00.000Z",
       "2024-03-01T12:00:00.000000001Z"},
      {at(2024, 3, 1, 12, 0, 0, 999'999'999), "2024-03-01T12:00:00.999999999Z",
       "2024-03-01T12:00:00.999Z", "2024-03-01T12:00:00.999999999Z"},
      {at(2016, 12, 31, 23, 59, 60), "2016-12-31T23:59:60Z", "2016-12-31T23:59:60.000Z",
       "2016-12-31T23:59:60.000000000Z"},
      {at(2016, 12, 31, 23, 59, 60, 250'000'000), "2016-12-31T23:59:60.250Z",
       "2016-12-31T23:59:60.250Z", "2016-12-31T23:59:60.250000000Z"},
      {at(0, 1, 1, 0, 0, 0), "0000-01-01T00:00:00Z", "0000-01-01T00:00:00.000Z",
       "0000-01-01T00:00:00.000000000Z"},
      {at(9999, 12, 31, 23, 59, 59, 999'999'999), "9999-12-31T23:59:59.999999999Z",
       "9999-12-31T23:59:59.999Z", "9999-12-31T23:59:59.999999999Z"},
      {at(-1, 12, 31, 23, 59, 59), "-0001-12-31T23:59:59Z", "-0001-12-31T23:59:59.000Z",
       "-0001-12-31T23:59:59.000000000Z"},
      {at(10000, 1, 1, 0, 0, 0), "+10000-01-01T00:00:00Z", "+10000-01-01T00:00:00.000Z",
       "+10000-01-01T00:00:00.000000000Z"},
      {at(-262143, 1, 1, 0, 0, 0), "-262143-01-01T00:00:00Z", "-262143-01-01T00:00:00.000Z",
       "-262143-01-01T00:00:00.000000000Z"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(format_rfc3339_auto(c.t), c.auto_form);
    EXPECT_EQ(format_rfc3339_millis(c.t), c.millis_form);
    EXPECT_EQ(format_rfc3339_nanos(c.t), c.nanos_form);
  }
}

// --- reader --------------------------------------------------------------------------------

TEST(Rfc3339Reader, AcceptsAndConvertsToUtc) {
  struct Case {
    const char* text;
    const char* utc;  // written with nine digits
  };
  // The offset is subtracted to reach UTC: 02:00 at +08:00 is 18:00 the day before, here 29
  // February. Digits after the ninth are read but dropped, not rounded. Second 60 is accepted in
  // minutes other than the last of a day, as 07:08:60 shows, and an offset of whole minutes leaves
  // it at 60. The text has a four-digit year, yet the instant may fall just outside those years,
  // as the rows with +00:01 and -00:01 show.
  const Case cases[] = {
      {"2024-03-01T12:00:00.250Z", "2024-03-01T12:00:00.250000000Z"},
      {"2024-03-01T12:00:00.000001Z", "2024-03-01T12:00:00.000001000Z"},
      {"2024-03-01T12:00:00.5Z", "2024-03-01T12:00:00.500000000Z"},
      {"2024-03-01T12:00:00.123456789Z", "2024-03-01T12:00:00.123456789Z"},
      {"2024-03-01T12:00:00.1234567899999Z", "2024-03-01T12:00:00.123456789Z"},
      {"2024-03-01T08:00:00+08:00", "2024-03-01T00:00:00.000000000Z"},
      {"2024-03-01T02:00:00+08:00", "2024-02-29T18:00:00.000000000Z"},
      {"2024-03-01T00:00:00-00:30", "2024-03-01T00:30:00.000000000Z"},
      {"2024-03-01T00:00:00+05:45", "2024-02-29T18:15:00.000000000Z"},
      {"2024-12-31T20:00:00-23:59", "2025-01-01T19:59:00.000000000Z"},
      {"2024-03-01T12:00:00-00:00", "2024-03-01T12:00:00.000000000Z"},
      {"2024-03-01t12:00:00z", "2024-03-01T12:00:00.000000000Z"},
      {"2024-03-01 12:00:00Z", "2024-03-01T12:00:00.000000000Z"},
      {"2024-02-29T00:00:00Z", "2024-02-29T00:00:00.000000000Z"},
      {"2000-02-29T00:00:00Z", "2000-02-29T00:00:00.000000000Z"},
      {"2016-12-31T23:59:60Z", "2016-12-31T23:59:60.000000000Z"},
      {"2017-01-01T07:59:60.5+08:00", "2016-12-31T23:59:60.500000000Z"},
      {"2024-05-06T07:08:60Z", "2024-05-06T07:08:60.000000000Z"},
      {"0000-01-01T00:00:00Z", "0000-01-01T00:00:00.000000000Z"},
      {"0000-01-01T00:00:00+00:01", "-0001-12-31T23:59:00.000000000Z"},
      {"9999-12-31T23:59:59.999999999Z", "9999-12-31T23:59:59.999999999Z"},
      {"9999-12-31T23:59:59-00:01", "+10000-01-01T00:00:59.000000000Z"},
  };
  for (const Case& c : cases) {
    auto t = parse_rfc3339(c.text);
    ASSERT_TRUE(t) << c.text << ": " << t.error();
    EXPECT_EQ(format_rfc3339_nanos(*t), c.utc) << c.text;
  }
}

TEST(Rfc3339Reader, RefusesWithAReason) {
  const std::string invalid = "input contains invalid characters";
  const std::string too_short = "premature end of input";
  const std::string out_of_range = "input is out of range";
  const std::string trailing = "trailing input";
  struct Case {
    const char* text;
    // Refers to one of the strings above, which outlive the table.
    const std::string& error;
  };
  // The reason depends on where reading stops. Text that ends while more is due is too short, even
  // after a bare date. A well-formed field with an impossible value is out of range, such as 29
  // February 2023. A character that cannot stand at its place is invalid, so +0800 fails at the 0
  // where a colon is due. Whatever follows a complete offset is trailing input.
  const Case cases[] = {
      {"2024-03-01T12:00:00", too_short},  // no offset
      {"2024-03-01T12:00:00.5", too_short},
      {"", too_short},
      {"2024-03-01", too_short},
      {"2024-03-01T12:00:00.", too_short},
      {"2024-03-01T12:00:00+08", too_short},
      {"2024-03-01T12:00:00+08:0", too_short},
      {"2023-02-29T00:00:00Z", out_of_range},
      {"1900-02-29T00:00:00Z", out_of_range},
      {"2024-02-30T00:00:00Z", out_of_range},
      {"2024-04-31T00:00:00Z", out_of_range},
      {"2024-13-01T00:00:00Z", out_of_range},
      {"2024-00-10T00:00:00Z", out_of_range},
      {"2024-01-00T00:00:00Z", out_of_range},
      {"2024-01-32T00:00:00Z", out_of_range},
      {"2024-01-01T24:00:00Z", out_of_range},
      {"2024-01-01T00:60:00Z", out_of_range},
      {"2024-01-01T00:00:61Z", out_of_range},
      {"2024-01-01T00:00:00+24:00", out_of_range},
      {"2024-01-01T00:00:00+05:60", out_of_range},
      {"2024-01-01X00:00:00Z", invalid},
      {"2024-01-01T00:00:00.Z", invalid},
      {"2024-01-01T00:00:00+0800", invalid},
      {"2024-01-01T00:00:00UTC", invalid},
      {"2024-01-01T00:00:00 Z", invalid},
      {"2024-1-01T00:00:00Z", invalid},
      {"2024-01-01T0:00:00Z", invalid},
      {"+2024-01-01T00:00:00Z", invalid},
      {" 2024-01-01T00:00:00Z", invalid},
      {"2024/01/01T00:00:00Z", invalid},
      {"2024-01-01T00:00:00Zjunk", trailing},
      {"2024-01-01T00:00:00Z ", trailing},
      {"2024-01-01T00:00:00+08:00:00", trailing},
  };
  for (const Case& c : cases) {
    auto t = parse_rfc3339(c.text);
    // The streamed text is evaluated only when the assertion fails, which is just when `t` does
    // hold a value to format.
    ASSERT_FALSE(t) << c.text << " read as " << format_rfc3339_nanos(*t);
    EXPECT_EQ(t.error(), c.error) << c.text;
  }
}

TEST(Rfc3339Reader, RoundTripsRandomInstantsThroughEveryWriter) {
  // The fixed seed lets a failing instant be reached again on the next run.
  std::mt19937_64 rng(20240301);
  // The bounds are the first second of year 0 and the last second of year 9999, the span that is
  // spelled with four digits and no sign, which the reader needs.
  const std::int64_t lo = orbel::core::days_from_civil(0, 1, 1) * 86'400;
  const std::int64_t hi = orbel::core::days_from_civil(10000, 1, 1) * 86'400 - 1;
  std::uniform_int_distribution<std::int64_t> seconds(lo, hi);
  std::uniform_int_distribution<std::uint32_t> nanos(0, 999'999'999);
  std::uniform_int_distribution<int> shape(0, 3);
  for (int i = 0; i < 5000; ++i) {
    std::uint32_t sub = nanos(rng);
    switch (shape(rng)) {  // make the shorter fractions common enough to matter
      case 0: sub = 0; break;
      // Clearing the low digits leaves whole milliseconds: 123,456,789 becomes 123,000,000, which
      // the auto writer spells with three digits. The next case keeps microseconds, 123,456,000,
      // for six digits.
      case 1: sub -= sub % 1'000'000; break;
      case 2: sub -= sub % 1'000; break;
      default: break;
    }
    // `sub` stays below 1,000,000,000, so no leap second is drawn and the second count need not be
    // a second 59.
    const Timestamp t = *Timestamp::from_unix(seconds(rng), sub);
    ASSERT_EQ(parse_rfc3339(format_rfc3339_nanos(t)), t) << format_rfc3339_nanos(t);
    ASSERT_EQ(parse_rfc3339(format_rfc3339_auto(t)), t) << format_rfc3339_auto(t);
    // The millis writer drops everything below a millisecond, so this round trip gives the instant
    // cut to that, not `t` itself.
    const Timestamp truncated = *Timestamp::from_unix(t.unix_seconds(), sub - sub % 1'000'000);
    ASSERT_EQ(parse_rfc3339(format_rfc3339_millis(t)), truncated) << format_rfc3339_millis(t);
  }
}

// --- clocks --------------------------------------------------------------------------------

TEST(Clocks, FakeClockSetsAndAdvances) {
  FakeClock clock(at(2024, 1, 1, 0, 0, 0));
  EXPECT_EQ(clock.now(), at(2024, 1, 1, 0, 0, 0));
  // Deltas are nanoseconds: 1.5 s forward, then 3 s back, which crosses the year boundary into
  // 2023.
  clock.advance(1'500'000'000);
  EXPECT_EQ(clock.now(), at(2024, 1, 1, 0, 0, 1, 500'000'000));
  clock.advance(-3'000'000'000);
  EXPECT_EQ(clock.now(), at(2023, 12, 31, 23, 59, 58, 500'000'000));
  clock.set(at(2000, 6, 1, 0, 0, 0));
  EXPECT_EQ(clock.now(), at(2000, 6, 1, 0, 0, 0));

  clock.set(*Timestamp::from_unix(Timestamp::kMaxSeconds, 999'999'999));
  // A step that would leave the range panics instead of stopping at the last instant.
  EXPECT_THROW(clock.advance(1), orbel::Panic);
}

TEST(Clocks, FakeClockAdvancesFromManyThreads) {
  // A default FakeClock starts at the epoch. Four threads each add 1 ns a thousand times, so an
  // update lost between a read and a write would leave less than 4000.
  FakeClock clock;
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) {
    threads.emplace_back([&clock] {
      for (int k = 0; k < 1000; ++k) clock.advance(1);
    });
  }
  // The threads hold a reference to `clock`, so all of them must end before it is read or
  // destroyed.
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(clock.now(), Timestamp::from_unix_nanos(4000));
}

TEST(Clocks, SystemClockReadsTheWallClock) {
  const orbel::core::SystemClock clock;
  const Timestamp now = clock.now();
  // The wide bounds catch a wrong epoch or unit, but they also need the machine's own clock to be
  // set later than the start of 2024.
  EXPECT_GT(now, at(2024, 1, 1, 0, 0, 0));
  EXPECT_LT(now, at(2200, 1, 1, 0, 0, 0));
  EXPECT_FALSE(now.is_leap_second());
}

}  // namespace
