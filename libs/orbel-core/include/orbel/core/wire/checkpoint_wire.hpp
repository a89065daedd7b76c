#pragma once
// The typed contents of a document loop's runtime checkpoint. The checkpoint record
// (agent/run_checkpoint.hpp) keeps the conversation, the tool state, the pending calls and the
// terminal action as JSON values; these functions read them into their protocol records and
// put them back, so every record is read strictly and written in its own form.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "orbel/core/agent/run_checkpoint.hpp"
#include "orbel/core/json/json_error.hpp"
#include "orbel/core/wire/model_conversation.hpp"
#include "orbel/core/wire/terminal_actions.hpp"
#include "orbel/core/wire/tool_state.hpp"

namespace orbel::core {

JsonResult<std::vector<DocumentAgentModelMessage>> read_checkpoint_messages(
    const DocumentAgentRuntimeCheckpoint& runtime);
JsonResult<DocumentAgentToolState> read_checkpoint_tool_state(
    const DocumentAgentRuntimeCheckpoint& runtime);
void set_checkpoint_messages(DocumentAgentRuntimeCheckpoint& runtime,
                             const std::vector<DocumentAgentModelMessage>& messages);
// The tool state is set shared (`JsonValue::shared`): every payload written from the checkpoint
// holds the same value, and writes its text, without a walk of its thousands of blocks.
void set_checkpoint_tool_state(DocumentAgentRuntimeCheckpoint& runtime,
                               const DocumentAgentToolState& state);

JsonResult<std::vector<DocumentAgentModelToolCall>> read_pending_calls(
    const PendingToolExchange& exchange);
JsonResult<std::optional<DocumentAgentTerminalAction>> read_pending_terminal(
    const PendingToolExchange& exchange);
void set_pending_calls(PendingToolExchange& exchange,
                       const std::vector<DocumentAgentModelToolCall>& calls);
void set_pending_terminal(PendingToolExchange& exchange,
                          const std::optional<DocumentAgentTerminalAction>& terminal);

// What the check of a stored pending exchange needs to know of its run.
struct PendingExchangeContext {
  std::int64_t model_call_sequence = 0;  // the run's current model-call sequence
  std::span<const std::string> tool_set;
  std::size_t max_tool_calls_per_model_turn = 0;
  std::size_t max_tool_result_bytes = 0;
  std::size_t max_tool_exchange_bytes = 0;
  bool tool_executing = false;  // the run's cursor: toolExecuting (else modelWaiting)
  std::optional<std::uint64_t> next_tool_call_index;
};

// The rules a stored exchange keeps, first failure false: its sequence is positive and the
// run's; call id, gateway request id and model not blank; a 64-digit lowercase request hash;
// 1 to max calls with one result slot each; every call offered and hashed right; recorded
// results non-blank, NUL-free and within both byte limits; none recorded while the run waits
// for the model, the recorded ones a prefix counted by the tool cursor while it executes; a
// terminal action only on a single recorded terminal call. Whether the folded conversation
// still makes a request is the request preparation's to say.
bool pending_exchange_consistent(const PendingToolExchange& exchange,
                                 const PendingExchangeContext& context);

}  // namespace orbel::core
