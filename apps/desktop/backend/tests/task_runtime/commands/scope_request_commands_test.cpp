// Approving, answering only and cancelling a discussion's request for write scope.

#include "task_runtime/commands/scope_request_commands_internal.hpp"

#include <gtest/gtest.h>

#include "task_runtime/commands/task_commands_test_support.hpp"
#include "task_runtime/rules/selection_checks_internal.hpp"
#include "task_runtime/scheduler/agent_task_scheduler.hpp"

namespace orbel::desktop::task_runtime {
namespace {

using storage::TaskDetail;

using core::ScopeRequestStatus;
using core::TaskState;
using core::WriteScopeRequestKind;
using testing::expect_refused;
using testing::must;

// Expected both for a discussion that never asked for write scope and for one whose request was
// already approved; the command does not tell the two apart.
constexpr std::string_view kNoPendingRequest = "当前没有待确认的修改权限请求";

using ScopeRequestCommandsTest = testing::TaskCommandsTest;

TEST_F(ScopeRequestCommandsTest, ApprovalCreatesTheChildEditTaskAndCompletesTheDiscussion) {
  const core::Document d = document();
  // The request names only the second block, "beta", so the child's write scope below must hold
  // that one id and not the whole document that the discussion was about.
  const TaskDetail parent =
      requesting_conversation("talk-1", WriteScopeRequestKind::EditBlocks, {d.blocks[1].id}, {});
  auto child = approve_agent_scope_request_body(state(), "talk-1", std::nullopt);
  ASSERT_TRUE(child) << child.error().message;

  EXPECT_NE(child->task.task_id, "talk-1");
  EXPECT_EQ(child->task.status, TaskState::Queued);
  EXPECT_EQ(child->task.task_purpose, core::TaskPurpose::Edit);
  EXPECT_EQ(child->task.primary_document_id, "d1");
  // The discussion has a single user turn here, so its first message is also the latest one.
  // TheInstructionIsTheLatestUserTurn covers the case where they differ.
  EXPECT_EQ(child->task.scope.instruction, parent.messages.front().content);
  EXPECT_EQ(child->task.scope.write_scope.block_ids, std::vector<std::string>{d.blocks[1].id});
  // The child reads exactly what the discussion read.
  EXPECT_EQ(child->task.scope.read_scope, parent.task.scope.read_scope);

  // Reads the discussion again, because approval changes two tasks while the body returns only the
  // child. The settled request keeps the child's id, which links the discussion to the edit that
  // came out of it.
  const TaskDetail after = detail("talk-1");
  EXPECT_EQ(after.task.status, TaskState::Completed);
  EXPECT_EQ(after.scope_request->status, ScopeRequestStatus::Approved);
  EXPECT_EQ(after.scope_request->child_task_id, child->task.task_id);

  // A second approval finds no pending request, so one request cannot produce two child tasks.
  expect_refused(approve_agent_scope_request_body(state(), "talk-1", std::nullopt),
                 "INVALID_SCOPE_REQUEST", kNoPendingRequest);
}

TEST_F(ScopeRequestCommandsTest, AnInsertionTakesTheCommandsAnchorOverTheRequests) {
  const core::Document d = document();
  requesting_conversation("talk-1", WriteScopeRequestKind::InsertAfterAnchor, {}, d.blocks[0].id);
  // The request proposes the first block as anchor and the command passes the third: the command's
  // choice wins.
  auto child = approve_agent_scope_request_body(state(), "talk-1", d.blocks[2].id);
  ASSERT_TRUE(child) << child.error().message;
  EXPECT_EQ(child->task.scope.write_scope.insert_after_block_id, d.blocks[2].id);

  // The first request is settled by now, so a second discussion is needed. Approved without an
  // anchor, it falls back to the one in its request, the first block.
  requesting_conversation("talk-2", WriteScopeRequestKind::InsertAfterAnchor, {}, d.blocks[0].id);
  auto own = approve_agent_scope_request_body(state(), "talk-2", std::nullopt);
  ASSERT_TRUE(own) << own.error().message;
  EXPECT_EQ(own->task.scope.write_scope.insert_after_block_id, d.blocks[0].id);
}

TEST_F(ScopeRequestCommandsTest, AnEditOfTheWholeDocumentCoversEveryBlock) {
  // The request lists no block ids; for this kind the write scope is filled from the document
  // itself.
  requesting_conversation("talk-1", WriteScopeRequestKind::EditDocument, {}, {});
  auto child = approve_agent_scope_request_body(state(), "talk-1", std::nullopt);
  ASSERT_TRUE(child) << child.error().message;
  std::vector<std::string> all;
  for (const core::Block& b : document().blocks) all.push_back(b.id);
  // Comparing vectors checks the order as well: the ids must come in document order.
  EXPECT_EQ(child->task.scope.write_scope.block_ids, all);
}

TEST_F(ScopeRequestCommandsTest, TheInstructionIsTheLatestUserTurn) {
  answered_conversation("talk-1", "第一次答复");
  with_repo([&](storage::DocumentRepository& r) {
    // The text passed here starts a new attempt with a second user turn, whereas the fixture's
    // begin passes std::nullopt and adds none.
    return must(storage::begin_task_attempt(r, "talk-1", std::string("请把第二段改短")));
  });
  // Built by hand because requesting_conversation would create a discussion of its own with a
  // single user turn, and this test needs the request to follow the second one.
  core::TaskScopeRequest request;
  request.request_id = core::new_uuid_v7_string();
  request.task_id = "talk-1";
  request.kind = WriteScopeRequestKind::EditBlocks;
  request.document_id = "d1";
  request.block_ids = {document().blocks[1].id};
  request.reason = "需要修改第二段";
  request.created_at = clock_.now();
  with_repo([&](storage::DocumentRepository& r) {
    return must(storage::request_write_scope(r, request));
  });
  auto child = approve_agent_scope_request_body(state(), "talk-1", std::nullopt);
  ASSERT_TRUE(child) << child.error().message;
  // The discussion opened with "总结这篇笔记". An instruction taken from the first message would carry
  // that older text into the edit; the child's own first message must match the newer one too.
  EXPECT_EQ(child->task.scope.instruction, "请把第二段改短");
  EXPECT_EQ(child->messages.front().content, "请把第二段改短");
}

// A discussion started on a text selection may be granted an edit of exactly that selection.
TEST_F(ScopeRequestCommandsTest, ASelectionEditKeepsTheFrozenSelection) {
  const core::Document d = document();
  // Offsets 1 to 3 of "beta" select "et". The input also carries the document's revision and the
  // block's hash, which tie the offsets to the text they were chosen in.
  BlockTaskSelectionInput selection{d.revision, {{d.blocks[1].id, d.blocks[1].content_hash, 1, 3}}};
  auto scope =
      testing::must_ok(check_new_task_scope("talk-1", "这里说的是什么", d, selection, clock_));
  // The record is kept so that the child's read scope can be compared with it at the end. The
  // fixture's conversation builders use a scope over the whole document, so this discussion is put
  // together step by step.
  auto record = testing::must_ok(new_task_record(workspace_, "d1", std::move(scope),
                                                 core::TaskExecutionMode::FastEdit,
                                                 core::TaskPurpose::Conversation, clock_));
  create(record);
  begin("talk-1");
  core::TaskScopeRequest request;
  request.request_id = core::new_uuid_v7_string();
  request.task_id = "talk-1";
  request.kind = WriteScopeRequestKind::EditSelection;
  request.document_id = "d1";
  // The request names the block but no offsets, so the range 1 to 3 checked below can only come
  // from the selection that the discussion froze.
  request.block_ids = {d.blocks[1].id};
  request.reason = "需要改写选中的文字";
  request.created_at = clock_.now();
  with_repo([&](storage::DocumentRepository& r) {
    return must(storage::request_write_scope(r, request));
  });
  auto child = approve_agent_scope_request_body(state(), "talk-1", std::nullopt);
  ASSERT_TRUE(child) << child.error().message;
  // Both assertions guard the accesses after them: the snapshot is optional, and its first block
  // is read by index.
  ASSERT_TRUE(child->task.scope.selection_snapshot);
  ASSERT_EQ(child->task.scope.selection_snapshot->blocks.size(), 1u);
  EXPECT_EQ(child->task.scope.selection_snapshot->blocks[0].start, 1u);
  EXPECT_EQ(child->task.scope.selection_snapshot->blocks[0].end, 3u);
  EXPECT_EQ(child->task.scope.read_scope, record.scope.read_scope);
}

TEST_F(ScopeRequestCommandsTest, RefusedApprovalsLeaveTheRequestPending) {
  // The document moved on since the discussion froze it.
  requesting_conversation("talk-stale", WriteScopeRequestKind::EditBlocks,
                          {document().blocks[0].id}, {});
  // The request concerns the first block and the edit the third, yet approval is refused: the
  // discussion's scope depends on the document as a whole. The request has to be made before the
  // edit, or it would be based on the new state.
  edit_block(2, "gamma, edited");
  auto stale = approve_agent_scope_request_body(state(), "talk-stale", std::nullopt);
  ASSERT_FALSE(stale);
  EXPECT_EQ(stale.error().code, "STALE_TASK_SCOPE");
  // A refused approval settles nothing: the request stays open and the discussion stays paused, so
  // the user can still choose to get an answer only or to cancel.
  EXPECT_EQ(detail("talk-stale").scope_request->status, ScopeRequestStatus::Pending);
  EXPECT_EQ(detail("talk-stale").task.status, TaskState::Paused);

  // A discussion without any request.
  answered_conversation("talk-none", "答复");
  expect_refused(approve_agent_scope_request_body(state(), "talk-none", std::nullopt),
                 "INVALID_SCOPE_REQUEST", kNoPendingRequest);
}

TEST_F(ScopeRequestCommandsTest, AnswerOnlyQueuesTheDiscussionAgainWithoutANewTurn) {
  // The detail is kept for its message count: answering only must put the discussion back in the
  // queue without adding a user turn.
  const TaskDetail parent = requesting_conversation("talk-1", WriteScopeRequestKind::EditBlocks,
                                                    {document().blocks[0].id}, {});
  auto queued = answer_agent_scope_request_body(state(), "talk-1");
  ASSERT_TRUE(queued) << queued.error().message;
  EXPECT_EQ(queued->task.status, TaskState::Queued);
  EXPECT_EQ(queued->scope_request->status, ScopeRequestStatus::AnswerOnly);
  EXPECT_EQ(queued->messages.size(), parent.messages.size());

  // The scheduler's runner takes it up as the conversation run it asks for.
  std::vector<std::string> ran;
  AgentTaskRuns runs;
  auto record = [&](std::string name) {
    return [&ran, name, this](std::string_view id) -> commands::Result<TaskDetail> {
      ran.push_back(name + ":" + std::string(id));
      return detail(std::string(id));
    };
  };
  runs.conversation = record("conversation");
  runs.intent = record("intent");
  runs.edit = record("edit");
  ASSERT_TRUE(run_queued_task(state(), runs, "talk-1", AgentTaskJobKind::Conversation));
  // Each of the three runs would leave its own name in the list, so this also shows that neither
  // the intent run nor the edit run was started.
  EXPECT_EQ(ran, std::vector<std::string>{"conversation:talk-1"});

  // Nothing pending any more: the repository's not-found, and the task stays queued.
  EXPECT_EQ(answer_agent_scope_request_body(state(), "talk-1").error().code, "NOT_FOUND");
  EXPECT_EQ(detail("talk-1").task.status, TaskState::Queued);
}

TEST_F(ScopeRequestCommandsTest, CancellingTheRequestCancelsTheDiscussion) {
  requesting_conversation("talk-1", WriteScopeRequestKind::EditBlocks, {document().blocks[0].id},
                          {});
  auto cancelled = cancel_agent_scope_request_body(state(), "talk-1");
  ASSERT_TRUE(cancelled) << cancelled.error().message;
  EXPECT_EQ(cancelled->task.status, TaskState::Cancelled);
  EXPECT_EQ(cancelled->scope_request->status, ScopeRequestStatus::Cancelled);
  // Once cancelled, the request can no longer be answered, and the attempt must not put the
  // discussion back in the queue; the last check reads the stored state to confirm it.
  EXPECT_FALSE(answer_agent_scope_request_body(state(), "talk-1").has_value());
  EXPECT_EQ(detail("talk-1").task.status, TaskState::Cancelled);
}

}  // namespace
}  // namespace orbel::desktop::task_runtime
