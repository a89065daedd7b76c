#pragma once
// The shell's own small JSON needs over the core JSON module: checking that a body is one JSON
// object and reading the flat argument objects of the shell's commands and actions.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "orbel/core/json/json_value.hpp"

namespace orbel::shell::detail {

// The object in `text`, or why `text` is not exactly one JSON object.
std::expected<orbel::core::JsonValue, std::string> parse_json_object(std::string_view text);

// Typed looks into an object; each answers nothing for a missing key or a value of another kind.
class ArgsView {
 public:
  explicit ArgsView(const orbel::core::JsonObject& object) : object_(object) {}

  const orbel::core::JsonValue* find(std::string_view key) const { return object_.find(key); }
  std::optional<std::string> string(std::string_view key) const;
  std::optional<bool> boolean(std::string_view key) const;
  std::optional<std::int64_t> integer(std::string_view key) const;
  std::optional<double> number(std::string_view key) const;
  const orbel::core::JsonObject* object(std::string_view key) const;

 private:
  const orbel::core::JsonObject& object_;
};

}  // namespace orbel::shell::detail
