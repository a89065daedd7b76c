#pragma once
// The document agent's fixed catalogue of seventeen first-party tools as the language model sees
// them: a name, a fixed Chinese description and a JSON input schema (tool_schemas.hpp).
//
// Pure: the registry reads nothing and every call answers an owned value. Each schema is built
// once and handed out shared (`core::JsonValue::shared`): every model request and every check of
// one carries all the schemas, which then cost neither a build nor a walk. The written JSON of a
// definition is the same bytes on every call, since schema objects are sorted maps; those bytes
// feed the hash of every prepared model request.

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "orbel/core/json/json_value.hpp"
#include "orbel/core/wire/model_request.hpp"

namespace orbel::desktop::agent {

// The seventeen tool names, in decoding tag order.
inline constexpr std::string_view kInspectDocument = "inspect_document";
inline constexpr std::string_view kReadBlocks = "read_blocks";
inline constexpr std::string_view kSearchDocument = "search_document";
inline constexpr std::string_view kSearchSources = "search_sources";
inline constexpr std::string_view kReadSourceChunks = "read_source_chunks";
inline constexpr std::string_view kInspectResources = "inspect_resources";
inline constexpr std::string_view kInspectResource = "inspect_resource";
inline constexpr std::string_view kSearchResources = "search_resources";
inline constexpr std::string_view kReadResourceFragments = "read_resource_fragments";
inline constexpr std::string_view kReadDraft = "read_draft";
inline constexpr std::string_view kApplyDraftPatch = "apply_draft_patch";
inline constexpr std::string_view kUpdatePlan = "update_plan";
inline constexpr std::string_view kSubmitProposal = "submit_proposal";
inline constexpr std::string_view kSubmitAnswer = "submit_answer";
inline constexpr std::string_view kSubmitFragmentMaps = "submit_fragment_maps";
inline constexpr std::string_view kFinalizeCoverageUnits = "finalize_coverage_units";
inline constexpr std::string_view kFinishWithoutChanges = "finish_without_changes";

// All seventeen names in decoding tag order.
std::span<const std::string_view> document_agent_tool_names();

// Whether `name` is one of the seventeen, byte for byte.
bool is_document_agent_tool(std::string_view name);

// Whether `name` is a tool that ends a run: submit_answer, submit_proposal,
// finish_without_changes.
bool is_terminal_tool(std::string_view name);

// The longest description the request preparation accepts, in bytes.
inline constexpr std::size_t kToolDescriptionMaxBytes = 1000;

// {name, description, inputSchema}; the registry's schemas are always objects.
using core::DocumentAgentToolDefinition;

// The definition of the named tool. `name` must be one of the seventeen (compared byte for byte);
// any other name is a bug of the caller and panics with "registry contains only fixed
// first-party tools".
DocumentAgentToolDefinition document_agent_tool_registry(std::string_view name);

// One definition per name, in the order given; neither sorted nor deduplicated.
std::vector<DocumentAgentToolDefinition> document_agent_tool_definitions(
    std::span<const std::string> names);

// A definition as the dispatched request carries it: an object with "description",
// "inputSchema" and "name".
core::JsonValue tool_definition_json(const DocumentAgentToolDefinition& definition);

// A definition as compact bytes in its declared member order (name, description, inputSchema),
// the form measured and hashed inside the model request.
void write_tool_definition(std::string& out, const DocumentAgentToolDefinition& definition);

}  // namespace orbel::desktop::agent
