#pragma once
// The document loop's runtime checkpoint as the runner handles it: read from a stored run,
// written back for the next persisted action, and checked against the run before any operation
// acts on it. Also the small pieces that tie checkpoints, model calls and run events together.
//
// The record and its strict JSON form are core's (`DocumentAgentRuntimeCheckpoint`,
// agent/run_checkpoint.hpp); the payload is written with its keys in ascending byte order. The
// argument hash of a tool call is core's `tool_call_argument_hash` (wire/model_conversation.hpp)
// and the terminal tool names core's `is_terminal_tool_name` (wire/tool_arguments.hpp).

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "agent/runner/runner_error_internal.hpp"
#include "agent/tools/tool_call_error_internal.hpp"
#include "orbel/core/agent/agent_run.hpp"
#include "orbel/core/agent/run_checkpoint.hpp"
#include "orbel/core/agent/task_scope.hpp"
#include "orbel/core/json/json_value.hpp"
#include "orbel/core/wire/model_conversation.hpp"
#include "orbel/core/wire/tool_arguments.hpp"
#include "orbel/core/wire/tool_state.hpp"
#include "orbel/storage/tasks/agent_run_rows.hpp"

namespace orbel::desktop::agent {

using core::is_terminal_tool_name;
using core::tool_call_argument_hash;

// The checkpoint payload of the stored run, read strictly; RuntimeInvariant when it does not
// read.
RunnerResult<core::DocumentAgentRuntimeCheckpoint> read_runtime_checkpoint(
    const storage::StoredAgentRun& stored);

// The payload value of `checkpoint` (keys in ascending byte order), ready for the next action.
RunnerResult<core::JsonValue> write_runtime_checkpoint(
    const core::DocumentAgentRuntimeCheckpoint& checkpoint);

// The rules a checkpoint keeps with its stored run, in order, the first broken one a
// RuntimeInvariant: version 1; the run's contract hash; the tool state's task and document the
// contract's; at most 3 failures in a row; a valid tool state; the resource hashes together;
// the offered tools a set the scope allows; the protocol's resource rules; the coverage
// estimates and the scheduled phase's sequence; a preparable conversation (over the budget
// allowed); and the pending exchange (or, without one, a run not executing tools).
//
// The scheduled phase belongs to the run's next model call (modelTurns + 1), or to its current
// one once that call was dispatched: the stored run carries the prepared identity at modelTurns
// (a crash between dispatch and reply, a retry), or the run has ended and its ledger records the
// dispatch of that sequence (a call that then failed, ran out of context or was refused for its
// turn settles the run with the phase in place).
RunnerResult<void> validate_runtime_checkpoint(
    const core::DocumentAgentRuntimeCheckpoint& checkpoint, const storage::StoredAgentRun& stored);

// What one runner operation has already checked of its run's inputs, so that its later passes
// over the same bytes do not check them again (a step makes dozens of passes over a tool state of
// thousands of blocks):
// - the checkpoint's tool state as it was read and found valid under a draft bound;
// - the run context check (`check_run_context`) as it passed under a generation of the storage's
//   kept run (`storage::kept_agent_run_generation`): while that generation stands, the database
//   has changed only by this run's own transitions, which touch none of the inputs checked, so
//   the check holds again for the same scope, document, base blocks and resource hashes.
struct RunInputChecks {
  std::optional<core::JsonValue> tool_state_json;
  core::DocumentAgentToolState tool_state;
  std::uint64_t max_draft_bytes = 0;
  // Whether `tool_state_json` is exactly what writing `tool_state` gives, so that a tool call
  // that leaves the state as it was can leave the checkpoint's JSON as it is; unknown for a
  // state just read until such a call asks (`tool_state_json_canonical`).
  std::optional<bool> tool_state_canonical;
  // Whether `tool_state` passed its rules under `max_draft_bytes`. A state a tool call just wrote
  // (`take_written_tool_state`) is its JSON's reading but not checked yet; when its draft and
  // scope are those of the checked state it replaced, `tool_state_draft_valid` spares its check
  // the draft's.
  bool tool_state_valid = false;
  bool tool_state_draft_valid = false;
  // Raised whenever `tool_state` is replaced: a context check remembered under the same count
  // was made on this very state.
  std::uint64_t tool_state_count = 0;

  // The offered tool set last found for a scope and the run's tool names: the same scope and
  // names give the same set, which is not derived again.
  std::optional<std::vector<std::string>> tool_set;
  core::TaskScope tool_set_scope;
  std::vector<std::string> tool_set_names;
  std::optional<std::uint64_t> tool_set_state_count;  // when found on `tool_state`'s scope

  // The conversation last found to make a model request (or one only over the budget) with a
  // tool set under a budget; the same three make the same request.
  std::optional<std::vector<core::JsonValue>> preparable_messages;
  std::vector<std::string> preparable_tool_set;
  core::DocumentAgentBudget preparable_budget;

  std::optional<std::uint64_t> context_generation;
  std::optional<std::uint64_t> context_tool_state_count;  // when checked on `tool_state`
  std::string context_run_id;
  core::TaskScope context_scope;
  std::string context_document_id;
  std::int64_t context_base_revision = 0;
  std::vector<core::Block> context_base_blocks;
  std::optional<std::string> context_selection_hash;
  std::optional<std::string> context_manifest_hash;
  std::optional<std::string> context_ledger_hash;
};

// `validate_runtime_checkpoint`, taking the tool state from `checks` when the checkpoint holds
// the very JSON found valid before, and leaving the state it reads and finds valid there: until
// the checkpoint next changes, `checks.tool_state` is its tool state.
RunnerResult<void> validate_runtime_checkpoint(
    const core::DocumentAgentRuntimeCheckpoint& checkpoint, const storage::StoredAgentRun& stored,
    RunInputChecks& checks);

// The tool set the run offers with `scope` (`validate_offered_tool_set`), taken from `checks`
// when they found it for the same scope and names, and recorded there.
std::expected<std::vector<std::string>, DocumentAgentToolCallError> offered_tool_set_of(
    const core::TaskScope& scope, std::span<const std::string> names, RunInputChecks* checks);

// After a tool call changed the checked tool state and `set_checkpoint_tool_state` wrote the
// checkpoint's JSON from `written`: `checks` take `written` as the reading of `json`, so the next
// pass neither reads nor compares it again, only checks it. `written` null: the checked state
// itself, its JSON only rewritten in canonical form.
// REQUIRES: `checks` hold the checked tool state of the checkpoint before the call.
void take_written_tool_state(RunInputChecks& checks, const core::JsonValue& json,
                             core::DocumentAgentToolState* written);

// `checks.tool_state_canonical`, found the first time it is asked for the state read.
// REQUIRES: `checks` hold the checked tool state of the checkpoint.
bool tool_state_json_canonical(RunInputChecks& checks);

// The checkpoint's tool state: `checks`' reading when the checkpoint holds the JSON it was read
// from, else read into `holder`; null when it does not read.
const core::DocumentAgentToolState* tool_state_of(
    const core::DocumentAgentRuntimeCheckpoint& checkpoint, const RunInputChecks* checks,
    std::optional<core::DocumentAgentToolState>& holder);

// The same rules for the first checkpoint of a run not stored yet: the run as it will be stored,
// with no prepared call, no tool cursor and no event but its creation. A run start checks its
// checkpoint with this before it writes anything, so a refused start leaves no run behind.
RunnerResult<void> validate_new_run_checkpoint(
    const core::DocumentAgentRuntimeCheckpoint& checkpoint, const core::AgentRun& run);

// {"modelCallId","modelCallSequence","requestHash"} of the identity, with
// "uncertainModelCallId" (the same key) when asked. Callers add their own members.
core::JsonValue model_call_event_payload(const core::PreparedModelCallIdentity& identity,
                                         bool with_uncertain_id = false);

// Whether `event` is the retry marker of `idempotency_key`: a state_changed event whose payload
// holds "retryUncertainModelCall": true and "modelCallId" equal to the key.
bool is_uncertain_call_retry_event(std::string_view idempotency_key,
                                   const storage::AgentRunEvent& event);

// Whether the uncertain call `identity` may be sent again for the phase at `phase_sequence`:
// modelTurns, the phase and the identity at one sequence, and the run interrupted for an
// uncertain model call or its last event the retry marker of the identity's key.
bool uncertain_call_retry_allowed(const storage::StoredAgentRun& stored,
                                  std::uint64_t phase_sequence,
                                  const core::PreparedModelCallIdentity& identity);

// Whether a tool set reaches a resource workspace: it offers submit_fragment_maps or
// inspect_resources.
bool tool_set_uses_resources(std::span<const std::string> tool_set);

}  // namespace orbel::desktop::agent
