// Accepting and rejecting proposals, with the selection check of exact-selection tasks, and the
// refusal of every changing task command for tasks of an external agent.

#include "task_runtime/commands/proposal_commands_internal.hpp"

#include <gtest/gtest.h>

#include <functional>

#include "task_runtime/commands/answer_insert_internal.hpp"
#include "task_runtime/commands/result_documents_internal.hpp"
#include "task_runtime/commands/scope_request_commands_internal.hpp"
#include "task_runtime/commands/task_commands_test_support.hpp"
#include "task_runtime/commands/task_reading_internal.hpp"

namespace orbel::desktop::task_runtime {
namespace {

using storage::TaskDetail;

using core::TaskState;
using storage::TaskProposalStatus;
using testing::expect_refused;

// Compared exactly with the message of each refused command in TasksOfAnExternalAgentAreOnlyRead,
// so the commands listed there must share this one wording, down to the final full stop.
constexpr std::string_view kExternalRefusal =
    "外部 Agent 提案不能继续、重试或通过 AI Gateway 执行。";

// Adds a task whose scope is a range of characters inside a block. The base fixture's
// edit_with_proposal freezes two whole blocks instead, so it cannot stand in for an
// exact-selection task here.
class ProposalCommandsTest : public testing::TaskCommandsTest {
 protected:
  // An edit task frozen on the text selection "alp" of d1's first block, still running.
  core::TaskRecord selection_task(const std::string& task_id,
                                  std::optional<std::string> primary = "d1") {
    const core::Document d = document();
    // The end offset is exclusive: 0 to 3 in "alpha" takes the characters at 0, 1 and 2, which
    // gives "alp".
    auto scope = testing::must_ok(
        build_text_selection_scope(task_id, "改写选中的文字", d, {{d.blocks[0].id, 0, 3}}, clock_));
    // The scope is built on d1 whatever the caller passes; `primary` sets only the record's target
    // document. With std::nullopt the task therefore has a frozen selection but names no document
    // to compare it with.
    auto record = testing::must_ok(new_task_record(workspace_, primary, std::move(scope),
                                                   core::TaskExecutionMode::FastEdit,
                                                   core::TaskPurpose::Edit, clock_));
    // The task has to be stored before begin can start an attempt by its id. No proposal is saved
    // for it, so the proposal ids the tests pass with this task are unknown to the repository.
    create(record);
    begin(task_id);
    return record;
  }
};

TEST_F(ProposalCommandsTest, AcceptAppliesTheProposalAndCompletesTheTask) {
  const TaskDetail pending = edit_with_proposal("edit-1", "ALPHA");
  const std::string proposal_id = pending.proposals[0].proposal.id;
  auto accepted = accept_task_proposal_body(state(), "edit-1", proposal_id);
  ASSERT_TRUE(accepted) << accepted.error().message;
  EXPECT_EQ(accepted->document.blocks[0].content, "ALPHA");
  // Reads d1 from the repository again, which shows that the accepted text was stored and not
  // merely placed in the returned result.
  EXPECT_EQ(document().blocks[0].content, "ALPHA");
  EXPECT_FALSE(accepted->change_id.empty());
  EXPECT_EQ(accepted->task.task.status, TaskState::Completed);
  EXPECT_EQ(accepted->task.proposals[0].status, TaskProposalStatus::Accepted);

  std::string json;
  // The two text checks below fix the order of the keys: `document` opens the object with its
  // `id`, and `changeId` is followed directly by `task`, whose own first key is again `task`.
  // Reordering the serializer's output breaks them even if the values stay right.
  serialize_accept_task_proposal_result(json, *accepted);
  EXPECT_TRUE(json.starts_with("{\"document\":{\"id\":\"d1\""));
  EXPECT_NE(json.find(",\"changeId\":\"" + accepted->change_id + "\",\"task\":{\"task\":"),
            std::string::npos);
}

TEST_F(ProposalCommandsTest, RejectPausesTheTaskAndLeavesTheDocument) {
  const TaskDetail pending = edit_with_proposal("edit-1", "ALPHA");
  auto rejected = reject_task_proposal_body(state(), "edit-1", pending.proposals[0].proposal.id);
  ASSERT_TRUE(rejected) << rejected.error().message;
  // Rejecting a proposal does not end the task: it is paused with a reason that tells this pause
  // from others, and only the proposal itself is settled.
  EXPECT_EQ(rejected->task.status, TaskState::Paused);
  EXPECT_EQ(rejected->task.pause_reason, "proposal_rejected");
  EXPECT_EQ(rejected->proposals[0].status, TaskProposalStatus::Rejected);
  EXPECT_EQ(document().blocks[0].content, "alpha");
}

TEST_F(ProposalCommandsTest, AcceptChecksAFrozenSelectionBeforeTheRepository) {
  selection_task("sel-1");
  // Unchanged selection: the check passes and the repository answers for the unknown proposal.
  auto untouched = accept_task_proposal_body(state(), "sel-1", "no-such-proposal");
  // The command has to fail, since the proposal does not exist, but with a code other than the
  // stale one. Together with the call after the edit this shows the order of the checks, because
  // both calls pass the same unknown id.
  ASSERT_FALSE(untouched);
  EXPECT_NE(untouched.error().code, "STALE_TASK_SELECTION");

  // The new text still has "alp" at offsets 0 to 3, yet the selection counts as changed. Matching
  // characters in the selected range are thus not enough for acceptance once the block around them
  // was edited.
  edit_block(0, "alpha, edited");
  expect_refused(accept_task_proposal_body(state(), "sel-1", "no-such-proposal"),
                 "STALE_TASK_SELECTION", "所选内容已发生变化，请重新选择后发起任务。");
  // Rejection never looks at the document.
  EXPECT_NE(reject_task_proposal_body(state(), "sel-1", "no-such-proposal").error().code,
            "STALE_TASK_SELECTION");
}

TEST_F(ProposalCommandsTest, ASelectionTaskWithoutATargetDocumentIsRefused) {
  // The missing target is reported although the proposal "p" does not exist either, so this
  // refusal also comes ahead of the proposal lookup.
  selection_task("sel-1", std::nullopt);
  expect_refused(accept_task_proposal_body(state(), "sel-1", "p"), "INVALID_TASK_SCOPE",
                 "精确选区任务缺少目标文档");
}

TEST_F(ProposalCommandsTest, AMissingTaskIsNotFoundBeforeAnyOriginCheck) {
  // The origin is part of the stored record, so without a record there is nothing to judge it by:
  // the answer must be NOT_FOUND and not PERMISSION_DENIED.
  EXPECT_EQ(accept_task_proposal_body(state(), "missing", "p").error().code, "NOT_FOUND");
  EXPECT_EQ(reject_task_proposal_body(state(), "missing", "p").error().code, "NOT_FOUND");
}

// Every command that changes a task or settles its outcome refuses an external agent's task and
// leaves it as it was; reading does not.
TEST_F(ProposalCommandsTest, TasksOfAnExternalAgentAreOnlyRead) {
  // The three tasks stand where the commands below would normally have something to work on: a
  // proposal awaiting review, an answered discussion and a pending scope request. That leaves the
  // origin as the reason for a refusal, not an unsuitable state.
  const TaskDetail edit = edit_with_proposal("ext-edit", "ALPHA", testing::kExternalAgent);
  const TaskDetail talk = answered_conversation("ext-talk", "答复", testing::kExternalAgent);
  requesting_conversation("ext-ask", core::WriteScopeRequestKind::EditBlocks,
                          {document().blocks[0].id}, std::nullopt, testing::kExternalAgent);
  const core::Document d = document();
  const std::string proposal_id = edit.proposals[0].proposal.id;

  struct Case {
    const char* name;
    std::function<std::optional<commands::CommandError>()> run;
  };
  // The bodies return results with different value types. Keeping only the error lets one table
  // hold them all; std::nullopt means that the command went through, which fails the case.
  auto error_of = [](const auto& result) -> std::optional<commands::CommandError> {
    if (result) return std::nullopt;
    return result.error();
  };
  // The cases run in this order on the same three stored tasks. The one with an unknown proposal
  // id expects the same refusal as its neighbour, so the origin must be checked before the
  // proposal is looked up.
  const std::vector<Case> cases = {
      {"accept",
       [&] { return error_of(accept_task_proposal_body(state(), "ext-edit", proposal_id)); }},
      {"accept, unknown proposal",
       [&] { return error_of(accept_task_proposal_body(state(), "ext-edit", "nope")); }},
      {"reject",
       [&] { return error_of(reject_task_proposal_body(state(), "ext-edit", proposal_id)); }},
      {"cancel", [&] { return error_of(cancel_task_body(state(), "ext-edit")); }},
      {"finish", [&] { return error_of(finish_conversation_task_body(state(), "ext-talk")); }},
      {"delete session", [&] { return error_of(delete_agent_session_body(state(), "ext-talk")); }},
      {"insert answer",
       [&] {
         // Passes the current revision of d1 and the current hash of its first block, so an
         // outdated anchor cannot be what refuses the insertion.
         return error_of(create_answer_insert_task_body(
             state(), {"ext-talk", talk.messages.back().message_id, "d1", d.revision,
                       d.blocks[0].id, d.blocks[0].content_hash}));
       }},
      {"save answer",
       [&] {
         return error_of(create_task_result_document_body(
             state(), "ext-talk", TaskResultAnswer{talk.messages.back().message_id}));
       }},
      {"save proposal",
       [&] {
         return error_of(create_task_result_document_body(state(), "ext-edit",
                                                          TaskResultProposal{proposal_id}));
       }},
      {"approve",
       [&] { return error_of(approve_agent_scope_request_body(state(), "ext-ask", {})); }},
      {"answer only",
       [&] { return error_of(answer_agent_scope_request_body(state(), "ext-ask")); }},
      {"cancel request",
       [&] { return error_of(cancel_agent_scope_request_body(state(), "ext-ask")); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto error = c.run();
    // Stops before the dereferences below if a command unexpectedly succeeded; the trace then
    // names the case.
    ASSERT_TRUE(error.has_value());
    EXPECT_EQ(error->code, "PERMISSION_DENIED");
    EXPECT_EQ(error->message, kExternalRefusal);
    EXPECT_FALSE(error->diagnostic_id.has_value());
  }
  // Checked after the whole table has run, so a change left behind by any of the commands shows
  // here: the tasks keep the states their builders gave them, and the request is still pending.
  EXPECT_EQ(detail("ext-edit").task.status, TaskState::AwaitingReview);
  EXPECT_EQ(detail("ext-talk").task.status, TaskState::Paused);
  EXPECT_EQ(detail("ext-ask").scope_request->status, core::ScopeRequestStatus::Pending);
  EXPECT_EQ(document().blocks.size(), 3u);
  EXPECT_TRUE(get_task_body(state(), "ext-edit").has_value());
}

}  // namespace
}  // namespace orbel::desktop::task_runtime
