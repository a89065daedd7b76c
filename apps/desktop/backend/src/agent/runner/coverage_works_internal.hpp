#pragma once
// Small pieces of the coverage phases of a resource run: the fragment works a coverage schedule
// is planned over, the fragment-map phase object the model is handed, digest ids from content
// hashes, the readings of a recorded tool result text, and the filter that keeps only a
// coverage-first question-answering selection.

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "agent/runner/runner_error_internal.hpp"
#include "orbel/core/agent/coverage_scheduler.hpp"
#include "orbel/core/agent/resource_selection.hpp"
#include "orbel/core/agent/resource_workspace.hpp"
#include "orbel/core/json/json_error.hpp"
#include "orbel/core/json/json_value.hpp"

namespace orbel::desktop::agent {

// The instruction of every fragment-map phase: 266 bytes.
extern const std::string_view kFragmentMapInstruction;

// The fragment works of the workspace's required resources, in manifest order, unit by unit and
// fragment by fragment, each sized as its model input object for `goal`. Resources are paired
// with their manifest items by id; a workspace whose contents do not pair one for one with its
// manifest, or a fragment whose input object cannot be sized, is ContractMismatch.
RunnerResult<std::vector<core::CoverageFragmentWork>> list_coverage_fragment_works(
    const core::ResourceWorkspace& workspace, std::string_view goal);

// {"fragments":[input object per work],"instruction":..,"phase":"fragment_map",
// "requiredTool":"submit_fragment_maps"}. A work naming no fragment of the workspace (the first
// resource, unit and fragment of its ids) is RuntimeInvariant; an input object that cannot be
// built is ContractMismatch.
RunnerResult<core::JsonValue> fragment_map_phase_message(
    const core::ResourceWorkspace& workspace, std::string_view goal,
    std::span<const core::CoverageFragmentWork> works);

// `prefix` followed by the hash without its "sha256:" head; ContractMismatch for a hash without
// that head (compared byte for byte).
RunnerResult<std::string> digest_id_from_hash(std::string_view prefix, std::string_view hash);

// Whether the recorded result text is JSON whose "ok" is the boolean true.
bool tool_result_succeeded(std::string_view result);

// "ok" for a success; the string at "/error/code" (an empty one stays empty); "TOOL_ERROR" for
// any other JSON; "TOOL_RESULT_INVALID" for a text that is not JSON.
std::string tool_result_code(std::string_view result);

// The selection when it is coverage-first over document-qa-v1 version 1, otherwise none.
std::optional<core::ResourceSelection> keep_coverage_first_selection(
    std::optional<core::ResourceSelection> selection);

// A JSON failure met while building a model request, as the runner reports it.
DocumentAgentRunnerError invalid_model_request_error(const core::JsonError& error);

}  // namespace orbel::desktop::agent
