#pragma once
// The JSON text reader: a pull tokenizer over a byte string.
//
// Most code reads through `parse_json` (a generic value) or `read_json<T>` (a record, in
// json_codec.hpp). `JsonReader` is the layer under both; codecs never touch it directly.
//
// What the reader guarantees for every text:
// - integers and floats stay apart; the full u64 and i64 ranges are exact; "-0" is the float
//   -0.0; an integer outside both ranges becomes a float; floats are read exactly
//   (round-trip) and one too large is "number out of range" (too small is 0.0);
// - strings must be valid UTF-8 ("invalid unicode code point" at the closing quote); escapes
//   include surrogate pairs, lone surrogates are refused; raw control characters are refused;
// - arrays and objects nest at most `max_depth` levels;
// - errors end " at line L column C", counted in bytes; a fault found on the next, unread byte
//   points at that byte, a fault found after consuming points at the last consumed byte.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "orbel/core/json/json_error.hpp"
#include "orbel/core/json/json_value.hpp"

namespace orbel::core {

struct JsonReadOptions {
  // Arrays and objects may nest this many levels; opening one more is refused with
  // "recursion limit exceeded". The reader recurses once per level, so keep it modest.
  std::uint32_t max_depth = 127;
  // A leading UTF-8 byte-order mark (EF BB BF) is skipped when true. When false it is refused
  // like any other stray byte: "expected value at line 1 column 1".
  bool allow_byte_order_mark = false;
  // When true, `skip_value` walks the skipped value with an explicit stack instead of recursing
  // and does not count its levels against `max_depth`: a member a record does not know may nest
  // arbitrarily deep (it is still checked for being well-formed) without costing stack.
  bool skip_without_depth_limit = false;
};

// Reads one JSON value from the whole of `text`; only whitespace (space, tab, line feed,
// carriage return) may stand before and after it. When a key repeats in an object the later
// member wins.
JsonResult<JsonValue> parse_json(std::string_view text, const JsonReadOptions& options = {});

// The pull tokenizer. `text` must stay alive and unchanged while the reader is in use.
// Not copyable; one reader per text.
class JsonReader {
 public:
  explicit JsonReader(std::string_view text, const JsonReadOptions& options = {});
  JsonReader(const JsonReader&) = delete;
  JsonReader& operator=(const JsonReader&) = delete;

  // The next byte (0..255) without consuming it, or -1 at the end.
  int peek() const { return pos_ < text_.size() ? static_cast<unsigned char>(text_[pos_]) : -1; }
  // Skips whitespace, then answers `peek()`.
  int peek_after_whitespace();
  // Consumes one byte; requires `peek() >= 0`.
  void eat() { ++pos_; }
  // Consumes and answers the next byte, or -1 at the end.
  int next() {
    int c = peek();
    if (c >= 0) ++pos_;
    return c;
  }

  // Reads the rest of a string whose opening quote was consumed, through its closing quote.
  // The view points into the text or into the reader's scratch buffer and stays valid until the
  // next call of `parse_string`.
  JsonResult<std::string_view> parse_string();
  // As `parse_string`, checking the same faults but keeping nothing.
  JsonStatus skip_string();
  // Reads a number. `negative`: its '-' was consumed; else the next byte is its first digit.
  JsonResult<JsonNumber> parse_number(bool negative);
  // Reads the remaining letters of a literal ("ull", "rue", "alse") whose first was consumed.
  JsonStatus parse_ident(std::string_view rest);

  // At an opening bracket not yet consumed: counts one more level of nesting, or refuses it
  // ("recursion limit exceeded", pointing at the bracket). Pair with `leave_nested`.
  JsonStatus enter_nested();
  void leave_nested() { --depth_; }

  // Array and object punctuation, each with the faults and positions of the house style.
  // `has_next_element`: before each element (`first` is cleared by the call); false at ']',
  // which is left unread. `next_key`: before each key; false at '}', left unread; when true
  // the key's opening quote is next. `end_array` / `end_object` consume the closing bracket.
  JsonResult<bool> has_next_element(bool& first);
  JsonStatus end_array();
  JsonResult<bool> next_key(bool& first);
  JsonStatus parse_colon();
  JsonStatus end_object();

  // One whole value (any kind), depth-limited, into `out` or skipped (see
  // `JsonReadOptions::skip_without_depth_limit`).
  JsonStatus parse_value(JsonValue& out);
  JsonStatus skip_value();

  // After the value: only whitespace may follow ("trailing characters").
  JsonStatus finish();

  // The position of the last consumed byte, and of the next byte.
  JsonPosition position() const { return position_of(pos_); }
  JsonPosition peek_position() const {
    return position_of(pos_ + 1 < text_.size() ? pos_ + 1 : text_.size());
  }
  JsonError error(JsonSyntax syntax) const { return JsonError::syntax(syntax, position()); }
  JsonError peek_error(JsonSyntax syntax) const {
    return JsonError::syntax(syntax, peek_position());
  }

  std::size_t offset() const { return pos_; }
  std::string_view text() const { return text_; }

 private:
  JsonPosition position_of(std::size_t index) const;
  JsonResult<std::string_view> scan_string(bool keep);
  JsonStatus parse_escape(bool keep);
  JsonResult<std::uint16_t> hex_escape();
  JsonStatus skip_value_iteratively();

  std::string_view text_;
  std::size_t pos_ = 0;
  std::uint32_t depth_ = 0;
  std::uint32_t max_depth_;
  bool skip_without_depth_limit_ = false;
  std::string scratch_;
};

}  // namespace orbel::core
