/*
 * Turns a storage error into what a command answers and, for some kinds, into the reason of a
 * recorded diagnostic. One switch picks the code, the message and whether to record; a second,
 * separate switch picks the reason. The plain mapping consults the second only when the first asks
 * for a diagnostic, and the search mapping steps in front of it for one special case. Nothing here
 * keeps state, and the texts are fixed literals, so no part of the error's own text can leak into
 * an answer.
 */
#include "diagnostics/storage_error_mapping.hpp"

#include <sqlite3.h>

#include <utility>

#include "diagnostics/diagnosed_error.hpp"
#include "orbel/storage/documents/search.hpp"

namespace orbel::desktop::commands {
namespace {

using Kind = storage::StorageError::Kind;

// Shared by three answers: a failed database or serialization, an entity that already exists, and
// a search stopped at its time limit.
constexpr std::string_view kLocalStorageMessage = "本地数据操作未完成，请重试。";
constexpr std::string_view kInvalidChangeMessage = "文档内容已发生变化或数据无效，请刷新后重试。";

// The views must point at static text, because a Mapped is returned by value and does not own what
// it shows.
struct Mapped {
  std::string_view code;
  std::string_view message;
  bool diagnostic;
};

// The switch has no default, so a kind without a case falls to the return after it and answers
// INVALID_CHANGE without a diagnostic.
Mapped mapped(const storage::StorageError& error) {
  switch (error.kind) {
    case Kind::Sqlite:
    case Kind::Serialization:
      return {"LOCAL_STORAGE_ERROR", kLocalStorageMessage, true};
    case Kind::UnsupportedSchema:
      return {"UNSUPPORTED_SCHEMA", "本地数据由更新版本的 Kez Orbel 创建，请升级应用后重试。",
              true};
    case Kind::NotFound:
      return {"NOT_FOUND", "找不到目标文档或内容，请刷新后重试。", false};
    case Kind::AlreadyExists:
      return {"LOCAL_STORAGE_ERROR", kLocalStorageMessage, false};
    case Kind::ChangeIdCollision:
      return {"CHANGE_ID_COLLISION", "检测到重复的本地更改，请重试。", false};
    case Kind::RevisionConflict:
      return {"REVISION_CONFLICT", "文档已发生变化，请刷新后重试。", false};
    case Kind::NotLatestChange:
      return {"NOT_LATEST_CHANGE", "只能撤销最近一次更改。", false};
    case Kind::NothingToUndo:
      return {"NOTHING_TO_UNDO", "当前文档没有可撤销的更改。", false};
    case Kind::InvalidTaskState:
      return {"INVALID_TASK_STATE", "当前任务状态不支持这项操作。", false};
    case Kind::ProposalTaskMismatch:
      return {"PROPOSAL_TASK_MISMATCH", "这项修改不属于当前任务。", false};
    case Kind::TaskContextTooLarge:
      // Byte for byte: "Workspace" or "workspace " is a document context.
      if (error.context == "workspace") {
        return {"WORKSPACE_CONTEXT_TOO_LARGE", "工作区任务读取的内容超过本地上限。", false};
      }
      return {"DOCUMENT_CONTEXT_TOO_LARGE", "当前文档内容超过本地 Agent 上限。", false};
    case Kind::TaskMessageTooLarge:
      return {"TASK_MESSAGE_TOO_LARGE", "任务指令或历史消息超过本地上限。", false};
    // Both kinds look the same to the user; `storage_error_reason` still tells them apart.
    case Kind::InvalidData:
    case Kind::Domain:
      return {"INVALID_CHANGE", kInvalidChangeMessage, false};
  }
  return {"INVALID_CHANGE", kInvalidChangeMessage, false};
}

}  // namespace

std::string_view sqlite_result_code_reason(int result_code) {
  // The mask drops the extended part: SQLITE_BUSY_SNAPSHOT is 517, and 517 & 0xff is 5,
  // SQLITE_BUSY. A primary code is below 256 and passes unchanged.
  switch (result_code & 0xff) {
    case SQLITE_PERM:
    case SQLITE_READONLY:
    case SQLITE_AUTH:
      return "sqlite_permission_denied";
    case SQLITE_BUSY:
    case SQLITE_LOCKED:
    case SQLITE_PROTOCOL:
      return "sqlite_locking_failure";
    case SQLITE_NOMEM:
    case SQLITE_TOOBIG:
      return "sqlite_resource_limit";
    case SQLITE_IOERR:
    case SQLITE_CANTOPEN:
      return "sqlite_io_failure";
    case SQLITE_CORRUPT:
    case SQLITE_NOTADB:
      return "sqlite_database_corrupt";
    case SQLITE_FULL:
      return "sqlite_disk_full";
    case SQLITE_SCHEMA:
      return "sqlite_schema_changed";
    case SQLITE_CONSTRAINT:
      return "sqlite_constraint_violation";
    // Also takes the generic SQLITE_ERROR, and a code of 0.
    default:
      return "sqlite_failure";
  }
}

// Names every kind listed here, including those `mapped` records nothing for, so a caller may use
// it on its own.
std::string_view storage_error_reason(const storage::StorageError& error) {
  switch (error.kind) {
    case Kind::Sqlite:
      // Failures of the interface itself, and statement texts refused while preparing them, are
      // faults of the program rather than of the database.
      if (error.sqlite.kind != storage::SqliteErrorKind::Sqlite || error.sqlite.offset >= 0) {
        return "sqlite_api_failure";
      }
      // The extended code holds the primary one in its low byte; prefer it when it was kept.
      return sqlite_result_code_reason(error.sqlite.extended_code != 0 ? error.sqlite.extended_code
                                                                       : error.sqlite.code);
    case Kind::Serialization:
      return "serialization_failure";
    case Kind::UnsupportedSchema:
      return "unsupported_schema";
    case Kind::NotFound:
      return "entity_not_found";
    case Kind::AlreadyExists:
      return "entity_already_exists";
    case Kind::ChangeIdCollision:
      return "change_id_collision";
    case Kind::RevisionConflict:
      return "revision_conflict";
    case Kind::NotLatestChange:
      return "not_latest_change";
    case Kind::NothingToUndo:
      return "nothing_to_undo";
    case Kind::InvalidTaskState:
      return "invalid_task_state";
    case Kind::ProposalTaskMismatch:
      return "proposal_task_mismatch";
    case Kind::TaskContextTooLarge:
      return "task_context_too_large";
    case Kind::TaskMessageTooLarge:
      return "task_message_too_large";
    case Kind::InvalidData:
      return "invalid_persisted_data";
    case Kind::Domain:
      return "domain_validation_failure";
  }
  return "invalid_persisted_data";
}

CommandError map_storage_error(storage::StorageError error) {
  // `error` is only read here, so it is still whole when the reason is taken from it below.
  const Mapped m = mapped(error);
  if (!m.diagnostic) return command_error(m.code, m.message);
  return command_error_with_diagnostic_text(m.code, m.message, "storage",
                                            storage_error_reason(error));
}

CommandError map_search_storage_error(storage::StorageError error) {
  // The test comes before the move: once handed on, `error` could no longer be examined.
  if (!storage::is_search_time_limit(error)) return map_storage_error(std::move(error));
  return command_error_with_diagnostic_text("LOCAL_STORAGE_ERROR", kLocalStorageMessage, "storage",
                                            "search_time_limit");
}

}  // namespace orbel::desktop::commands
