/*
 * Checks two parsers against tables of literal inputs: one turns a Retry-After value into the
 * seconds to wait from a given moment, the other turns a date into Unix seconds. A case that
 * expects std::nullopt is input the parser has to refuse. The moment is passed in as a constant,
 * so the expected waits do not depend on when the tests run.
 */
#include "orbel/net/http_date.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <optional>

namespace {

using orbel::net::parse_http_date;
using orbel::net::parse_retry_after;

// The dates below that expect 120 all name 15:08:40Z, two minutes later.
constexpr std::int64_t kNow = 1'750'000'000;  // 2025-06-15T15:06:40Z

TEST(RetryAfter, IsSecondsOrADate) {
  struct Case {
    const char* text;
    std::optional<std::int64_t> seconds;
  };
  // A date already past gives 0, not a negative wait. Seconds left out count as 0, so 15:08 is 80
  // s after 15:06:40. A plain number may reach the int64 maximum; one more is refused, not wrapped
  // or clamped.
  const Case cases[] = {
      {"120", 120},
      {"+7", 7},
      {"0", 0},
      {"-0", 0},
      {"-5", std::nullopt},
      {"+-5", std::nullopt},
      {"++5", std::nullopt},
      {"1.5", std::nullopt},
      {"5 ", std::nullopt},
      {"", std::nullopt},
      {"soon", std::nullopt},
      {"9223372036854775807", std::numeric_limits<std::int64_t>::max()},
      {"9223372036854775808", std::nullopt},
      {"Sun, 15 Jun 2025 15:08:40 GMT", 120},
      {"15 Jun 2025 15:08:40 +0000", 120},
      {"Sun, 15 Jun 2025 17:08:40 +0200", 120},
      {"Sun, 15 Jun 2025 10:08:40 EST", 120},
      {"Sun, 15 Jun 2025 15:08:40 UT", 120},
      {"sun, 15 jun 2025 15:08:40 gmt", 120},
      {"Sun, 15 Jun 2025 15:08 GMT", 80},
      {"Sun, 15 Jun 25 15:08:40 GMT", 120},
      {"Sun, 6 Nov 1994 08:49:37 GMT", 0},
      {"Fri, 01 Jan 2100 00:00:00 GMT", 4'102'444'800 - kNow},
      {"Sun, 31 Jun 2025 15:08:40 GMT", std::nullopt},
      {"Sun, 15 Foo 2025 15:08:40 GMT", std::nullopt},
      {"Sun 15 Jun 2025 15:08:40 GMT", std::nullopt},
      {"Sun, 15 Jun 2025 15:08:40", std::nullopt},
      {"Sun, 15 Jun 2025 15:08:40 GMT later", std::nullopt},
      {"Sun, 15 Jun 2025 25:08:40 GMT", std::nullopt},
      {"Sun, 15 Jun 2025 15:08:40 +02", std::nullopt},
      {"2025-06-15T15:08:40Z", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(parse_retry_after(c.text, kNow), c.seconds);
  }
}

TEST(HttpDate, ReadsEachFormAsUnixSeconds) {
  struct Case {
    const char* text;
    std::optional<std::int64_t> seconds;
  };
  // Offsets are taken off the clock time: 09:49:37 +0100 and 03:49:37 EST (five hours behind) both
  // mean 08:49:37 UTC. Blanks around a date are skipped, while 60 offset minutes, as in +0160, are
  // refused.
  const Case cases[] = {
      {"Sun, 06 Nov 1994 08:49:37 GMT", 784'111'777},
      {"  Sun, 06 Nov 1994 08:49:37 GMT  ", 784'111'777},
      {"6 Nov 1994 08:49:37 GMT", 784'111'777},
      {"Sun, 06 Nov 1994 09:49:37 +0100", 784'111'777},
      {"Sun, 06 Nov 1994 03:49:37 EST", 784'111'777},
      {"Sun, 06 Nov 1994 08:49:37 Z", 784'111'777},
      {"Thu, 01 Jan 1970 00:00:00 GMT", 0},
      {"Thu, 29 Feb 2024 12:00:00 GMT", 1'709'208'000},
      {"Wed, 29 Feb 2023 12:00:00 GMT", std::nullopt},
      {"Sun, 06 Nov 1994 08:60:37 GMT", std::nullopt},
      {"Sun, 06 Nov 1994 08:49:37 +0160", std::nullopt},
      {"Sun, 06 Nov 1994 08:49:37 J", std::nullopt},
      {"Sunday, 06-Nov-94 08:49:37 GMT", std::nullopt},
      {"Sun Nov  6 08:49:37 1994", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(parse_http_date(c.text), c.seconds);
  }
}

}  // namespace
