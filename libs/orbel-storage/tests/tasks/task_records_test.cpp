/*
 * Checks how task rows and task messages are written to SQLite and read back through free
 * functions that take a connection. The usual path is to insert a record from the fixture, change
 * it through those functions or by raw SQL, then read it again and compare the value or the error.
 * Raw SQL stands for rows that the C++ writers would not produce. The schema takes part as well:
 * its triggers, column defaults and constraints decide several of the results.
 */
#include "orbel/storage/tasks/task_records.hpp"

#include <gtest/gtest.h>

#include <string>

#include "../support/task_fixture.hpp"
#include "orbel/storage/tasks/task_messages.hpp"

namespace orbel::storage {
namespace {

using core::TaskState;

class TaskRecordsTest : public testing::TaskFixture {
 protected:
  // Returns a default error if the read succeeds, so the caller can go on comparing; by then the
  // EXPECT has already failed the test.
  StorageError read_error(std::string_view id) {
    auto read = read_task_record(conn(), id);
    EXPECT_FALSE(read) << "the row was read";
    return read ? StorageError() : read.error();
  }
};

TEST_F(TaskRecordsTest, RoundTripAndMissingRow) {
  const core::TaskRecord task = edit_task("t1");
  ASSERT_TRUE(insert_task_row(conn(), task));
  auto read = read_task_record(conn(), "t1");
  ASSERT_TRUE(read) << read.error().debug_string();
  ASSERT_TRUE(*read);
  EXPECT_EQ(**read, task);
  // The result has two layers: the outer one tells whether the read worked, the inner one whether
  // there was a row. An absent task is therefore a success holding nothing, and it is require_task
  // that turns the absence into a not_found error.
  auto none = read_task_record(conn(), "t9");
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
  EXPECT_EQ(require_task(conn(), "t9").error(), StorageError::not_found("task", "t9"));
}

TEST_F(TaskRecordsTest, TamperedRowsAreNeverReturned) {
  const core::TaskRecord task = edit_task("t1");
  ASSERT_TRUE(insert_task_row(conn(), task));
  // The triggers keep scope and origin; drop them to tamper as another writer could.
  sql("DROP TRIGGER tasks_scope_is_immutable");
  sql("DROP TRIGGER tasks_origin_is_immutable");
  // Lets the updates below store values that a CHECK constraint would refuse, so that the reader
  // is what has to catch them.
  sql("PRAGMA ignore_check_constraints = ON");
  std::string other_scope_json;
  core::TaskScope other = task.scope;
  // The scope stays well formed and differs from the stored one just in its task id, so a parse
  // failure can't be what rejects it.
  other.task_id = "t2";
  core::serialize_task_scope(other_scope_json, other);

  const struct {
    const char* name;
    std::string update;
    std::string error;
  } cases[] = {
      {"scope of another task", "UPDATE tasks SET scope_json = '" + other_scope_json + "'",
       "invalid local content: task t1 has a corrupt immutable Scope"},
      {"hash of another scope", "UPDATE tasks SET scope_hash = '" + std::string(64, 'a') + "'",
       "invalid local content: task t1 has a corrupt immutable Scope"},
      {"status in another case", "UPDATE tasks SET status = 'Queued'",
       "invalid local content: unknown persisted task status Queued"},
      {"unknown execution mode", "UPDATE tasks SET execution_mode = 'document-loop-v1.2'",
       "invalid local content: unknown persisted task execution mode document-loop-v1.2"},
      {"entry point against the level", "UPDATE tasks SET entry_point = 'workspace'",
       "task scope is invalid: Fast Edit task must use its legacy inferred Scope and entry point"},
      {"origin that is not an origin", "UPDATE tasks SET origin_json = '{\"kind\":\"robot\"}'", ""},
      {"bad timestamp", "UPDATE tasks SET updated_at = 'yesterday'", ""},
  };
  for (const auto& c : cases) {
    // Each case runs in its own savepoint and is undone afterwards, so it starts from the intact
    // row with just one column altered. ROLLBACK TO restores the row but leaves the savepoint
    // open; RELEASE then closes it.
    ASSERT_TRUE(conn().exec("SAVEPOINT tamper")) << c.name;
    sql(c.update);
    const StorageError error = read_error("t1");
    // An empty expected text means that the wording isn't pinned, just the kind of the error.
    if (c.error.empty()) {
      EXPECT_TRUE(error.kind == StorageError::Kind::Serialization ||
                  error.kind == StorageError::Kind::InvalidData)
          << c.name << ": " << error.debug_string();
    } else {
      EXPECT_EQ(error.to_string(), c.error) << c.name;
    }
    ASSERT_TRUE(conn().exec("ROLLBACK TO tamper; RELEASE tamper")) << c.name;
  }
}

TEST_F(TaskRecordsTest, OlderRowsTakeTheDefaults) {
  const core::TaskRecord task = edit_task("t1");
  std::string scope_json;
  core::serialize_task_scope(scope_json, task.scope);
  // The insert names no origin, execution mode or task purpose, so the values checked below come
  // from defaults. Binding ?4 twice makes both timestamps equal.
  sql("INSERT INTO tasks (task_id, workspace_id, primary_document_id, scope_json, scope_hash, "
      "entry_point, status, created_at, updated_at) VALUES ('t1', ?1, 'd1', ?2, ?3, 'inline', "
      "'queued', ?4, ?4)",
      {workspace_id(), scope_json, task.scope_hash, stored_timestamp_text(task.created_at)});
  auto read = require_task(conn(), "t1");
  ASSERT_TRUE(read) << read.error().debug_string();
  EXPECT_EQ(read->origin, core::TaskOrigin(core::TaskOriginGateway{}));
  EXPECT_EQ(read->execution_mode, core::TaskExecutionMode::FastEdit);
  EXPECT_EQ(read->task_purpose, core::TaskPurpose::Edit);
}

TEST_F(TaskRecordsTest, ImmutableColumnsAndUpdates) {
  core::TaskRecord task = edit_task("t1");
  ASSERT_TRUE(insert_task_row(conn(), task));
  // These statements go straight to the connection, so the refusal comes from the database and
  // holds for other writers too, not just for update_task_row.
  const struct {
    const char* update;
    const char* abort;
  } cases[] = {
      {"UPDATE tasks SET entry_point = 'document'", "task scope is immutable"},
      {"UPDATE tasks SET execution_mode = 'document-loop-v1'", "task scope is immutable"},
      {"UPDATE tasks SET task_purpose = 'conversation'", "task scope is immutable"},
      {"UPDATE tasks SET scope_hash = 'x'", "task scope is immutable"},
      {"UPDATE tasks SET origin_json = '{\"kind\":\"externalAgent\"}'", "task origin is immutable"},
  };
  for (const auto& c : cases) {
    auto refused = conn().execute(c.update, {});
    ASSERT_FALSE(refused) << c.update;
    EXPECT_EQ(refused.error().message, c.abort) << c.update;
  }
  // Writing the same values back must pass: what is refused is a change of value, not an update
  // that names the column.
  EXPECT_TRUE(
      conn().execute("UPDATE tasks SET scope_json = scope_json, origin_json = origin_json", {}));

  task.status = TaskState::Running;
  task.attempt = 1;
  ASSERT_TRUE(update_task_row(conn(), task));
  EXPECT_EQ(require_task(conn(), "t1")->status, TaskState::Running);
  // An update that matches no row has to be an error; t9 was not inserted.
  core::TaskRecord ghost = edit_task("t9");
  auto missing = update_task_row(conn(), ghost);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().to_string(), "task t9 was not found");
}

TEST_F(TaskRecordsTest, RepositoryTransitions) {
  const core::Timestamp now = clock_.now();
  // Paused is in the list too: pausing twice is an error, not a no-op.
  for (TaskState from : {TaskState::Paused, TaskState::Queued, TaskState::Completed}) {
    core::TaskRecord task = edit_task("t1");
    task.status = from;
    auto refused = task_transition_paused(task, "why", now);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().to_string(), "invalid task transition from " +
                                               std::string(core::task_state_debug_name(from)) +
                                               " to Paused");
  }
  core::TaskRecord queued = edit_task("t1");
  // Set beforehand so that the check below proves the transition clears it.
  queued.completed_at = now;
  ASSERT_TRUE(task_transition_failed_before_attempt(queued, "boom", now));
  EXPECT_EQ(queued.status, TaskState::Failed);
  EXPECT_FALSE(queued.completed_at);
  // The task is now Failed, and this transition can't start from there. The message names the
  // transition, FailedBeforeAttempt, although the status it sets is plain Failed.
  auto again = task_transition_failed_before_attempt(queued, "boom", now);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().to_string(),
            "invalid task transition from Failed to FailedBeforeAttempt");
}

TEST_F(TaskRecordsTest, PausingAReviewSupersedesItsPendingProposal) {
  // A pause from awaiting review clears the current proposal; its row must not stay pending, or
  // the next proposal of the task would meet the one-pending index.
  core::TaskRecord task = edit_task("t1");
  // The task and the proposal row below must agree: attempt 1, with p1 as the current proposal.
  task.status = TaskState::AwaitingReview;
  task.attempt = 1;
  task.current_proposal_id = "p1";
  ASSERT_TRUE(insert_task_row(conn(), task));
  sql("INSERT INTO task_proposals (proposal_id, task_id, document_id, task_attempt, "
      "proposal_json, status, created_at) VALUES ('p1', 't1', 'd1', 1, '{}', 'pending', ?1)",
      {stored_timestamp_text(clock_.now())});
  ASSERT_TRUE(pause_task_row(conn(), task, "scope_change_requested", clock_.now()));
  // Read by plain SQL, because the pause has to change the proposal's own row and not just the
  // task.
  auto status = conn().query_one("SELECT status FROM task_proposals WHERE proposal_id = 'p1'", {},
                                 [](const Row& row) { return row.column_text(0); });
  ASSERT_TRUE(status);
  EXPECT_EQ(*status, "superseded");
  EXPECT_EQ(require_task(conn(), "t1")->status, TaskState::Paused);
}

TEST_F(TaskRecordsTest, MessageBounds) {
  ASSERT_TRUE(insert_task_row(conn(), edit_task("t1")));
  EXPECT_EQ(last_task_message_sequence(conn(), "t1"), 0);
  EXPECT_TRUE(read_task_messages(conn(), "t1")->empty());
  // A message can be refused while it is built or while it is inserted; both come out as one
  // status. The default role matters: as Assistant a content of 64,000 bytes passes, whereas a
  // user message of 4,001 characters is refused at the end of this test.
  auto append = [&](std::int64_t sequence, std::string content,
                    core::TaskMessageRole role = core::TaskMessageRole::Assistant) {
    auto message = new_task_message(clock_, "t1", sequence, role, std::move(content));
    if (!message) return StorageStatus(std::unexpected(message.error()));
    return insert_task_message(conn(), *message);
  };
  // 4,194,304 bytes in all: 65 messages of 64,000 bytes and one of 34,304.
  std::string four_byte;
  // Four-byte characters keep the two units apart: 16,000 characters are 64,000 bytes, and the
  // total limit counts bytes.
  for (int i = 0; i < 16'000; ++i) four_byte += "\xF0\x9F\x98\x80";  // 64,000 bytes
  for (int i = 0; i < 65; ++i) ASSERT_TRUE(append(i, four_byte)) << i;
  // 65 * 64,000 = 4,160,000 bytes are stored, which leaves 34,304. This content has 34,300 + 5 =
  // 34,305, one too many. The refused message takes no place, so sequence 65 is still free for the
  // next line. Both cuts are multiples of four and split no character.
  EXPECT_EQ(append(65, four_byte.substr(0, 34'300) + "abcde").error(),
            StorageError::task_message_too_large());
  ASSERT_TRUE(append(65, four_byte.substr(0, 34'304)));  // exactly 4,194,304 in all
  EXPECT_EQ(append(66, "x").error(), StorageError::task_message_too_large());
  // With messages 0 to 65 stored the result is 66, and with none it is 0: the function gives one
  // past the highest sequence, not the highest itself.
  EXPECT_EQ(last_task_message_sequence(conn(), "t1"), 66);
  EXPECT_EQ(read_task_messages(conn(), "t1")->size(), 66u);

  sql("DELETE FROM task_messages");
  // One-byte messages stay far below the byte limit, so here the limit is 512 messages: sequences
  // 0 to 510 make 511, sequence 511 is the last to fit, and 512 is refused.
  for (int i = 0; i < 511; ++i) ASSERT_TRUE(append(i, "m")) << i;
  EXPECT_TRUE(append(511, "the 512th"));
  EXPECT_EQ(append(512, "the 513th").error(), StorageError::task_message_too_large());

  sql("DELETE FROM task_messages");
  ASSERT_TRUE(append(0, "first"));
  // A sequence already taken is refused by the database, hence the Sqlite kind instead of an error
  // made for this case.
  auto duplicate = append(0, "again");
  ASSERT_FALSE(duplicate);
  EXPECT_EQ(duplicate.error().kind, StorageError::Kind::Sqlite);
  sql("PRAGMA ignore_check_constraints = ON");
  sql("UPDATE task_messages SET role = 'User'");
  EXPECT_EQ(read_task_messages(conn(), "t1").error().to_string(),
            "invalid local content: unknown persisted task message role User");
  // The size bound holds on reading as well, for content that got past the insert. The role is put
  // back to a known one so that the length alone is at fault.
  sql("UPDATE task_messages SET role = 'user', content = ?1", {std::string(4'001, 'u')});
  EXPECT_EQ(read_task_messages(conn(), "t1").error(), StorageError::task_message_too_large());
}

}  // namespace
}  // namespace orbel::storage
