#pragma once
// The `task_messages` table: a task's conversation in sequence order, under two bounds: each
// message keeps `validate_task_message`, and a task holds at most 512 messages and 4 MiB of
// content. The append tests the history bounds in the same statement that inserts, and the
// reader refuses an oversized history before it decodes any message.
//
// A writer calls, inside one transaction: `last_task_message_sequence`, `new_task_message` with
// that sequence, then `insert_task_message`.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "orbel/core/agent/task_record.hpp"
#include "orbel/core/base/time.hpp"
#include "orbel/storage/sqlite/sqlite.hpp"
#include "orbel/storage/storage_error.hpp"

namespace orbel::storage {

inline constexpr std::int64_t kTaskMessageCountLimit = 512;
inline constexpr std::int64_t kTaskHistoryByteLimit = 4'194'304;

// "user", "assistant", "system", "tool".
std::string_view task_message_role_text(core::TaskMessageRole role);

// One more than the task's highest sequence, 0 without messages; InvalidData "task message
// sequence overflow" past the largest signed 64-bit value.
StorageResult<std::int64_t> last_task_message_sequence(Connection& conn, std::string_view task_id);

// A validated message with a new UUIDv7 id, created at `clock.now()`; Domain when it breaks the
// message rules.
StorageResult<core::TaskMessage> new_task_message(const core::Clock& clock,
                                                  std::string_view task_id, std::int64_t sequence,
                                                  core::TaskMessageRole role, std::string content);

// Validates the message again (Domain) and appends it unless the task would then hold more than
// 512 messages or 4,194,304 content bytes (TaskMessageTooLarge, nothing written). A duplicate
// sequence or a missing task is Sqlite.
StorageStatus insert_task_message(Connection& conn, const core::TaskMessage& message);

// Every message of the task in ascending sequence, or TaskMessageTooLarge when the history or
// any message in it is over its bounds (never a partial history); InvalidData "unknown
// persisted task message role {}" / "invalid timestamp: {}"; Domain for a message that breaks
// the rules.
StorageResult<std::vector<core::TaskMessage>> read_task_messages(Connection& conn,
                                                                 std::string_view task_id);

}  // namespace orbel::storage
