#pragma once
// StorageError: the error of every storage operation.
//
// One plain struct: a `kind` (the variants in their fixed order, which also fixes their debug
// names) and the fields the kinds carry; each kind fills only its own. Database, JSON and domain
// failures convert implicitly, so storage code passes them upward unchanged:
//     auto row = ORBEL_TRY_AS(conn.query_one(sql, params, read), StorageError);
// `to_string()` is the one English sentence that reaches diagnostics and the command layer.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "orbel/core/base/try.hpp"
#include "orbel/core/document/domain_error.hpp"
#include "orbel/core/json/json_error.hpp"
#include "orbel/storage/sqlite/sqlite.hpp"

namespace orbel::storage {

struct StorageError {
  enum class Kind : std::uint8_t {
    Sqlite,                // sqlite
    Serialization,         // json
    UnsupportedSchema,     // found, supported
    NotFound,              // entity, id
    AlreadyExists,         // entity, id
    ChangeIdCollision,     // id (the change id)
    RevisionConflict,      // document_id, expected, actual
    NotLatestChange,       // id (the change id), other_id (the latest undoable change id)
    NothingToUndo,         // document_id
    InvalidTaskState,      // task_id, operation, status
    ProposalTaskMismatch,  // task_id, id (the proposal id)
    TaskContextTooLarge,   // context
    TaskMessageTooLarge,
    InvalidData,           // message
    Domain,                // domain
  };

  Kind kind = Kind::InvalidData;
  SqliteError sqlite;                       // Sqlite
  std::optional<core::JsonError> json;      // Serialization
  core::DomainError domain;                 // Domain
  std::uint32_t found = 0;                  // UnsupportedSchema
  std::uint32_t supported = 0;              // UnsupportedSchema
  std::string entity;                       // NotFound, AlreadyExists: "document", "task", ...
  std::string id;                           // see the kinds above
  std::string other_id;                     // NotLatestChange
  std::string document_id;                  // RevisionConflict, NothingToUndo
  std::int64_t expected = 0;                // RevisionConflict
  std::int64_t actual = 0;                  // RevisionConflict
  std::string task_id;                      // InvalidTaskState, ProposalTaskMismatch
  std::string operation;                    // InvalidTaskState: "accept a proposal", ...
  std::string status;                       // InvalidTaskState
  std::string context;                      // TaskContextTooLarge: "workspace", ...
  std::string message;                      // InvalidData

  StorageError() = default;
  // Plain conversions (implicit on purpose).
  StorageError(SqliteError error);       // NOLINT(google-explicit-constructor)
  StorageError(core::JsonError error);   // NOLINT(google-explicit-constructor)
  StorageError(core::DomainError error); // NOLINT(google-explicit-constructor)

  static StorageError unsupported_schema(std::uint32_t found, std::uint32_t supported);
  static StorageError not_found(std::string_view entity, std::string id);
  static StorageError already_exists(std::string_view entity, std::string id);
  static StorageError change_id_collision(std::string change_id);
  static StorageError revision_conflict(std::string document_id, std::int64_t expected,
                                        std::int64_t actual);
  static StorageError not_latest_change(std::string change_id, std::string latest_change_id);
  static StorageError nothing_to_undo(std::string document_id);
  static StorageError invalid_task_state(std::string task_id, std::string_view operation,
                                         std::string status);
  static StorageError proposal_task_mismatch(std::string task_id, std::string proposal_id);
  static StorageError task_context_too_large(std::string_view context);
  static StorageError task_message_too_large();
  static StorageError invalid_data(std::string message);
  // InvalidData "{what} ID cannot be empty", the message for a blank required identifier.
  static StorageError empty_id(std::string_view what);

  // The display sentence, e.g. "document d1 is at revision 5, expected 3"; a Domain error shows
  // its own message with nothing added.
  std::string to_string() const;
  // The variant name with its fields, e.g. `NotFound { entity: "device", id: "d1" }`.
  std::string debug_string() const;

  friend bool operator==(const StorageError&, const StorageError&) = default;
};

// "Sqlite", "Serialization", ...
std::string_view storage_error_kind_name(StorageError::Kind kind);

// The conflict code recorded when a change pulled from the sync service cannot be applied:
// "remote_uuid_constraint" (Sqlite), "remote_target_missing" (NotFound), "remote_uuid_collision"
// (AlreadyExists), "remote_revision_conflict" (RevisionConflict), "remote_projection_conflict"
// (InvalidData), "remote_patch_conflict" (Domain), else "remote_sync_conflict".
std::string_view storage_error_code(const StorageError& error);

// The SQLite failure inside `error`, or null; lets `run_write_transaction` retry busy failures.
inline const SqliteError* sqlite_error_in(const StorageError& error) noexcept {
  return error.kind == StorageError::Kind::Sqlite ? &error.sqlite : nullptr;
}

template <class T>
using StorageResult = std::expected<T, StorageError>;
using StorageStatus = std::expected<void, StorageError>;

}  // namespace orbel::storage
