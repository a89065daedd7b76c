/*
 * Takes tasks through creation, attempts, proposals, review, failure, cancellation and restart on
 * a database, checking the returned details and, after some refusals, what is still stored. The
 * usual path is create, then begin_task_attempt, then a proposal built from the task that begin
 * returned, then accept, reject or a new turn. Tests step a manual clock where timestamps or list
 * order matter. Some change the document row with raw SQL, behind the lifecycle functions, to
 * bring about a revision mismatch. Many refusals are compared by their full text, so rewording an
 * error message breaks tests here.
 */
#include "orbel/storage/tasks/task_lifecycle.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "../support/task_fixture.hpp"
#include "orbel/storage/tasks/task_messages.hpp"
#include "orbel/storage/tasks/task_proposal_ops.hpp"
#include "orbel/storage/tasks/task_records.hpp"
#include "orbel/storage/workspace/startup_recovery.hpp"

namespace orbel::storage {
namespace {

using core::TaskState;

class TaskLifecycleTest : public testing::TaskFixture {
 protected:
  // Returns the first column of a one-row query such as a COUNT. It throws on failure because
  // gtest's ASSERT macros need a function returning void; gtest reports the exception as a failure
  // of the running test.
  std::int64_t rows(std::string_view sql) {
    auto n = conn().query_one(sql, {}, [](const Row& row) { return row.column_i64(0); });
    if (!n) throw std::runtime_error(n.error().to_string());
    return *n;
  }
  std::string error_of(const StorageError& e) { return testing::text_of(e); }
};

TEST_F(TaskLifecycleTest, CreateAttemptProposeAcceptOnARealDatabase) {
  const core::TaskRecord task = edit_task("t1");
  TaskDetail created = create(task);
  // The whole record is compared, so creation must hand it back with no field changed.
  EXPECT_EQ(created.task, task);
  ASSERT_EQ(created.messages.size(), 1u);
  EXPECT_EQ(created.messages[0].content, "tidy the notes");
  EXPECT_TRUE(created.proposals.empty());

  // The clock moves before each step, so a time left over from an earlier step cannot equal
  // clock_.now() in the checks further down.
  clock_.advance(1'000);
  // No new turn is passed: the first attempt works from the message stored at creation. Beginning
  // is what raises the attempt from 0 to 1.
  auto begun = begin_task_attempt(repository_, "t1", std::nullopt);
  ASSERT_TRUE(begun) << begun.error().debug_string();
  EXPECT_EQ(begun->task.status, TaskState::Running);
  EXPECT_EQ(begun->task.attempt, 1);

  clock_.advance(1'000);
  // The proposal is built from begun->task, since the local task still describes the queued state
  // at attempt zero.
  const core::PatchProposal proposal = replace_first_block(begun->task, "p1", "beta");
  auto saved = save_proposal(repository_, proposal, "Here is the edit.", {});
  ASSERT_TRUE(saved) << saved.error().debug_string();
  EXPECT_EQ(saved->task.status, TaskState::AwaitingReview);
  EXPECT_EQ(saved->task.current_proposal_id, "p1");
  ASSERT_EQ(saved->proposals.size(), 1u);
  EXPECT_EQ(saved->proposals[0].status, TaskProposalStatus::Pending);
  EXPECT_EQ(saved->proposals[0].proposal, proposal);
  // Saving a proposal also appends the assistant's text to the conversation, so the one message
  // from creation becomes two.
  ASSERT_EQ(saved->messages.size(), 2u);
  EXPECT_EQ(saved->messages[1].role, core::TaskMessageRole::Assistant);

  clock_.advance(1'000);
  auto accepted = accept_proposal(repository_, "t1", "p1");
  ASSERT_TRUE(accepted) << accepted.error().debug_string();
  // A single accept resolves the proposal, applies the patch and completes the task, with
  // completed_at and resolved_at both equal to the current clock time.
  EXPECT_EQ(accepted->detail.task.status, TaskState::Completed);
  EXPECT_EQ(accepted->detail.task.completed_at, clock_.now());
  EXPECT_EQ(accepted->detail.proposals[0].status, TaskProposalStatus::Accepted);
  EXPECT_EQ(accepted->detail.proposals[0].resolved_at, clock_.now());
  // The links run both ways: the proposal names the change set it produced, and the change set
  // names the task it came from.
  EXPECT_EQ(accepted->detail.proposals[0].applied_change_id, accepted->change.change_set.id);
  EXPECT_EQ(accepted->change.change_set.actor, core::ChangeActor::Agent);
  EXPECT_EQ(accepted->change.change_set.task_id, "t1");
  EXPECT_EQ(accepted->change.document.blocks[0].content, "beta");

  // A completed edit task cannot be continued.
  auto again = queue_task_attempt(repository_, "t1", std::string("more"));
  // Even a new turn does not reopen the task, although the same call works on one awaiting review,
  // as the next test shows.
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().to_string(),
            "task t1 cannot continue a completed edit task while it is completed");
}

TEST_F(TaskLifecycleTest, RejectPauseAndResumeWithANewTurn) {
  create(edit_task("t1"));
  auto begun = begin_task_attempt(repository_, "t1", std::nullopt);
  ASSERT_TRUE(begun);
  ASSERT_TRUE(
      save_proposal(repository_, replace_first_block(begun->task, "p1", "beta"), "edit", {}));

  // Beginning without a new turn while awaiting review is refused.
  auto no_turn = begin_task_attempt(repository_, "t1", std::nullopt);
  ASSERT_FALSE(no_turn);
  EXPECT_EQ(no_turn.error().to_string(),
            "task t1 cannot begin an attempt without a new turn while it is awaiting_review");

  clock_.advance(5);
  auto rejected = reject_proposal(repository_, "t1", "p1");
  ASSERT_TRUE(rejected) << rejected.error().debug_string();
  // Rejection pauses the task instead of failing it, so another turn can resume it. The task lets
  // go of its current proposal, but the proposal stays in the list as Rejected.
  EXPECT_EQ(rejected->task.status, TaskState::Paused);
  EXPECT_EQ(rejected->task.pause_reason, "proposal_rejected");
  EXPECT_FALSE(rejected->task.current_proposal_id);
  EXPECT_EQ(rejected->proposals[0].status, TaskProposalStatus::Rejected);
  // A rejected proposal gets a resolution time but no change id, because nothing was applied to
  // the document.
  EXPECT_TRUE(rejected->proposals[0].resolved_at);
  EXPECT_FALSE(rejected->proposals[0].applied_change_id);

  // With a turn supplied, a paused task can begin directly, without being queued first. The
  // attempt goes from 1 to 2 and the pause reason is cleared.
  auto resumed = begin_task_attempt(repository_, "t1", std::string("shorter, please"));
  ASSERT_TRUE(resumed) << resumed.error().debug_string();
  EXPECT_EQ(resumed->task.status, TaskState::Running);
  EXPECT_EQ(resumed->task.attempt, 2);
  EXPECT_FALSE(resumed->task.pause_reason);
  // The instruction has sequence 0, the assistant's edit text 1 and this new turn 2, so sequence
  // numbers match positions in the list.
  ASSERT_EQ(resumed->messages.size(), 3u);
  EXPECT_EQ(resumed->messages[2].sequence, 2);
  EXPECT_EQ(resumed->messages[2].content, "shorter, please");

  // A second proposal in the new attempt, superseded by the next turn.
  ASSERT_TRUE(
      save_proposal(repository_, replace_first_block(resumed->task, "p2", "gamma"), "edit", {}));
  // Queueing accepts the turn but does not start an attempt, so the count stays at 2. The pending
  // p2 becomes Superseded, while p1 remains before it in the list.
  auto queued = queue_task_attempt(repository_, "t1", std::string("try again"));
  ASSERT_TRUE(queued) << queued.error().debug_string();
  EXPECT_EQ(queued->task.status, TaskState::Queued);
  EXPECT_EQ(queued->task.attempt, 2);
  ASSERT_EQ(queued->proposals.size(), 2u);
  EXPECT_EQ(queued->proposals[1].proposal.id, "p2");
  EXPECT_EQ(queued->proposals[1].status, TaskProposalStatus::Superseded);
}

TEST_F(TaskLifecycleTest, ABegunAttemptHandsOutTheDocumentsItsCheckRead) {
  create(edit_task("t1"));
  create(edit_task("t2"));
  // Starting with one default document shows that a successful begin replaces the contents. If it
  // appended, the vector would hold two documents and the comparison below would fail.
  std::vector<core::Document> documents{core::Document{}};
  auto begun = begin_task_attempt(repository_, "t1", std::nullopt, &documents);
  ASSERT_TRUE(begun) << begun.error().debug_string();
  auto stored = load_document(conn(), "d1");
  // Two checks are needed: the outer value says whether the load worked, the inner one whether the
  // document exists.
  ASSERT_TRUE(stored && *stored);
  EXPECT_EQ(documents, std::vector<core::Document>{**stored});

  // A refused begin leaves them as they were.
  sql("UPDATE documents SET revision = revision + 1 WHERE id = 'd1'");
  // t2 is used because t1 is already running. It was created while d1 was at revision 0, so the
  // move to revision 1 makes its begin fail.
  std::vector<core::Document> untouched{core::Document{}};
  ASSERT_FALSE(begin_task_attempt(repository_, "t2", std::nullopt, &untouched));
  EXPECT_EQ(untouched, std::vector<core::Document>{core::Document{}});
}

TEST_F(TaskLifecycleTest, AProposalPreviewedOnTheDocumentTheSaveReadsIsNotPatchedAgain) {
  create(edit_task("t1"));
  auto begun = begin_task_attempt(repository_, "t1", std::nullopt);
  ASSERT_TRUE(begun);
  // A diff the patch does not give, which only checking the patch again can notice.
  core::PatchProposal proposal = replace_first_block(begun->task, "p1", "beta");
  ASSERT_EQ(proposal.diff.size(), 1u);
  // Only the diff's resulting text changes. The patch itself still yields the original diff, so
  // recomputing the preview exposes the difference.
  proposal.diff[0].after += " and more";
  const std::string kMismatch = "proposal Diff does not match its canonical Patch preview";
  auto current = load_document(conn(), "d1");
  ASSERT_TRUE(current && *current);
  // This copy keeps the stored id and revision and differs only in the second block, which the
  // patch does not replace. Its refusal shows that matching id and revision are not enough to skip
  // the check.
  core::Document older = **current;
  older.blocks[1].content = "not what is stored";

  // With no previewed document, or one unlike the stored document, the patch is checked again.
  // Both refusals leave the running task as it was, so the save after the loop can still succeed.
  const core::Document* const previews[] = {nullptr, &older};
  for (const core::Document* previewed : previews) {
    auto refused = save_proposal(repository_, proposal, "edit", {}, previewed);
    ASSERT_FALSE(refused);
    EXPECT_EQ(error_of(refused.error()), kMismatch);
  }
  // Here the previewed document equals the one the save reads, so the caller's diff is taken as
  // given and stored unchanged. A caller passing this argument must really have made the diff from
  // that document.
  auto saved = save_proposal(repository_, proposal, "edit", {}, &**current);
  ASSERT_TRUE(saved) << saved.error().debug_string();
  EXPECT_EQ(saved->proposals[0].proposal.diff, proposal.diff);
  // Accepting it checks it in full.
  auto accepted = accept_proposal(repository_, "t1", "p1");
  ASSERT_FALSE(accepted);
  EXPECT_EQ(error_of(accepted.error()), kMismatch);
}

TEST_F(TaskLifecycleTest, AcceptAfterTheDocumentMovedOnIsARevisionConflict) {
  create(edit_task("t1"));
  auto begun = begin_task_attempt(repository_, "t1", std::nullopt);
  ASSERT_TRUE(begun);
  ASSERT_TRUE(
      save_proposal(repository_, replace_first_block(begun->task, "p1", "beta"), "edit", {}));
  sql("UPDATE documents SET revision = revision + 1 WHERE id = 'd1'");
  auto accepted = accept_proposal(repository_, "t1", "p1");
  ASSERT_FALSE(accepted);
  // The arguments are the id, the expected revision and then the actual one: the proposal was made
  // at 0 and the document is now at 1.
  EXPECT_EQ(accepted.error(), StorageError::revision_conflict("d1", 0, 1));
  EXPECT_EQ(accepted.error().to_string(), "document d1 is at revision 1, expected 0");
  // The task is read again from storage to show that a failed accept resolves neither the task nor
  // the proposal.
  auto detail = get_task_detail(repository_, "t1");
  ASSERT_TRUE(detail);
  EXPECT_EQ(detail->task.status, TaskState::AwaitingReview);
  EXPECT_EQ(detail->proposals[0].status, TaskProposalStatus::Pending);
}

TEST_F(TaskLifecycleTest, CreateRefusals) {
  core::TaskRecord task = edit_task("t1");
  core::TaskMessage off_by_one = first_message(task);
  // One extra character is enough, as the first message must equal the scope's instruction
  // exactly.
  off_by_one.content += ".";
  auto refused = create_task(repository_, task, off_by_one);
  ASSERT_FALSE(refused);
  EXPECT_EQ(error_of(refused.error()),
            "the initial task message must be sequence zero and match the Scope instruction");
  EXPECT_EQ(rows("SELECT COUNT(*) FROM tasks"), 0);

  create(task);
  auto duplicate = create_task(repository_, task, first_message(task));
  ASSERT_FALSE(duplicate);
  EXPECT_EQ(duplicate.error(), StorageError::already_exists("task", "t1"));

  // The missing id goes into the primary document, the note ids and the frozen documents together,
  // and the hash is recomputed over the changed scope. This keeps the record consistent, so that
  // the absent document is what gets reported.
  core::TaskRecord gone = edit_task("t2");
  gone.primary_document_id = "nope";
  gone.scope.read_scope.note_ids.push_back("nope");
  gone.scope.read_scope.frozen_documents.push_back({"nope", 0});
  gone.scope_hash = core::task_scope_hash(gone.scope);
  auto missing = create_task(repository_, gone, first_message(gone));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), StorageError::not_found("document", "nope"));

  core::TaskRecord running = edit_task("t3");
  running.status = TaskState::Running;
  auto not_new = create_task(repository_, running, first_message(running));
  ASSERT_FALSE(not_new);
  EXPECT_EQ(error_of(not_new.error()),
            "a new task must be queued at attempt zero without a proposal");
  // Only t1 is stored: the duplicate, the missing document and the running task each left no row
  // behind.
  EXPECT_EQ(rows("SELECT COUNT(*) FROM tasks"), 1);
}

TEST_F(TaskLifecycleTest, FailCancelAndFailBeforeAttempt) {
  create(edit_task("t1"));
  auto early = fail_task_before_attempt(repository_, "t1", "no slot");
  ASSERT_TRUE(early);
  EXPECT_EQ(early->task.status, TaskState::Failed);
  EXPECT_EQ(early->task.last_error, "no slot");
  // Failing a task does not count as completing it, so completed_at stays empty.
  EXPECT_FALSE(early->task.completed_at);

  create(edit_task("t2"));
  ASSERT_TRUE(begin_task_attempt(repository_, "t2", std::nullopt));
  // Once an attempt has begun, this call succeeds but changes nothing, so a late report cannot
  // fail a running task. Failing it then takes fail_task.
  auto unchanged = fail_task_before_attempt(repository_, "t2", "late");
  ASSERT_TRUE(unchanged);
  EXPECT_EQ(unchanged->task.status, TaskState::Running);
  auto failed = fail_task(repository_, "t2", "model error");
  ASSERT_TRUE(failed);
  EXPECT_EQ(failed->task.status, TaskState::Failed);

  clock_.advance(10);
  // A failed task can still be cancelled, and its last error is kept.
  auto cancelled = cancel_task_record(repository_, "t2");
  ASSERT_TRUE(cancelled);
  EXPECT_EQ(cancelled->task.status, TaskState::Cancelled);
  EXPECT_EQ(cancelled->task.last_error, "model error");
  const core::Timestamp when = cancelled->task.updated_at;
  clock_.advance(10);
  // Cancelling again succeeds without writing: updated_at keeps its earlier value although the
  // clock has moved on by 10.
  auto twice = cancel_task_record(repository_, "t2");
  ASSERT_TRUE(twice);
  EXPECT_EQ(twice->task.updated_at, when);

  auto unknown = fail_task(repository_, "nope", "x");
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error(), StorageError::not_found("task", "nope"));
}

TEST_F(TaskLifecycleTest, RestartPausesQueuedAndRunningTasks) {
  create(edit_task("t1"));
  create(edit_task("t2"));
  ASSERT_TRUE(begin_task_attempt(repository_, "t2", std::nullopt));
  create(edit_task("t3"));
  ASSERT_TRUE(fail_task_before_attempt(repository_, "t3", "x"));
  clock_.advance(1'000'000);
  auto paused = pause_tasks_interrupted_by_restart(repository_);
  ASSERT_TRUE(paused) << paused.error().debug_string();
  // The count covers t1, which is queued, and t2, which is running. t3 has already failed and must
  // stay that way.
  EXPECT_EQ(*paused, 2u);
  auto queued = get_task_detail(repository_, "t1");
  auto running = get_task_detail(repository_, "t2");
  ASSERT_TRUE(queued && running);
  EXPECT_EQ(queued->task.status, TaskState::Paused);
  EXPECT_EQ(queued->task.pause_reason, "client_restarted");
  // Pausing does not count as an attempt, so a task that never began is still at zero.
  EXPECT_EQ(queued->task.attempt, 0);
  EXPECT_EQ(running->task.status, TaskState::Paused);
  EXPECT_EQ(running->task.pause_reason, "client_restarted");
  EXPECT_EQ(queued->task.updated_at, running->task.updated_at);
  EXPECT_EQ(get_task_detail(repository_, "t3")->task.status, TaskState::Failed);
}

TEST_F(TaskLifecycleTest, ListsNewestFirst) {
  auto empty = list_task_ids(repository_, workspace_id(), std::nullopt);
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
  create(edit_task("t1"));
  clock_.advance(5);
  create(edit_task("t2"));
  clock_.advance(5);
  ASSERT_TRUE(fail_task_before_attempt(repository_, "t1", "x"));
  auto listed = list_task_ids(repository_, workspace_id(), std::string("d1"));
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->size(), 2u);
  // Newest means last updated, not last created. With the start as 0, t2 was created at 5, but
  // t1's failure at 10 puts it first.
  EXPECT_EQ((*listed)[0].task.task_id, "t1");
  EXPECT_EQ((*listed)[1].task.task_id, "t2");
  // An unknown workspace is an error, unlike a known one without tasks, which gives an empty list.
  auto unknown = list_task_ids(repository_, "nope", std::nullopt);
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error(), StorageError::not_found("workspace", "nope"));
}

TEST_F(TaskLifecycleTest, ExternalAgentTasksAreListedApartFromTheApplicationsOwn) {
  core::TaskRecord older = edit_task("t-agent-1");
  older.origin = core::TaskOriginExternalAgent{"grant-1", "Helper"};
  create(older);
  clock_.advance(5);
  // The application's own task is created at the same clock time as t-agent-2, so its absence from
  // the results comes from its origin and not from its age.
  create(edit_task("t-own"));
  core::TaskRecord newer = edit_task("t-agent-2");
  newer.origin = older.origin;
  create(newer);
  // Keeps the order of the details, so comparing the ids checks the sorting as well as the filter.
  auto ids = [](const std::vector<TaskDetail>& details) {
    std::vector<std::string> out;
    for (const TaskDetail& d : details) out.push_back(d.task.task_id);
    return out;
  };
  const std::vector<std::string> expected = {"t-agent-2", "t-agent-1"};
  // The same two tasks are expected with no document filter and with d1.
  for (const std::optional<std::string>& document : {std::optional<std::string>(),
                                                     std::optional<std::string>("d1")}) {
    auto listed = list_external_agent_tasks_for_document(repository_, workspace_id(), document);
    ASSERT_TRUE(listed) << listed.error().debug_string();
    EXPECT_EQ(ids(*listed), expected) << document.value_or("(whole workspace)");
  }
  auto elsewhere =
      list_external_agent_tasks_for_document(repository_, workspace_id(), std::string("d2"));
  ASSERT_TRUE(elsewhere);
  EXPECT_TRUE(elsewhere->empty());
  auto unknown = list_external_agent_tasks_for_document(repository_, "nope", std::nullopt);
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error(), StorageError::not_found("workspace", "nope"));
}

TEST_F(TaskLifecycleTest, WorkspaceOutputAndResourceSelectionRefusals) {
  const core::TaskRecord record = edit_task("t1");
  const std::string kDraft =
      "workspace task output must be a new active one-Block draft with a normalized title";
  // Each case makes one change to the base draft and names the error it must cause. The first four
  // break rules about the draft as a whole, the last two rules about its block.
  const struct {
    const char* name;
    std::function<void(core::Document&)> change;
    std::string error;
  } cases[] = {
      {"two blocks", [&](core::Document& d) { d.blocks.push_back(plain_block("x2", "b")); },
       kDraft},
      {"a title ending with a blank", [](core::Document& d) { d.title = "Draft "; }, kDraft},
      {"an empty title", [](core::Document& d) { d.title = ""; }, kDraft},
      {"a favourite", [](core::Document& d) { d.is_favorite = true; }, kDraft},
      {"a block at version 2", [](core::Document& d) { d.blocks[0].version = 2; },
       "workspace task output Block must have its initial version and canonical Hash"},
      {"a block with another hash",
       [](core::Document& d) { d.blocks[0].content_hash = std::string(64, 'a'); },
       "workspace task output Block must have its initial version and canonical Hash"},
  };
  for (const auto& c : cases) {
    // The draft is built anew on each pass, so one case's change cannot carry over into the next.
    core::Document output = document("out", {plain_block("x1", "draft")}, "Draft");
    c.change(output);
    auto refused = check_workspace_task_output(output, record);
    ASSERT_FALSE(refused) << c.name;
    EXPECT_EQ(error_of(refused.error()), c.error) << c.name;
  }

  // The selection stays at its defaults, because the refusal turns on the kind of task: an edit
  // task cannot carry one.
  core::ResourceSelection selection;
  auto fast_edit =
      save_task_resource_selection(repository_, record, first_message(record), selection);
  ASSERT_FALSE(fast_edit);
  EXPECT_EQ(error_of(fast_edit.error()), "Resource Selection requires a Document Agent task");
  // The call takes the record and first message just as create_task does, so the zero count shows
  // that a refusal stores no task.
  EXPECT_EQ(rows("SELECT COUNT(*) FROM tasks"), 0);
}

}  // namespace
}  // namespace orbel::storage
