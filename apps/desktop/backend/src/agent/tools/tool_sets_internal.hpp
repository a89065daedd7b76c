#pragma once
// The tool sets: the fixed, ordered list of tools each kind of document agent run offers the
// model. The same list bounds the definitions sent with every request, the tools a model turn
// may call and the tools whose calls are decoded.
//
// Pure functions of their inputs; every refusal, whatever its cause, is TOOL_REGISTRY_INVALID.
// Scopes are checked with the stored-scope rules (no clock): a set is chosen and rechecked long
// after the scope froze, and a clock set back must not make a run's set invalid.

#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "agent/tools/tool_call_error_internal.hpp"
#include "orbel/core/agent/resource_selection.hpp"
#include "orbel/core/agent/task_scope.hpp"

namespace orbel::desktop::agent {

using ToolSet = std::vector<std::string>;

// The three fixed sets of runs on a frozen resource workspace.
ToolSet resource_proposal_tool_set();
ToolSet resource_answer_tool_set();
ToolSet coverage_tool_set();

// The set of a run on one document without a resource selection: 8 tools, or 10 when the read
// scope names source files. The scope must be valid and have the edit shape.
std::expected<ToolSet, DocumentAgentToolCallError> document_loop_tool_set(
    const core::TaskScope& scope);

// The set of a run with a resource selection; `proposal` is true when the run delivers an edit
// proposal, false when it delivers an answer.
std::expected<ToolSet, DocumentAgentToolCallError> document_agent_tool_set(
    const core::TaskScope& scope, const core::ResourceSelection& selection, bool proposal);

// Checks a recorded offer (the run contract's "availableTools") against the sets the scope
// allows, and answers the set it equals.
std::expected<ToolSet, DocumentAgentToolCallError> validate_offered_tool_set(
    const core::TaskScope& scope, std::span<const std::string> names);

// Whether some entry equals `name` byte for byte.
bool tool_set_contains(std::span<const std::string> set, std::string_view name);

}  // namespace orbel::desktop::agent
