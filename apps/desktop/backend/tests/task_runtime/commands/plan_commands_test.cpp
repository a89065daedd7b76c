// The plan of a document task and its JSON form, and continue and retry: the job kind each
// queued attempt gets and what a refused one leaves unchanged.

#include "task_runtime/commands/plan_commands_internal.hpp"

#include <gtest/gtest.h>

#include <string>
#include <variant>
#include <vector>

#include "orbel/storage/tasks/task_conversations.hpp"
#include "orbel/storage/tasks/task_messages.hpp"
#include "task_runtime/commands/task_commands_test_support.hpp"

namespace orbel::desktop::task_runtime {
namespace {

using agent::testing::must;
using core::TaskState;
using storage::TaskDetail;
using testing::must_ok;

// Compared as part of the serialized plan, so it has to match the command's wording byte for byte.
constexpr std::string_view kRewriteReason = "改写、缩短和扩写会修改已有内容，请先选择目标段落";

// The helpers bring a stored task into the state that continue or retry starts from. The tests
// then look at the returned job kind and at the task as stored.
class PlanCommandsTest : public testing::TaskCommandsTest {
 protected:
  // The expected JSON of one anchor, written by hand with its keys in the serializer's order.
  // Nothing is escaped, so the excerpt must not contain quotes, backslashes or control characters.
  std::string anchor_json(const core::Block& block, const std::string& excerpt) {
    return R"({"blockId":")" + block.id + R"(","version":)" + std::to_string(block.version) +
           R"(,"hash":")" + block.content_hash + R"(","kind":"paragraph","excerpt":")" + excerpt +
           R"("})";
  }

  // The task's attempt begins and fails.
  void fail(const std::string& task_id) {
    // The attempt has to begin first, so that the task fails out of a run, as it would after a
    // real model error.
    begin(task_id);
    with_repo([&](storage::DocumentRepository& r) {
      return must(storage::fail_task(r, task_id, "模型调用失败"));
    });
  }

  // A user message appended to the task at the clock's current time.
  void append_user_message(const std::string& task_id, const std::string& text) {
    with_repo([&](storage::DocumentRepository& r) {
      // The stored sequence is read first, so that the new message follows the ones already there.
      const std::int64_t sequence =
          must(storage::last_task_message_sequence(r.connection(), task_id));
      must(storage::insert_task_message(
          r.connection(), must(storage::new_task_message(clock_, task_id, sequence,
                                                         core::TaskMessageRole::User, text))));
      return 0;
    });
  }

  // A discussion whose request for write scope the user settled as answer-only `later_ns`
  // after its messages were written (on a whole second).
  void answered_only_conversation(const std::string& task_id, std::int64_t later_ns) {
    // Moves the clock to the next whole second: from 0.25 s past a second it advances 750,000,000
    // ns. If it already stands on a whole second, it advances a full one.
    clock_.advance(1'000'000'000 - clock_.now().subsec_nanos());
    requesting_conversation(task_id, core::WriteScopeRequestKind::EditBlocks, {"d1-b0"},
                            std::nullopt);
    // The messages are written by now, so this sets the exact distance between them and the
    // resolution.
    clock_.advance(later_ns);
    with_repo([&](storage::DocumentRepository& r) {
      return must(storage::answer_write_scope_request(r, task_id));
    });
  }
};

TEST_F(PlanCommandsTest, ReadyPlanAnchorsEveryBlockAndPrefersTheNamedOne) {
  const core::Document d = document();
  struct Case {
    const char* name;
    std::optional<std::string> preferred;
    std::size_t anchor;
  };
  // Blocks count from 0, so anchor 2 is "gamma", the last one. It is used without a preference and
  // also when the preferred id is not in the document, which is not an error.
  for (const Case& c : {Case{"preferred block", "d1-b1", 1}, Case{"no preference", std::nullopt, 2},
                        Case{"preferred block not in the document", "elsewhere", 2}}) {
    SCOPED_TRACE(c.name);
    auto plan = plan_document_task_body(state(), " d1 ", "在后面补充一段例子", c.preferred);
    ASSERT_TRUE(plan) << plan.error().message;
    const auto* ready = std::get_if<DocumentTaskReady>(&*plan);
    ASSERT_NE(ready, nullptr);
    EXPECT_EQ(ready->anchor.block_id, d.blocks[c.anchor].id);
    EXPECT_EQ(ready->anchors.size(), 3u);
    const std::vector<std::string> texts{"alpha", "beta", "gamma"};
    // Compared as text, so key order counts too. The chosen anchor appears twice: on its own, and
    // at its place in the list, which stays in document order whichever block was preferred.
    EXPECT_EQ(serialize_document_task_plan(*plan),
              R"({"kind":"ready","expectedRevision":)" + std::to_string(d.revision) +
                  R"(,"readBlockCount":3,"anchor":)" +
                  anchor_json(d.blocks[c.anchor], texts[c.anchor]) + R"(,"anchors":[)" +
                  anchor_json(d.blocks[0], "alpha") + "," + anchor_json(d.blocks[1], "beta") + "," +
                  anchor_json(d.blocks[2], "gamma") + R"(],"operation":"insertAfter"})");
  }
}

TEST_F(PlanCommandsTest, AnEmptyLastBlockIsShownAsAnEmptyParagraph) {
  // The block stays in the document with no content. Its excerpt becomes a placeholder, while the
  // plan still anchors on it by its id.
  edit_block(2, "");
  auto plan = plan_document_task_body(state(), "d1", "在文末补充总结", std::nullopt);
  ASSERT_TRUE(plan) << plan.error().message;
  const auto& ready = std::get<DocumentTaskReady>(*plan);
  EXPECT_EQ(ready.anchor.block_id, "d1-b2");
  EXPECT_EQ(ready.anchor.excerpt, "（空段落）");
}

TEST_F(PlanCommandsTest, RewritingNeedsABlockSelectionEvenWithAPlaceToInsert) {
  // The instruction asks for a rewrite and also names a place to insert, and a preferred block is
  // given as well. The rewrite decides: no anchor is offered.
  auto plan = plan_document_task_body(state(), "d1", "改写第二段，然后插入到第二段后面", "d1-b1");
  ASSERT_TRUE(plan) << plan.error().message;
  EXPECT_EQ(serialize_document_task_plan(*plan), R"({"kind":"requiresBlockSelection","reason":")" +
                                                     std::string(kRewriteReason) + R"("})");
}

TEST_F(PlanCommandsTest, PlanRefusals) {
  testing::expect_refused(plan_document_task_body(state(), " ", "补充一段", std::nullopt),
                          "INVALID_DOCUMENT_TASK", "当前文档 ID 无效");
  // U+3000 is the ideographic space. An instruction made of it alone is refused, so trimming that
  // knows just ASCII spaces would not be enough here.
  auto refused = plan_document_task_body(state(), "d1", "\u3000", std::nullopt);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code, "INVALID_DOCUMENT_TASK");
  testing::expect_refused(plan_document_task_body(state(), "nope", "补充一段", std::nullopt),
                          "INVALID_DOCUMENT_TASK", "当前文档不存在、不可用、为空或包含损坏内容");
}

TEST_F(PlanCommandsTest, ContinueQueuesTheNewTurnWithTheKindOfItsPurpose) {
  answered_conversation("conv", "回答一");
  auto continued = continue_task_body(state(), "conv", "  再详细一点  ");
  ASSERT_TRUE(continued) << continued.error().message;
  // A conversation goes on as an intent task, which may still become an edit.
  EXPECT_EQ(continued->kind, AgentTaskJobKind::Intent);
  EXPECT_EQ(continued->detail.task.status, TaskState::Queued);
  EXPECT_EQ(continued->detail.messages.back().content, "再详细一点");
  EXPECT_EQ(continued->detail.messages.back().role, core::TaskMessageRole::User);

  edit_with_proposal("edit");
  continued = continue_task_body(state(), "edit", "更短一些");
  ASSERT_TRUE(continued) << continued.error().message;
  EXPECT_EQ(continued->kind, AgentTaskJobKind::Edit);
  EXPECT_EQ(continued->detail.task.status, TaskState::Queued);
  // The proposal was made for the earlier turn. Continuing retires it, so it does not stay open
  // for review beside the result of the new attempt.
  EXPECT_EQ(continued->detail.proposals[0].status, storage::TaskProposalStatus::Superseded);
}

TEST_F(PlanCommandsTest, RefusedContinueAndRetryChangeNothing) {
  answered_conversation("external", "回答", testing::kExternalAgent);
  requesting_conversation("pending", core::WriteScopeRequestKind::EditBlocks, {"d1-b0"},
                          std::nullopt);
  // Whole details are kept, so the comparison at the end notices a change in status, messages,
  // proposals or attempt alike.
  const TaskDetail external = detail("external");
  const TaskDetail pending = detail("pending");

  testing::expect_refused(continue_task_body(state(), "external", "继续"), "PERMISSION_DENIED",
                          "外部 Agent 提案不能继续、重试或通过 AI Gateway 执行。");
  testing::expect_refused(retry_task_body(state(), "external"), "PERMISSION_DENIED",
                          "外部 Agent 提案不能继续、重试或通过 AI Gateway 执行。");
  // This discussion still waits for the user to settle its request for write scope, and cannot go
  // on before that.
  auto refused = continue_task_body(state(), "pending", "继续");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code, "INVALID_TASK_STATE");
  refused = retry_task_body(state(), "missing");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code, "NOT_FOUND");
  // The same waiting task, but now the blank text is what gets refused: the instruction is checked
  // before the task's state.
  testing::expect_refused(continue_task_body(state(), "pending", " "), "INVALID_TASK",
                          "继续任务的指令不能为空、不能包含空字符，且不能超过 4000 字符");
  EXPECT_EQ(detail("external"), external);
  EXPECT_EQ(detail("pending"), pending);
}

TEST_F(PlanCommandsTest, RetryKindFollowsPurpose) {
  const core::Document d = document();
  // Stored directly as an edit task with the first block selected, so its purpose is Edit from the
  // beginning and a retry must not turn it into an intent job.
  create(must_ok(new_task_record(
      workspace_, "d1",
      must_ok(collect_selection_blocks("edit", "改写第一段", d, {d.blocks[0].id}, clock_)),
      core::TaskExecutionMode::FastEdit, core::TaskPurpose::Edit, clock_)));
  fail("edit");
  auto retried = retry_task_body(state(), "edit");
  ASSERT_TRUE(retried) << retried.error().message;
  EXPECT_EQ(retried->kind, AgentTaskJobKind::Edit);
  EXPECT_EQ(retried->detail.task.status, TaskState::Queued);

  // A conversation without any request for write scope, in contrast to the answer-only ones in the
  // next test.
  create(conversation_record("plain"));
  fail("plain");
  retried = retry_task_body(state(), "plain");
  ASSERT_TRUE(retried) << retried.error().message;
  EXPECT_EQ(retried->kind, AgentTaskJobKind::Intent);
}

// A retry keeps to the user's answer-only choice while every message is older than that choice. A
// message at the time of the choice or later means that the conversation went on, and the retry is
// an intent job again.
TEST_F(PlanCommandsTest, AnswerOnlyRetryRunsAsAConversationUntilTheConversationGoesOn) {
  struct Case {
    const char* name;
    // Measured from the messages, which stand on a whole second.
    std::int64_t resolved_after_ns;
    bool message_at_resolution;
    AgentTaskJobKind kind;
  };
  // With messages at second S, the second case resolves at S + 0.5 s: compared in whole seconds
  // the two would tie, and the retry would wrongly become an intent job. In the third case the
  // added message and the resolution share the time S + 2 s, and that tie counts as the
  // conversation going on.
  const Case cases[] = {
      {"nothing after the choice", 2'000'000'000, false, AgentTaskJobKind::Conversation},
      // The same second as the messages: the sub-second part decides they came before.
      {"resolved later within the second", 500'000'000, false, AgentTaskJobKind::Conversation},
      {"a message at the very resolution time", 2'000'000'000, true, AgentTaskJobKind::Intent},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // All cases share one store, so each needs its own id.
    const std::string id = "ask-" + std::to_string(n++);
    answered_only_conversation(id, c.resolved_after_ns);
    // The clock has not moved since the request was resolved, so this message gets exactly the
    // resolution time.
    if (c.message_at_resolution) append_user_message(id, "还有一个问题");
    const TaskDetail before = detail(id);
    // Makes sure the setup really left a resolved request, and guards the dereference in the next
    // check.
    ASSERT_TRUE(before.scope_request && before.scope_request->resolved_at);
    ASSERT_EQ(before.scope_request->status, core::ScopeRequestStatus::AnswerOnly);
    auto retried = retry_task_body(state(), id);
    ASSERT_TRUE(retried) << retried.error().message;
    EXPECT_EQ(retried->kind, c.kind);
    EXPECT_EQ(retried->detail.task.status, TaskState::Queued);
  }
}

}  // namespace
}  // namespace orbel::desktop::task_runtime
