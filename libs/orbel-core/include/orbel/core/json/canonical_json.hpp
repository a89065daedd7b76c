#pragma once
// Canonical JSON ("kez-canonical-json-v1"): the one byte-exact text of a value, so that its hash
// can be compared across devices and builds. Write-only; there is no canonical reader.
//
// The form: no whitespace at all; null, true, false; integers in decimal (the signed 64-bit
// range only); strings with \" and \\ and every character U+0001..U+001F as \u00xx (lowercase
// hex, never the short escapes), everything else as raw UTF-8; arrays in order; objects with
// members sorted by the bytes of their keys. Floats, integers above 9223372036854775807 and
// U+0000 in any string or key are refused.
//
// This is not the compact record form of json_writer.hpp (which keeps declared member order and
// uses the short escapes).

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "orbel/core/json/json_codec.hpp"
#include "orbel/core/json/json_value.hpp"

namespace orbel::core {

enum class CanonicalJsonError : std::uint8_t {
  ValueConversion,    // the record could not be turned into a value (its own error is dropped)
  NulInString,        // a string value or member name holds U+0000
  UnsupportedNumber,  // a float (also 1.0), or an unsigned integer above 2^63 - 1
};

// "value conversion failed", "NUL in string", "unsupported number": for logs only; callers
// replace the error with one of their own.
std::string_view canonical_json_error_name(CanonicalJsonError error);

// Appends the canonical text of `value` to `out`. Stops at the first fault, depth-first in
// output order; `out` then holds a partial text that the caller must discard.
std::expected<void, CanonicalJsonError> write_canonical_json(const JsonValue& value,
                                                             std::string& out);

// Appends `text` as a canonical string. Fails only with NulInString, and then appends nothing.
std::expected<void, CanonicalJsonError> write_canonical_json_string(std::string_view text,
                                                                    std::string& out);

// The decimal text of `value`: '-' when negative, no leading zeros, no '+', fraction or exponent.
std::string write_canonical_json_integer(std::int64_t value);

// Writes a converted record into a new buffer; a failed conversion is ValueConversion.
std::expected<std::string, CanonicalJsonError> canonical_json_bytes_from(
    const JsonResult<JsonValue>& converted);

// The canonical bytes of `record`, through its ordinary JSON value (JsonCodec<T>::to_value: its
// member names and omitted optional members as its declaration has them). The partial buffer of
// a failed write is dropped.
template <class T>
std::expected<std::string, CanonicalJsonError> canonical_json_bytes(const T& record) {
  return canonical_json_bytes_from(JsonResult<JsonValue>(JsonCodec<T>::to_value(record)));
}

// True exactly when `text` is "sha256:" followed by 64 lowercase hexadecimal digits (71 bytes).
bool is_content_hash(std::string_view text);

}  // namespace orbel::core
