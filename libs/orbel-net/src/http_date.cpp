#include "orbel/net/http_date.hpp"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <iterator>
#include <string>
#include <utility>

#include "orbel/core/base/time.hpp"

namespace orbel::net {

namespace {

class DateScanner {
 public:
  explicit DateScanner(std::string_view text) : text_(text) {}

  void skip_blanks() {
    while (pos_ < text_.size() && (text_[pos_] == ' ' || text_[pos_] == '\t')) ++pos_;
  }
  bool at_end() const { return pos_ == text_.size(); }
  int peek() const { return pos_ < text_.size() ? static_cast<unsigned char>(text_[pos_]) : -1; }
  bool eat(char c) {
    if (pos_ < text_.size() && text_[pos_] == c) {
      ++pos_;
      return true;
    }
    return false;
  }
  // A run of ASCII letters, lowercased.
  std::string word() {
    std::string out;
    while (pos_ < text_.size() && std::isalpha(static_cast<unsigned char>(text_[pos_]))) {
      out.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(text_[pos_]))));
      ++pos_;
    }
    return out;
  }
  // A run of 1..max_digits digits; its value and length.
  std::optional<std::pair<std::int64_t, std::size_t>> number(std::size_t max_digits) {
    std::int64_t value = 0;
    std::size_t count = 0;
    while (pos_ < text_.size() && count < max_digits &&
           std::isdigit(static_cast<unsigned char>(text_[pos_]))) {
      value = value * 10 + (text_[pos_] - '0');
      ++pos_;
      ++count;
    }
    if (count == 0) return std::nullopt;
    if (pos_ < text_.size() && std::isdigit(static_cast<unsigned char>(text_[pos_]))) {
      return std::nullopt;  // more digits than the field takes
    }
    return std::pair{value, count};
  }
  std::size_t position() const { return pos_; }
  void rewind(std::size_t position) { pos_ = position; }

 private:
  std::string_view text_;
  std::size_t pos_ = 0;
};

std::optional<unsigned> month_number(std::string_view name) {
  static constexpr std::string_view kMonths[] = {"jan", "feb", "mar", "apr", "may", "jun",
                                                 "jul", "aug", "sep", "oct", "nov", "dec"};
  for (unsigned i = 0; i < 12; ++i) {
    if (kMonths[i] == name) return i + 1;
  }
  return std::nullopt;
}

bool is_day_name(std::string_view name) {
  static constexpr std::string_view kDays[] = {"mon", "tue", "wed", "thu", "fri", "sat", "sun"};
  return std::find(std::begin(kDays), std::end(kDays), name) != std::end(kDays);
}

// Offset east of UTC in seconds for the zone names RFC 2822 keeps as obsolete forms. Military
// single letters count as "-0000" (unknown), as the RFC advises.
std::optional<std::int64_t> zone_offset(std::string_view name) {
  struct Zone {
    std::string_view name;
    int hours;
  };
  static constexpr Zone kZones[] = {{"ut", 0},   {"gmt", 0},  {"utc", 0},  {"est", -5},
                                    {"edt", -4}, {"cst", -6}, {"cdt", -5}, {"mst", -7},
                                    {"mdt", -6}, {"pst", -8}, {"pdt", -7}};
  for (const Zone& zone : kZones) {
    if (zone.name == name) return std::int64_t{zone.hours} * 3600;
  }
  if (name.size() == 1 && name[0] != 'j') return 0;
  return std::nullopt;
}

}  // namespace

// "[Day,] DD Mon YYYY HH:MM[:SS] zone" as Unix seconds.
std::optional<std::int64_t> parse_http_date(std::string_view text) {
  DateScanner scan(text);
  scan.skip_blanks();
  const std::size_t start = scan.position();
  if (std::string name = scan.word(); !name.empty()) {
    if (!is_day_name(name)) return std::nullopt;
    scan.skip_blanks();
    if (!scan.eat(',')) return std::nullopt;
    scan.skip_blanks();
  } else {
    scan.rewind(start);
  }
  auto day = scan.number(2);
  if (!day) return std::nullopt;
  scan.skip_blanks();
  auto month = month_number(scan.word());
  if (!month) return std::nullopt;
  scan.skip_blanks();
  auto year = scan.number(9);
  if (!year || year->second < 2) return std::nullopt;
  std::int64_t full_year = year->first;
  if (year->second == 2) full_year += full_year < 50 ? 2000 : 1900;
  if (year->second == 3) full_year += 1900;
  scan.skip_blanks();
  auto hour = scan.number(2);
  if (!hour || !scan.eat(':')) return std::nullopt;
  auto minute = scan.number(2);
  if (!minute) return std::nullopt;
  std::int64_t second = 0;
  if (scan.eat(':')) {
    auto s = scan.number(2);
    if (!s) return std::nullopt;
    second = s->first;
  }
  scan.skip_blanks();
  std::int64_t offset = 0;
  if (scan.peek() == '+' || scan.peek() == '-') {
    const bool negative = scan.peek() == '-';
    scan.eat(static_cast<char>(scan.peek()));
    auto digits = scan.number(4);
    if (!digits || digits->second != 4) return std::nullopt;
    const std::int64_t hh = digits->first / 100;
    const std::int64_t mm = digits->first % 100;
    if (mm > 59) return std::nullopt;
    offset = (hh * 3600 + mm * 60) * (negative ? -1 : 1);
  } else {
    auto zone = zone_offset(scan.word());
    if (!zone) return std::nullopt;
    offset = *zone;
  }
  scan.skip_blanks();
  if (!scan.at_end()) return std::nullopt;

  if (hour->first > 23 || minute->first > 59 || second > 60) return std::nullopt;
  if (!core::is_valid_civil_date(full_year, *month, static_cast<unsigned>(day->first))) {
    return std::nullopt;
  }
  core::CivilDateTime civil;
  civil.date = {full_year, *month, static_cast<unsigned>(day->first)};
  civil.hour = static_cast<unsigned>(hour->first);
  civil.minute = static_cast<unsigned>(minute->first);
  civil.second = static_cast<unsigned>(second);
  auto instant = core::Timestamp::from_civil(civil);
  if (!instant) return std::nullopt;
  return instant->unix_seconds() - offset;
}

std::optional<std::int64_t> parse_retry_after(std::string_view text, std::int64_t now) {
  // from_chars takes a leading '-' but not a '+'; one '+' may stand before the digits.
  std::string_view number = text;
  const bool plus = !number.empty() && number.front() == '+';
  if (plus) number.remove_prefix(1);
  if (!number.empty() && !(plus && number.front() == '-')) {
    std::int64_t value = 0;
    auto [end, error] = std::from_chars(number.data(), number.data() + number.size(), value);
    if (error == std::errc() && end == number.data() + number.size()) {
      if (value < 0) return std::nullopt;
      return value;
    }
  }
  auto when = parse_http_date(text);
  if (!when) return std::nullopt;
  return *when > now ? *when - now : 0;
}

}  // namespace orbel::net
