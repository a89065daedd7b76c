/*
 * Drives conversation tasks through their life against a real database: answering with citations,
 * asking for write scope, resolving that request and deleting the session. Most tests start from
 * running_conversation, which leaves task "c1" running on its first attempt with source "s1"
 * frozen into its scope. An answer or a scope request moves the task out of running, so a test
 * that needs another turn has to put it back first. Several tests change rows with raw SQL to show
 * that an answer is stored only while the frozen scope still matches the database.
 */
#include "orbel/storage/tasks/task_conversations.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "../support/task_fixture.hpp"
#include "orbel/storage/sources/task_sources.hpp"
#include "orbel/storage/tasks/task_records.hpp"
#include "orbel/storage/tasks/task_scoped_reads.hpp"

namespace orbel::storage {
namespace {

using core::ScopeRequestStatus;
using core::TaskState;
using core::WriteScopeRequestKind;

class TaskConversationsTest : public testing::TaskFixture {
 protected:
  // A running conversation about d1 that froze source "s1".
  core::TaskRecord running_conversation(const std::string& id = "c1") {
    // The source is made once per test and kept, so a further task can freeze the same one.
    if (!source_) source_ = ready_source("s1");
    core::TaskRecord task = conversation_task(id);
    // Freezing fills in the task record, so it has to happen before create stores that record.
    freeze_source(task, *source_);
    create(task);
    auto begun = queue_or_begin(id);
    return begun.task;
  }
  TaskDetail queue_or_begin(const std::string& id) {
    // Nothing is queued here: the row is set to running directly and its attempt goes up by one,
    // from 0 to 1 for a new task.
    sql("UPDATE tasks SET status = 'running', attempt = attempt + 1 WHERE task_id = ?1", {id});
    auto detail = get_task_detail(repository_, id);
    // GoogleTest's ASSERT macros need a function returning void, so this helper throws to stop the
    // test.
    if (!detail) throw std::runtime_error(detail.error().debug_string());
    return *detail;
  }
  // Builds a citation that fits task "c1" and source "s1". The message id and attempt are left
  // unset, because saving the answer fills them in.
  core::TaskCitation citation(const std::string& id, const std::string& chunk,
                              std::string excerpt) {
    core::TaskCitation c;
    c.citation_id = id;
    c.task_id = "c1";
    c.source_file_id = "s1";
    c.chunk_id = chunk;
    // A test citing more than once has to number the later citations itself.
    c.sequence = 0;
    c.file_name = "s1.md";
    // Heading and page belong to the first chunk only. They must equal what the frozen chunk
    // holds, and a citation that leaves the heading out is refused.
    if (chunk == "s1-c0") {
      c.heading = "Intro";
      c.page_number = 3;
    }
    c.excerpt = std::move(excerpt);
    c.created_at = clock_.now();
    return c;
  }
  // The id is fixed to "r1", so a second request within one test must be given another.
  core::TaskScopeRequest request(WriteScopeRequestKind kind, std::vector<std::string> blocks) {
    core::TaskScopeRequest r;
    r.request_id = "r1";
    r.task_id = "c1";
    r.kind = kind;
    r.document_id = "d1";
    r.block_ids = std::move(blocks);
    r.reason = "needs an edit";
    r.created_at = clock_.now();
    return r;
  }
  std::optional<SourceFile> source_;
};

TEST_F(TaskConversationsTest, AnswerWithCitationsMarksTheSourceUsed) {
  running_conversation();
  std::vector<core::TaskCitation> citations = {citation("k1", "s1-c0", "of the report"),
                                               citation("k2", "s1-c1", "chunk 1")};
  // The helper gave both citations sequence 0, so the second is moved to 1.
  citations[1].sequence = 1;
  auto answered = save_conversation_answer(repository_, "c1", "The report says so.", citations);
  ASSERT_TRUE(answered) << answered.error().debug_string();
  EXPECT_EQ(answered->task.status, TaskState::Paused);
  // An answer does not finish the conversation; the task pauses until the user speaks again.
  EXPECT_EQ(answered->task.pause_reason, "waiting_for_user");
  ASSERT_EQ(answered->citations.size(), 2u);
  // The answer is appended as the last message and its citations are tied to that message's new
  // id.
  EXPECT_EQ(answered->citations[0].message_id, answered->messages.back().message_id);
  EXPECT_EQ(answered->citations[0].task_attempt, 1);
  ASSERT_EQ(answered->source_files.size(), 1u);
  EXPECT_EQ(answered->source_files[0].usage_status, SourceUsageStatus::Used);
  // The count reflects the two different chunks that were cited.
  EXPECT_EQ(answered->source_files[0].used_chunk_count, 2);

  // The chunks are asked for as c1, c0 but come back with c0 first, so callers must not match
  // results to their request by position.
  auto chunks =
      get_scoped_source_chunks(repository_, "c1", "s1", std::vector<std::string>{"s1-c1", "s1-c0"});
  ASSERT_TRUE(chunks) << chunks.error().debug_string();
  ASSERT_EQ(chunks->size(), 2u);
  EXPECT_EQ((*chunks)[0].id, "s1-c0");
  EXPECT_EQ(
      get_scoped_source_chunks(repository_, "c1", "s1", std::vector<std::string>{"s1-c1", "s1-c1"})
          .error()
          .message,
      "source chunk IDs must be non-empty and unique");
  auto measured = count_task_source_chunks(repository_, "c1");
  ASSERT_TRUE(measured) << measured.error().debug_string();
  EXPECT_EQ(measured->first, 2);
}

// The cases share one running task. That works because a refused answer stores nothing and leaves
// the status alone; a single accepted one would pause the task and upset the cases after it.
TEST_F(TaskConversationsTest, CitationRefusalsRollTheAnswerBack) {
  running_conversation();
  using Change = std::function<void(core::TaskCitation&)>;
  const struct {
    const char* name;
    Change change;
    std::string error;
  } cases[] = {
      {"excerpt in other case", [](core::TaskCitation& c) { c.excerpt = "OF THE REPORT"; },
       "invalid local content: citation source, locator, or excerpt does not match its frozen "
       "chunk"},
      {"heading left out", [](core::TaskCitation& c) { c.heading.reset(); },
       "invalid local content: citation source, locator, or excerpt does not match its frozen "
       "chunk"},
      {"old file name", [](core::TaskCitation& c) { c.file_name = "old.md"; },
       "invalid local content: citation source, locator, or excerpt does not match its frozen "
       "chunk"},
      {"a target block in a conversation",
       [](core::TaskCitation& c) { c.target_block_id = "d1-0"; },
       "invalid local content: conversation citations must belong to one assistant answer and "
       "cannot target a proposal"},
      {"another task", [](core::TaskCitation& c) { c.task_id = "c9"; },
       "invalid local content: citation identity does not match the task or proposal"},
      {"unknown chunk", [](core::TaskCitation& c) { c.chunk_id = "nope"; },
       "source chunk nope was not found"},
  };
  for (const auto& c : cases) {
    // Every case starts from an acceptable citation and alters one field, so the error can be
    // traced to that field.
    core::TaskCitation cited = citation("k1", "s1-c0", "of the report");
    c.change(cited);
    // The braces form a view of one element over the local citation.
    auto answered = save_conversation_answer(repository_, "c1", "answer", {&cited, 1});
    ASSERT_FALSE(answered) << c.name;
    EXPECT_EQ(answered.error().to_string(), c.error) << c.name;
    auto detail = get_task_detail(repository_, "c1");
    ASSERT_TRUE(detail);
    // The one message left is the opening one from the user.
    EXPECT_EQ(detail->messages.size(), 1u) << c.name << ": the message was rolled back";
    EXPECT_EQ(detail->task.status, TaskState::Running) << c.name;
  }
  // The two citations name different chunks, so the repeated id "k1" is what gets them refused.
  const core::TaskCitation twice[] = {citation("k1", "s1-c0", "chunk 0"),
                                      citation("k1", "s1-c1", "chunk 1")};
  EXPECT_EQ(save_conversation_answer(repository_, "c1", "answer", twice).error().to_string(),
            "invalid local content: citation identity does not match the task or proposal");
}

TEST_F(TaskConversationsTest, SourceLinksAndTheStoreCheckRefuseTampering) {
  core::TaskRecord task = running_conversation();
  // The untouched links pass first, which ties the later failures to the edits.
  EXPECT_TRUE(verify_task_source_links(conn(), task));
  // The trigger guards the frozen links, so it has to go before the rows can be edited directly.
  sql("DROP TRIGGER task_source_snapshot_is_immutable");
  const struct {
    const char* name;
    std::string tamper;
    std::string undo;
    std::string error;
  } cases[] = {
      {"a row removed", "DELETE FROM task_source_files",
       "INSERT INTO task_source_files SELECT * FROM saved_links",
       "task c1 source links do not match its immutable Scope"},
      {"a changed hash",
       "UPDATE task_source_files SET frozen_content_hash = '" + std::string(64, 'b') + "'",
       "UPDATE task_source_files SET frozen_content_hash = '" + std::string(64, 'a') + "'",
       "task c1 source snapshot link is corrupt"},
      {"a changed ordinal", "UPDATE task_source_files SET ordinal = 1",
       "UPDATE task_source_files SET ordinal = 0", "task c1 source snapshot link is corrupt"},
  };
  // The copy is taken before the first edit, because the undo of the removed row reads from it.
  sql("CREATE TEMP TABLE saved_links AS SELECT * FROM task_source_files");
  for (const auto& c : cases) {
    sql(c.tamper);
    auto links = verify_task_source_links(conn(), task);
    ASSERT_FALSE(links) << c.name;
    EXPECT_EQ(links.error().message, c.error) << c.name;
    // Answering runs the same link check, so it must fail with the same message as the direct
    // call.
    auto answered = save_conversation_answer(repository_, "c1", "answer", {});
    ASSERT_FALSE(answered) << c.name;
    EXPECT_EQ(answered.error().message, c.error) << c.name;
    // Each edit is undone before the next case, otherwise a later case could report an earlier
    // fault.
    sql(c.undo);
  }
  EXPECT_TRUE(verify_task_source_links(conn(), task));

  // The store check: a document that moved on, an archived one, a changed block.
  sql("UPDATE documents SET revision = 7 WHERE id = 'd1'");
  EXPECT_EQ(save_conversation_answer(repository_, "c1", "answer", {}).error().domain.kind,
            core::DomainError::Kind::StaleReadDocument);
  // The revision goes back to 0 in the same statement, leaving the archived status as the only
  // difference.
  sql("UPDATE documents SET revision = 0, status_json = '\"archived\"' WHERE id = 'd1'");
  EXPECT_EQ(save_conversation_answer(repository_, "c1", "answer", {}).error().message,
            "workspace context contains missing, inactive, foreign, empty, or malformed documents");
  sql("UPDATE documents SET status_json = '\"active\"' WHERE id = 'd1'");
  sql("UPDATE blocks SET version = 2 WHERE id = 'd1-1'");
  EXPECT_EQ(save_conversation_answer(repository_, "c1", "answer", {}).error().domain.kind,
            core::DomainError::Kind::StaleReadBlock);
  sql("UPDATE blocks SET version = 1 WHERE id = 'd1-1'");
  // With everything put back the same call succeeds, which also shows that the refusals left the
  // task able to answer.
  EXPECT_TRUE(save_conversation_answer(repository_, "c1", "answer", {}));
}

TEST_F(TaskConversationsTest, WriteScopeRequestAnsweredCancelledApproved) {
  running_conversation();
  // The named block is not in the conversation's read scope, and a request may not reach beyond
  // what the task can read. The refusal leaves the task as it was, so a proper request can follow.
  auto outside =
      request_write_scope(repository_, request(WriteScopeRequestKind::EditBlocks, {"elsewhere"}));
  ASSERT_FALSE(outside);
  EXPECT_EQ(outside.error().message, "write-scope request target is outside read Scope");

  auto asked =
      request_write_scope(repository_, request(WriteScopeRequestKind::EditBlocks, {"d1-1"}));
  ASSERT_TRUE(asked) << asked.error().debug_string();
  EXPECT_EQ(asked->task.status, TaskState::Paused);
  EXPECT_EQ(asked->task.pause_reason, "scope_change_requested");
  ASSERT_TRUE(asked->scope_request);
  EXPECT_EQ(asked->scope_request->status, ScopeRequestStatus::Pending);

  // While the request waits, no attempt can be queued.
  auto queued = queue_task_attempt(repository_, "c1", std::string("go on"));
  ASSERT_FALSE(queued);
  EXPECT_EQ(queued.error().operation, "queue an attempt while write Scope is pending");

  // The approved child: an edit task writing exactly the requested block.
  core::TaskRecord child = conversation_task("e1");
  freeze_source(child, *source_);
  child.task_purpose = core::TaskPurpose::Edit;
  child.scope.level = core::ScopeLevel::Blocks;
  child.entry_point = core::TaskEntryPoint::Inline;
  child.scope.write_scope.note_ids = {"d1"};
  child.scope.write_scope.block_ids = {"d1-1"};
  // The hash covers the scope, so it is computed after the last change to it.
  child.scope_hash = core::task_scope_hash(child.scope);
  core::TaskRecord wrong = child;
  wrong.scope.write_scope.block_ids = {"d1-2"};
  // The altered child gets a matching hash of its own. That way it is refused for writing d1-2
  // instead of the requested d1-1, and not for a stale hash.
  wrong.scope_hash = core::task_scope_hash(wrong.scope);
  auto differs = approve_write_scope_request(repository_, "c1", wrong, first_message(wrong));
  ASSERT_FALSE(differs);
  EXPECT_EQ(differs.error().message, "approved child write Scope differs from the request");

  // A single approval creates the child as queued, completes the parent and records the child's id
  // on the request.
  auto approved = approve_write_scope_request(repository_, "c1", child, first_message(child));
  ASSERT_TRUE(approved) << approved.error().debug_string();
  EXPECT_EQ(approved->task.task_id, "e1");
  EXPECT_EQ(approved->task.status, TaskState::Queued);
  auto parent = get_task_detail(repository_, "c1");
  ASSERT_TRUE(parent);
  EXPECT_EQ(parent->task.status, TaskState::Completed);
  EXPECT_EQ(parent->scope_request->status, ScopeRequestStatus::Approved);
  EXPECT_EQ(parent->scope_request->child_task_id, "e1");

  // Deleting the edit child directly is refused: it is no conversation.
  auto direct = delete_conversation_session(repository_, workspace_id(), "e1");
  ASSERT_FALSE(direct);
  EXPECT_EQ(direct.error().operation, "delete a conversation session");
  // A session with a queued member cannot be deleted.
  auto busy = delete_conversation_session(repository_, workspace_id(), "c1");
  ASSERT_FALSE(busy);
  EXPECT_EQ(busy.error().operation, "delete a session while it is running");
  // The error names the member that blocks the deletion, not the session that was asked for.
  EXPECT_EQ(busy.error().task_id, "e1");
  // Failing the queued child ends its activity, after which the whole session can go.
  ASSERT_TRUE(fail_task_before_attempt(repository_, "e1", "not now"));
  auto deleted = delete_conversation_session(repository_, workspace_id(), "c1");
  ASSERT_TRUE(deleted) << deleted.error().debug_string();
  // Deletion returns source ids, here the one source both tasks had frozen. The child is removed
  // along with its parent.
  EXPECT_EQ(*deleted, std::vector<std::string>{"s1"});
  EXPECT_EQ(get_task_detail(repository_, "e1").error(), StorageError::not_found("task", "e1"));
}

TEST_F(TaskConversationsTest, AnswerOnlyAndCancel) {
  running_conversation();
  ASSERT_TRUE(
      request_write_scope(repository_, request(WriteScopeRequestKind::EditBlocks, {"d1-1"})));
  auto answered = answer_write_scope_request(repository_, "c1");
  ASSERT_TRUE(answered) << answered.error().debug_string();
  EXPECT_EQ(answered->task.status, TaskState::Paused);
  EXPECT_EQ(answered->scope_request->status, ScopeRequestStatus::AnswerOnly);
  EXPECT_TRUE(answered->scope_request->resolved_at);
  // Once resolved, the request is no longer there to be answered, and the error carries the task
  // id instead of the request's.
  EXPECT_EQ(answer_write_scope_request(repository_, "c1").error(),
            StorageError::not_found("scope request", "c1"));
  // Resolving the request lifts the block on queueing. No new user message is given this time.
  auto queued = queue_task_attempt(repository_, "c1", std::nullopt);
  ASSERT_TRUE(queued) << queued.error().debug_string();
  // Starts the attempt by hand, as queue_or_begin does, so that the task is running when it asks
  // again.
  sql("UPDATE tasks SET status = 'running', attempt = attempt + 1 WHERE task_id = 'c1'");
  auto again = request(WriteScopeRequestKind::EditBlocks, {"d1-0"});
  again.request_id = "r2";
  ASSERT_TRUE(request_write_scope(repository_, again));
  auto cancelled = cancel_write_scope_request(repository_, "c1");
  ASSERT_TRUE(cancelled) << cancelled.error().debug_string();
  // Cancelling the request ends the task too, unlike answering, which only pauses it. The detail
  // then shows "r2", the later of the two requests.
  EXPECT_EQ(cancelled->task.status, TaskState::Cancelled);
  EXPECT_EQ(cancelled->scope_request->request_id, "r2");
  EXPECT_EQ(cancelled->scope_request->status, ScopeRequestStatus::Cancelled);
}

TEST_F(TaskConversationsTest, SeededTasksAreSessionChildren) {
  running_conversation();
  auto answered = save_conversation_answer(repository_, "c1", "Insert this.", {});
  ASSERT_TRUE(answered);
  const core::TaskMessage& answer = answered->messages.back();
  core::TaskRecord insert = edit_task("i1");
  // The seed ties the new task to one stored answer through its task id, its message id and the
  // SHA-256 of its text.
  insert.scope.conversation_seed =
      core::ConversationSeed{"c1", answer.message_id, core::sha256_hex_of_str(answer.content)};
  insert.scope_hash = core::task_scope_hash(insert.scope);
  auto created = create_task(repository_, insert, first_message(insert));
  ASSERT_TRUE(created) << created.error().debug_string();

  core::TaskRecord forged = edit_task("i2");
  // Task and message are right and only the digest differs, so the stored text itself must be
  // compared.
  forged.scope.conversation_seed =
      core::ConversationSeed{"c1", answer.message_id, std::string(64, 'f')};
  forged.scope_hash = core::task_scope_hash(forged.scope);
  EXPECT_EQ(create_task(repository_, forged, first_message(forged)).error().message,
            "conversation seed does not match the exact stored assistant answer");

  // Task "i1" is still queued and would block the deletion. Its removal with "c1" shows that the
  // seed alone makes it part of the session.
  ASSERT_TRUE(fail_task_before_attempt(repository_, "i1", "x"));
  ASSERT_TRUE(delete_conversation_session(repository_, workspace_id(), "c1"));
  EXPECT_EQ(get_task_detail(repository_, "i1").error(), StorageError::not_found("task", "i1"));
}

}  // namespace
}  // namespace orbel::storage
