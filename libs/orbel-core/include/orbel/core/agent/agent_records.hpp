#pragma once
// Small records of the agent run model and the document agent, in their JSON forms.
//
//   AgentRunState              a name in lower camel case: "modelWaiting", "scopeChangeRequired"
//   DocumentAgentDeliveryMode  "answer" or "proposal"
//   DocumentAgentDraftBlockOrigin  tagged by "kind" (tag written first, read anywhere):
//       {"kind":"existing","base_hash":"...","authorized_order":0}   {"kind":"inserted"}
//     both members of "existing" required; other members skipped.
// Names are matched exactly; enumerations also read from {"name":null}; any other name is
// refused as an unknown variant. The rules on the values are their owners'.

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

#include "orbel/core/json/json_codec.hpp"

namespace orbel::core {

enum class AgentRunState : std::uint8_t {
  Preparing,
  ModelWaiting,
  ToolExecuting,
  Interrupted,
  ScopeChangeRequired,
  Finalizing,
  AwaitingReview,
  CompletedAccepted,
  CompletedNoChange,
  CompletedRejected,
  CompletedSuperseded,
  BudgetExhausted,
  ContextExhausted,
  Failed,
  Cancelled,
};
std::string_view agent_run_state_name(AgentRunState state);

enum class DocumentAgentDeliveryMode : std::uint8_t { Answer, Proposal };
std::string_view document_agent_delivery_mode_name(DocumentAgentDeliveryMode mode);

// Where a draft block came from: a block of the frozen document, or one the agent added.
struct DraftBlockExisting {
  std::string base_hash;               // the block's contentHash when the draft was taken
  std::uint64_t authorized_order = 0;  // its position among the blocks taken, from 0
  friend bool operator==(const DraftBlockExisting&, const DraftBlockExisting&) = default;
};
struct DraftBlockInserted {
  friend bool operator==(const DraftBlockInserted&, const DraftBlockInserted&) = default;
};
using DocumentAgentDraftBlockOrigin = std::variant<DraftBlockExisting, DraftBlockInserted>;

ORBEL_DECLARE_JSON_CODEC(AgentRunState)
ORBEL_DECLARE_JSON_CODEC(DocumentAgentDeliveryMode)
ORBEL_DECLARE_JSON_CODEC(DocumentAgentDraftBlockOrigin)

}  // namespace orbel::core
