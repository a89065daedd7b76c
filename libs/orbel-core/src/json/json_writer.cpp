/*
 * Turns JSON values into compact text appended to the caller's string, with no blanks between
 * tokens. Writing picks the form by kind and recurses through arrays and objects, so stack use
 * grows with nesting. A shared value is answered from the text kept in its node instead of being
 * walked again. Finite floats are laid out from their shortest round-trip digits, with a point or
 * an exponent that sets them apart from integers.
 */
#include "orbel/core/json/json_writer.hpp"

#include <array>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>

#include "orbel/core/json/json_value.hpp"

namespace orbel::core {
namespace {

// For each byte: 0 = written as is, 'u' = \u00xx, else the letter of its short escape.
constexpr std::array<char, 256> kEscape = [] {
  std::array<char, 256> table{};
  for (int c = 0; c < 0x20; ++c) table[static_cast<std::size_t>(c)] = 'u';
  // These come after the loop because the control characters among them replace the 'u' set there.
  // Bytes from 0x80 up stay 0, so UTF-8 passes through unchanged.
  table['\b'] = 'b';
  table['\t'] = 't';
  table['\n'] = 'n';
  table['\f'] = 'f';
  table['\r'] = 'r';
  table['"'] = '"';
  table['\\'] = '\\';
  return table;
}();

constexpr char kHex[] = "0123456789abcdef";

// Appends the float layout to `out`; requires a finite value.
void append_finite_f64(std::string& out, double value) {
  if (value == 0.0) {
    out.append(std::signbit(value) ? "-0.0" : "0.0");
    return;
  }
  // The shortest round-trip digits, as d.ddde[+-]x.
  char buffer[40];
  auto result = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::scientific);
  std::string_view sci(buffer, static_cast<std::size_t>(result.ptr - buffer));
  std::size_t at = 0;
  if (sci[0] == '-') {
    out.push_back('-');
    at = 1;
  }
  std::size_t e = sci.find('e');
  char digits[24];
  int length = 0;
  for (std::size_t i = at; i < e; ++i) {
    if (sci[i] != '.') digits[length++] = sci[i];
  }
  std::size_t exp_at = e + 1;
  // std::from_chars accepts a minus sign but no plus.
  if (sci[exp_at] == '+') ++exp_at;
  int exponent = 0;  // d1.d2.. x 10^exponent
  std::from_chars(sci.data() + exp_at, sci.data() + sci.size(), exponent);
  // For 1500.0 the text is 1.5e+03: digits 15, length 2, exponent 3, so kk = 4 and k = 2.
  int kk = exponent + 1;  // 0.d1d2.. x 10^kk
  int k = kk - length;    // d1d2.. x 10^k
  std::string_view ds(digits, static_cast<std::size_t>(length));
  // A whole number: digits 15 with k = 2 give 1500.0. The limit on kk writes 1e15 out in full and
  // leaves 1e16 to the exponent form.
  if (0 <= k && kk <= 16) {
    out.append(ds);
    out.append(static_cast<std::size_t>(k), '0');
    out.append(".0");
  } else if (0 < kk && kk <= 16) {
    // The point falls inside the digits: 125 with kk = 2 gives 12.5.
    out.append(ds.substr(0, static_cast<std::size_t>(kk)));
    out.push_back('.');
    out.append(ds.substr(static_cast<std::size_t>(kk)));
  } else if (-5 < kk && kk <= 0) {
    // Zeros fill the gap after the point: 0.00015 has digits 15 and kk = -3. The lowest kk here is
    // -4, so 0.00001 is written out while 0.000001 becomes 1e-6.
    out.append("0.");
    out.append(static_cast<std::size_t>(-kk), '0');
    out.append(ds);
  } else {
    out.push_back(ds[0]);
    if (length > 1) {
      out.push_back('.');
      out.append(ds.substr(1));
    }
    out.push_back('e');
    char exp_text[8];
    auto exp_end = std::to_chars(exp_text, exp_text + sizeof exp_text, kk - 1).ptr;
    out.append(exp_text, static_cast<std::size_t>(exp_end - exp_text));
  }
}

}  // namespace

// Whether any of the eight bytes of `word` is below 0x20, '"' or '\\': the bytes that need an
// escape. Exact (no false positives), so the caller can skip a clean word whole.
bool word_needs_escape(std::uint64_t word) {
  constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
  constexpr std::uint64_t kHigh = 0x8080808080808080ULL;
  // Subtracting 1 sets the high bit of a zero byte. A borrow can also mark the byte above it, but
  // a word without zero bytes yields 0, so the yes-or-no answer is exact.
  const auto has_zero = [](std::uint64_t v) { return (v - kOnes) & ~v & kHigh; };
  // Below 0x20: clear the top three bits of bytes under 0x80 and look for zero.
  const std::uint64_t control = has_zero((word & ~kHigh & (kOnes * 0x60)) | (word & kHigh));
  return (control | has_zero(word ^ (kOnes * '"')) | has_zero(word ^ (kOnes * '\\'))) != 0;
}

void write_json_string(std::string& out, std::string_view text) {
  out.reserve(out.size() + text.size() + 2);
  out.push_back('"');
  // Start of the text not yet appended; what lies between run and i needs no escape. For a"b, the
  // quote at i = 1 appends a and moves run to 2, and the tail after the loop appends b.
  std::size_t run = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Most text needs no escape: step over it a word at a time.
    while (i + 8 <= text.size()) {
      std::uint64_t word;
      // memcpy reads from any alignment, and byte order does not matter since the test treats all
      // eight bytes alike.
      std::memcpy(&word, text.data() + i, sizeof word);
      if (word_needs_escape(word)) break;
      i += 8;
    }
    if (i == text.size()) break;
    char escape = kEscape[static_cast<unsigned char>(text[i])];
    if (escape == 0) continue;
    out.append(text.data() + run, i - run);
    run = i + 1;
    out.push_back('\\');
    if (escape == 'u') {
      unsigned char c = static_cast<unsigned char>(text[i]);
      char u[5] = {'u', '0', '0', kHex[c >> 4], kHex[c & 0xF]};
      out.append(u, 5);
    } else {
      out.push_back(escape);
    }
  }
  out.append(text.data() + run, text.size() - run);
  out.push_back('"');
}

void write_json_u64(std::string& out, std::uint64_t value) {
  char buffer[24];
  auto end = std::to_chars(buffer, buffer + sizeof buffer, value).ptr;
  out.append(buffer, static_cast<std::size_t>(end - buffer));
}

void write_json_i64(std::string& out, std::int64_t value) {
  char buffer[24];
  auto end = std::to_chars(buffer, buffer + sizeof buffer, value).ptr;
  out.append(buffer, static_cast<std::size_t>(end - buffer));
}

void write_json_f64(std::string& out, double value) {
  // JSON has no NaN or infinity, so null takes their place.
  if (!std::isfinite(value)) {
    out.append("null");
    return;
  }
  append_finite_f64(out, value);
}

// Same layout as write_json_f64 for finite values, but the names given to the others are not JSON
// tokens.
std::string format_json_f64(double value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
  std::string out;
  append_finite_f64(out, value);
  return out;
}

void write_json_value(std::string& out, const JsonValue& value) {
  if (value.is_shared()) {
    // A node's held value is not itself shared, so building its text goes on to the switch below
    // and does not re-enter the same once-flag.
    if (const std::string* text = value.shared_text()) {
      out.append(*text);
      return;
    }
  }
  switch (value.kind()) {
    case JsonValue::Kind::Null: out.append("null"); return;
    case JsonValue::Kind::Bool: out.append(value.as_bool() ? "true" : "false"); return;
    case JsonValue::Kind::Number: {
      const JsonNumber& n = value.as_number();
      switch (n.kind()) {
        case JsonNumber::Kind::Unsigned: write_json_u64(out, n.unsigned_value()); return;
        case JsonNumber::Kind::Negative: write_json_i64(out, n.negative_value()); return;
        case JsonNumber::Kind::Float: write_json_f64(out, n.float_value()); return;
      }
      return;
    }
    case JsonValue::Kind::String: write_json_string(out, value.as_string()); return;
    case JsonValue::Kind::Array: {
      out.push_back('[');
      bool first = true;
      for (const JsonValue& item : value.as_array()) {
        if (!first) out.push_back(',');
        first = false;
        write_json_value(out, item);
      }
      out.push_back(']');
      return;
    }
    case JsonValue::Kind::Object: write_json_object(out, value.as_object()); return;
  }
}

void write_json_object(std::string& out, const JsonObject& object) {
  out.push_back('{');
  bool first = true;
  // Members come out in key order, not in the order they were inserted.
  for (const JsonMember& member : object) {
    if (!first) out.push_back(',');
    first = false;
    write_json_string(out, member.key);
    out.push_back(':');
    write_json_value(out, member.value);
  }
  out.push_back('}');
}

std::string json_value_to_string(const JsonValue& value) {
  std::string out;
  write_json_value(out, value);
  return out;
}

}  // namespace orbel::core
