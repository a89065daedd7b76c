#pragma once
// The tool executor: carries out one decoded tool call of the document agent on a working copy
// of the run's tool state. It reads the frozen target document, the frozen sources and the
// frozen resource workspace, changes the working draft, the plan and the citation candidates,
// and turns a terminal tool into the terminal action the runner settles. It persists nothing
// and talks to no model; the caller (tool_call.hpp) keeps the copy only when the call succeeded.
//
// Every result object is a JSON value, so its members come out in byte order of their names.

#include <cstdint>
#include <expected>
#include <optional>

#include "agent/executor/tool_state_error_internal.hpp"
#include "orbel/core/json/json_value.hpp"
#include "orbel/core/wire/model_conversation.hpp"
#include "orbel/core/wire/terminal_actions.hpp"
#include "orbel/core/wire/tool_arguments.hpp"
#include "orbel/core/wire/tool_state.hpp"

namespace orbel::core {
class Clock;
}

namespace orbel::desktop::agent {

class DocumentAgentSourceReader;
class DocumentAgentResourceReader;

// What a successful call hands back: the result value (placed under "result" of the tool result
// text) and, for submit_proposal, submit_answer and finish_without_changes only, the terminal
// action.
struct DocumentAgentToolOutput {
  core::JsonValue result;
  std::optional<core::DocumentAgentTerminalAction> terminal;
};

using ToolExecution = std::expected<DocumentAgentToolOutput, DocumentAgentToolStateError>;

// What one call may reach besides its tool state. `resources` is present in resource-workspace
// runs only; the readers and the clock must outlive the call.
struct ToolEnvironment {
  std::uint64_t max_draft_bytes = 0;
  const DocumentAgentSourceReader& sources;
  const DocumentAgentResourceReader* resources = nullptr;
  const core::Clock& clock;  // the proposal's creation time
};

// Runs the branch of the decoded `arguments` on `state`, which it changes in place (draft, plan
// or citation candidates; a failed call may leave the copy half changed, so the caller throws it
// away). `call` supplies the id and argument hash that make apply_draft_patch idempotent.
ToolExecution execute_tool(core::DocumentAgentToolState& state,
                           const core::DocumentAgentModelToolCall& call,
                           const core::DocumentAgentToolArguments& arguments,
                           const ToolEnvironment& environment);

// Whether a call with `arguments` may change the tool state: apply_draft_patch (the draft),
// update_plan (the plan) and read_source_chunks (the citation candidates). Every other tool is
// given the state read-only, so it leaves the state exactly as it was.
bool tool_changes_state(const core::DocumentAgentToolArguments& arguments);

// `execute_tool` for `arguments` whose tool does not change the state (`tool_changes_state`
// false; another panics), on the state itself.
ToolExecution execute_reading_tool(const core::DocumentAgentToolState& state,
                                   const core::DocumentAgentModelToolCall& call,
                                   const core::DocumentAgentToolArguments& arguments,
                                   const ToolEnvironment& environment);

}  // namespace orbel::desktop::agent
