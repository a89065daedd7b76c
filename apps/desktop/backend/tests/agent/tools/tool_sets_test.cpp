/*
 * Checks which tools a run is offered, given its task scope, its resource selection and whether it
 * delivers a proposal. Two base scopes, one that may edit and one that may only answer, are copied
 * and altered for the separate cases. The chosen sets are compared as ordered lists, and a set
 * recorded earlier is tested again against the scope it is used with. Refusals are expected to
 * carry the one error kInvalid.
 */
#include "agent/tools/tool_sets_internal.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "orbel/core/agent/task_scope_validation.hpp"

namespace orbel::desktop::agent {
namespace {

using core::DocumentWriteMode;
using core::ResourceRetrievalPolicy;
using core::TaskScope;

// Parentheses matter here: with braces, 64 and 'a' would be taken as two characters. The result is
// 64 hex digits, the length of a SHA-256 in hex.
const std::string kHashA(64, 'a');
const std::string kHashB(64, 'b');

// One writable document with editable blocks and one frozen source file.
TaskScope edit_scope() {
  TaskScope scope;
  scope.task_id = "t1";
  scope.instruction = "tidy";
  scope.level = core::ScopeLevel::Blocks;
  scope.read_scope.note_ids = {"d1"};
  scope.read_scope.block_ids = {"b1", "b2"};
  scope.read_scope.source_file_ids = {"s1"};
  scope.read_scope.frozen_documents = {{"d1", 0}};
  // The frozen lists mirror the id lists above them: b1 and b2 are both read, so both need a
  // snapshot here. Only b1 is writable; b2 is there to be read.
  scope.read_scope.frozen_blocks = {{"b1", 1, "h1"}, {"b2", 3, "h2"}};
  scope.read_scope.frozen_source_files = {
      {"s1", kHashA, 3, kHashB, core::SourceParseStatus::Ready}};
  // A fixed instant keeps separately built scopes equal, which matters where a selection made from
  // one call is used with the scope from another.
  scope.read_scope.frozen_at = *core::Timestamp::from_unix(1'700'000'000, 0);
  scope.write_scope.note_ids = {"d1"};
  scope.write_scope.block_ids = {"b1"};
  scope.document_write_mode = DocumentWriteMode::EditBlocks;
  return scope;
}

// Keeps the read side of edit_scope() and drops both the write scope and the write mode, so that
// the two base scopes differ in nothing but writing.
TaskScope answer_scope() {
  TaskScope scope = edit_scope();
  scope.write_scope = {};
  scope.document_write_mode.reset();
  return scope;
}

// Takes the scope by value, so the change touches a copy and the caller's scope stays as it was.
TaskScope with(TaskScope scope, const std::function<void(TaskScope&)>& change) {
  change(scope);
  return scope;
}

// Builds the selection for document d1, which both base scopes read. CoverageFirst is given a
// coverage schema reference, while SearchFirst goes without one.
core::ResourceSelection selection(const TaskScope& scope, ResourceRetrievalPolicy policy) {
  std::optional<core::CoverageSchemaRef> schema;
  if (policy == ResourceRetrievalPolicy::CoverageFirst) {
    schema = core::CoverageSchemaRef{core::CoverageSchemaId::DocumentQaV1, 1};
  }
  auto built = core::build_resource_selection(scope, "d1", policy, schema, {});
  EXPECT_TRUE(built) << built.error().debug_string();
  return *built;
}

// Equals kLoop8 with search_sources and read_source_chunks inserted after search_document; the
// other eight names keep their order.
const std::vector<std::string> kLoop10{"inspect_document",   "read_blocks",
                                       "search_document",    "search_sources",
                                       "read_source_chunks", "read_draft",
                                       "apply_draft_patch",  "update_plan",
                                       "submit_proposal",    "finish_without_changes"};
const std::vector<std::string> kLoop8{
    "inspect_document",  "read_blocks", "search_document", "read_draft",
    "apply_draft_patch", "update_plan", "submit_proposal", "finish_without_changes"};

constexpr auto kInvalid = DocumentAgentToolCallError::ToolRegistryInvalid;

// Whole lists are compared, so moving a name fails the test just as adding or dropping one does.
TEST(ToolSets, FixedSetsHaveTheirNamesInOrder) {
  EXPECT_EQ(resource_proposal_tool_set(),
            (ToolSet{"inspect_resources", "inspect_resource", "search_resources",
                     "read_resource_fragments", "read_draft", "apply_draft_patch", "update_plan",
                     "submit_proposal", "finish_without_changes"}));
  EXPECT_EQ(resource_answer_tool_set(),
            (ToolSet{"inspect_resources", "inspect_resource", "search_resources",
                     "read_resource_fragments", "update_plan", "submit_answer"}));
  EXPECT_EQ(coverage_tool_set(),
            (ToolSet{"submit_fragment_maps", "finalize_coverage_units", "submit_answer"}));
}

TEST(ToolSets, DocumentLoopSetFollowsTheScope) {
  // The unaltered scope must be valid, or the refusals below could come from a fault in the base
  // scope instead of from the change under test.
  ASSERT_TRUE(core::validate_stored_task_scope(edit_scope()));
  EXPECT_EQ(*document_loop_tool_set(edit_scope()), kLoop10);
  // The ids and their frozen snapshots are cleared together to keep the scope consistent. With no
  // source file to read, the two source tools fall away and read_draft moves from index 5 to index
  // 3.
  const TaskScope no_sources = with(edit_scope(), [](TaskScope& s) {
    s.read_scope.source_file_ids.clear();
    s.read_scope.frozen_source_files.clear();
  });
  const auto eight = document_loop_tool_set(no_sources);
  ASSERT_TRUE(eight);
  EXPECT_EQ(*eight, kLoop8);
  EXPECT_EQ((*eight)[3], "read_draft");

  // The loop set needs a scope that edits blocks of one document. These scopes break that by
  // having nothing to write, the wrong write mode, two writable documents or no blocks, and the
  // last one fails as a scope in itself.
  const TaskScope refused[] = {
      answer_scope(),
      with(edit_scope(),
           [](TaskScope& s) { s.document_write_mode = DocumentWriteMode::ReplaceSelection; }),
      with(edit_scope(),
           [](TaskScope& s) {
             // d2 joins the read ids, the snapshots and the write ids alike, so that the second
             // writable document is what stands out, not a missing snapshot.
             s.read_scope.note_ids.push_back("d2");
             s.read_scope.frozen_documents.push_back({"d2", 0});
             s.write_scope.note_ids.push_back("d2");
           }),
      with(edit_scope(),
           [](TaskScope& s) {
             // Blocks leave all three lists, so no snapshot or write id is left pointing at a
             // block that is no longer read.
             s.read_scope.block_ids.clear();
             s.read_scope.frozen_blocks.clear();
             s.write_scope.block_ids.clear();
           }),
      // Invalid scope: a read block without a frozen snapshot.
      with(edit_scope(), [](TaskScope& s) { s.read_scope.frozen_blocks.pop_back(); }),
  };
  for (const TaskScope& scope : refused) {
    EXPECT_EQ(document_loop_tool_set(scope).error(), kInvalid);
  }
}

// The last argument of document_agent_tool_set says whether the run delivers a proposal. For
// answers the policy picks the set: CoverageFirst gives the coverage tools and SearchFirst the
// answer tools.
TEST(ToolSets, ResourceSetsByDeliveryAndPolicy) {
  const auto coverage = selection(answer_scope(), ResourceRetrievalPolicy::CoverageFirst);
  const auto search = selection(answer_scope(), ResourceRetrievalPolicy::SearchFirst);
  EXPECT_EQ(*document_agent_tool_set(answer_scope(), coverage, false), coverage_tool_set());
  EXPECT_EQ(*document_agent_tool_set(answer_scope(), search, false), resource_answer_tool_set());
  // A proposal run gets the proposal set whatever the policy.
  const auto edit_coverage = selection(edit_scope(), ResourceRetrievalPolicy::CoverageFirst);
  EXPECT_EQ(*document_agent_tool_set(edit_scope(), edit_coverage, true),
            resource_proposal_tool_set());
  // The delivery flag has to agree with the scope: an answer scope cannot deliver a proposal, and
  // an edit scope cannot run as an answer.
  EXPECT_EQ(document_agent_tool_set(answer_scope(), search, true).error(), kInvalid);
  EXPECT_EQ(document_agent_tool_set(edit_scope(), edit_coverage, false).error(), kInvalid);

  // The full answer test refuses a draft flag; the short test of a recorded set does not.
  const TaskScope drafting =
      with(answer_scope(), [](TaskScope& s) { s.write_scope.allow_create_draft = true; });
  // Shows that the drafting scope is valid in itself, so the refusal that follows is due to the
  // draft flag.
  ASSERT_TRUE(core::validate_stored_task_scope(drafting));
  EXPECT_EQ(document_agent_tool_set(drafting, search, false).error(), kInvalid);
  EXPECT_EQ(*validate_offered_tool_set(drafting, resource_answer_tool_set()),
            resource_answer_tool_set());

  // A selection that does not fit the scope.
  core::ResourceSelection stale = search;
  // Nothing but the hash is changed. The same scope and policy were accepted above, so the refusal
  // shows that the hash is checked.
  stale.selection_hash = "sha256:" + kHashA;
  EXPECT_EQ(document_agent_tool_set(answer_scope(), stale, false).error(), kInvalid);
}

TEST(ToolSets, RecordedOffersAreRechecked) {
  // validate_offered_tool_set sees a scope and names but no selection, so the answer set and the
  // coverage set both pass for the same answer scope. kLoop8 is a proper set for a scope without
  // sources, yet it is refused here because edit_scope() reads s1. The reordered row swaps just
  // the first two names.
  struct Case {
    const char* label;
    TaskScope scope;
    ToolSet names;
    bool accepted;
  } cases[] = {
      {"proposal set", edit_scope(), resource_proposal_tool_set(), true},
      {"proposal set, answer scope", answer_scope(), resource_proposal_tool_set(), false},
      {"answer set", answer_scope(), resource_answer_tool_set(), true},
      {"coverage set", answer_scope(), coverage_tool_set(), true},
      {"coverage set, edit scope", edit_scope(), coverage_tool_set(), false},
      {"loop set", edit_scope(), kLoop10, true},
      {"loop set without sources while sources are read", edit_scope(), kLoop8, false},
      {"proposal set reordered", edit_scope(),
       ToolSet{"inspect_resource", "inspect_resources", "search_resources",
               "read_resource_fragments", "read_draft", "apply_draft_patch", "update_plan",
               "submit_proposal", "finish_without_changes"},
       false},
      {"empty", edit_scope(), ToolSet{}, false},
  };
  for (const Case& c : cases) {
    const auto result = validate_offered_tool_set(c.scope, c.names);
    EXPECT_EQ(result.has_value(), c.accepted) << c.label;
    if (result) {
      // An accepted set comes back unchanged, in the order in which it was recorded.
      EXPECT_EQ(*result, c.names) << c.label;
    } else {
      EXPECT_EQ(result.error(), kInvalid) << c.label;
    }
  }
}

// Names are neither trimmed nor case folded. search_sources is a real tool, but kLoop8 does not
// hold it.
TEST(ToolSets, ContainsIsByteExact) {
  EXPECT_TRUE(tool_set_contains(kLoop8, "read_blocks"));
  EXPECT_FALSE(tool_set_contains(kLoop8, "Read_blocks"));
  EXPECT_FALSE(tool_set_contains(kLoop8, "read_blocks "));
  EXPECT_FALSE(tool_set_contains(kLoop8, "search_sources"));
}

}  // namespace
}  // namespace orbel::desktop::agent
