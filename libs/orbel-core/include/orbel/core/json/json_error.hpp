#pragma once
// Errors of the JSON reader and of the record readers built on it.
//
// A `JsonError` holds the message and, when it was met while reading JSON text, the place where
// reading stood (line and column). Errors met while reading a value tree carry no position. The
// messages follow one house style (the one Rust's serde_json prints), because stored records,
// tests and peers compare them: "missing field `id`", "invalid type: null, expected a string",
// "EOF while parsing a list", and so on.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "orbel/core/base/try.hpp"

namespace orbel::core {

// Line from 1; column counts the bytes of that line up to and including the byte the error is
// about (0 when the error is about the line break itself or the start of the line).
struct JsonPosition {
  std::size_t line = 0;
  std::size_t column = 0;
  friend bool operator==(const JsonPosition&, const JsonPosition&) = default;
};

enum class JsonErrorKind : std::uint8_t {
  Syntax,  // the text is not JSON
  Eof,     // the text ended inside a value
  Data,    // well-formed JSON that does not fit the expected shape
};

// The syntax faults of the text reader, each with its fixed message.
enum class JsonSyntax : std::uint8_t {
  EofWhileParsingList,
  EofWhileParsingObject,
  EofWhileParsingString,
  EofWhileParsingValue,
  ExpectedColon,
  ExpectedListCommaOrEnd,
  ExpectedObjectCommaOrEnd,
  ExpectedSomeIdent,
  ExpectedSomeValue,
  InvalidEscape,
  InvalidNumber,
  NumberOutOfRange,
  InvalidUnicodeCodePoint,
  ControlCharacterWhileParsingString,
  KeyMustBeAString,
  LoneLeadingSurrogateInHexEscape,
  TrailingComma,
  TrailingCharacters,
  UnexpectedEndOfHexEscape,
  RecursionLimitExceeded,
};

// "EOF while parsing a list", "expected `:`", ... (no position).
std::string_view json_syntax_message(JsonSyntax syntax);

class JsonValue;

// What a reader found where it expected something else, as the messages name it:
// "null", "boolean `true`", "integer `5`", "floating point `1.5`", "string \"x\"",
// "sequence", "map".
class JsonUnexpected {
 public:
  static JsonUnexpected null();
  static JsonUnexpected boolean(bool value);
  static JsonUnexpected unsigned_integer(std::uint64_t value);
  static JsonUnexpected signed_integer(std::int64_t value);
  static JsonUnexpected floating(double value);
  static JsonUnexpected string(std::string_view value);
  static JsonUnexpected sequence();
  static JsonUnexpected map();
  // What `value` is, described as above (a non-negative integer is "integer `n`").
  static JsonUnexpected of(const JsonValue& value);

  const std::string& description() const { return description_; }

 private:
  explicit JsonUnexpected(std::string description) : description_(std::move(description)) {}
  std::string description_;
};

class JsonError {
 public:
  JsonError(JsonErrorKind kind, std::string message,
            std::optional<JsonPosition> position = std::nullopt)
      : kind_(kind), message_(std::move(message)), position_(position) {}

  // A syntax fault at `position`.
  static JsonError syntax(JsonSyntax syntax, JsonPosition position);

  // Data faults, without position; a text reader adds the position where they surface.
  static JsonError custom(std::string message);
  static JsonError missing_field(std::string_view key);
  static JsonError duplicate_field(std::string_view key);
  // `expected` lists the record's keys in declared order.
  static JsonError unknown_field(std::string_view key, std::span<const std::string_view> expected);
  // `expected` lists the accepted names in order.
  static JsonError unknown_variant(std::string_view name,
                                   std::span<const std::string_view> expected);
  static JsonError invalid_type(const JsonUnexpected& found, std::string_view expected);
  static JsonError invalid_value(const JsonUnexpected& found, std::string_view expected);
  static JsonError invalid_length(std::size_t length, std::string_view expected);

  JsonErrorKind kind() const { return kind_; }
  // The message without position.
  const std::string& message() const { return message_; }
  const std::optional<JsonPosition>& position() const { return position_; }
  // Gives the error a position if it has none yet; an existing position is kept.
  void place_at(JsonPosition position) {
    if (!position_) position_ = position;
  }

  // "message at line L column C" when the error has a position, else the bare message.
  std::string to_string() const;

  friend bool operator==(const JsonError&, const JsonError&) = default;

 private:
  JsonErrorKind kind_;
  std::string message_;
  std::optional<JsonPosition> position_;
};

template <class T>
using JsonResult = std::expected<T, JsonError>;
using JsonStatus = std::expected<void, JsonError>;

// "`a`", "`a` or `b`", "one of `a`, `b`, `c`": the way the messages list accepted names.
std::string json_one_of(std::span<const std::string_view> names);

}  // namespace orbel::core
