#pragma once
// The few JSON needs of the shell itself: checking that a request body is one JSON object, and
// reading the small flat objects of its own commands and actions.

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace orbel::shell::detail {

// Nothing when `text` is exactly one JSON object (surrounding whitespace allowed), else why not.
std::optional<std::string> check_json_object(std::string_view text);

// The members of a JSON object whose values are scalars; nested values are kept as their JSON
// text. An empty text reads as an empty object.
struct FlatObject {
  enum class Kind { kNull, kBool, kNumber, kString, kNested };
  struct Member {
    Kind kind;
    std::string text;  // the string's value, "true"/"false", the number or nested JSON as written
  };
  std::map<std::string, Member, std::less<>> members;

  const Member* find(std::string_view key) const;
  std::optional<std::string> string(std::string_view key) const;
  std::optional<bool> boolean(std::string_view key) const;
  std::optional<std::int64_t> integer(std::string_view key) const;
  std::optional<double> number(std::string_view key) const;
};

std::expected<FlatObject, std::string> read_flat_object(std::string_view text);

}  // namespace orbel::shell::detail
