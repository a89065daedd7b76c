#pragma once
// How an accepted terminal tool call ends a document agent run. The action waits in the
// pending tool exchange of the runtime checkpoint until every result of its turn is recorded.
//
// JSON form: one object, "kind" beside the variant's fields (snake_case), every field always
// written; in a checkpoint payload the keys come out sorted:
//   {"kind":"submitProposal","proposal_id":..,"proposal_created_at":"2025-03-01T08:15:30.250Z",
//    "summary":..,"citation_ids":[..],"operations":[PatchOperation..]}
//   {"kind":"submitAnswer","answer":..,"citations":[AnswerCitation..]}
//   {"kind":"completeNoChanges","reason":..}  {"kind":"pauseInsufficientContext","reason":..}
// Also read as [kind, fields...] with exactly the variant's fields. Unknown, repeated, missing
// or null fields refused; the date-time is read with any offset and kept in UTC.
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "orbel/core/base/time.hpp"
#include "orbel/core/document/patch.hpp"
#include "orbel/core/json/json_codec.hpp"
#include "orbel/core/wire/tool_arguments.hpp"

namespace orbel::core {

struct SubmitProposalAction {
  std::string proposal_id;  // UUID version 7, made when the call was executed
  Timestamp proposal_created_at;
  std::string summary;
  std::vector<std::string> citation_ids;
  std::vector<PatchOperation> operations;  // 1 to 32, in draft order
  friend bool operator==(const SubmitProposalAction&, const SubmitProposalAction&) = default;
};
struct SubmitAnswerAction {
  std::string answer;
  std::vector<AnswerCitation> citations;
  friend bool operator==(const SubmitAnswerAction&, const SubmitAnswerAction&) = default;
};
struct CompleteNoChangesAction {
  std::string reason;
  friend bool operator==(const CompleteNoChangesAction&, const CompleteNoChangesAction&) = default;
};
struct PauseInsufficientContextAction {
  std::string reason;
  friend bool operator==(const PauseInsufficientContextAction&,
                         const PauseInsufficientContextAction&) = default;
};

using DocumentAgentTerminalAction =
    std::variant<SubmitProposalAction, SubmitAnswerAction, CompleteNoChangesAction,
                 PauseInsufficientContextAction>;

// "submitProposal", "submitAnswer", "completeNoChanges", "pauseInsufficientContext".
std::string_view terminal_action_kind(const DocumentAgentTerminalAction& action);

ORBEL_DECLARE_JSON_CODEC(DocumentAgentTerminalAction)

}  // namespace orbel::core
