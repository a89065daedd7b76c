/*
 * Turns a JSON value tree into compact text without whitespace, and refuses floating numbers,
 * integers above the signed 64-bit maximum and strings holding NUL. The tree is walked recursively
 * and text is appended to the caller's string; the public string writer makes the NUL check that
 * its local helper depends on. A refusal part way through an array or object leaves the earlier
 * output in that string, so the caller has to drop it, as the function returning a fresh string
 * does. A separate check recognises the text form of a SHA-256 content hash.
 */
#include "orbel/core/json/canonical_json.hpp"

#include <charconv>
#include <limits>

namespace orbel::core {
namespace {

constexpr char kHex[] = "0123456789abcdef";

using Status = std::expected<void, CanonicalJsonError>;

// Appends the string; requires that it holds no NUL.
void append_string(std::string_view text, std::string& out) {
  out.push_back('"');
  std::size_t run = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // The unsigned cast keeps bytes from 0x80 up from comparing below 0x20, so multi-byte UTF-8
    // sequences stay in the run and are copied unchanged.
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    out.append(text.data() + run, i - run);
    run = i + 1;
    if (c == '"' || c == '\\') {
      out.push_back('\\');
      out.push_back(static_cast<char>(c));
    } else {
      char u[6] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xF]};
      out.append(u, 6);
    }
  }
  out.append(text.data() + run, text.size() - run);
  out.push_back('"');
}

void append_integer(std::int64_t value, std::string& out) {
  char buffer[24];
  // The result's error code needs no check: the longest value, the int64 minimum, takes 20
  // characters.
  auto end = std::to_chars(buffer, buffer + sizeof buffer, value).ptr;
  out.append(buffer, static_cast<std::size_t>(end - buffer));
}

}  // namespace

std::string_view canonical_json_error_name(CanonicalJsonError error) {
  switch (error) {
    case CanonicalJsonError::ValueConversion: return "value conversion failed";
    case CanonicalJsonError::NulInString: return "NUL in string";
    case CanonicalJsonError::UnsupportedNumber: return "unsupported number";
  }
  return "canonical JSON error";
}

Status write_canonical_json_string(std::string_view text, std::string& out) {
  // Tested before the opening quote is written, so a refused string adds nothing to out.
  if (text.find('\0') != std::string_view::npos) {
    return std::unexpected(CanonicalJsonError::NulInString);
  }
  append_string(text, out);
  return {};
}

std::string write_canonical_json_integer(std::int64_t value) {
  std::string out;
  append_integer(value, out);
  return out;
}

Status write_canonical_json(const JsonValue& value, std::string& out) {
  switch (value.kind()) {
    case JsonValue::Kind::Null: out.append("null"); return {};
    case JsonValue::Kind::Bool: out.append(value.as_bool() ? "true" : "false"); return {};
    case JsonValue::Kind::Number: {
      const JsonNumber& n = value.as_number();
      constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
      switch (n.kind()) {
        case JsonNumber::Kind::Unsigned:
          // Compared before the cast: 9223372036854775807 is written, while 9223372036854775808 is
          // refused instead of turning negative.
          if (n.unsigned_value() > kMax) {
            return std::unexpected(CanonicalJsonError::UnsupportedNumber);
          }
          append_integer(static_cast<std::int64_t>(n.unsigned_value()), out);
          return {};
        case JsonNumber::Kind::Negative: append_integer(n.negative_value(), out); return {};
        case JsonNumber::Kind::Float: return std::unexpected(CanonicalJsonError::UnsupportedNumber);
      }
      return {};
    }
    case JsonValue::Kind::String: return write_canonical_json_string(value.as_string(), out);
    case JsonValue::Kind::Array: {
      out.push_back('[');
      bool first = true;
      for (const JsonValue& item : value.as_array()) {
        if (!first) out.push_back(',');
        first = false;
        ORBEL_TRY(write_canonical_json(item, out));
      }
      out.push_back(']');
      return {};
    }
    case JsonValue::Kind::Object: {
      // JsonObject keeps its members sorted by the bytes of their keys, which is the order
      // this form needs.
      out.push_back('{');
      bool first = true;
      for (const JsonMember& member : value.as_object()) {
        if (!first) out.push_back(',');
        first = false;
        ORBEL_TRY(write_canonical_json_string(member.key, out));
        out.push_back(':');
        ORBEL_TRY(write_canonical_json(member.value, out));
      }
      out.push_back('}');
      return {};
    }
  }
  return {};
}

std::expected<std::string, CanonicalJsonError> canonical_json_bytes_from(
    const JsonResult<JsonValue>& converted) {
  // The conversion's own error is replaced by this general one, so its message and position do not
  // reach the caller.
  if (!converted) return std::unexpected(CanonicalJsonError::ValueConversion);
  std::string out;
  ORBEL_TRY(write_canonical_json(*converted, out));
  return out;
}

bool is_content_hash(std::string_view text) {
  constexpr std::string_view kPrefix = "sha256:";
  // Exactly 71 characters are needed. Uppercase hex digits are refused below, so a digest has a
  // single accepted spelling.
  if (text.size() != kPrefix.size() + 64 || !text.starts_with(kPrefix)) return false;
  for (char c : text.substr(kPrefix.size())) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

}  // namespace orbel::core
