// The task message table.

#include "orbel/storage/tasks/task_messages.hpp"

#include <limits>
#include <utility>

#include "orbel/core/base/ids.hpp"
#include "orbel/storage/database/stored_time.hpp"

namespace orbel::storage {

namespace {

// Stores and reads the messages of a task, keeping its history within a message count and a byte
// total. new_task_message builds a message, with its sequence taken from
// last_task_message_sequence, and insert_task_message appends it if the limits allow. Number and
// insert belong in one write transaction, or two writers could pick the same sequence.
// read_task_messages applies the limits again, because the rows may not have come through the
// insert.
constexpr std::string_view kMaxSequence =
    "SELECT COALESCE(MAX(sequence), -1) FROM task_messages WHERE task_id = ?1";
// The limits are part of the statement, so checking and inserting are one step. The cast to BLOB
// makes length count bytes instead of characters. If the byte limit were 100 with 90 stored, 10
// more bytes fit (90 <= 90), but 11 do not (90 <= 89).
constexpr std::string_view kAppend =
    "INSERT INTO task_messages (message_id, task_id, sequence, role, content, created_at) "
    "SELECT ?1, ?2, ?3, ?4, ?5, ?6 "
    "WHERE (SELECT COUNT(*) FROM task_messages WHERE task_id = ?2) < ?7 "
    "AND (SELECT COALESCE(SUM(length(CAST(content AS BLOB))), 0) FROM task_messages "
    "WHERE task_id = ?2) <= ?8 - length(CAST(?5 AS BLOB))";
// Oversized content comes back as NULL, so it is not copied out of the database. The window
// functions repeat the totals of the whole task on each row, so the first row is enough to refuse
// the history.
constexpr std::string_view kRead =
    "SELECT message_id, sequence, role, "
    "CASE WHEN length(CAST(content AS BLOB)) <= ?2 AND length(content) <= "
    "CASE role WHEN 'user' THEN ?3 ELSE ?4 END THEN content END, "
    "created_at, COUNT(*) OVER (), COALESCE(SUM(length(CAST(content AS BLOB))) OVER (), 0), "
    "MAX(CASE WHEN length(CAST(content AS BLOB)) <= ?2 AND length(content) <= "
    "CASE role WHEN 'user' THEN ?3 ELSE ?4 END THEN 0 ELSE 1 END) OVER () "
    "FROM task_messages WHERE task_id = ?1 ORDER BY sequence";

// Indexed by the enumerator's value in both directions, so the order must match TaskMessageRole.
constexpr std::string_view kRoles[] = {"user", "assistant", "system", "tool"};

struct RawMessage {
  std::string message_id;
  std::int64_t sequence = 0;
  std::string role;
  // Empty when the query withheld oversized content.
  std::optional<std::string> content;
  std::string created_at;
  std::int64_t count = 0;
  std::int64_t total_bytes = 0;
  std::int64_t any_oversized = 0;
};

// Columns are read by number, so this has to change together with the select list of kRead.
std::expected<RawMessage, SqliteError> read_raw(const Row& row) {
  RawMessage raw;
  auto id = ORBEL_TRY(row.column_text(0));
  auto sequence = ORBEL_TRY(row.column_i64(1));
  auto role = ORBEL_TRY(row.column_text(2));
  auto content = ORBEL_TRY(row.column_optional_text(3));
  auto created = ORBEL_TRY(row.column_text(4));
  auto count = ORBEL_TRY(row.column_i64(5));
  auto total = ORBEL_TRY(row.column_i64(6));
  auto oversized = ORBEL_TRY(row.column_i64(7));
  raw.message_id = std::move(id);
  raw.sequence = sequence;
  raw.role = std::move(role);
  raw.content = std::move(content);
  raw.created_at = std::move(created);
  raw.count = count;
  raw.total_bytes = total;
  raw.any_oversized = oversized;
  return raw;
}

}  // namespace

std::string_view task_message_role_text(core::TaskMessageRole role) {
  return kRoles[static_cast<std::size_t>(role)];
}

// Returns the next free sequence: 0 for a task without messages, since the query then gives -1,
// and 5 after messages 0 to 4.
StorageResult<std::int64_t> last_task_message_sequence(Connection& conn, std::string_view task_id) {
  auto highest = ORBEL_TRY_AS(
      conn.query_one(kMaxSequence, {task_id}, [](const Row& row) { return row.column_i64(0); }),
      StorageError);
  // Adding one to the largest value would overflow, which is undefined for signed integers.
  if (highest == std::numeric_limits<std::int64_t>::max()) {
    return std::unexpected(StorageError::invalid_data("task message sequence overflow"));
  }
  return highest + 1;
}

StorageResult<core::TaskMessage> new_task_message(const core::Clock& clock,
                                                  std::string_view task_id, std::int64_t sequence,
                                                  core::TaskMessageRole role, std::string content) {
  core::TaskMessage message{core::new_uuid_v7_string(), std::string(task_id), sequence, role,
                            std::move(content),         clock.now()};
  ORBEL_TRY_AS(core::validate_task_message(message), StorageError);
  return message;
}

StorageStatus insert_task_message(Connection& conn, const core::TaskMessage& message) {
  // Checked here too, because create_task passes in a message that was not built by
  // new_task_message.
  ORBEL_TRY_AS(core::validate_task_message(message), StorageError);
  auto inserted =
      ORBEL_TRY_AS(conn.execute(kAppend, {message.message_id, message.task_id, message.sequence,
                                          task_message_role_text(message.role), message.content,
                                          stored_timestamp_text(message.created_at),
                                          kTaskMessageCountLimit, kTaskHistoryByteLimit}),
                   StorageError);
  // A message over the limits makes the SELECT yield no row. That is no SQL error, so the row
  // count is the one sign of it.
  if (inserted != 1) return std::unexpected(StorageError::task_message_too_large());
  return {};
}

StorageResult<std::vector<core::TaskMessage>> read_task_messages(Connection& conn,
                                                                 std::string_view task_id) {
  auto statement = ORBEL_TRY_AS(conn.prepare_cached(kRead), StorageError);
  ORBEL_TRY_AS(statement.bind_all({task_id, static_cast<std::int64_t>(core::kMessageByteLimit),
                                   static_cast<std::int64_t>(core::kUserMessageCharLimit),
                                   static_cast<std::int64_t>(core::kOtherMessageCharLimit)}),
               StorageError);
  std::vector<core::TaskMessage> messages;
  bool reserved = false;
  while (true) {
    auto step = ORBEL_TRY_AS(statement.step(), StorageError);
    if (step == StepResult::Done) break;
    auto raw = ORBEL_TRY_AS(read_raw(statement.row()), StorageError);
    // Checked before the reserve below, so a bad count cannot lead to a huge or negative
    // allocation.
    if (raw.count > kTaskMessageCountLimit || raw.count < 0 ||
        raw.total_bytes > kTaskHistoryByteLimit || raw.any_oversized != 0 || !raw.content) {
      return std::unexpected(StorageError::task_message_too_large());
    }
    if (!reserved) {
      messages.reserve(static_cast<std::size_t>(raw.count));
      reserved = true;
    }
    core::TaskMessage message;
    bool known = false;
    for (std::size_t i = 0; i < std::size(kRoles); ++i) {
      if (kRoles[i] == raw.role) {
        message.role = static_cast<core::TaskMessageRole>(i);
        known = true;
      }
    }
    // An unknown role fails the whole read instead of falling back to the default one.
    if (!known) {
      return std::unexpected(
          StorageError::invalid_data("unknown persisted task message role " + raw.role));
    }
    auto created = ORBEL_TRY(parse_stored_timestamp(raw.created_at));
    message.message_id = std::move(raw.message_id);
    message.task_id = std::string(task_id);
    message.sequence = raw.sequence;
    message.content = std::move(*raw.content);
    message.created_at = created;
    ORBEL_TRY_AS(core::validate_task_message(message), StorageError);
    messages.push_back(std::move(message));
  }
  return messages;
}

}  // namespace orbel::storage
