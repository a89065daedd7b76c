#pragma once
// UTC instants, the clock seam, and the RFC 3339 text forms in which instants are stored and sent.
//
// Every piece of code that needs the current time takes a `Clock&`; only `SystemClock` reads the
// operating system's wall clock. Instants are written in three spellings (fixed 9 fraction
// digits for database columns, fixed 3 for bookkeeping columns, and the fewest of 0/3/6/9 for
// JSON) and read by one lenient RFC 3339 reader.

#include <compare>
#include <cstdint>
#include <expected>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "orbel/core/base/try.hpp"

namespace orbel::core {

// A date of the proleptic Gregorian calendar. `month` is 1..12, `day` 1..31.
struct CivilDate {
  std::int64_t year = 1970;
  unsigned month = 1;
  unsigned day = 1;

  friend bool operator==(const CivilDate&, const CivilDate&) = default;
};

// Days since 1970-01-01 of a proleptic Gregorian date. `month` must be 1..12; `day` may run
// past the end of its month and then counts on into the next one. The caller keeps |year|
// below 2^40.
std::int64_t days_from_civil(std::int64_t year, unsigned month, unsigned day);

// The proleptic Gregorian date `days` days after 1970-01-01 (negative: before it). The caller
// keeps |days| below 2^45.
CivilDate civil_from_days(std::int64_t days);

// True for a real calendar date (month 1..12, day within that month, Feb 29 in leap years only).
bool is_valid_civil_date(std::int64_t year, unsigned month, unsigned day);

// Whether `year` is a Gregorian leap year.
bool is_leap_year(std::int64_t year);

// A calendar date and UTC time of day. `second` is 0..59, or 60 for a leap second; `nanos` is
// 0..999,999,999 within that second.
struct CivilDateTime {
  CivilDate date;
  unsigned hour = 0;
  unsigned minute = 0;
  unsigned second = 0;
  std::uint32_t nanos = 0;

  friend bool operator==(const CivilDateTime&, const CivilDateTime&) = default;
};

// A UTC instant to the nanosecond: whole seconds since the Unix epoch (negative before it) and a
// sub-second part. A leap second is second 59 of its minute with a sub-second part in
// [1e9, 2e9), so that it is written as second 60 and orders between :59.999999999 and the next
// minute's :00. The representable range is the years -262143 through 262142.
//
// A plain value; cheap to copy. The default value is the Unix epoch.
class Timestamp {
 public:
  // Seconds of -262143-01-01T00:00:00Z and of 262142-12-31T23:59:59Z.
  static constexpr std::int64_t kMinSeconds = -8'334'601'228'800;
  static constexpr std::int64_t kMaxSeconds = 8'210'266'876'799;

  constexpr Timestamp() = default;

  // The instant `seconds` + `nanos` ns after the epoch. Refused (nothing) when `seconds` is
  // outside [kMinSeconds, kMaxSeconds], when `nanos` >= 2e9, or when `nanos` >= 1e9 on a second
  // that is not second 59 of its minute.
  static std::optional<Timestamp> from_unix(std::int64_t seconds, std::uint32_t nanos);

  // Instants given as a count of milliseconds or nanoseconds since the epoch. Every int64
  // nanosecond count is representable; a millisecond count beyond the range gives nothing.
  static std::optional<Timestamp> from_unix_millis(std::int64_t millis);
  static Timestamp from_unix_nanos(std::int64_t nanos);

  // The instant at a UTC calendar date and time, or nothing when the date or time of day is not
  // valid (second 60 is valid on any minute: it is that minute's leap second) or lies beyond the
  // range.
  static std::optional<Timestamp> from_civil(const CivilDateTime& civil);

  // The UTC calendar date and time of day, second 60 for a leap second.
  CivilDateTime to_civil() const;

  std::int64_t unix_seconds() const { return seconds_; }
  // The sub-second part: below 1e9, or in [1e9, 2e9) for a leap second.
  std::uint32_t subsec_nanos() const { return nanos_; }
  bool is_leap_second() const { return nanos_ >= 1'000'000'000u; }

  // seconds * 1000 + nanos / 1e6, saturating at the int64 limits.
  std::int64_t unix_millis() const;

  // The instant `delta` nanoseconds later (earlier when negative), or nothing when that leaves
  // the representable range. A leap second counts as one extra second of the timeline: adding
  // within it stays inside it, and moving out of it continues on the normal seconds around it.
  std::optional<Timestamp> add_nanos(std::int64_t delta) const;

  friend constexpr auto operator<=>(const Timestamp&, const Timestamp&) = default;
  friend constexpr bool operator==(const Timestamp&, const Timestamp&) = default;

 private:
  constexpr Timestamp(std::int64_t seconds, std::uint32_t nanos)
      : seconds_(seconds), nanos_(nanos) {}

  std::int64_t seconds_ = 0;  // declared first: the defaulted comparison orders by it first
  std::uint32_t nanos_ = 0;
};

// "YYYY-MM-DDThh:mm:ss.fffffffffZ" with always nine fraction digits.
std::string format_rfc3339_nanos(Timestamp t);
// "YYYY-MM-DDThh:mm:ss.fffZ" with always three fraction digits, truncating finer parts.
std::string format_rfc3339_millis(Timestamp t);
// No fraction when the sub-second part is zero, else 3 digits for whole milliseconds, 6 for
// whole microseconds, otherwise 9.
//
// All three write a leap second as second 60, and a year outside 0..9999 with its sign and at
// least four digits ("-0001", "+10000").
std::string format_rfc3339_auto(Timestamp t);

// Reads an RFC 3339 date-time and converts it to UTC: "YYYY-MM-DD", then 'T', 't' or ' ', then
// "hh:mm:ss", an optional '.' with one or more digits (those past the ninth are ignored), then
// 'Z', 'z', or "+hh:mm" / "-hh:mm". Second 60 is read as a leap second. Refuses text without an
// offset, impossible dates (Feb 30, month 13), hours past 23 and minutes past 59, and anything
// after the offset. The error is a short English description such as "input is out of range",
// "input contains invalid characters", "premature end of input" or "trailing input".
std::expected<Timestamp, std::string> parse_rfc3339(std::string_view text);

// The source of the current time. Implementations are safe to call from any thread.
class Clock {
 public:
  virtual ~Clock() = default;
  virtual Timestamp now() const = 0;
};

// The operating system's wall clock (CLOCK_REALTIME). May jump backwards; callers that need
// order keep their own guard.
class SystemClock final : public Clock {
 public:
  Timestamp now() const override;
};

// A clock that stands still until told otherwise; for tests. Thread-safe.
class FakeClock final : public Clock {
 public:
  explicit FakeClock(Timestamp start = Timestamp()) : now_(start) {}
  FakeClock(const FakeClock&) = delete;
  FakeClock& operator=(const FakeClock&) = delete;

  Timestamp now() const override;
  void set(Timestamp t);
  // Moves the clock by `delta_nanos` (backwards when negative). Panics when the result leaves
  // the representable range, which is a fault of the test.
  void advance(std::int64_t delta_nanos);

 private:
  mutable std::mutex mutex_;
  Timestamp now_;
};

}  // namespace orbel::core
