// Reading, listing, cancelling and finishing tasks, and deleting a conversation session with the
// clean-up of its temporary source files.

#include "task_runtime/commands/task_reading_internal.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "orbel/core/base/locks.hpp"
#include "orbel/storage/sources/source_repository.hpp"
#include "shared/commands_test_support.hpp"
#include "task_runtime/commands/answer_insert_internal.hpp"
#include "task_runtime/commands/scope_request_commands_internal.hpp"
#include "task_runtime/commands/task_commands_test_support.hpp"

namespace orbel::desktop::task_runtime {
namespace {

using storage::TaskDetail;

using core::TaskState;
using testing::expect_refused;

// The fixture builds what deleting a session depends on: a ready source with a real file on disk,
// and an answered conversation whose scope names that source. The source has to be stored first,
// because conversation_reading freezes a copy of it into the scope. The tests call a body with
// state() and then usually read the task again through detail() or the repository, so a change
// that was only returned and never stored would show.
class TaskReadingTest : public testing::TaskCommandsTest {
 protected:
  // A temporary source, ready, whose stored file is `path` (a generated name in the source root
  // unless a test says otherwise).
  storage::SourceFile temporary_source(const std::optional<std::string>& path = std::nullopt) {
    const std::string id = core::new_uuid_v7_string();
    storage::SourceFile f;
    f.id = id;
    f.workspace_id = workspace_;
    f.file_name = "notes.md";
    f.media_type = "text/markdown";
    f.format = core::SourceFileFormat::Markdown;
    f.byte_size = 5;
    f.content_hash = std::string(64, 'a');
    f.modified_at = clock_.now();
    // The generated name carries the new id, so two sources in one test do not share a file.
    f.local_path = path ? *path : sources_ / (id + ".source");
    f.created_at = f.updated_at = clock_.now();
    // The five bytes written match byte_size above. The stream is a temporary, so the file is
    // flushed and closed by the end of this statement. A path given by the test is stored as it
    // stands and nothing is created there.
    if (!path) std::ofstream(f.local_path) << "hello";
    return with_repo([&](storage::DocumentRepository& r) {
      // The row goes in as pending first, since completing the parse works on a source that is
      // already stored.
      agent::testing::must(storage::insert_pending_source_file(r, f));
      core::SourceChunk chunk;
      chunk.id = id + "-c0";
      chunk.source_file_id = id;
      chunk.text = "hello";
      // The hash is taken from the chunk's own fields, so it has to come after the text is set;
      // ordinal, heading and page number keep their defaults.
      chunk.content_hash = core::source_chunk_content_hash(chunk.ordinal, chunk.heading,
                                                           chunk.page_number, chunk.text);
      return agent::testing::must(
          storage::complete_source_parse(r, id, std::vector<core::SourceChunk>{chunk},
                                         core::SourceExtractionStrategy::ChunkedRetrieval));
    });
  }

  // A discussion that reads `source` too and has answered.
  TaskDetail conversation_reading(const std::string& task_id, const storage::SourceFile& source) {
    core::TaskRecord record = conversation_record(task_id);
    // The id list and the frozen copies are extended together, and the hash is taken last; adding
    // a source after it would leave scope_hash describing the smaller scope.
    record.scope.read_scope.source_file_ids.push_back(source.id);
    record.scope.read_scope.frozen_source_files.push_back(core::frozen_source_file_from(source));
    record.scope_hash = core::task_scope_hash(record.scope);
    create(record);
    // Beginning the task makes it Running, so the answer is saved for an attempt that is under
    // way.
    begin(task_id);
    return with_repo([&](storage::DocumentRepository& r) {
      return agent::testing::must(storage::save_conversation_answer(r, task_id, "答复", {}));
    });
  }

  static bool exists(const std::string& path) {
    struct stat st {};
    // lstat looks at the path itself and does not follow a link, so a dangling link still counts
    // as existing. Any failure of the call reads as absent.
    return ::lstat(path.c_str(), &st) == 0;
  }
};

TEST_F(TaskReadingTest, GetAndListServeEveryTaskOfTheWorkspaceInUpdateOrder) {
  // Created at one instant, so the ids alone order them.
  answered_conversation("task-b", "答复");
  create(conversation_record("task-a", testing::kExternalAgent));
  // Only task-c is created after the clock moves, which gives it the latest update time.
  clock_.advance(1'000'000);
  create(conversation_record("task-c"));

  auto one = get_task_body(state(), "task-a");
  ASSERT_TRUE(one) << one.error().message;
  EXPECT_TRUE(core::is_external_agent_origin(one->task.origin));

  auto all = list_tasks_body(state(), std::nullopt);
  ASSERT_TRUE(all) << all.error().message;
  std::vector<std::string> ids;
  for (const TaskDetail& d : *all) ids.push_back(d.task.task_id);
  // The newest update comes first, then ids ascending: task-a precedes task-b although task-b was
  // created before it.
  EXPECT_EQ(ids, (std::vector<std::string>{"task-c", "task-a", "task-b"}));

  auto of_d1 = list_tasks_body(state(), std::string("d1"));
  ASSERT_TRUE(of_d1);
  EXPECT_EQ(of_d1->size(), 3u);
  // d2 is stored before it is asked for, so the empty list below is the answer for a document that
  // exists but has no tasks.
  with_repo([&](storage::DocumentRepository& r) {
    return agent::testing::store_paragraph_document(r, clock_, "d2", workspace_, {"x"});
  });
  auto of_d2 = list_tasks_body(state(), std::string("d2"));
  ASSERT_TRUE(of_d2) << of_d2.error().message;
  EXPECT_TRUE(of_d2->empty());

  EXPECT_EQ(get_task_body(state(), "missing").error().code, "NOT_FOUND");
}

TEST_F(TaskReadingTest, CancelRejectsThePendingProposalAndIsIdempotent) {
  edit_with_proposal("edit-1");
  auto cancelled = cancel_task_body(state(), "edit-1");
  ASSERT_TRUE(cancelled) << cancelled.error().message;
  EXPECT_EQ(cancelled->task.status, TaskState::Cancelled);
  // The detail returned by the cancellation already shows the rejected proposal, so a caller needs
  // no second read.
  ASSERT_EQ(cancelled->proposals.size(), 1u);
  EXPECT_EQ(cancelled->proposals[0].status, storage::TaskProposalStatus::Rejected);

  auto again = cancel_task_body(state(), "edit-1");
  ASSERT_TRUE(again) << again.error().message;
  EXPECT_EQ(again->task.status, TaskState::Cancelled);
}

TEST_F(TaskReadingTest, CancelAndFinishLeaveRefusedStatesToTheRepository) {
  answered_conversation("talk-1", "答复");
  auto finished = finish_conversation_task_body(state(), "talk-1");
  ASSERT_TRUE(finished) << finished.error().message;
  EXPECT_EQ(finished->task.status, TaskState::Completed);
  EXPECT_TRUE(finished->task.completed_at.has_value());

  // A completed task cannot be cancelled, and an edit task is no conversation to finish.
  EXPECT_FALSE(cancel_task_body(state(), "talk-1").has_value());
  // The stored task is read again after each refusal, to show that the refused call left its
  // status alone.
  EXPECT_EQ(detail("talk-1").task.status, TaskState::Completed);
  edit_with_proposal("edit-1");
  EXPECT_EQ(finish_conversation_task_body(state(), "edit-1").error().code, "INVALID_TASK_STATE");
  EXPECT_EQ(detail("edit-1").task.status, TaskState::AwaitingReview);
}

TEST_F(TaskReadingTest, DeletingASessionRemovesItsChildrenAndPurgesItsTemporarySources) {
  const storage::SourceFile source = temporary_source();
  const TaskDetail talk = conversation_reading("talk-1", source);
  const core::Document d = document();
  // The insert is built from the last message of the talk, which is its answer, and anchored on
  // the first block by revision, id and hash. The new task belongs to the session of talk-1, so it
  // goes when that session is deleted.
  auto child = create_answer_insert_task_body(
      state(), {"talk-1", talk.messages.back().message_id, "d1", d.revision, d.blocks[0].id,
                d.blocks[0].content_hash});
  ASSERT_TRUE(child) << child.error().message;
  ASSERT_TRUE(exists(source.local_path));

  // Only the session's top-level task can be deleted.
  EXPECT_FALSE(delete_agent_session_body(state(), child->task.task_id).has_value());
  EXPECT_EQ(detail(child->task.task_id).task.status, TaskState::AwaitingReview);

  auto deleted = delete_agent_session_body(state(), "talk-1");
  ASSERT_TRUE(deleted) << deleted.error().message;
  // The session's own task is listed first and its child after it.
  EXPECT_EQ(deleted->task_ids, (std::vector<std::string>{"talk-1", child->task.task_id}));
  EXPECT_EQ(get_task_body(state(), child->task.task_id).error().code, "NOT_FOUND");
  EXPECT_FALSE(exists(source.local_path));
  with_repo([&](storage::DocumentRepository& r) {
    EXPECT_FALSE(storage::get_source_file(r, source.id).has_value());
    return 0;
  });

  std::string json;
  serialize_deleted_agent_session(json, *deleted);
  // The whole text is compared, so the key name, the order of the ids and the lack of spaces are
  // all fixed here.
  EXPECT_EQ(json, "{\"taskIds\":[\"talk-1\",\"" + child->task.task_id + "\"]}");
}

TEST_F(TaskReadingTest, ARunningSessionIsNotDeleted) {
  create(conversation_record("talk-1"));
  // Without this call the task would still be queued and the refusal would not be about a running
  // one.
  begin("talk-1");
  EXPECT_FALSE(delete_agent_session_body(state(), "talk-1").has_value());
  EXPECT_EQ(detail("talk-1").task.status, TaskState::Running);
}

TEST_F(TaskReadingTest, AFailedSourceCleanUpIsRecordedAndTheDeletionStillAnswers) {
  // A stored path outside the source root is never touched, so its clean-up fails.
  const storage::SourceFile source = temporary_source("/elsewhere/" + std::string("x.source"));
  conversation_reading("talk-1", source);
  commands::Result<DeletedAgentSession> deleted;
  // The result is handed out through a captured variable because recorded_diagnostics returns the
  // events raised while the callback runs.
  auto events = desktop::testing::recorded_diagnostics(
      [&] { deleted = delete_agent_session_body(state(), "talk-1"); });
  // The deletion succeeds although the clean-up failed; the failure shows only in the recorded
  // events.
  ASSERT_TRUE(deleted) << deleted.error().message;
  EXPECT_EQ(deleted->task_ids, std::vector<std::string>{"talk-1"});
  bool recorded = false;
  for (const auto& e : events) {
    recorded |=
        e.category == "agent_session_delete" && e.event_code == "pending_source_cleanup_failed";
  }
  EXPECT_TRUE(recorded);
}

TEST_F(TaskReadingTest, APoisonedSourceRootRefusesTheDeletionBeforeAnythingIsDeleted) {
  answered_conversation("talk-1", "答复");
  // The root is poisoned only after the conversation is stored, so the deletion is the call that
  // meets it.
  state().source_root.poison_for_testing();
  commands::Result<DeletedAgentSession> deleted;
  desktop::testing::recorded_diagnostics(
      [&] { deleted = delete_agent_session_body(state(), "talk-1"); });
  // The diagnostic id is not known in advance, so the expected message is built from the one the
  // error carries.
  expect_refused(
      deleted, "LOCAL_STATE_UNAVAILABLE",
      "source root is unavailable（诊断编号：" + deleted.error().diagnostic_id.value_or("") + "）");
  // Paused is the state an answered conversation rests in, so the refusal has neither removed nor
  // moved the task.
  EXPECT_EQ(detail("talk-1").task.status, TaskState::Paused);
}

}  // namespace
}  // namespace orbel::desktop::task_runtime
