/*
 * Turns parse and decode failures into JsonError values and renders them as text. A syntax error
 * gets its fixed message and its kind from a JsonSyntax code and carries a position; the data
 * errors compose their message from names and descriptions and all go through custom, which passes
 * no position. JsonUnexpected holds the phrase for what was found, and invalid_type and
 * invalid_value splice that phrase into their messages. Foreign strings among those phrases pass
 * through debug_quote, so control characters and invisible characters show up as escapes.
 */
#include "orbel/core/json/json_error.hpp"

#include <cstdio>
#include <string>

#include "orbel/core/json/json_value.hpp"
#include "orbel/core/json/json_writer.hpp"

namespace orbel::core {
namespace {

// Separates input that stopped too early from input that is wrong. A code not listed here counts
// as Syntax, so a new end-of-input code has to be added to the list to be classed as Eof.
JsonErrorKind kind_of(JsonSyntax syntax) {
  switch (syntax) {
    case JsonSyntax::EofWhileParsingList:
    case JsonSyntax::EofWhileParsingObject:
    case JsonSyntax::EofWhileParsingString:
    case JsonSyntax::EofWhileParsingValue: return JsonErrorKind::Eof;
    default: return JsonErrorKind::Syntax;
  }
}

// Decodes one UTF-8 sequence at `i`; answers its length and scalar, or 0 when malformed.
std::size_t decode_utf8(std::string_view s, std::size_t i, char32_t& scalar) {
  // Goes through unsigned char because plain char may be signed; a byte such as 0xC2 would then be
  // negative and fail the range tests below.
  auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char b0 = byte(i);
  // Continuation bytes and bytes from 0xF8 up give 0. ASCII gives 0 as well, so callers must deal
  // with bytes below 0x80 themselves before calling.
  std::size_t length = b0 < 0xC0 ? 0 : b0 < 0xE0 ? 2 : b0 < 0xF0 ? 3 : b0 < 0xF8 ? 4 : 0;
  // This bound must hold before the loop reads the continuation bytes.
  if (length == 0 || i + length > s.size()) return 0;
  // The shift leaves the payload bits of the lead byte: 0x1F for two bytes, 0x0F for three, 0x07
  // for four. For C2 AD, 0xC2 & 0x1F is 2, and (2 << 6) | 0x2D gives 0xAD, the soft hyphen.
  char32_t value = b0 & (0x7F >> length);
  for (std::size_t k = 1; k < length; ++k) {
    if ((byte(i + k) & 0xC0) != 0x80) return 0;
    value = (value << 6) | (byte(i + k) & 0x3F);
  }
  scalar = value;
  return length;
}

// Characters that a debug quotation shows as \u{..}: controls and the common invisible
// formatting characters.
bool shown_escaped(char32_t c) {
  // Beyond the controls these are the soft hyphen, zero-width characters and direction marks, line
  // and paragraph separators with the bidirectional controls, the word joiner with the invisible
  // operators, and the byte order mark. Printed raw, they would make two different strings look
  // the same in a message.
  return c < 0x20 || (c >= 0x7F && c <= 0x9F) || c == 0xAD || (c >= 0x200B && c <= 0x200F) ||
         (c >= 0x2028 && c <= 0x202E) || (c >= 0x2060 && c <= 0x2064) || c == 0xFEFF;
}

void append_hex_escape(std::string& out, char32_t c) {
  // The longest result is three characters of prefix, eight hex digits, a brace and the
  // terminator, 13 bytes, so snprintf never truncates and n is the true length.
  char buffer[16];
  int n = std::snprintf(buffer, sizeof buffer, "\\u{%x}", static_cast<unsigned>(c));
  out.append(buffer, static_cast<std::size_t>(n));
}

// The text in double quotation marks with the escapes of a debug rendering (\" \\ \n \r \t \0,
// other invisible characters as \u{hex}).
std::string debug_quote(std::string_view text) {
  std::string out = "\"";
  // The header has no increment because the branches advance by different amounts: one byte for
  // ASCII and malformed bytes, the whole sequence otherwise.
  for (std::size_t i = 0; i < text.size();) {
    unsigned char b = static_cast<unsigned char>(text[i]);
    if (b < 0x80) {
      switch (b) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\0': out += "\\0"; break;
        default:
          if (shown_escaped(b)) {
            append_hex_escape(out, b);
          } else {
            out.push_back(static_cast<char>(b));
          }
      }
      ++i;
      continue;
    }
    char32_t scalar = 0;
    std::size_t length = decode_utf8(text, i, scalar);
    if (length == 0) {
      out += "\\u{fffd}";  // only value trees built in code can hold such bytes
      // Steps over one byte only, so a well-formed sequence right after the bad byte is still
      // recognised. Two bad bytes in a row give two replacements.
      ++i;
      continue;
    }
    if (shown_escaped(scalar)) {
      append_hex_escape(out, scalar);
    } else {
      out.append(text.substr(i, length));
    }
    i += length;
  }
  out.push_back('"');
  return out;
}

}  // namespace

// The views refer to string literals and stay valid for the whole run. The switch has no default,
// so a compiler that warns about unhandled enumerators can point at a new code without a message;
// the final return covers values outside the enumeration.
std::string_view json_syntax_message(JsonSyntax syntax) {
  switch (syntax) {
    case JsonSyntax::EofWhileParsingList: return "EOF while parsing a list";
    case JsonSyntax::EofWhileParsingObject: return "EOF while parsing an object";
    case JsonSyntax::EofWhileParsingString: return "EOF while parsing a string";
    case JsonSyntax::EofWhileParsingValue: return "EOF while parsing a value";
    case JsonSyntax::ExpectedColon: return "expected `:`";
    case JsonSyntax::ExpectedListCommaOrEnd: return "expected `,` or `]`";
    case JsonSyntax::ExpectedObjectCommaOrEnd: return "expected `,` or `}`";
    case JsonSyntax::ExpectedSomeIdent: return "expected ident";
    case JsonSyntax::ExpectedSomeValue: return "expected value";
    case JsonSyntax::InvalidEscape: return "invalid escape";
    case JsonSyntax::InvalidNumber: return "invalid number";
    case JsonSyntax::NumberOutOfRange: return "number out of range";
    case JsonSyntax::InvalidUnicodeCodePoint: return "invalid unicode code point";
    case JsonSyntax::ControlCharacterWhileParsingString:
      return "control character (\\u0000-\\u001F) found while parsing a string";
    case JsonSyntax::KeyMustBeAString: return "key must be a string";
    case JsonSyntax::LoneLeadingSurrogateInHexEscape: return "lone leading surrogate in hex escape";
    case JsonSyntax::TrailingComma: return "trailing comma";
    case JsonSyntax::TrailingCharacters: return "trailing characters";
    case JsonSyntax::UnexpectedEndOfHexEscape: return "unexpected end of hex escape";
    case JsonSyntax::RecursionLimitExceeded: return "recursion limit exceeded";
  }
  return "invalid JSON";
}

JsonUnexpected JsonUnexpected::null() { return JsonUnexpected("null"); }
JsonUnexpected JsonUnexpected::boolean(bool value) {
  return JsonUnexpected(value ? "boolean `true`" : "boolean `false`");
}
// Reads the same as the signed form, but needs its own parameter type: 18446744073709551615 does
// not fit in an int64_t.
JsonUnexpected JsonUnexpected::unsigned_integer(std::uint64_t value) {
  return JsonUnexpected("integer `" + std::to_string(value) + "`");
}
JsonUnexpected JsonUnexpected::signed_integer(std::int64_t value) {
  return JsonUnexpected("integer `" + std::to_string(value) + "`");
}
// Uses format_json_f64 instead of the std::to_string of the integers, whose classic fixed six
// decimals would show 1e-9 as 0.000000.
JsonUnexpected JsonUnexpected::floating(double value) {
  return JsonUnexpected("floating point `" + format_json_f64(value) + "`");
}
// The quotation marks come from debug_quote, so no backquotes are added: the text a"b reads as
// string "a\"b".
JsonUnexpected JsonUnexpected::string(std::string_view value) {
  return JsonUnexpected("string " + debug_quote(value));
}
JsonUnexpected JsonUnexpected::sequence() { return JsonUnexpected("sequence"); }
JsonUnexpected JsonUnexpected::map() { return JsonUnexpected("map"); }

// Scalars are described with their value, arrays and objects only by their kind, so the message
// does not grow with the size of a container.
JsonUnexpected JsonUnexpected::of(const JsonValue& value) {
  switch (value.kind()) {
    case JsonValue::Kind::Null: return null();
    case JsonValue::Kind::Bool: return boolean(value.as_bool());
    case JsonValue::Kind::Number: {
      const JsonNumber& n = value.as_number();
      switch (n.kind()) {
        case JsonNumber::Kind::Unsigned: return unsigned_integer(n.unsigned_value());
        case JsonNumber::Kind::Negative: return signed_integer(n.negative_value());
        case JsonNumber::Kind::Float: return floating(n.float_value());
      }
      break;
    }
    case JsonValue::Kind::String: return string(value.as_string());
    case JsonValue::Kind::Array: return sequence();
    case JsonValue::Kind::Object: return map();
  }
  // Reached only if a kind matches none of the cases above; the function still has to return
  // something.
  return null();
}

JsonError JsonError::syntax(JsonSyntax syntax, JsonPosition position) {
  return JsonError(kind_of(syntax), std::string(json_syntax_message(syntax)), position);
}

// The common end of the factories below. Without a position, to_string gives the bare message.
JsonError JsonError::custom(std::string message) {
  return JsonError(JsonErrorKind::Data, std::move(message));
}

JsonError JsonError::missing_field(std::string_view key) {
  return custom("missing field `" + std::string(key) + "`");
}

JsonError JsonError::duplicate_field(std::string_view key) {
  return custom("duplicate field `" + std::string(key) + "`");
}

JsonError JsonError::unknown_field(std::string_view key,
                                   std::span<const std::string_view> expected) {
  std::string message = "unknown field `" + std::string(key) + "`, ";
  // The empty list needs its own wording because json_one_of returns an empty string for it, which
  // would leave the sentence hanging after "expected". With the names a and b the message ends in:
  // expected `a` or `b`.
  message += expected.empty() ? "there are no fields" : "expected " + json_one_of(expected);
  return custom(std::move(message));
}

JsonError JsonError::unknown_variant(std::string_view name,
                                     std::span<const std::string_view> expected) {
  std::string message = "unknown variant `" + std::string(name) + "`, ";
  message += expected.empty() ? "there are no variants" : "expected " + json_one_of(expected);
  return custom(std::move(message));
}

// The expected text is pasted in unchanged, so it must read as a phrase after "expected", for
// example: invalid type: integer `5`, expected a string.
JsonError JsonError::invalid_type(const JsonUnexpected& found, std::string_view expected) {
  return custom("invalid type: " + found.description() + ", expected " + std::string(expected));
}

JsonError JsonError::invalid_value(const JsonUnexpected& found, std::string_view expected) {
  return custom("invalid value: " + found.description() + ", expected " + std::string(expected));
}

JsonError JsonError::invalid_length(std::size_t length, std::string_view expected) {
  return custom("invalid length " + std::to_string(length) + ", expected " + std::string(expected));
}

std::string JsonError::to_string() const {
  if (!position_) return message_;
  return message_ + " at line " + std::to_string(position_->line) + " column " +
         std::to_string(position_->column);
}

// One name gives `a`, two give `a` or `b`, three give one of `a`, `b`, `c`. An empty list gives an
// empty string, which callers have to handle before building a sentence around it.
std::string json_one_of(std::span<const std::string_view> names) {
  auto quoted = [](std::string_view name) { return "`" + std::string(name) + "`"; };
  if (names.empty()) return {};
  if (names.size() == 1) return quoted(names[0]);
  if (names.size() == 2) return quoted(names[0]) + " or " + quoted(names[1]);
  std::string out = "one of ";
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i > 0) out += ", ";
    out += quoted(names[i]);
  }
  return out;
}

}  // namespace orbel::core
