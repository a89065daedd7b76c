// Record declarations of the agent run model's and the document agent's small records.

#include "orbel/core/agent/agent_records.hpp"

#include "orbel/core/json/json_record.hpp"

namespace orbel::core {

namespace {

// The table pairs names with enumerators by position alone, so a new state must be inserted at the
// same place here as in AgentRunState. The static is built on the first call and shared by later
// ones.
const JsonEnum<AgentRunState>& run_state_enum() {
  static const JsonEnum<AgentRunState> names{
      {"preparing", "modelWaiting", "toolExecuting", "interrupted", "scopeChangeRequired",
       "finalizing", "awaitingReview", "completedAccepted", "completedNoChange",
       "completedRejected", "completedSuperseded", "budgetExhausted", "contextExhausted", "failed",
       "cancelled"}};
  return names;
}

const JsonEnum<DocumentAgentDeliveryMode>& delivery_mode_enum() {
  static const JsonEnum<DocumentAgentDeliveryMode> names({"answer", "proposal"});
  return names;
}

// "kind" picks the alternative. An existing block carries base_hash and authorized_order beside
// it, while an inserted block has no further members.
const JsonTaggedUnion<DocumentAgentDraftBlockOrigin>& draft_origin_union() {
  using namespace json;
  // These keys are written in snake_case, unlike the camelCase keys of the run records, and
  // renaming one would make drafts already stored unreadable.
  static const JsonRecord<DraftBlockExisting> existing{
      "DocumentAgentDraftBlockOrigin",
      expecting("struct variant DocumentAgentDraftBlockOrigin::Existing"),
      required("base_hash", &DraftBlockExisting::base_hash),
      required("authorized_order", &DraftBlockExisting::authorized_order)};
  static const JsonRecord<DraftBlockInserted> inserted{
      "DocumentAgentDraftBlockOrigin",
      expecting("struct variant DocumentAgentDraftBlockOrigin::Inserted")};
  static const JsonTaggedUnion<DocumentAgentDraftBlockOrigin> origins{
      "kind", "internally tagged enum DocumentAgentDraftBlockOrigin",
      tag_case("existing", existing), tag_case("inserted", inserted)};
  return origins;
}

}  // namespace

// Returns the JSON spelling, such as "modelWaiting", from the table the codec uses. Error texts
// take agent_run_state_debug_name instead, which gives "ModelWaiting".
std::string_view agent_run_state_name(AgentRunState state) {
  return run_state_enum().name_of(state);
}

std::string_view document_agent_delivery_mode_name(DocumentAgentDeliveryMode mode) {
  return delivery_mode_enum().name_of(mode);
}

ORBEL_DEFINE_JSON_CODEC(AgentRunState, run_state_enum)
ORBEL_DEFINE_JSON_CODEC(DocumentAgentDeliveryMode, delivery_mode_enum)
ORBEL_DEFINE_JSON_CODEC(DocumentAgentDraftBlockOrigin, draft_origin_union)

}  // namespace orbel::core
