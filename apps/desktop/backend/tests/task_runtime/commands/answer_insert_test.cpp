// Inserting a discussion answer into a document as a pending proposal of a new edit task.

#include "task_runtime/commands/answer_insert_internal.hpp"

#include <gtest/gtest.h>

#include "orbel/core/agent/task_scope.hpp"
#include "task_runtime/commands/proposal_commands_internal.hpp"
#include "task_runtime/commands/task_commands_test_support.hpp"

namespace orbel::desktop::task_runtime {
namespace {

using storage::TaskDetail;

using core::TaskState;
using testing::expect_refused;

// A test stores a discussion first and then calls request_for(), which also leaves the anchor,
// revision and message id it used in the fields below, so that later assertions can compare
// against exactly what was sent.
class AnswerInsertTest : public testing::TaskCommandsTest {
 protected:
  // The request inserting the discussion's last message after d1's second block, as the user
  // saw d1 now.
  AnswerInsertRequest request_for(const TaskDetail& talk) {
    // The document is read anew on each call, so a request built after a change carries the
    // current revision and hash. Block 1 is "beta", which has a block after it; an insertion that
    // merely appended at the end of the document would be noticed.
    anchor_ = document().blocks[1];
    revision_ = document().revision;
    message_id_ = talk.messages.back().message_id;
    return {talk.task.task_id, message_id_, "d1", revision_, anchor_.id, anchor_.content_hash};
  }

  // Text of n paragraphs separated by blank lines: paragraphs(2) is "段落 0\n\n段落 1\n\n". The blank
  // line at the end adds no further block, since sixteen paragraphs are expected to fit a limit of
  // sixteen.
  static std::string paragraphs(int n) {
    std::string text;
    for (int i = 0; i < n; ++i) text += "段落 " + std::to_string(i) + "\n\n";
    return text;
  }

  // These three stay at their defaults until request_for() runs, and every further call overwrites
  // them.
  core::Block anchor_;
  std::int64_t revision_ = 0;
  std::string message_id_;
};

TEST_F(AnswerInsertTest, TheAnswerBecomesAPendingChainAfterTheAnchor) {
  const std::string answer = "第一段\n\n第二段";
  const TaskDetail talk = answered_conversation("talk-1", answer);
  auto inserted = create_answer_insert_task_body(state(), request_for(talk));
  ASSERT_TRUE(inserted) << inserted.error().message;

  EXPECT_EQ(inserted->task.status, TaskState::AwaitingReview);
  EXPECT_EQ(inserted->task.task_purpose, core::TaskPurpose::Edit);
  EXPECT_EQ(inserted->task.scope.instruction, "插入讨论回答");
  ASSERT_TRUE(inserted->task.scope.conversation_seed);
  // The seed names the message and the hash of its whole text, before it is split into paragraphs,
  // which ties the edit task to the exact answer it came from.
  EXPECT_EQ(*inserted->task.scope.conversation_seed,
            (core::ConversationSeed{"talk-1", message_id_, core::sha256_hex_of_str(answer)}));
  ASSERT_EQ(inserted->messages.size(), 2u);
  EXPECT_EQ(inserted->messages[1].content, "已按原样生成插入预览，等待你的审阅。");

  ASSERT_EQ(inserted->proposals.size(), 1u);
  const auto& ops = inserted->proposals[0].proposal.operations;
  ASSERT_EQ(ops.size(), 2u);
  const auto& first = std::get<core::InsertBlock>(ops[0]);
  const auto& second = std::get<core::InsertBlock>(ops[1]);
  // The operations form a chain: the first hangs on the anchor, the second on the block that the
  // first inserts. If both hung on the anchor, the second paragraph would land directly after
  // "beta" and push the first one down, reversing the answer.
  EXPECT_EQ(first.after_block_id, anchor_.id);
  EXPECT_EQ(first.expected_after_hash, anchor_.content_hash);
  EXPECT_EQ(second.after_block_id, first.block.id);
  // This hash belongs to a block that does not exist in the document yet, so the second operation
  // can match only once the first has been applied.
  EXPECT_EQ(second.expected_after_hash, first.block.content_hash);
  // The discussion itself is left as it was.
  EXPECT_EQ(detail("talk-1").task.status, TaskState::Paused);

  // Accepting the proposal shows that the chain really applies to the stored document, with the
  // anchor hashes the insert task recorded.
  auto accepted = accept_task_proposal_body(state(), inserted->task.task_id,
                                            inserted->proposals[0].proposal.id);
  ASSERT_TRUE(accepted) << accepted.error().message;
  std::vector<std::string> texts;
  for (const core::Block& b : accepted->document.blocks) texts.push_back(b.content);
  EXPECT_EQ(texts, (std::vector<std::string>{"alpha", "beta", "第一段", "第二段", "gamma"}));
}

TEST_F(AnswerInsertTest, SixteenBlocksFitAndSeventeenDoNot) {
  const TaskDetail sixteen = answered_conversation("talk-16", paragraphs(16));
  // The proposal made here stays pending and leaves d1 as it is, so the second request below is
  // built on the same document and differs just in its paragraph count.
  EXPECT_TRUE(create_answer_insert_task_body(state(), request_for(sixteen)).has_value());
  const TaskDetail seventeen = answered_conversation("talk-17", paragraphs(17));
  expect_refused(create_answer_insert_task_body(state(), request_for(seventeen)),
                 "ANSWER_INSERT_TOO_LARGE", "一次最多插入 16 个段落");
}

TEST_F(AnswerInsertTest, RefusalsOfTheAnswerAndTheTarget) {
  const TaskDetail talk = answered_conversation("talk-1", "答复");
  edit_with_proposal("edit-1");

  // Static storage lets the lambda in the last case use it without a capture.
  static const std::string kOtherHash(64, '0');
  struct Case {
    const char* name;
    // Applied to a request that is valid as built, so the fields a case changes are what causes
    // its refusal.
    std::function<void(AnswerInsertRequest&)> change;
    std::string_view code;
    std::string_view message;
  };
  const std::vector<Case> cases = {
      {"an edit task", [](auto& r) { r.conversation_task_id = "edit-1"; },
       "INVALID_CONVERSATION_SEED", "只能插入只读讨论中的回答"},
      {"the user's message", [&](auto& r) { r.message_id = talk.messages.front().message_id; },
       "INVALID_CONVERSATION_SEED", "找不到要插入的回答"},
      {"another revision, anchor gone too",
       [](auto& r) {
         // Both the revision and the anchor are wrong here, and the expected message is the one
         // about the revision. That pins the order of the checks: the revision is compared before
         // the anchor is looked up.
         r.expected_revision += 1;
         r.anchor_block_id = "gone";
       },
       "DOCUMENT_TASK_STALE", "文档内容已经变化，请重新选择插入位置"},
      {"a missing anchor", [](auto& r) { r.anchor_block_id = "gone"; }, "DOCUMENT_TASK_STALE",
       "插入位置已经不存在"},
      {"another anchor hash", [](auto& r) { r.expected_anchor_hash = kOtherHash; },
       "DOCUMENT_TASK_STALE", "插入位置内容已经变化，请重新选择"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Built again for each case, so no change carries over from the case before.
    AnswerInsertRequest request = request_for(talk);
    c.change(request);
    expect_refused(create_answer_insert_task_body(state(), request), c.code, c.message);
  }
  EXPECT_EQ(document().revision, revision_);
}

TEST_F(AnswerInsertTest, ADocumentOfAnotherWorkspaceIsRefused) {
  const TaskDetail talk = answered_conversation("talk-1", "答复");
  // The SELECT gives one row for each workspace already stored, so the fixed id 'w2' relies on
  // there being just one. It also supplies the timestamps.
  with_repo([&](storage::DocumentRepository& r) {
    if (!r.connection().exec(
            "INSERT INTO workspaces (id, name, is_default, created_at, updated_at) "
            "SELECT 'w2', 'Other', 0, created_at, updated_at FROM workspaces")) {
      throw std::runtime_error("workspace w2");
    }
    return agent::testing::store_paragraph_document(r, clock_, "w2-doc", "w2", {"x"});
  });
  const core::Document other = document("w2-doc");
  // Revision, anchor and hash are all taken from w2-doc itself, which leaves the workspace as the
  // one thing that does not match.
  expect_refused(create_answer_insert_task_body(
                     state(), {"talk-1", talk.messages.back().message_id, "w2-doc", other.revision,
                               other.blocks[0].id, other.blocks[0].content_hash}),
                 "INVALID_CONVERSATION_SEED", "回答和目标文档不属于同一工作区");
}

// A storage failure on the way fails the new task instead of leaving it queued or running until
// the next start (no job would ever run it): whether the attempt had begun or not.
TEST_F(AnswerInsertTest, AStorageFailureFailsTheNewTask) {
  struct Case {
    const char* name;
    const char* trigger;
    // 1 when the attempt had begun before the failure, 0 when it had not. It also makes the
    // discussion's id unique and picks out the failed task below.
    std::int64_t attempt;  // of the failed task
  };
  // Each trigger aborts one particular write: storing the proposal, or the update that raises the
  // attempt counter. Temporary triggers exist only for the connection that created them, so
  // with_repo must hand out the connection the command body uses.
  const Case cases[] = {
      {"proposal not stored after the attempt began",
       "CREATE TEMP TRIGGER refuse BEFORE INSERT ON task_proposals "
       "BEGIN SELECT RAISE(ABORT, 'proposal store unavailable'); END;",
       1},
      {"attempt could not begin",
       "CREATE TEMP TRIGGER refuse BEFORE UPDATE ON tasks WHEN NEW.attempt > OLD.attempt "
       "BEGIN SELECT RAISE(ABORT, 'attempts unavailable'); END;",
       0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string talk_id = std::string("talk-") + std::to_string(c.attempt);
    const TaskDetail talk = answered_conversation(talk_id, "答复");
    with_repo([&](storage::DocumentRepository& r) {
      if (!r.connection().exec(c.trigger)) throw std::runtime_error("trigger");
      return 0;
    });
    auto refused = create_answer_insert_task_body(state(), request_for(talk));
    // Dropped before any assertion, because a failed ASSERT leaves the test at once, and because
    // the next case creates a trigger of the same name.
    with_repo([&](storage::DocumentRepository& r) {
      if (!r.connection().exec("DROP TRIGGER temp.refuse")) throw std::runtime_error("drop");
      return 0;
    });
    ASSERT_FALSE(refused);
    // The store is shared by both cases, so in the second pass this also holds the discussion and
    // failed edit task of the first. The attempt number in the condition below tells the two
    // failed tasks apart.
    auto all = with_repo([&](storage::DocumentRepository& r) {
      return agent::testing::must(storage::list_task_ids(r, workspace_, std::string("d1")));
    });
    // Points into the list above, which has to stay alive and unchanged while it is used.
    const TaskDetail* inserted = nullptr;
    for (const TaskDetail& d : all) {
      if (d.task.task_purpose == core::TaskPurpose::Edit &&
          d.task.status == TaskState::Failed && d.task.attempt == c.attempt) {
        inserted = &d;
      }
    }
    ASSERT_NE(inserted, nullptr);
    EXPECT_TRUE(inserted->proposals.empty());
    // The task that had begun records the same message that the caller receives. For the attempt
    // that never began, the stored error is left unchecked.
    if (c.attempt == 1) {
      EXPECT_EQ(inserted->task.last_error, refused.error().message);
    }
  }
}

}  // namespace
}  // namespace orbel::desktop::task_runtime
