/*
 * Reads JSON text through a cursor, pos_, that only moves forward, and either builds a JsonValue
 * tree or checks a value and drops it. read_any looks at the first byte of a value and hands over
 * to the string, number, identifier, array or object steps, recursing for nested values;
 * skip_value can use a loop with its own stack instead. Callers consume an opening quote or minus
 * sign before calling the step that reads the rest. Failures return at once through ORBEL_TRY and
 * do not restore the cursor, depth_ or scratch_. parse_json ties it together: one value, then
 * finish to refuse leftovers.
 */
#include "orbel/core/json/json_reader.hpp"
#include "orbel/core/base/text.hpp"

#include <array>
#include <charconv>
#include <cstring>
#include <limits>
#include <system_error>
#include <vector>

namespace orbel::core {
namespace {

// Byte classes inside a string: 0 plain ASCII, 1 stops the plain scan ('"', '\\' or a control
// character), 2 starts a multi-byte UTF-8 sequence (or is malformed).
constexpr std::array<std::uint8_t, 256> kStringClass = [] {
  // Built at compile time. The entries start at 0, so only the exceptions are set; DEL (0x7F)
  // stays in class 0 because JSON allows it unescaped.
  std::array<std::uint8_t, 256> table{};
  for (int c = 0; c < 0x20; ++c) table[static_cast<std::size_t>(c)] = 1;
  table['"'] = 1;
  table['\\'] = 1;
  for (int c = 0x80; c < 0x100; ++c) table[static_cast<std::size_t>(c)] = 2;
  return table;
}();

// Takes an int so that the negative end marker of peek() can be passed directly and counts as no
// digit.
bool is_digit(int c) { return c >= '0' && c <= '9'; }

// Length of the well-formed UTF-8 sequence starting at `p` (lead byte >= 0x80), or 0.
std::size_t utf8_sequence(const unsigned char* p, const unsigned char* end) {
  unsigned char b0 = p[0];
  // Checks the bound before it reads, so a sequence cut off by the end of the text counts as
  // malformed. The range checks on p[1] below rely on cont(1) having passed first.
  auto cont = [&](std::size_t k) { return p + k < end && (p[k] & 0xC0) == 0x80; };
  // C0 and C1 are left out because they could only start overlong forms. They fall through to the
  // final 0, as do stray continuation bytes and lead bytes above F4.
  if (b0 >= 0xC2 && b0 <= 0xDF) return cont(1) ? 2 : 0;
  if (b0 >= 0xE0 && b0 <= 0xEF) {
    if (!cont(1) || !cont(2)) return 0;
    // E0 9F BF would spell U+07FF, which fits in two bytes, and ED A0 80 would spell the surrogate
    // U+D800; neither is valid UTF-8.
    if (b0 == 0xE0 && p[1] < 0xA0) return 0;   // overlong
    if (b0 == 0xED && p[1] >= 0xA0) return 0;  // surrogate
    return 3;
  }
  if (b0 >= 0xF0 && b0 <= 0xF4) {
    if (!cont(1) || !cont(2) || !cont(3)) return 0;
    if (b0 == 0xF0 && p[1] < 0x90) return 0;   // overlong
    if (b0 == 0xF4 && p[1] >= 0x90) return 0;  // above U+10FFFF
    return 4;
  }
  return 0;
}

int hex_value(unsigned char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

JsonReader::JsonReader(std::string_view text, const JsonReadOptions& options)
    : text_(text),
      max_depth_(options.max_depth),
      skip_without_depth_limit_(options.skip_without_depth_limit) {
  // The mark is skipped by moving the cursor, not by trimming text_, so position_of still counts
  // its three bytes in the columns of line one.
  if (options.allow_byte_order_mark && text_.starts_with("\xEF\xBB\xBF")) pos_ = 3;
}

JsonPosition JsonReader::position_of(std::size_t index) const {
  std::string_view before = text_.substr(0, index);
  std::size_t last_break = before.rfind('\n');
  std::size_t line_start = last_break == std::string_view::npos ? 0 : last_break + 1;
  std::size_t line = 1;
  for (std::size_t i = 0; i < line_start; ++i) {
    if (before[i] == '\n') ++line;
  }
  return JsonPosition{line, index - line_start};
}

int JsonReader::peek_after_whitespace() {
  while (pos_ < text_.size()) {
    char c = text_[pos_];
    // The cast keeps bytes from 0x80 up positive; with a signed char, 0xFF would look like the -1
    // that marks the end.
    if (c != ' ' && c != '\n' && c != '\t' && c != '\r') return static_cast<unsigned char>(c);
    ++pos_;
  }
  return -1;
}

// The opening quote must already be consumed. The view points into the input when the string has
// no escapes and into scratch_ otherwise; the next parse_string overwrites scratch_, so copy the
// result if it has to last longer.
JsonResult<std::string_view> JsonReader::parse_string() { return scan_string(true); }

JsonStatus JsonReader::skip_string() {
  ORBEL_TRY(scan_string(false));
  return {};
}

// start marks the beginning of the run not yet copied. For a\nb the backslash moves "a" into
// scratch_, parse_escape adds the newline, start moves to b, and the closing quote appends "b". A
// string without escapes is returned as a slice of the input, with no copying.
JsonResult<std::string_view> JsonReader::scan_string(bool keep) {
  const auto* data = reinterpret_cast<const unsigned char*>(text_.data());
  const auto* end = data + text_.size();
  bool copied = false;
  bool malformed = false;
  std::size_t start = pos_;
  // A skip leaves scratch_ alone, so a view from an earlier parse_string survives it.
  if (keep) scratch_.clear();
  for (;;) {
    while (pos_ < text_.size()) {
      std::uint8_t cls = kStringClass[data[pos_]];
      if (cls == 0) {
        ++pos_;
      } else if (cls == 2) {
        std::size_t length = utf8_sequence(data + pos_, end);
        if (length == 0) {
          // Only noted here, and the scan goes on byte by byte. An unterminated string, a bad
          // escape or a raw control character later in the string is therefore reported in place
          // of the bad UTF-8.
          malformed = true;
          ++pos_;
        } else {
          pos_ += length;
        }
      } else {
        break;
      }
    }
    if (pos_ == text_.size()) return std::unexpected(error(JsonSyntax::EofWhileParsingString));
    char c = text_[pos_];
    if (c == '"') {
      std::string_view segment = text_.substr(start, pos_ - start);
      ++pos_;
      // Invalid UTF-8 is reported once the whole string is read, at its closing quote.
      if (malformed) return std::unexpected(error(JsonSyntax::InvalidUnicodeCodePoint));
      if (!keep) return std::string_view();
      if (!copied) return segment;
      scratch_.append(segment);
      return std::string_view(scratch_);
    }
    if (c == '\\') {
      // The pending run must be copied before parse_escape appends its character, or the two would
      // end up in the wrong order.
      if (keep) scratch_.append(text_.substr(start, pos_ - start));
      copied = true;
      ++pos_;
      ORBEL_TRY(parse_escape(keep));
      start = pos_;
      continue;
    }
    ++pos_;  // a control character: the error points at it
    return std::unexpected(error(JsonSyntax::ControlCharacterWhileParsingString));
  }
}

// Expects the cursor just behind the u. With fewer than four bytes left the cursor jumps to the
// end, so the error is an end-of-input error there. Otherwise all four are consumed before a bad
// digit is reported.
JsonResult<std::uint16_t> JsonReader::hex_escape() {
  if (text_.size() - pos_ < 4) {
    pos_ = text_.size();
    return std::unexpected(error(JsonSyntax::EofWhileParsingString));
  }
  std::uint32_t value = 0;
  bool valid = true;
  for (int i = 0; i < 4; ++i) {
    int h = hex_value(static_cast<unsigned char>(text_[pos_ + static_cast<std::size_t>(i)]));
    if (h < 0) valid = false;
    // A bad digit counts as 0 because casting -1 would set all bits; the value is dropped anyway
    // once valid is false.
    value = (value << 4) | static_cast<std::uint32_t>(h < 0 ? 0 : h);
  }
  pos_ += 4;
  if (!valid) return std::unexpected(error(JsonSyntax::InvalidEscape));
  return static_cast<std::uint16_t>(value);
}

// Expects the cursor just behind the backslash. The checks are the same with and without keep;
// only the append to scratch_ depends on it.
JsonStatus JsonReader::parse_escape(bool keep) {
  int c = next();
  if (c < 0) return std::unexpected(error(JsonSyntax::EofWhileParsingString));
  char decoded;
  switch (c) {
    case '"': decoded = '"'; break;
    case '\\': decoded = '\\'; break;
    case '/': decoded = '/'; break;
    case 'b': decoded = '\b'; break;
    case 'f': decoded = '\f'; break;
    case 'n': decoded = '\n'; break;
    case 'r': decoded = '\r'; break;
    case 't': decoded = '\t'; break;
    case 'u': {
      auto first = ORBEL_TRY(hex_escape());
      std::uint32_t n1 = first;
      // A trailing surrogate cannot come first.
      if (n1 >= 0xDC00 && n1 <= 0xDFFF) {
        return std::unexpected(error(JsonSyntax::LoneLeadingSurrogateInHexEscape));
      }
      // Outside the surrogate range one escape is a whole character, so 00e9 gives U+00E9.
      if (n1 < 0xD800 || n1 > 0xDBFF) {
        if (keep) append_utf8(scratch_, static_cast<char32_t>(n1));
        return {};
      }
      // A leading surrogate must be followed by the escape of a trailing one.
      for (char expected : {'\\', 'u'}) {
        int p = peek();
        if (p < 0) return std::unexpected(error(JsonSyntax::EofWhileParsingString));
        eat();
        if (p != expected) return std::unexpected(error(JsonSyntax::UnexpectedEndOfHexEscape));
      }
      auto second = ORBEL_TRY(hex_escape());
      std::uint32_t n2 = second;
      if (n2 < 0xDC00 || n2 > 0xDFFF) {
        return std::unexpected(error(JsonSyntax::LoneLeadingSurrogateInHexEscape));
      }
      // Each half carries ten bits. For D83D and DE00, 0x3D << 10 is 0xF400, or 0x200 gives
      // 0xF600, and adding 0x10000 gives U+1F600.
      if (keep) append_utf8(scratch_, static_cast<char32_t>((((n1 - 0xD800) << 10) | (n2 - 0xDC00)) + 0x10000));
      return {};
    }
    default: return std::unexpected(error(JsonSyntax::InvalidEscape));
  }
  if (keep) scratch_.push_back(decoded);
  return {};
}

// Checks the grammar by hand while summing the integer digits in a u64. Plain integers are
// returned from that sum; anything with a fraction, an exponent or too many digits is converted
// from the same bytes by std::from_chars. The minus sign must already be consumed when negative is
// true.
JsonResult<JsonNumber> JsonReader::parse_number(bool negative) {
  // Reaches back over the consumed minus sign so that std::from_chars sees it.
  const std::size_t start = negative ? pos_ - 1 : pos_;
  int c = next();
  if (c < 0) return std::unexpected(error(JsonSyntax::EofWhileParsingValue));
  std::uint64_t significand = 0;
  bool is_float = false;
  bool nonzero = false;        // a nonzero digit was seen
  std::int64_t magnitude = 0;  // value ~ 0.d1d2.. x 10^magnitude before the exponent
  if (c == '0') {
    // JSON allows no leading zeros, so 01 is refused while 0, 0.5 and 0e1 go on.
    if (is_digit(peek())) return std::unexpected(peek_error(JsonSyntax::InvalidNumber));
  } else if (c >= '1' && c <= '9') {
    significand = static_cast<std::uint64_t>(c - '0');
    nonzero = true;
    magnitude = 1;
    while (is_digit(peek())) {
      auto digit = static_cast<std::uint64_t>(peek() - '0');
      // Tested before multiplying, since unsigned overflow would wrap silently. After
      // 1844674407370955161 a 5 still fits and gives the largest u64; a 6 makes the limit
      // 1844674407370955160 and switches to float. magnitude keeps counting the digits after that.
      if (!is_float && significand > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) {
        is_float = true;  // too long for u64: read as a float
      }
      if (!is_float) significand = significand * 10 + digit;
      eat();
      ++magnitude;
    }
  } else {
    return std::unexpected(error(JsonSyntax::InvalidNumber));
  }

  if (peek() == '.') {
    is_float = true;
    eat();
    std::size_t digits = 0;
    while (is_digit(peek())) {
      if (peek() != '0') {
        nonzero = true;
      } else if (!nonzero) {
        // 0.005 has two such zeros and ends at -2, that is 0.5 x 10^-2.
        --magnitude;  // leading zeros of a fraction below 1
      }
      eat();
      ++digits;
    }
    // A point needs at least one digit behind it, so 1. is refused, as an early end or as an
    // invalid number depending on what follows.
    if (digits == 0) {
      return std::unexpected(
          peek_error(peek() < 0 ? JsonSyntax::EofWhileParsingValue : JsonSyntax::InvalidNumber));
    }
  }

  if (peek() == 'e' || peek() == 'E') {
    is_float = true;
    eat();
    bool positive_exponent = true;
    if (peek() == '+') {
      eat();
    } else if (peek() == '-') {
      positive_exponent = false;
      eat();
    }
    int d = next();
    if (d < 0) return std::unexpected(error(JsonSyntax::EofWhileParsingValue));
    if (!is_digit(d)) return std::unexpected(error(JsonSyntax::InvalidNumber));
    std::int32_t exponent = d - '0';
    while (is_digit(peek())) {
      int digit = peek() - '0';
      eat();
      if (exponent > (std::numeric_limits<std::int32_t>::max() - digit) / 10) {
        // The exponent itself overflows: infinite, or zero.
        if (nonzero && positive_exponent) {
          return std::unexpected(error(JsonSyntax::NumberOutOfRange));
        }
        while (is_digit(peek())) eat();
        return JsonNumber::from_f64(negative ? -0.0 : 0.0);
      }
      exponent = exponent * 10 + digit;
    }
    // Done in 64 bits, so an exponent near the int32 limit cannot overflow the sum. 12.5e3 has
    // magnitude 2 + 3 = 5, that is 0.125 x 10^5.
    magnitude += positive_exponent ? exponent : -static_cast<std::int64_t>(exponent);
  }

  if (!is_float) {
    if (!negative) return JsonNumber::from_u64(significand);
    // An integer zero has no sign, so -0 becomes a float to keep it.
    if (significand == 0) return JsonNumber::from_f64(-0.0);
    constexpr auto kMinMagnitude = static_cast<std::uint64_t>(1) << 63;
    if (significand < kMinMagnitude) {
      return JsonNumber::from_i64(-static_cast<std::int64_t>(significand));
    }
    // The smallest int64 has no positive counterpart, so it cannot be reached by negating and gets
    // its own branch. Larger magnitudes are returned as doubles.
    if (significand == kMinMagnitude) {
      return JsonNumber::from_i64(std::numeric_limits<std::int64_t>::min());
    }
    return JsonNumber::from_f64(-static_cast<double>(significand));
  }

  double value = 0;
  const char* first = text_.data() + start;
  const char* last = text_.data() + pos_;
  auto result = std::from_chars(first, last, value);
  // std::from_chars gives the same code for too large and too small and leaves value untouched, so
  // magnitude has to tell them apart: 1e400 has 401 and is an error, 1e-400 has -399 and becomes
  // zero with the sign of the input.
  if (result.ec == std::errc::result_out_of_range) {
    if (nonzero && magnitude > 0) return std::unexpected(error(JsonSyntax::NumberOutOfRange));
    value = negative ? -0.0 : 0.0;  // below the smallest subnormal
  } else if (result.ec != std::errc() || result.ptr != last) {
    return std::unexpected(error(JsonSyntax::InvalidNumber));  // unreachable for checked input
  }
  return JsonNumber::from_f64(value);
}

// The caller has consumed the first letter and passes the rest. What follows the word is not
// examined here: nullx gets through, and the x fails at the next structural check.
JsonStatus JsonReader::parse_ident(std::string_view rest) {
  for (char expected : rest) {
    int c = next();
    if (c < 0) return std::unexpected(error(JsonSyntax::EofWhileParsingValue));
    if (c != static_cast<unsigned char>(expected)) {
      return std::unexpected(error(JsonSyntax::ExpectedSomeIdent));
    }
  }
  return {};
}

// Called with the bracket still unread. With a limit of 2, two levels open and the third is
// refused. A success has to be paired with leave_nested once the container is closed.
JsonStatus JsonReader::enter_nested() {
  if (depth_ >= max_depth_) return std::unexpected(peek_error(JsonSyntax::RecursionLimitExceeded));
  ++depth_;
  return {};
}

// first belongs to the caller and must start as true for each array; it decides whether a comma is
// required. On true the cursor stands on the element, on false it stands on the closing bracket,
// which is left for end_array.
JsonResult<bool> JsonReader::has_next_element(bool& first) {
  int c = peek_after_whitespace();
  if (c < 0) return std::unexpected(peek_error(JsonSyntax::EofWhileParsingList));
  if (c == ']') return false;
  if (first) {
    first = false;
    return true;
  }
  if (c != ',') return std::unexpected(peek_error(JsonSyntax::ExpectedListCommaOrEnd));
  eat();
  c = peek_after_whitespace();
  // The comma is already consumed here, so a bracket means an input like [1,].
  if (c == ']') return std::unexpected(peek_error(JsonSyntax::TrailingComma));
  if (c < 0) return std::unexpected(peek_error(JsonSyntax::EofWhileParsingValue));
  return true;
}

// After has_next_element returned false this merely consumes the bracket. A caller that stops
// before the last element gets TrailingCharacters instead.
JsonStatus JsonReader::end_array() {
  int c = peek_after_whitespace();
  if (c == ']') {
    eat();
    return {};
  }
  if (c < 0) return std::unexpected(peek_error(JsonSyntax::EofWhileParsingList));
  if (c == ',') {
    eat();
    return std::unexpected(peek_error(peek_after_whitespace() == ']'
                                          ? JsonSyntax::TrailingComma
                                          : JsonSyntax::TrailingCharacters));
  }
  return std::unexpected(peek_error(JsonSyntax::TrailingCharacters));
}

// The object counterpart of has_next_element. On true the cursor stands on the opening quote of
// the key, which the caller must consume before reading it; on false the closing brace is left for
// end_object.
JsonResult<bool> JsonReader::next_key(bool& first) {
  int c = peek_after_whitespace();
  if (c == '}') return false;
  if (c < 0) return std::unexpected(peek_error(JsonSyntax::EofWhileParsingObject));
  if (c == ',' && !first) {
    eat();
    c = peek_after_whitespace();
  } else if (first) {
    // No comma is consumed before the first key, so in {,"a":1} the comma reaches the tests below
    // and is reported as KeyMustBeAString.
    first = false;
  } else {
    return std::unexpected(peek_error(JsonSyntax::ExpectedObjectCommaOrEnd));
  }
  if (c == '"') return true;
  // Only possible behind a comma, because a brace without one has returned false above.
  if (c == '}') return std::unexpected(peek_error(JsonSyntax::TrailingComma));
  if (c < 0) return std::unexpected(peek_error(JsonSyntax::EofWhileParsingValue));
  return std::unexpected(peek_error(JsonSyntax::KeyMustBeAString));
}

JsonStatus JsonReader::parse_colon() {
  int c = peek_after_whitespace();
  if (c == ':') {
    eat();
    return {};
  }
  if (c < 0) return std::unexpected(peek_error(JsonSyntax::EofWhileParsingObject));
  return std::unexpected(peek_error(JsonSyntax::ExpectedColon));
}

JsonStatus JsonReader::end_object() {
  int c = peek_after_whitespace();
  if (c == '}') {
    eat();
    return {};
  }
  if (c < 0) return std::unexpected(peek_error(JsonSyntax::EofWhileParsingObject));
  if (c == ',') return std::unexpected(peek_error(JsonSyntax::TrailingComma));
  return std::unexpected(peek_error(JsonSyntax::TrailingCharacters));
}

namespace {

// One value through `reader`, into `out` when `Keep`, else skipped.
template <bool Keep>
JsonStatus read_any(JsonReader& reader, JsonValue* out) {
  // The first byte alone decides the type. It is not consumed until a branch is chosen, so an
  // unexpected character is reported at its own place.
  int c = reader.peek_after_whitespace();
  if (c < 0) return std::unexpected(reader.peek_error(JsonSyntax::EofWhileParsingValue));
  switch (c) {
    case 'n':
    case 't':
    case 'f': {
      reader.eat();
      ORBEL_TRY(reader.parse_ident(c == 'n' ? "ull" : c == 't' ? "rue" : "alse"));
      // The skipping form passes a null out, so writes to it must stay inside if constexpr (Keep).
      if constexpr (Keep) *out = c == 'n' ? JsonValue() : JsonValue(c == 't');
      return {};
    }
    case '"': {
      reader.eat();
      if constexpr (Keep) {
        auto text = ORBEL_TRY(reader.parse_string());
        *out = JsonValue(text);
        return {};
      } else {
        return reader.skip_string();
      }
    }
    case '[': {
      ORBEL_TRY(reader.enter_nested());
      reader.eat();
      JsonArray items;
      bool first = true;
      for (;;) {
        auto more = ORBEL_TRY(reader.has_next_element(first));
        if (!more) break;
        if constexpr (Keep) {
          // The slot is made first and the child is read straight into it. The pointer holds
          // because items does not grow again until the child is finished.
          items.emplace_back();
          ORBEL_TRY(read_any<Keep>(reader, &items.back()));
        } else {
          ORBEL_TRY(read_any<Keep>(reader, nullptr));
        }
      }
      ORBEL_TRY(reader.end_array());
      // Reached only on success; after an error depth_ stays raised.
      reader.leave_nested();
      if constexpr (Keep) *out = JsonValue(std::move(items));
      return {};
    }
    case '{': {
      ORBEL_TRY(reader.enter_nested());
      reader.eat();
      std::vector<JsonMember> members;
      bool first = true;
      for (;;) {
        auto more = ORBEL_TRY(reader.next_key(first));
        if (!more) break;
        reader.eat();
        if constexpr (Keep) {
          auto key = ORBEL_TRY(reader.parse_string());
          // The key is copied into a std::string before the value is read, because a string with
          // escapes in that value would overwrite scratch_. Repeated keys are not checked here;
          // from_members gets the members in text order.
          members.push_back(JsonMember{std::string(key), JsonValue()});
          ORBEL_TRY(reader.parse_colon());
          ORBEL_TRY(read_any<Keep>(reader, &members.back().value));
        } else {
          ORBEL_TRY(reader.skip_string());
          ORBEL_TRY(reader.parse_colon());
          ORBEL_TRY(read_any<Keep>(reader, nullptr));
        }
      }
      ORBEL_TRY(reader.end_object());
      reader.leave_nested();
      if constexpr (Keep) *out = JsonValue(JsonObject::from_members(std::move(members)));
      return {};
    }
    default:
      if (c == '-' || is_digit(c)) {
        // parse_number expects the sign to be consumed and looks one byte back for it.
        if (c == '-') reader.eat();
        auto number = ORBEL_TRY(reader.parse_number(c == '-'));
        if constexpr (Keep) *out = JsonValue(number);
        return {};
      }
      return std::unexpected(reader.peek_error(JsonSyntax::ExpectedSomeValue));
  }
}

}  // namespace

JsonStatus JsonReader::parse_value(JsonValue& out) { return read_any<true>(*this, &out); }

// The recursive form obeys the depth limit through enter_nested; the iterative one leaves depth_
// alone.
JsonStatus JsonReader::skip_value() {
  if (skip_without_depth_limit_) return skip_value_iteratively();
  return read_any<false>(*this, nullptr);
}

// The same checks as the recursive skip, with the open containers kept on a heap stack (one
// byte per level), so a body of a million nested brackets is refused or skipped in flat stack.
JsonStatus JsonReader::skip_value_iteratively() {
  std::vector<bool> open_objects;  // per open container: true for an object
  // Each round begins at the start of a value. A continue means a container was opened and its
  // first value comes next; leaving the switch means a value has ended.
  for (;;) {
    // One value starts here.
    int c = peek_after_whitespace();
    if (c < 0) return std::unexpected(peek_error(JsonSyntax::EofWhileParsingValue));
    switch (c) {
      case 'n':
      case 't':
      case 'f':
        eat();
        ORBEL_TRY(parse_ident(c == 'n' ? "ull" : c == 't' ? "rue" : "alse"));
        break;
      case '"':
        eat();
        ORBEL_TRY(skip_string());
        break;
      case '[': {
        eat();
        bool first = true;
        if (ORBEL_TRY(has_next_element(first))) {
          open_objects.push_back(false);
          continue;
        }
        ORBEL_TRY(end_array());
        break;
      }
      case '{': {
        eat();
        bool first = true;
        if (ORBEL_TRY(next_key(first))) {
          eat();
          // The key and colon are consumed before the continue, so the top of the loop finds a
          // value here just as it does in an array.
          ORBEL_TRY(skip_string());
          ORBEL_TRY(parse_colon());
          open_objects.push_back(true);
          continue;
        }
        ORBEL_TRY(end_object());
        break;
      }
      default:
        if (c != '-' && !is_digit(c)) {
          return std::unexpected(peek_error(JsonSyntax::ExpectedSomeValue));
        }
        if (c == '-') eat();
        ORBEL_TRY(parse_number(c == '-'));
        break;
    }
    // The value ended: close the containers it ended, or move to their next value.
    for (;;) {
      // Nothing is open any more, so the value that just ended is the one the caller asked to
      // skip.
      if (open_objects.empty()) return {};
      // Containers on the stack have already had a value, so a comma is now required before the
      // next one.
      bool first = false;
      if (open_objects.back()) {
        if (ORBEL_TRY(next_key(first))) {
          eat();
          ORBEL_TRY(skip_string());
          ORBEL_TRY(parse_colon());
          break;
        }
        ORBEL_TRY(end_object());
      } else {
        if (ORBEL_TRY(has_next_element(first))) break;
        ORBEL_TRY(end_array());
      }
      // The closed container is itself a finished value of its parent, so the loop goes round
      // again. In [[1]] the stack holds two entries after the 1, and each closing bracket removes
      // one.
      open_objects.pop_back();
    }
  }
}

// Whitespace may follow the value, anything else may not: 1 2 fails here at the 2.
JsonStatus JsonReader::finish() {
  if (peek_after_whitespace() >= 0) {
    return std::unexpected(peek_error(JsonSyntax::TrailingCharacters));
  }
  return {};
}

JsonResult<JsonValue> parse_json(std::string_view text, const JsonReadOptions& options) {
  JsonReader reader(text, options);
  JsonValue value;
  ORBEL_TRY(reader.parse_value(value));
  ORBEL_TRY(reader.finish());
  return value;
}

}  // namespace orbel::core
