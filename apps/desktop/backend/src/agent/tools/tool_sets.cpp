/*
 * Builds the ordered lists of tool names that an agent run may offer, and checks a recorded list
 * against them. document_agent_tool_set picks one of three fixed sets from the resource selection
 * and the proposal flag, while document_loop_tool_set assembles its list from the scope itself.
 * validate_offered_tool_set goes the other way: it starts from the names, finds the set they equal
 * and then tests whether the scope has the shape for that set. No state is kept, so each call
 * builds its list anew.
 */
#include "agent/tools/tool_sets_internal.hpp"

#include <algorithm>
#include <array>

#include "agent/tools/tool_registry_internal.hpp"
#include "orbel/core/agent/task_scope_validation.hpp"

namespace orbel::desktop::agent {
namespace {

using core::DocumentWriteMode;
using core::TaskScope;

constexpr auto kRegistryInvalid = DocumentAgentToolCallError::ToolRegistryInvalid;

ToolSet make_set(std::initializer_list<std::string_view> names) {
  ToolSet set;
  set.reserve(names.size());
  for (std::string_view name : names) set.emplace_back(name);
  return set;
}

// Holds for a scope that sets a write mode other than ReplaceSelection, may write exactly one note
// and may read at least one block. Two note ids fail just as none does.
bool has_edit_shape(const TaskScope& scope) {
  const auto& mode = scope.document_write_mode;
  return mode.has_value() && *mode != DocumentWriteMode::ReplaceSelection &&
         scope.write_scope.note_ids.size() == 1 && !scope.read_scope.block_ids.empty();
}

// The short test: the anchor and the two write flags are not examined.
bool has_short_answer_shape(const TaskScope& scope) {
  return !scope.document_write_mode.has_value() && scope.write_scope.note_ids.empty() &&
         scope.write_scope.block_ids.empty() && !scope.read_scope.block_ids.empty();
}

// Adds to the short test that nothing may be written beside a block either: no insertion anchor,
// no draft creation and no adjacent insertion.
bool has_full_answer_shape(const TaskScope& scope) {
  return has_short_answer_shape(scope) && !scope.write_scope.insert_after_block_id.has_value() &&
         !scope.write_scope.allow_create_draft && !scope.write_scope.allow_insert_adjacent;
}

bool scope_valid(const TaskScope& scope) {
  return core::validate_stored_task_scope(scope).has_value();
}

// Order and length both count: with both ends given, std::equal refuses a list that is a mere
// prefix of the set, and the same names in another order do not match.
bool same_names(std::span<const std::string> names, const ToolSet& set) {
  return std::equal(names.begin(), names.end(), set.begin(), set.end());
}

}  // namespace

ToolSet resource_proposal_tool_set() {
  return make_set({kInspectResources, kInspectResource, kSearchResources, kReadResourceFragments,
                   kReadDraft, kApplyDraftPatch, kUpdatePlan, kSubmitProposal,
                   kFinishWithoutChanges});
}

ToolSet resource_answer_tool_set() {
  return make_set({kInspectResources, kInspectResource, kSearchResources, kReadResourceFragments,
                   kUpdatePlan, kSubmitAnswer});
}

ToolSet coverage_tool_set() {
  return make_set({kSubmitFragmentMaps, kFinalizeCoverageUnits, kSubmitAnswer});
}

std::expected<ToolSet, DocumentAgentToolCallError> document_loop_tool_set(const TaskScope& scope) {
  if (!scope_valid(scope) || !has_edit_shape(scope)) return std::unexpected(kRegistryInvalid);
  ToolSet set = make_set({kInspectDocument, kReadBlocks, kSearchDocument});
  // The two source tools go between the reading tools and the draft tools. Their place matters
  // because recorded lists are compared in order: 3 + 5 names without source files, 3 + 2 + 5 with
  // them.
  if (!scope.read_scope.source_file_ids.empty()) {
    set.emplace_back(kSearchSources);
    set.emplace_back(kReadSourceChunks);
  }
  for (std::string_view name :
       {kReadDraft, kApplyDraftPatch, kUpdatePlan, kSubmitProposal, kFinishWithoutChanges}) {
    set.emplace_back(name);
  }
  return set;
}

std::expected<ToolSet, DocumentAgentToolCallError> document_agent_tool_set(
    const TaskScope& scope, const core::ResourceSelection& selection, bool proposal) {
  // The selection is checked against this very scope, so one that was valid for another scope can
  // still be refused here.
  if (!scope_valid(scope) || !core::validate_resource_selection(selection, scope)) {
    return std::unexpected(kRegistryInvalid);
  }
  if (proposal) {
    if (!has_edit_shape(scope)) return std::unexpected(kRegistryInvalid);
    return resource_proposal_tool_set();
  }
  if (!has_full_answer_shape(scope)) return std::unexpected(kRegistryInvalid);
  // Only answers look at the retrieval policy; a proposal has returned its set by now whatever the
  // policy is.
  return selection.retrieval_policy == core::ResourceRetrievalPolicy::CoverageFirst
             ? coverage_tool_set()
             : resource_answer_tool_set();
}

std::expected<ToolSet, DocumentAgentToolCallError> validate_offered_tool_set(
    const TaskScope& scope, std::span<const std::string> names) {
  // A list that equals a fixed set is judged by that set's shape alone; the later steps are not
  // tried.
  if (ToolSet set = resource_proposal_tool_set(); same_names(names, set)) {
    if (!scope_valid(scope) || !has_edit_shape(scope)) return std::unexpected(kRegistryInvalid);
    return set;
  }
  // The two answer sets have 6 and 3 names, so a list can match one of them at most.
  for (ToolSet set : {resource_answer_tool_set(), coverage_tool_set()}) {
    if (!same_names(names, set)) continue;
    if (!scope_valid(scope) || !has_short_answer_shape(scope)) {
      return std::unexpected(kRegistryInvalid);
    }
    return set;
  }
  // The remaining candidate depends on the scope, so it is rebuilt and compared. Ten names are
  // refused when the scope has no source files, and eight when it has some.
  auto loop = document_loop_tool_set(scope);
  if (!loop) return loop;
  if (!same_names(names, *loop)) return std::unexpected(kRegistryInvalid);
  return loop;
}

bool tool_set_contains(std::span<const std::string> set, std::string_view name) {
  return std::find(set.begin(), set.end(), name) != set.end();
}

}  // namespace orbel::desktop::agent
