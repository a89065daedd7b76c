#pragma once
// Reading helpers shared by the document agent's protocol records.
#include <cstddef>
#include <string>

#include "orbel/core/json/json_codec.hpp"
#include "orbel/core/json/json_record.hpp"

namespace orbel::core::protocol {

// An enumeration read only from its exact name string (no one-key object form).
template <class E>
JsonStatus read_exact_enum(const JsonEnum<E>& declaration, JsonIn& in, E& out) {
  std::string name;
  ORBEL_TRY(in.read_string(name, "a string"));
  auto index = declaration.index_of(name);
  if (!index) return std::unexpected(in.custom("unknown variant `" + name + "`"));
  out = static_cast<E>(*index);
  return {};
}

// Reads `record` from `in`, refusing the array form when it has fewer than `min_elements`
// elements: the protocol records let an array end early only before members whose defaults
// are stated, while the generic reader would also leave out optional ones.
template <class C>
JsonStatus read_record_min_array(const JsonRecord<C>& record, std::size_t min_elements, JsonIn& in,
                                 C& out) {
  JsonValue value;
  ORBEL_TRY(in.read_value(value));
  if (const auto* array = value.if_array(); array != nullptr && array->size() < min_elements) {
    return std::unexpected(in.invalid_length(
        array->size(), record.expecting() + " with " + std::to_string(min_elements) + " elements"));
  }
  JsonIn inner(value);
  return record.read(inner, out);
}

}  // namespace orbel::core::protocol
