/*
 * Tests the checks that compare an agent's tool state with other records: the current document, a
 * list of citation ids, and a recorded terminal action with the tool call it came from. A World
 * supplies the document and a state taken from it, and the table-driven cases then vary an input
 * and compare the verdict with the expected one. The first two groups read verdicts through
 * outcome, so a success and an error code compare as plain text. The third runs on two states of
 * one world, one with an edited draft and one without.
 */
#include "agent/runner/tool_state_checks_internal.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "agent/runner/runner_fixture.hpp"

namespace orbel::desktop::agent {
namespace {

using core::DocumentAgentTerminalAction;
using core::DocumentAgentToolState;
using testing::candidate;
using testing::tool_call;
using testing::World;

// Returning std::string makes EXPECT_EQ compare text even when the expected value is a const
// char*, and a failure prints the error code.
std::string outcome(const ToolStateResult<void>& result) {
  return result ? "ok" : std::string(result.error());
}

TEST(VerifyToolStateAgainstDocument, AnyChangeOfTheFrozenBaseIsRefused) {
  World world;
  const DocumentAgentToolState state = world.state();
  // The cases rely on this layout: blocks[0] and blocks[2] are the two readable blocks frozen in
  // the base, while blocks[1] lies outside the scope. With another layout, the pop_back and swap
  // cases would touch different blocks than their labels say.
  ASSERT_EQ(state.base_blocks.size(), 2u);
  struct Case {
    const char* what;
    std::function<void(core::Document&)> change;
    const char* expected;
  };
  // Edits outside the scope pass here only because they leave the revision alone; a moved revision
  // is refused even when every block is equal. Among the readable blocks, count and order matter
  // too, so a deletion, a swap and a duplicate are each refused.
  for (const Case& c : std::vector<Case>{
           {"unchanged", [](core::Document&) {}, "ok"},
           {"block outside the scope edited",
            [](core::Document& d) { d.blocks[1] = testing::make_block("bx", "Other"); }, "ok"},
           {"block outside the scope added",
            [](core::Document& d) { d.blocks.push_back(testing::make_block("by", "New")); }, "ok"},
           {"revision moved", [](core::Document& d) { d.revision = 6; }, "FROZEN_CONTENT_CHANGED"},
           {"another document", [](core::Document& d) { d.id = "d2"; }, "FROZEN_CONTENT_CHANGED"},
           // Version and hash still as frozen: only the pairwise comparison sees the text.
           {"text changed under the same hash",
            [](core::Document& d) { d.blocks[2].content = "2"; }, "FROZEN_CONTENT_CHANGED"},
           {"version bumped", [](core::Document& d) { d.blocks[0].version += 1; },
            "FROZEN_CONTENT_CHANGED"},
           {"property added",
            [](core::Document& d) { d.blocks[0].properties.insert_or_assign("level", 2); },
            "FROZEN_CONTENT_CHANGED"},
           {"readable block deleted", [](core::Document& d) { d.blocks.pop_back(); },
            "FROZEN_CONTENT_CHANGED"},
           {"readable blocks reordered",
            [](core::Document& d) { std::swap(d.blocks[0], d.blocks[2]); },
            "FROZEN_CONTENT_CHANGED"},
           {"readable block doubled", [](core::Document& d) { d.blocks.push_back(d.blocks[0]); },
            "FROZEN_CONTENT_CHANGED"},
       }) {
    // Each case changes its own copy, so changes don't add up and the state keeps describing the
    // original document.
    core::Document document = world.document;
    c.change(document);
    EXPECT_EQ(outcome(verify_tool_state_against_document(state, document)), c.expected) << c.what;
  }
  // A document no longer in the read scope at all.
  DocumentAgentToolState unlisted = state;
  // The document itself is unchanged here; only the scope's note list differs, and the refusal
  // carries the same code as changed content.
  unlisted.scope.read_scope.note_ids = {"d9"};
  EXPECT_EQ(outcome(verify_tool_state_against_document(unlisted, world.document)),
            "FROZEN_CONTENT_CHANGED");
}

TEST(CitationIds, CheckAndResolveAgainstTheCandidates) {
  const std::vector<core::DocumentAgentCitationCandidate> none;
  // Citing nothing is valid even when there are no candidates to cite.
  EXPECT_EQ(outcome(check_citation_ids(none, {})), "ok");
  const std::vector<std::string> unknown{"c9"};
  EXPECT_EQ(outcome(check_citation_ids(none, unknown)), "OBJECT_NOT_IN_SCOPE");

  World world;
  DocumentAgentToolState state = world.state();
  state.citation_candidates = {candidate("c1", "k1"), candidate("c2", "k2")};
  // Order and repeats are kept: c2, c1, c2 resolves to the candidates at indexes 1, 0, 1, giving
  // three entries from two candidates.
  const std::vector<std::string> ids{"c2", "c1", "c2"};
  EXPECT_EQ(outcome(check_citation_ids(state.citation_candidates, ids)), "ok");
  auto resolved = resolve_citation_candidates(state, ids);
  ASSERT_TRUE(resolved);
  ASSERT_EQ(resolved->size(), 3u);
  EXPECT_EQ((*resolved)[0], state.citation_candidates[1]);
  EXPECT_EQ((*resolved)[1], state.citation_candidates[0]);
  EXPECT_EQ((*resolved)[2], state.citation_candidates[1]);

  // Ids are case-sensitive, so "C2" doesn't find c2, and this one miss refuses the whole list
  // although c1 is known.
  const std::vector<std::string> one_unknown{"c1", "C2"};
  EXPECT_EQ(outcome(check_citation_ids(state.citation_candidates, one_unknown)),
            "OBJECT_NOT_IN_SCOPE");
  auto refused = resolve_citation_candidates(state, one_unknown);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "OBJECT_NOT_IN_SCOPE");
  // An empty list resolves to an empty result, which callers can tell apart from a refusal.
  auto empty = resolve_citation_candidates(state, {});
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
}

// The state the proposal cases run on: b1 edited in the draft, one citation candidate.
struct EditedWorld {
  // Must stay declared before state, whose initializer calls it; members are initialized in
  // declaration order.
  World world;
  DocumentAgentToolState state = world.state();
  std::vector<core::PatchOperation> operations;
  EditedWorld() {
    state.citation_candidates = {candidate("c1", "k1"), candidate("c2", "k2")};
    // EXPECT rather than ASSERT, because a fatal assertion returns from the function and can't be
    // used in a constructor.
    EXPECT_TRUE(testing::edit_b1(state, "One, revised"));
    // Taken after the edit, so the operations describe the revised b1 and agree with what the
    // draft yields when the check runs.
    operations = *core::draft_to_patch_operations(state.draft, state.scope);
  }
  // Builds a fresh action on each call, so a case can alter one field without affecting the
  // others.
  core::SubmitProposalAction proposal() const {
    return {"0190b2a4-6e1f-7c3a-9d2b-5f8e1a2b3c4d", testing::at(1'700'000'100), "Tidied",
            std::vector<std::string>{"c1", "c2"}, operations};
  }
};

TEST(TerminalActionMatchesCall, ComparesTheRecordedActionFieldByField) {
  const std::vector<std::string> offered{"read_blocks", "submit_proposal", "submit_answer",
                                         "finish_without_changes"};
  EditedWorld edited;
  // The edit went into edited.state and not into the world, so a second state taken from that
  // world still has an untouched draft.
  const DocumentAgentToolState unchanged = edited.world.state();
  // The blanks around the summary are deliberate: the recorded action holds "Tidied", so a match
  // shows that the decoded text is trimmed before comparison.
  const std::string proposal_args = R"({"summary":" Tidied ","citationIds":["c1","c2"]})";
  const std::string answer_args =
      R"({"answer":"Yes","citations":[{"fragmentDigestId":"fd_)" + std::string(64, 'a') + R"("}]})";
  // The digest id must stay identical to the one in answer_args, "fd_" followed by 64 letters a,
  // or the matching answer case fails.
  core::SubmitAnswerAction answer{"Yes",
                                  {core::CoverageDigestCitation{"fd_" + std::string(64, 'a')}}};

  auto with = [&](auto change) {
    core::SubmitProposalAction action = edited.proposal();
    change(action);
    return DocumentAgentTerminalAction(action);
  };
  struct Case {
    const char* what;
    // Points at one of the two states above, which outlive the table.
    const DocumentAgentToolState* state;
    std::string name;
    std::string arguments;
    DocumentAgentTerminalAction action;
    bool matches;
  };
  // The creation time may differ, but a blank proposal id is refused. For finish_without_changes
  // the status selects the action type: no_changes_needed needs a CompleteNoChangesAction and an
  // untouched draft, while insufficient_context needs a PauseInsufficientContextAction and accepts
  // an edited one.
  const std::vector<Case> cases{
      {"proposal as recorded", &edited.state, "submit_proposal", proposal_args, edited.proposal(),
       true},
      {"proposal made at another time", &edited.state, "submit_proposal", proposal_args,
       with([](auto& a) { a.proposal_created_at = testing::at(1'800'000'000); }), true},
      {"summary one character off", &edited.state, "submit_proposal", proposal_args,
       with([](auto& a) { a.summary = "Tidied."; }), false},
      {"citations in another order", &edited.state, "submit_proposal", proposal_args,
       with([](auto& a) {
         // Both ids are valid candidates and the call names the same two, so order alone causes
         // the mismatch.
         a.citation_ids = {"c2", "c1"};
       }),
       false},
      {"blank proposal id", &edited.state, "submit_proposal", proposal_args,
       with([](auto& a) { a.proposal_id = " "; }), false},
      {"operations no longer the draft's", &edited.state, "submit_proposal", proposal_args,
       with([](auto& a) { a.operations.clear(); }), false},
      {"citation no longer a candidate", &unchanged, "submit_proposal",
       R"({"summary":"Tidied","citationIds":["c1"]})",
       with([](auto& a) { a.citation_ids = {"c1"}; }), false},
      {"proposal call, answer recorded", &edited.state, "submit_proposal", proposal_args, answer,
       false},
      {"answer as recorded", &unchanged, "submit_answer", answer_args, answer, true},
      {"answer with other citations", &unchanged, "submit_answer", answer_args,
       core::SubmitAnswerAction{"Yes", {}}, false},
      {"answer not offered", &unchanged, "submit_answer", answer_args, answer, false},
      {"no changes, draft untouched", &unchanged, "finish_without_changes",
       R"({"reason":" fine ","status":"no_changes_needed"})", core::CompleteNoChangesAction{"fine"},
       true},
      {"no changes, draft edited", &edited.state, "finish_without_changes",
       R"({"reason":"fine","status":"no_changes_needed"})", core::CompleteNoChangesAction{"fine"},
       false},
      {"no changes, other reason", &unchanged, "finish_without_changes",
       R"({"reason":"fine","status":"no_changes_needed"})", core::CompleteNoChangesAction{"ok"},
       false},
      {"pause as recorded, draft edited", &edited.state, "finish_without_changes",
       R"({"reason":"need data","status":"insufficient_context"})",
       core::PauseInsufficientContextAction{"need data"}, true},
      {"pause recorded as no changes", &unchanged, "finish_without_changes",
       R"({"reason":"need data","status":"insufficient_context"})",
       core::CompleteNoChangesAction{"need data"}, false},
      {"arguments that no longer decode", &unchanged, "finish_without_changes",
       R"({"reason":"fine"})", core::CompleteNoChangesAction{"fine"}, false},
      {"a reading tool", &unchanged, "read_blocks", R"({"blockIds":["b1"]})",
       core::CompleteNoChangesAction{"fine"}, false},
  };
  for (const Case& c : cases) {
    std::vector<std::string> set = offered;
    // The case is found by its label. If the label changed only in the table, submit_answer would
    // stay offered and the call would match, against the expected false.
    if (std::string_view(c.what) == "answer not offered") std::erase(set, "submit_answer");
    auto call = tool_call("call_1", c.name, c.arguments);
    EXPECT_EQ(terminal_action_matches_call(*c.state, call, set, c.action), c.matches) << c.what;
    // Both drafts are valid: taken as those of checked states, each case answers the same.
    EXPECT_EQ(terminal_action_matches_call(*c.state, call, set, c.action, true), c.matches)
        << c.what << ", as a checked state";
  }
}

}  // namespace
}  // namespace orbel::desktop::agent
