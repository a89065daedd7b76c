/*
 * Builds the storage layer's error values and renders them as a sentence, a debug form, a kind
 * name or a sync code. Each error carries a kind, which decides what other fields mean something:
 * the factories fill those fields, and the two renderers switch on the kind and read them back.
 * Several kinds share a field, id above all, so a factory and its branches in both renderers have
 * to change together. SQLite, JSON and domain errors enter through converting constructors that
 * keep the cause inside, save for one SQLite case that is reclassified.
 */
#include "orbel/storage/storage_error.hpp"

#include <fmt/format.h>

#include <utility>

namespace orbel::storage {

namespace {

using Kind = StorageError::Kind;

// Sets the kind alone; the other fields keep their defaults, and the calling factory fills in
// those its kind uses.
StorageError of(Kind kind) {
  StorageError error;
  error.kind = kind;
  return error;
}

// A text as the debug form shows it: in quotation marks, with quotes, backslashes and control
// characters escaped.
std::string quoted(std::string_view text) {
  std::string out = "\"";
  for (char c : text) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        // The cast keeps UTF-8 text intact: where char is signed, bytes from 0x80 up are negative
        // and would otherwise pass as control characters.
        if (static_cast<unsigned char>(c) < 0x20) {
          out += fmt::format("\\u{{{:x}}}", static_cast<unsigned>(static_cast<unsigned char>(c)));
        } else {
          out.push_back(c);
        }
    }
  }
  out.push_back('"');
  return out;
}

}  // namespace

StorageError::StorageError(SqliteError error) : kind(Kind::Sqlite), sqlite(std::move(error)) {
  // A value that holds a NUL can never be stored: the input is invalid, not the database
  // failing, and a retry would fail the same way.
  if (sqlite.kind == SqliteErrorKind::NulInText && sqlite.message.starts_with("parameter ")) {
    kind = Kind::InvalidData;
    // The text is copied out before the SQLite error is reset; in the other order it would be
    // lost.
    message = sqlite.message;
    sqlite = SqliteError{};
  }
}

// Sets json, which is optional; both renderers test it before use and show an empty detail when it
// is absent.
StorageError::StorageError(core::JsonError error)
    : kind(Kind::Serialization), json(std::move(error)) {}

StorageError::StorageError(core::DomainError error)
    : kind(Kind::Domain), domain(std::move(error)) {}

StorageError StorageError::unsupported_schema(std::uint32_t found, std::uint32_t supported) {
  StorageError error = of(Kind::UnsupportedSchema);
  error.found = found;
  error.supported = supported;
  return error;
}

// The entity is worded for the start of the message: claim_journal with id c1 reads "claim_journal
// c1 was not found".
StorageError StorageError::not_found(std::string_view entity, std::string id) {
  StorageError error = of(Kind::NotFound);
  error.entity = entity;
  error.id = std::move(id);
  return error;
}

StorageError StorageError::already_exists(std::string_view entity, std::string id) {
  StorageError error = of(Kind::AlreadyExists);
  error.entity = entity;
  error.id = std::move(id);
  return error;
}

// Stores the ID in id, which the debug form labels change_id. The claim journal also uses this
// error when a claim ID comes back with different data.
StorageError StorageError::change_id_collision(std::string change_id) {
  StorageError error = of(Kind::ChangeIdCollision);
  error.id = std::move(change_id);
  return error;
}

// Both revisions have the same type, so swapped arguments still compile. With expected 4 and
// actual 6, the message says the document is at revision 6, expected 4.
StorageError StorageError::revision_conflict(std::string document_id, std::int64_t expected,
                                             std::int64_t actual) {
  StorageError error = of(Kind::RevisionConflict);
  error.document_id = std::move(document_id);
  error.expected = expected;
  error.actual = actual;
  return error;
}

// id holds the change that was refused and other_id the one that could be undone; the message
// depends on that order.
StorageError StorageError::not_latest_change(std::string change_id, std::string latest_change_id) {
  StorageError error = of(Kind::NotLatestChange);
  error.id = std::move(change_id);
  error.other_id = std::move(latest_change_id);
  return error;
}

StorageError StorageError::nothing_to_undo(std::string document_id) {
  StorageError error = of(Kind::NothingToUndo);
  error.document_id = std::move(document_id);
  return error;
}

// The operation must be a verb that fits after "cannot", and the status a word that fits after "it
// is".
StorageError StorageError::invalid_task_state(std::string task_id, std::string_view operation,
                                              std::string status) {
  StorageError error = of(Kind::InvalidTaskState);
  error.task_id = std::move(task_id);
  error.operation = operation;
  error.status = std::move(status);
  return error;
}

// The proposal goes into id because the task has a field of its own. The arguments name the task
// first, while the message names the proposal first.
StorageError StorageError::proposal_task_mismatch(std::string task_id, std::string proposal_id) {
  StorageError error = of(Kind::ProposalTaskMismatch);
  error.task_id = std::move(task_id);
  error.id = std::move(proposal_id);
  return error;
}

StorageError StorageError::task_context_too_large(std::string_view context) {
  StorageError error = of(Kind::TaskContextTooLarge);
  error.context = context;
  return error;
}

StorageError StorageError::task_message_too_large() { return of(Kind::TaskMessageTooLarge); }

StorageError StorageError::invalid_data(std::string message) {
  StorageError error = of(Kind::InvalidData);
  error.message = std::move(message);
  return error;
}

// For "claim" the full text becomes "invalid local content: claim ID cannot be empty", since the
// result is an ordinary InvalidData error.
StorageError StorageError::empty_id(std::string_view what) {
  return invalid_data(fmt::format("{} ID cannot be empty", what));
}

// The switch has no default label, so a compiler can warn about a kind without a case; the empty
// string at the end serves only values outside the enumeration.
std::string StorageError::to_string() const {
  switch (kind) {
    case Kind::Sqlite: return "SQLite error: " + sqlite.to_string();
    case Kind::Serialization:
      return "failed to encode or decode persisted data: " +
             (json ? json->to_string() : std::string());
    case Kind::UnsupportedSchema:
      return fmt::format("database schema version {} is newer than supported version {}", found,
                         supported);
    case Kind::NotFound: return fmt::format("{} {} was not found", entity, id);
    case Kind::AlreadyExists: return fmt::format("{} {} already exists", entity, id);
    case Kind::ChangeIdCollision:
      return fmt::format("change ID {} was already used with a different payload", id);
    case Kind::RevisionConflict:
      return fmt::format("document {} is at revision {}, expected {}", document_id, actual,
                         expected);
    case Kind::NotLatestChange:
      return fmt::format("change {} cannot be undone because latest undoable change is {}", id,
                         other_id);
    case Kind::NothingToUndo: return fmt::format("document {} has no change to undo", document_id);
    case Kind::InvalidTaskState:
      return fmt::format("task {} cannot {} while it is {}", task_id, operation, status);
    case Kind::ProposalTaskMismatch:
      return fmt::format("proposal {} does not belong to task {}", id, task_id);
    case Kind::TaskContextTooLarge:
      return fmt::format("{} task context exceeds the bounded local execution limit", context);
    case Kind::TaskMessageTooLarge:
      return "task message or message history exceeds the bounded local persistence limit";
    case Kind::InvalidData: return "invalid local content: " + message;
    case Kind::Domain: return domain.to_string();
  }
  return {};
}

// Text fields go through quoted, so a quote or line break in an ID cannot blur where the field
// ends. Numbers are printed bare: found 9 and supported 7 give UnsupportedSchema { found: 9,
// supported: 7 }.
std::string StorageError::debug_string() const {
  const std::string_view name = storage_error_kind_name(kind);
  switch (kind) {
    case Kind::Sqlite:
      return fmt::format("Sqlite({})", quoted(sqlite.to_string()));
    case Kind::Serialization:
      return fmt::format("Serialization({})", quoted(json ? json->to_string() : std::string()));
    case Kind::UnsupportedSchema:
      return fmt::format("UnsupportedSchema {{ found: {}, supported: {} }}", found, supported);
    case Kind::NotFound:
    case Kind::AlreadyExists:
      return fmt::format("{} {{ entity: {}, id: {} }}", name, quoted(entity), quoted(id));
    case Kind::ChangeIdCollision:
      return fmt::format("ChangeIdCollision {{ change_id: {} }}", quoted(id));
    case Kind::RevisionConflict:
      return fmt::format("RevisionConflict {{ document_id: {}, expected: {}, actual: {} }}",
                         quoted(document_id), expected, actual);
    case Kind::NotLatestChange:
      return fmt::format("NotLatestChange {{ change_id: {}, latest_change_id: {} }}", quoted(id),
                         quoted(other_id));
    case Kind::NothingToUndo:
      return fmt::format("NothingToUndo {{ document_id: {} }}", quoted(document_id));
    case Kind::InvalidTaskState:
      return fmt::format("InvalidTaskState {{ task_id: {}, operation: {}, status: {} }}",
                         quoted(task_id), quoted(operation), quoted(status));
    case Kind::ProposalTaskMismatch:
      return fmt::format("ProposalTaskMismatch {{ task_id: {}, proposal_id: {} }}",
                         quoted(task_id), quoted(id));
    case Kind::TaskContextTooLarge:
      return fmt::format("TaskContextTooLarge {{ context: {} }}", quoted(context));
    case Kind::TaskMessageTooLarge: return "TaskMessageTooLarge";
    case Kind::InvalidData: return fmt::format("InvalidData({})", quoted(message));
    // The domain error supplies its own debug form, so it is not quoted again, unlike the SQLite
    // and JSON texts above.
    case Kind::Domain: return fmt::format("Domain({})", domain.debug_string());
  }
  return std::string(name);
}

// These names also appear as literals in debug_string, so renaming one here means renaming it
// there too.
std::string_view storage_error_kind_name(StorageError::Kind kind) {
  switch (kind) {
    case Kind::Sqlite: return "Sqlite";
    case Kind::Serialization: return "Serialization";
    case Kind::UnsupportedSchema: return "UnsupportedSchema";
    case Kind::NotFound: return "NotFound";
    case Kind::AlreadyExists: return "AlreadyExists";
    case Kind::ChangeIdCollision: return "ChangeIdCollision";
    case Kind::RevisionConflict: return "RevisionConflict";
    case Kind::NotLatestChange: return "NotLatestChange";
    case Kind::NothingToUndo: return "NothingToUndo";
    case Kind::InvalidTaskState: return "InvalidTaskState";
    case Kind::ProposalTaskMismatch: return "ProposalTaskMismatch";
    case Kind::TaskContextTooLarge: return "TaskContextTooLarge";
    case Kind::TaskMessageTooLarge: return "TaskMessageTooLarge";
    case Kind::InvalidData: return "InvalidData";
    case Kind::Domain: return "Domain";
  }
  return "Unknown";
}

// Maps many kinds to few codes, so the kind cannot be recovered from the code. Every error still
// of kind Sqlite gets the same code whatever its cause, while a NUL in a parameter gets the
// InvalidData code because the constructor has already changed its kind.
std::string_view storage_error_code(const StorageError& error) {
  switch (error.kind) {
    case Kind::Sqlite: return "remote_uuid_constraint";
    case Kind::NotFound: return "remote_target_missing";
    case Kind::AlreadyExists: return "remote_uuid_collision";
    case Kind::RevisionConflict: return "remote_revision_conflict";
    case Kind::InvalidData: return "remote_projection_conflict";
    case Kind::Domain: return "remote_patch_conflict";
    // A kind added later lands here without a compiler warning, as do ChangeIdCollision and
    // NotLatestChange today.
    default: return "remote_sync_conflict";
  }
}

}  // namespace orbel::storage
