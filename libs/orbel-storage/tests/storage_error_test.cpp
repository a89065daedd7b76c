/*
 * Pins the texts and codes that StorageError produces, so a change to any tested wording or
 * mapping fails here. Two tests walk tables of errors built through the factories or by
 * conversion: one compares the display sentence and the debug form, the other the code from
 * storage_error_code. The other two follow lower-level errors into a StorageError, from SQLite,
 * JSON and a rejected statement parameter. The tests share no state, so they can run in any order.
 */
#include "orbel/storage/storage_error.hpp"

#include <gtest/gtest.h>

#include <sqlite3.h>

namespace {

using orbel::core::DomainError;
using orbel::core::JsonError;
using orbel::storage::StorageError;
using Kind = StorageError::Kind;

TEST(StorageError, EveryKindDisplaysItsSentence) {
  struct Case {
    StorageError error;
    std::string_view display;
    std::string_view debug;
  };
  // Argument order matters where two values have the same type, and the sentence may reverse it:
  // revision_conflict("d", 3, 5) takes expected then actual, yet displays "at revision 5, expected
  // 3". empty_id has no kind of its own; it yields InvalidData with " ID cannot be empty" appended
  // to the given name. A wrapped DomainError displays its own sentence with no prefix, while its
  // debug form gains Domain(...). The Sqlite and Serialization kinds are checked in the next test.
  const Case cases[] = {
      {StorageError::unsupported_schema(27, 26),
       "database schema version 27 is newer than supported version 26",
       "UnsupportedSchema { found: 27, supported: 26 }"},
      {StorageError::not_found("workspace", "w1"), "workspace w1 was not found",
       R"(NotFound { entity: "workspace", id: "w1" })"},
      {StorageError::already_exists("document", "d1"), "document d1 already exists",
       R"(AlreadyExists { entity: "document", id: "d1" })"},
      {StorageError::change_id_collision("c1"),
       "change ID c1 was already used with a different payload",
       R"(ChangeIdCollision { change_id: "c1" })"},
      {StorageError::revision_conflict("d", 3, 5), "document d is at revision 5, expected 3",
       R"(RevisionConflict { document_id: "d", expected: 3, actual: 5 })"},
      {StorageError::not_latest_change("c1", "c2"),
       "change c1 cannot be undone because latest undoable change is c2",
       R"(NotLatestChange { change_id: "c1", latest_change_id: "c2" })"},
      {StorageError::nothing_to_undo("d"), "document d has no change to undo",
       R"(NothingToUndo { document_id: "d" })"},
      {StorageError::invalid_task_state("t1", "accept a proposal", "running"),
       "task t1 cannot accept a proposal while it is running",
       R"(InvalidTaskState { task_id: "t1", operation: "accept a proposal", status: "running" })"},
      {StorageError::proposal_task_mismatch("t1", "p1"), "proposal p1 does not belong to task t1",
       R"(ProposalTaskMismatch { task_id: "t1", proposal_id: "p1" })"},
      {StorageError::task_context_too_large("Resource Manifest"),
       "Resource Manifest task context exceeds the bounded local execution limit",
       R"(TaskContextTooLarge { context: "Resource Manifest" })"},
      {StorageError::task_message_too_large(),
       "task message or message history exceeds the bounded local persistence limit",
       "TaskMessageTooLarge"},
      {StorageError::invalid_data("unsupported existence check"),
       "invalid local content: unsupported existence check",
       R"(InvalidData("unsupported existence check"))"},
      {StorageError::empty_id("parent document"),
       "invalid local content: parent document ID cannot be empty",
       R"(InvalidData("parent document ID cannot be empty"))"},
      {StorageError(DomainError::of(DomainError::Kind::EmptyPatch)),
       "patch must contain at least one operation", "Domain(EmptyPatch)"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.error.to_string(), c.display);
    EXPECT_EQ(c.error.debug_string(), c.debug);
  }
}

TEST(StorageError, WrapsDatabaseAndJsonFailuresUnchanged) {
  // An extended result code: its low byte is SQLITE_BUSY (517 & 0xff = 5), so is_busy() below must
  // hold for more than the plain code.
  const orbel::storage::SqliteError busy =
      orbel::storage::sqlite_failure(SQLITE_BUSY_SNAPSHOT, "database is locked");
  const StorageError from_sqlite = busy;
  EXPECT_EQ(from_sqlite.kind, Kind::Sqlite);
  EXPECT_EQ(from_sqlite.sqlite, busy);
  EXPECT_EQ(from_sqlite.to_string(), "SQLite error: " + busy.to_string());
  // ASSERT rather than EXPECT, because the next check dereferences this pointer.
  ASSERT_NE(orbel::storage::sqlite_error_in(from_sqlite), nullptr);
  EXPECT_TRUE(orbel::storage::sqlite_error_in(from_sqlite)->is_busy());
  // An error that wraps no SQLite failure gives null, so callers must test the pointer before
  // using it.
  EXPECT_EQ(orbel::storage::sqlite_error_in(StorageError::task_message_too_large()), nullptr);

  const StorageError from_json = JsonError::missing_field("id");
  EXPECT_EQ(from_json.kind, Kind::Serialization);
  EXPECT_EQ(from_json.to_string(), "failed to encode or decode persisted data: missing field `id`");
}

TEST(StorageError, AValueHoldingANulIsInvalidDataNotADatabaseFailure) {
  auto conn = orbel::storage::Connection::open(orbel::storage::Connection::kMemoryPath,
                                               orbel::storage::OpenMode::ReadWriteCreate);
  ASSERT_TRUE(conn);
  ASSERT_TRUE(conn->exec("CREATE TABLE t(x TEXT)"));
  // The explicit length 3 keeps the NUL and the "b"; built from the literal alone, the string
  // would end at "a" and the insert would have nothing to reject.
  auto inserted = conn->execute("INSERT INTO t VALUES (?1)", {std::string("a\0b", 3)});
  // Must stop the test on success, since error() may only be read when the result holds no value.
  ASSERT_FALSE(inserted);
  const StorageError error = inserted.error();
  EXPECT_EQ(error.kind, Kind::InvalidData);
  // Parameters are numbered from 1, matching ?1 in the statement.
  EXPECT_EQ(error.to_string(), "invalid local content: parameter 1 holds a NUL character");
}

TEST(StorageError, SyncConflictCodes) {
  struct Case {
    StorageError error;
    std::string_view code;
  };
  // The last three rows share remote_sync_conflict, the code for kinds without a more specific one
  // here. The codes carry none of the error's details, such as IDs or revisions.
  const Case cases[] = {
      {orbel::storage::sqlite_failure(SQLITE_CONSTRAINT_UNIQUE, "x"), "remote_uuid_constraint"},
      {StorageError::not_found("document", "d"), "remote_target_missing"},
      {StorageError::already_exists("document", "d"), "remote_uuid_collision"},
      {StorageError::revision_conflict("d", 1, 2), "remote_revision_conflict"},
      {StorageError::invalid_data("x"), "remote_projection_conflict"},
      {StorageError(DomainError::of(DomainError::Kind::EmptyDocument)), "remote_patch_conflict"},
      {StorageError::task_message_too_large(), "remote_sync_conflict"},
      {StorageError::unsupported_schema(27, 26), "remote_sync_conflict"},
      {StorageError(JsonError::custom("bad")), "remote_sync_conflict"},
  };
  for (const Case& c : cases) EXPECT_EQ(orbel::storage::storage_error_code(c.error), c.code);
}

}  // namespace
