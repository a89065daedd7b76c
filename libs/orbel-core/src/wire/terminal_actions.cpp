/*
 * Defines the JSON form of the four terminal actions as one object whose "kind" member picks the
 * record that handles the rest. Each record requires all the members it lists and refuses unknown
 * ones. The tags are camelCase while the members are snake_case, and changing either spelling
 * changes the wire format.
 */
#include "orbel/core/wire/terminal_actions.hpp"

#include "orbel/core/json/json_record.hpp"

namespace orbel::core {

namespace {

using namespace json;

const JsonRecord<SubmitProposalAction>& submit_proposal_record() {
  using P = SubmitProposalAction;
  static const JsonRecord<P> record{
      "SubmitProposal",
      deny_unknown_fields,
      expecting("struct variant DocumentAgentTerminalAction::SubmitProposal"),
      required("proposal_id", &P::proposal_id),
      required("proposal_created_at", &P::proposal_created_at),
      required("summary", &P::summary),
      required("citation_ids", &P::citation_ids),
      required("operations", &P::operations)};
  return record;
}
const JsonRecord<SubmitAnswerAction>& submit_answer_record() {
  using A = SubmitAnswerAction;
  static const JsonRecord<A> record{
      "SubmitAnswer", deny_unknown_fields,
      expecting("struct variant DocumentAgentTerminalAction::SubmitAnswer"),
      required("answer", &A::answer), required("citations", &A::citations)};
  return record;
}
const JsonRecord<CompleteNoChangesAction>& complete_no_changes_record() {
  static const JsonRecord<CompleteNoChangesAction> record{
      "CompleteNoChanges", deny_unknown_fields,
      expecting("struct variant DocumentAgentTerminalAction::CompleteNoChanges"),
      required("reason", &CompleteNoChangesAction::reason)};
  return record;
}
const JsonRecord<PauseInsufficientContextAction>& pause_record() {
  static const JsonRecord<PauseInsufficientContextAction> record{
      "PauseInsufficientContext", deny_unknown_fields,
      expecting("struct variant DocumentAgentTerminalAction::PauseInsufficientContext"),
      required("reason", &PauseInsufficientContextAction::reason)};
  return record;
}
const JsonTaggedUnion<DocumentAgentTerminalAction>& terminal_union() {
  // The cases stand in the order of the variant's alternatives, because terminal_action_kind looks
  // a name up by the variant's index. Swapping the first two here alone would give a proposal the
  // name "submitAnswer".
  static const JsonTaggedUnion<DocumentAgentTerminalAction> tagged{
      "kind",
      "internally tagged enum DocumentAgentTerminalAction",
      tag_case("submitProposal", submit_proposal_record()),
      tag_case("submitAnswer", submit_answer_record()),
      tag_case("completeNoChanges", complete_no_changes_record()),
      tag_case("pauseInsufficientContext", pause_record())};
  return tagged;
}

}  // namespace

// Looks at the variant's index and not at the action's contents. A variant left valueless by an
// exception has no usable index, so the argument must hold an action.
std::string_view terminal_action_kind(const DocumentAgentTerminalAction& action) {
  return terminal_union().name(action.index());
}

ORBEL_DEFINE_JSON_CODEC(DocumentAgentTerminalAction, terminal_union)

}  // namespace orbel::core
