/*
 * Pins the agent's tool definitions and input schemas to exact bytes. The golden text is compiled
 * in as a string literal, split into lines, and compared by index with the written form of each
 * catalogue name, so the golden lines and document_agent_tool_names() must stay in the same order.
 * The remaining tests cover the dispatched JSON form, lookups by list, names outside the catalogue
 * and the shared schema fragments.
 */
#include "agent/tools/tool_registry_internal.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "agent/tools/tool_schemas_internal.hpp"
#include "orbel/core/base/panic.hpp"
#include "orbel/core/json/json_writer.hpp"

namespace orbel::desktop::agent {
namespace {

constexpr std::string_view kGolden =
#include "agent/tools/tool_definitions_golden.inc"
    ;

// Splits at newlines and keeps inner empty lines; a final newline adds no entry, so "a\nb\n" gives
// two lines.
std::vector<std::string> golden_lines() {
  std::vector<std::string> lines;
  std::string_view rest = kGolden;
  while (!rest.empty()) {
    std::size_t end = rest.find('\n');
    lines.emplace_back(rest.substr(0, end));
    // Without the npos test, npos + 1 would wrap to 0, nothing would be removed and the loop would
    // not end on a last line that lacks a newline.
    rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 1);
  }
  return lines;
}

std::string written(const DocumentAgentToolDefinition& definition) {
  std::string out;
  write_tool_definition(out, definition);
  return out;
}

TEST(ToolRegistry, EveryDefinitionMatchesTheGoldenBytes) {
  const std::vector<std::string> lines = golden_lines();
  const auto names = document_agent_tool_names();
  // Both sizes are asserted first, since lines[i] below is indexed by the count of names.
  ASSERT_EQ(lines.size(), 17u);
  ASSERT_EQ(names.size(), 17u);
  for (std::size_t i = 0; i < names.size(); ++i) {
    const DocumentAgentToolDefinition definition = document_agent_tool_registry(names[i]);
    EXPECT_EQ(definition.name, names[i]);
    EXPECT_EQ(written(definition), lines[i]) << names[i];
    // Built anew each time, and equal each time.
    EXPECT_EQ(document_agent_tool_registry(names[i]), definition);
    EXPECT_TRUE(definition.input_schema.is_object());
    EXPECT_LE(definition.description.size(), kToolDescriptionMaxBytes);
    EXPECT_EQ(definition.description.find('\0'), std::string::npos);
    // The schema is written with "additionalProperties" first.
    EXPECT_EQ(core::json_value_to_string(definition.input_schema)
                  .rfind(R"({"additionalProperties":false,)", 0),
              0u);
  }
}

TEST(ToolRegistry, DispatchedFormIsSortedAndDescriptionsHaveTheirLengths) {
  const DocumentAgentToolDefinition answer = document_agent_tool_registry(kSubmitAnswer);
  EXPECT_EQ(answer.description.size(), 125u);
  EXPECT_EQ(document_agent_tool_registry(kSearchSources).description.size(), 51u);
  const std::string dispatched = core::json_value_to_string(tool_definition_json(answer));
  // rfind with position 0 can match at the start alone, so this is a prefix test: "description"
  // sorts before "name".
  EXPECT_EQ(dispatched.rfind(R"({"description":)", 0), 0u);
  EXPECT_NE(dispatched.find(R"(},"name":"submit_answer"})"), std::string::npos);
  for (std::string_view empty : {kInspectDocument, kInspectResources, kReadDraft}) {
    const DocumentAgentToolDefinition definition = document_agent_tool_registry(empty);
    // An empty "required" array must still be present, because the lookup result is dereferenced
    // without a test.
    EXPECT_TRUE(definition.input_schema.as_object().find("required")->as_array().empty()) << empty;
  }
}

TEST(ToolRegistry, DefinitionsKeepOrderAndDuplicates) {
  const std::vector<std::string> names{"read_draft", "inspect_document", "read_draft"};
  const auto definitions = document_agent_tool_definitions(names);
  ASSERT_EQ(definitions.size(), 3u);
  EXPECT_EQ(definitions[0].name, "read_draft");
  EXPECT_EQ(definitions[1].name, "inspect_document");
  EXPECT_EQ(definitions[0], definitions[2]);
}

TEST(ToolRegistry, NameOutsideTheCatalogueIsABug) {
  // The near misses differ by one capital or one trailing space. A lookup throws for them while
  // is_document_agent_tool just answers false, so a name of unknown origin has to be tested before
  // it is looked up.
  for (std::string_view name : {"Read_draft", "read_draft ", "", "delete_document"}) {
    EXPECT_THROW(document_agent_tool_registry(name), orbel::Panic) << name;
    EXPECT_FALSE(is_document_agent_tool(name));
  }
}

TEST(ToolSchemas, SharedFragmentsAndSchemaDetails) {
  EXPECT_EQ(core::json_value_to_string(resource_id_schema()),
            R"({"maxLength":64,"minLength":1,"pattern":"^[A-Za-z0-9._:-]+$","type":"string"})");
  EXPECT_EQ(core::json_value_to_string(bounded_text_list_schema()),
            R"({"items":{"maxLength":320,"minLength":1,"type":"string"},"maxItems":8,)"
            R"("type":"array"})");
  EXPECT_EQ(core::json_value_to_string(tool_id_list_schema()),
            R"({"items":{"maxLength":160,"minLength":1,"type":"string"},"maxItems":16,)"
            R"("minItems":1,"type":"array","uniqueItems":true})");
  EXPECT_EQ(core::json_value_to_string(apply_draft_patch_schema()),
            core::json_value_to_string(apply_draft_patch_schema()));
  // Unlike tool_id_list_schema(), the blockIds list here has no minItems, so an empty list fits
  // the schema.
  EXPECT_EQ(core::json_value_to_string(tool_input_schema(kReadDraft)),
            R"({"additionalProperties":false,"properties":{"blockIds":{"items":{"maxLength":160,)"
            R"("minLength":1,"type":"string"},"maxItems":16,"type":"array","uniqueItems":true},)"
            R"("includeDiffSummary":{"type":"boolean"}},"required":[],"type":"object"})");
  const std::string finish = core::json_value_to_string(tool_input_schema(kFinishWithoutChanges));
  EXPECT_NE(finish.find(R"("required":["reason","status"])"), std::string::npos);
  const core::JsonValue map = fragment_map_item_schema();
  // Twelve properties and twelve required names: a new property has to be added to both lists to
  // keep the counts equal.
  EXPECT_EQ(map.as_object().find("properties")->as_object().size(), 12u);
  EXPECT_EQ(map.as_object().find("required")->as_array().size(), 12u);
}

}  // namespace
}  // namespace orbel::desktop::agent
