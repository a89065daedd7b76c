#pragma once
// The JSON input schemas of the document agent's tools, and the fragments several of them share.
//
// The schemas are shown to the model and nothing else: no call is checked against them (the
// argument decoding decides, counting UTF-8 bytes where the schemas count characters). Every
// builder is pure, cannot fail and returns a new value; objects are sorted maps, so a written
// schema lists "additionalProperties", "properties", "required", "type" in that order.
//
// Names: `tool_object_schema` is also known as object_schema, `bounded_text_list_schema` as
// short_text_list_schema, `apply_draft_patch_schema` as apply_draft_patch_input_schema and
// `fragment_map_item_schema` as document_qa_fragment_map_schema.

#include <initializer_list>
#include <string_view>

#include "orbel/core/json/json_value.hpp"

namespace orbel::desktop::agent {

// {"type":"object","properties":..,"required":[..],"additionalProperties":false}; `required`
// keeps the given order and is written even when empty.
core::JsonValue tool_object_schema(core::JsonObject properties,
                                   std::initializer_list<std::string_view> required);

// Array of string 1..160, 1..16 items, unique.
core::JsonValue tool_id_list_schema();
// String 1..64 with pattern "^[A-Za-z0-9._:-]+$".
core::JsonValue resource_id_schema();
// Array of string 1..320, at most 8 items, not unique.
core::JsonValue bounded_text_list_schema();
// The whole input schema of apply_draft_patch.
core::JsonValue apply_draft_patch_schema();
// One item of submit_fragment_maps' "results".
core::JsonValue fragment_map_item_schema();

// The input schema of the named tool; the name must be one of the seventeen (else panics).
core::JsonValue tool_input_schema(std::string_view name);

}  // namespace orbel::desktop::agent
