#pragma once
// The compact JSON writer: no whitespace anywhere, appended to a caller-owned buffer.
//
// Strings escape the quotation mark and the reverse solidus, write U+0008, U+0009, U+000A,
// U+000C and U+000D as \b \t \n \f \r, every other character below U+0020 as \u00xx with
// lowercase hex, and everything else (the solidus, U+007F, all non-ASCII) as raw UTF-8.
// Floats are written in their shortest round-trip digits (see `write_json_f64`).
//
// Record writers (members in declared order) come from record declarations; see json_record.hpp.

#include <cstdint>
#include <string>
#include <string_view>

namespace orbel::core {

class JsonObject;
class JsonValue;

// Appends `text` as a JSON string. `text` should be UTF-8; its bytes are written as given.
void write_json_string(std::string& out, std::string_view text);

void write_json_u64(std::string& out, std::uint64_t value);
void write_json_i64(std::string& out, std::int64_t value);

// Appends the shortest digits that read back to `value`, laid out with digits d1..dn and the
// decimal exponent kk such that value = 0.d1..dn x 10^kk:
//   integral and kk <= 16:  digits, zeros, ".0"     1.0, 1000000000000000.0
//   0 < kk <= 16:           point inside            12.34
//   -5 < kk <= 0:           "0." zeros digits       0.00001
//   otherwise:              d1[.d2..dn]e<exp>       1e16, 1.5e-7, 1.2345e20 (no plus sign)
// Zero is 0.0 and negative zero -0.0. NaN and the infinities are written as null.
void write_json_f64(std::string& out, double value);

// The float layout above as text; NaN and infinities give "NaN", "inf" and "-inf".
std::string format_json_f64(double value);

// Appends a value tree: objects in ascending byte order of their keys (the order they hold).
void write_json_value(std::string& out, const JsonValue& value);
void write_json_object(std::string& out, const JsonObject& object);
std::string json_value_to_string(const JsonValue& value);

}  // namespace orbel::core
