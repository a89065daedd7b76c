/*
 * Parses a body that has to be a JSON object and reads single arguments out of one by kind. The
 * typed readers look the key up through `find` and test the kind before converting, so their empty
 * answer doesn't tell a missing key from a wrong kind; a caller that needs the difference has to
 * use `find` itself.
 */
#include "json_bridge.hpp"

#include "orbel/core/json/json_reader.hpp"

namespace orbel::shell::detail {

using orbel::core::JsonValue;

std::expected<JsonValue, std::string> parse_json_object(std::string_view text) {
  auto value = orbel::core::parse_json(text);
  if (!value) return std::unexpected(value.error().to_string());
  // `[1]` and a bare `3` are valid JSON but end here, so a successful result can be read as an
  // object without another test.
  if (!value->is_object()) return std::unexpected(std::string("not a JSON object"));
  return std::move(*value);
}

std::optional<std::string> ArgsView::string(std::string_view key) const {
  const JsonValue* v = find(key);
  if (v == nullptr || !v->is_string()) return std::nullopt;
  return v->as_string();
}

std::optional<bool> ArgsView::boolean(std::string_view key) const {
  const JsonValue* v = find(key);
  if (v == nullptr || !v->is_bool()) return std::nullopt;
  return v->as_bool();
}

std::optional<std::int64_t> ArgsView::integer(std::string_view key) const {
  const JsonValue* v = find(key);
  if (v == nullptr || !v->is_number()) return std::nullopt;
  return v->as_number().as_i64();
}

std::optional<double> ArgsView::number(std::string_view key) const {
  const JsonValue* v = find(key);
  if (v == nullptr || !v->is_number()) return std::nullopt;
  return v->as_number().as_f64();
}

const orbel::core::JsonObject* ArgsView::object(std::string_view key) const {
  const JsonValue* v = find(key);
  return v == nullptr ? nullptr : v->if_object();
}

}  // namespace orbel::shell::detail
