/*
 * Converts between Unix instants and Gregorian UTC dates, writes and reads RFC 3339 text, and
 * supplies a system clock and a settable one. An instant is a count of seconds plus nanoseconds,
 * where nanoseconds of 1e9 or more mark a leap second that continues second 59 of its minute.
 * Reading runs from the Reader through from_civil to from_unix, which enforces the range and the
 * leap rule; writing runs from to_civil to the digit output. The settable clock guards its instant
 * with a mutex.
 */
#include "orbel/core/base/time.hpp"

#include <cstdint>
#include <ctime>

#include "orbel/core/base/panic.hpp"

namespace orbel::core {
namespace {

constexpr std::int64_t kSecondsPerDay = 86'400;
constexpr std::int64_t kNanosPerSecond = 1'000'000'000;
constexpr std::uint32_t kNanos = 1'000'000'000u;

// Integer division truncates towards zero, which would put instants before 1970 on the wrong day.
// floor_div(-1, 86400) is -1, whereas -1 / 86400 is 0.
constexpr std::int64_t floor_div(std::int64_t a, std::int64_t b) {
  std::int64_t q = a / b;
  return (a % b != 0 && ((a < 0) != (b < 0))) ? q - 1 : q;
}

// Hinnant's algorithm: shift the year to start in March so the leap day ends it, then count
// 400-year eras of 146097 days.
constexpr std::int64_t days_from_civil_impl(std::int64_t y, unsigned m, unsigned d) {
  y -= m <= 2 ? 1 : 0;
  const std::int64_t era = floor_div(y, 400);
  const std::int64_t yoe = y - era * 400;                                      // [0, 399]
  const std::int64_t mp = m > 2 ? m - 3 : m + 9;                               // [0, 11]
  // (153 * mp + 2) / 5 is the number of days before month mp, counted from March: 0, 31, 61, 92
  // and so on.
  const std::int64_t doy = (153 * mp + 2) / 5 + static_cast<std::int64_t>(d) - 1;  // [0, 365]
  const std::int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;              // [0, 146096]
  // 719468 is the number of days from 0000-03-01 to 1970-01-01. For 2000-03-01 the era is 5 and
  // doe is 0, so the result is 730485 - 719468 = 11017.
  return era * 146'097 + doe - 719'468;
}

static_assert(days_from_civil_impl(1970, 1, 1) == 0);
static_assert(days_from_civil_impl(2000, 3, 1) == 11'017);
// These two tie the Timestamp limits to whole years. The same years appear as literals in
// from_civil, so the limits and those literals have to change together.
static_assert(days_from_civil_impl(-262143, 1, 1) * kSecondsPerDay == Timestamp::kMinSeconds);
static_assert(days_from_civil_impl(262142, 12, 31) * kSecondsPerDay + 86'399 ==
              Timestamp::kMaxSeconds);

// `month` must be 1 to 12, since it indexes the table; is_valid_civil_date tests it before
// calling.
unsigned days_in_month(std::int64_t year, unsigned month) {
  static constexpr unsigned kDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (month == 2 && is_leap_year(year)) return 29;
  return kDays[month - 1];
}

bool seconds_in_range(std::int64_t s) {
  return s >= Timestamp::kMinSeconds && s <= Timestamp::kMaxSeconds;
}

// Adds `delta` ns to a normal (non-leap) instant; the result is checked against the range.
std::optional<Timestamp> add_plain(std::int64_t seconds, std::uint32_t nanos, std::int64_t delta) {
  std::int64_t s = seconds + delta / kNanosPerSecond;  // |delta / 1e9| < 1e10: no overflow
  // The remainder carries the sign of `delta`, so n lies strictly between -1e9 and 2e9 and one
  // borrow or carry is enough. With nanos 200 and delta -300, n is -100 and becomes 999,999,900 in
  // the previous second.
  std::int64_t n = static_cast<std::int64_t>(nanos) + delta % kNanosPerSecond;
  if (n < 0) {
    n += kNanosPerSecond;
    s -= 1;
  } else if (n >= kNanosPerSecond) {
    n -= kNanosPerSecond;
    s += 1;
  }
  return Timestamp::from_unix(s, static_cast<std::uint32_t>(n));
}

// --- writing -------------------------------------------------------------------------------

void put_digits(std::string& out, std::uint64_t value, int width) {
  // The largest 64-bit value has 20 digits, so the buffer suffices. Digits are produced lowest
  // first and read back in reverse; `width` is a minimum, so longer values are written whole.
  char buf[24];
  int len = 0;
  do {
    buf[len++] = static_cast<char>('0' + value % 10);
    value /= 10;
  } while (value != 0);
  for (int i = len; i < width; ++i) out.push_back('0');
  while (len > 0) out.push_back(buf[--len]);
}

// `fraction_digits` is 0 (no point), 3, 6 or 9; finer digits are cut off.
std::string format_with(Timestamp t, int fraction_digits) {
  const CivilDateTime c = t.to_civil();
  std::string out;
  out.reserve(32);
  const std::int64_t year = c.date.year;
  // Years outside four digits get an explicit sign, such as -0005 or +12345. parse_rfc3339 takes
  // exactly four unsigned digits, so it does not read these forms back.
  if (year >= 0 && year <= 9999) {
    put_digits(out, static_cast<std::uint64_t>(year), 4);
  } else {
    out.push_back(year < 0 ? '-' : '+');
    put_digits(out, static_cast<std::uint64_t>(year < 0 ? -year : year), 4);
  }
  out.push_back('-');
  put_digits(out, c.date.month, 2);
  out.push_back('-');
  put_digits(out, c.date.day, 2);
  out.push_back('T');
  put_digits(out, c.hour, 2);
  out.push_back(':');
  put_digits(out, c.minute, 2);
  out.push_back(':');
  put_digits(out, c.second, 2);
  if (fraction_digits > 0) {
    std::uint32_t value = c.nanos;
    // Dividing cuts without rounding: 123,456,789 at three digits leaves 123. put_digits then
    // restores leading zeros, so 5,000,000 ns is written as 005.
    for (int i = fraction_digits; i < 9; ++i) value /= 10;
    out.push_back('.');
    put_digits(out, value, fraction_digits);
  }
  out.push_back('Z');
  return out;
}

// --- reading -------------------------------------------------------------------------------

constexpr const char* kInvalid = "input contains invalid characters";
constexpr const char* kTooShort = "premature end of input";
constexpr const char* kOutOfRange = "input is out of range";
constexpr const char* kTrailing = "trailing input";

// A cursor that keeps the first error it meets; once failed, every later step does nothing,
// so the parse reads top to bottom and checks `failed()` where it must branch.
class Reader {
 public:
  explicit Reader(std::string_view text) : text_(text) {}

  bool failed() const { return error_ != nullptr; }
  const char* error() const { return error_; }
  void fail(const char* error) {
    if (error_ == nullptr) error_ = error;
  }

  bool at_end() const { return pos_ >= text_.size(); }
  // The next byte, or NUL at the end.
  char peek() const { return at_end() ? '\0' : text_[pos_]; }
  // Does not test for the end itself; callers look at the current byte first.
  void skip() { ++pos_; }

  // Exactly `count` decimal digits whose value lies within [lo, hi].
  unsigned field(int count, unsigned lo, unsigned hi) {
    // After a failure the returned value may be partial or out of range, so it must not be used
    // until `failed()` has been checked.
    unsigned value = 0;
    for (int i = 0; i < count && !failed(); ++i) {
      if (at_end()) {
        fail(kTooShort);
      } else if (peek() < '0' || peek() > '9') {
        fail(kInvalid);
      } else {
        value = value * 10 + static_cast<unsigned>(peek() - '0');
        skip();
      }
    }
    if (!failed() && (value < lo || value > hi)) fail(kOutOfRange);
    return value;
  }

  // One of the bytes of `accepted`.
  char one_of(std::string_view accepted) {
    if (failed()) return '\0';
    if (at_end()) {
      fail(kTooShort);
      return '\0';
    }
    const char ch = peek();
    if (accepted.find(ch) == std::string_view::npos) {
      fail(kInvalid);
      return '\0';
    }
    skip();
    return ch;
  }

 private:
  std::string_view text_;
  std::size_t pos_ = 0;
  const char* error_ = nullptr;
};

std::expected<Timestamp, const char*> parse_rfc3339_impl(std::string_view text) {
  Reader r(text);
  const unsigned year = r.field(4, 0, 9999);
  r.one_of("-");
  const unsigned month = r.field(2, 1, 12);
  r.one_of("-");
  const unsigned day = r.field(2, 1, 31);
  r.one_of("Tt ");
  const unsigned hour = r.field(2, 0, 23);
  r.one_of(":");
  const unsigned minute = r.field(2, 0, 59);
  r.one_of(":");
  // Second 60 is admitted in any minute, for example 12:34:60; from_civil turns it into second 59
  // with 1e9 added to the nanoseconds.
  const unsigned second = r.field(2, 0, 60);

  std::uint32_t nanos = 0;
  if (!r.failed() && r.peek() == '.') {
    r.skip();
    if (r.at_end()) r.fail(kTooShort);
    int count = 0;
    for (; !r.failed() && r.peek() >= '0' && r.peek() <= '9'; r.skip(), ++count) {
      // Digits beyond the ninth are consumed but ignored, which truncates the fraction and keeps
      // `nanos` below 1e9.
      if (count < 9) nanos = nanos * 10 + static_cast<std::uint32_t>(r.peek() - '0');
    }
    // A point at the very end has already failed as too short, and that first error stands.
    if (count == 0) r.fail(kInvalid);
    // Scales a short fraction up to nanoseconds: ".25" gives 25 with two digits, and seven
    // multiplications make it 250,000,000.
    for (int i = count; i < 9; ++i) nanos *= 10;
  }

  // How far local time is ahead of UTC, subtracted further down: 12:00:00+02:00 gives 7200 and so
  // 10:00:00Z.
  std::int64_t offset_seconds = 0;
  // On failure this yields NUL, which matches neither sign, so the offset is not read.
  const char sign = r.one_of("Zz+-");
  if (sign == '+' || sign == '-') {
    const unsigned off_hour = r.field(2, 0, 23);
    r.one_of(":");
    const unsigned off_minute = r.field(2, 0, 59);
    offset_seconds = static_cast<std::int64_t>(off_hour * 3600 + off_minute * 60);
    if (sign == '-') offset_seconds = -offset_seconds;
  }
  if (!r.failed() && !r.at_end()) r.fail(kTrailing);
  // This has to come before the fields are used, because a failed reader leaves them unchecked.
  if (r.failed()) return std::unexpected(r.error());

  const auto local =
      Timestamp::from_civil(CivilDateTime{{year, month, day}, hour, minute, second, nanos});
  if (!local) return std::unexpected(kOutOfRange);  // Feb 30 and the like
  // A whole-minute offset keeps a leap second on second 59, and a four-digit year stays far
  // inside the range, so this shift cannot be refused.
  const auto utc =
      Timestamp::from_unix(local->unix_seconds() - offset_seconds, local->subsec_nanos());
  if (!utc) return std::unexpected(kOutOfRange);
  return *utc;
}

}  // namespace

bool is_leap_year(std::int64_t year) {
  // Works for negative years too, since only remainders equal to zero matter.
  return year % 4 == 0 && (year % 100 != 0 || year % 400 == 0);
}

std::int64_t days_from_civil(std::int64_t year, unsigned month, unsigned day) {
  return days_from_civil_impl(year, month, day);
}

CivilDate civil_from_days(std::int64_t days) {
  const std::int64_t z = days + 719'468;
  const std::int64_t era = floor_div(z, 146'097);
  const std::int64_t doe = z - era * 146'097;                                // [0, 146096]
  // Removes the leap days already passed before dividing by 365; the last term covers the final
  // day of an era. For 2000-02-29 doe is 146096, giving 145999 / 365 = 399 rather than 400.
  const std::int64_t yoe = (doe - doe / 1460 + doe / 36'524 - doe / 146'096) / 365;  // [0, 399]
  const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);          // [0, 365]
  const std::int64_t mp = (5 * doy + 2) / 153;                               // [0, 11]
  const auto day = static_cast<unsigned>(doy - (153 * mp + 2) / 5 + 1);
  // Month numbers 10 and 11 counted from March are January and February, which belong to the next
  // civil year; hence the 1 added to the year below.
  const auto month = static_cast<unsigned>(mp < 10 ? mp + 3 : mp - 9);
  const std::int64_t year = yoe + era * 400 + (month <= 2 ? 1 : 0);
  return CivilDate{year, month, day};
}

bool is_valid_civil_date(std::int64_t year, unsigned month, unsigned day) {
  // The order matters: days_in_month may only be called once the month is known to be in range.
  return month >= 1 && month <= 12 && day >= 1 && day <= days_in_month(year, month);
}

std::optional<Timestamp> Timestamp::from_unix(std::int64_t seconds, std::uint32_t nanos) {
  if (!seconds_in_range(seconds) || nanos >= 2 * kNanos) return std::nullopt;
  // Leap nanoseconds are accepted only on the last second of a minute: 59 and -1 qualify, 60 does
  // not. Flooring is what makes this hold before 1970.
  if (nanos >= kNanos && floor_div(seconds, 60) * 60 + 59 != seconds) return std::nullopt;
  return Timestamp(seconds, nanos);
}

std::optional<Timestamp> Timestamp::from_unix_millis(std::int64_t millis) {
  std::int64_t rem = millis % 1000;  // computed apart: seconds * 1000 can overflow
  if (rem < 0) rem += 1000;
  // The remainder is made non-negative to match the floored seconds: -1 ms becomes second -1 with
  // 999,000,000 ns.
  return from_unix(floor_div(millis, 1000), static_cast<std::uint32_t>(rem * 1'000'000));
}

Timestamp Timestamp::from_unix_nanos(std::int64_t nanos) {
  std::int64_t rem = nanos % kNanosPerSecond;
  if (rem < 0) rem += kNanosPerSecond;
  // Needs no range check, because 64-bit nanoseconds reach only about 292 years either side of
  // 1970. The remainder stays below 1e9, so the result is never a leap second.
  return Timestamp(floor_div(nanos, kNanosPerSecond), static_cast<std::uint32_t>(rem));
}

std::optional<Timestamp> Timestamp::from_civil(const CivilDateTime& c) {
  const CivilDate& d = c.date;
  // Checked before the day count so the arithmetic below cannot overflow.
  if (d.year < -262'143 || d.year > 262'142) return std::nullopt;
  if (!is_valid_civil_date(d.year, d.month, d.day)) return std::nullopt;
  if (c.hour > 23 || c.minute > 59 || c.second > 60 || c.nanos >= kNanos) return std::nullopt;
  const bool leap = c.second == 60;
  const std::int64_t seconds = days_from_civil_impl(d.year, d.month, d.day) * kSecondsPerDay +
                               c.hour * 3600 + c.minute * 60 + (leap ? 59 : c.second);
  // Nanoseconds were checked to be below 1e9, so adding the leap mark stays below 2e9, as
  // from_unix requires, and fits 32 bits.
  return from_unix(seconds, c.nanos + (leap ? kNanos : 0));
}

CivilDateTime Timestamp::to_civil() const {
  // Flooring keeps the second of the day within 0 to 86399 for negative instants as well.
  const std::int64_t days = floor_div(seconds_, kSecondsPerDay);
  const auto sod = static_cast<unsigned>(seconds_ - days * kSecondsPerDay);
  CivilDateTime c;
  c.date = civil_from_days(days);
  c.hour = sod / 3600;
  c.minute = sod / 60 % 60;
  c.second = sod % 60;
  c.nanos = nanos_;
  if (is_leap_second()) {
    c.second = 60;  // a leap second always sits on second 59
    c.nanos -= kNanos;
  }
  return c;
}

std::int64_t Timestamp::unix_millis() const {
  std::int64_t ms = 0;
  // In a leap second this part runs from 1000 to 1999, so the result coincides with milliseconds
  // of the following second.
  const std::int64_t part = static_cast<std::int64_t>(nanos_ / 1'000'000u);
  if (__builtin_mul_overflow(seconds_, std::int64_t{1000}, &ms) ||
      __builtin_add_overflow(ms, part, &ms)) {
    return seconds_ < 0 ? INT64_MIN : INT64_MAX;
  }
  return ms;
}

std::optional<Timestamp> Timestamp::add_nanos(std::int64_t delta) const {
  // Ordinary instants use plain Unix arithmetic, so a shift from one never lands inside a leap
  // second.
  if (!is_leap_second()) return add_plain(seconds_, nanos_, delta);
  // The leap second is inserted after :59.999999999, i.e. it begins where the next second
  // would begin. Leaving it on either side continues from that point.
  const std::int64_t into = static_cast<std::int64_t>(nanos_ - kNanos);  // [0, 1e9)
  if (delta >= 0) {
    if (delta < kNanosPerSecond - into) {
      return Timestamp(seconds_, nanos_ + static_cast<std::uint32_t>(delta));
    }
    // The rest of the leap second is used up first. At 0.4 s into it, adding 1 s spends 0.6 s
    // there and lands 0.4 s into the next second.
    return add_plain(seconds_ + 1, 0, delta - (kNanosPerSecond - into));
  }
  if (delta >= -into) return Timestamp(seconds_, static_cast<std::uint32_t>(nanos_ + delta));
  // Going back, the part already elapsed is used up first. At 0.4 s into it, subtracting 0.5 s
  // leaves -0.1 s from the next second, which is second 59 plus 0.9 s.
  return add_plain(seconds_ + 1, 0, delta + into);
}

std::string format_rfc3339_nanos(Timestamp t) { return format_with(t, 9); }

std::string format_rfc3339_millis(Timestamp t) { return format_with(t, 3); }

std::string format_rfc3339_auto(Timestamp t) {
  // Dropping the leap mark leaves the true fraction, from which the shortest lossless width is
  // picked; a leap second without a fraction ends in ":60Z".
  const std::uint32_t sub = t.subsec_nanos() % kNanos;
  if (sub == 0) return format_with(t, 0);
  if (sub % 1'000'000 == 0) return format_with(t, 3);
  if (sub % 1'000 == 0) return format_with(t, 6);
  return format_with(t, 9);
}

std::expected<Timestamp, std::string> parse_rfc3339(std::string_view text) {
  auto parsed = ORBEL_TRY_AS(parse_rfc3339_impl(text), std::string);
  return parsed;
}

Timestamp SystemClock::now() const {
  timespec ts{};
  ::clock_gettime(CLOCK_REALTIME, &ts);
  auto t = Timestamp::from_unix(static_cast<std::int64_t>(ts.tv_sec),
                                static_cast<std::uint32_t>(ts.tv_nsec));
  if (!t) orbel::panic("the system clock is outside the representable range");
  return *t;
}

Timestamp FakeClock::now() const {
  std::lock_guard lock(mutex_);
  return now_;
}

void FakeClock::set(Timestamp t) {
  std::lock_guard lock(mutex_);
  now_ = t;
}

void FakeClock::advance(std::int64_t delta_nanos) {
  // The lock spans reading, adding and storing, so concurrent advances are not lost.
  std::lock_guard lock(mutex_);
  auto next = now_.add_nanos(delta_nanos);
  // `now_` is written only after this check, so a refused move leaves the old time in place.
  if (!next) orbel::panic("FakeClock moved outside the representable range");
  now_ = *next;
}

}  // namespace orbel::core
