// The write-scope request table.

#include "orbel/storage/tasks/task_scope_requests.hpp"

#include <utility>
#include <vector>

#include "orbel/core/json/json_codec.hpp"
#include "orbel/storage/database/stored_time.hpp"

namespace orbel::storage {

namespace {

// Stores scope requests of a task and loads one of them, either the newest or the newest still
// pending. Loading copies the columns into Raw, maps kind and status through the text arrays,
// parses block ids and times, and validates the assembled request before returning it. Inserting
// runs the same mappings in the other direction. The arrays are therefore shared by both paths and
// their order has to match the core enums.
constexpr std::string_view kSelectLatest =
    "SELECT request_id, kind, document_id, block_ids_json, anchor_block_id, reason, status, "
    "child_task_id, created_at, resolved_at FROM task_scope_requests WHERE task_id = ?1 "
    "ORDER BY rowid DESC LIMIT 1";
// Filters before it takes the highest rowid, so an older pending request is found even behind a
// newer resolved one. With rowid 5 pending and rowid 6 approved, this query returns 5 while
// kSelectLatest returns 6. Ordering goes by rowid, not by created_at.
constexpr std::string_view kSelectPending =
    "SELECT request_id, kind, document_id, block_ids_json, anchor_block_id, reason, status, "
    "child_task_id, created_at, resolved_at FROM task_scope_requests WHERE task_id = ?1 "
    "AND status = 'pending' ORDER BY rowid DESC LIMIT 1";
constexpr std::string_view kInsert =
    "INSERT INTO task_scope_requests (request_id, task_id, kind, document_id, block_ids_json, "
    "anchor_block_id, reason, status, child_task_id, created_at, resolved_at) "
    "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11)";

// Each index is the numeric value of the enumerator, in both arrays: "answer_only" at index 2 is
// static_cast<core::ScopeRequestStatus>(2). Reordering would silently reinterpret stored rows.
constexpr std::string_view kKinds[] = {"edit_selection", "edit_blocks", "edit_document",
                                       "insert_after_anchor"};
constexpr std::string_view kStatuses[] = {"pending", "approved", "answer_only", "cancelled"};

struct Raw {
  std::string request_id, kind, document_id, block_ids_json;
  std::optional<std::string> anchor_block_id;
  std::string reason, status;
  std::optional<std::string> child_task_id;
  std::string created_at;
  std::optional<std::string> resolved_at;
};

// Reads by position, so the indexes must follow the column order that both SELECT statements
// share. A failed column read ends the function at once.
std::expected<Raw, SqliteError> read_raw(const Row& row) {
  Raw raw;
  std::string* texts[] = {&raw.request_id, &raw.kind, &raw.document_id, &raw.block_ids_json};
  for (int i = 0; i < 4; ++i) {
    auto value = ORBEL_TRY(row.column_text(i));
    *texts[i] = std::move(value);
  }
  // Each entry sets exactly one of the two pointers, and that choice decides how the column is
  // read. Columns 4, 7 and 9 may be absent and go to an optional; 5, 6 and 8 are required texts.
  struct {
    int column;
    std::string* text;
    std::optional<std::string>* optional;
  } rest[] = {{4, nullptr, &raw.anchor_block_id}, {5, &raw.reason, nullptr},
              {6, &raw.status, nullptr},          {7, nullptr, &raw.child_task_id},
              {8, &raw.created_at, nullptr},      {9, nullptr, &raw.resolved_at}};
  for (auto& r : rest) {
    if (r.text) {
      auto value = ORBEL_TRY(row.column_text(r.column));
      *r.text = std::move(value);
    } else {
      auto value = ORBEL_TRY(row.column_optional_text(r.column));
      *r.optional = std::move(value);
    }
  }
  return raw;
}

// Returns a position instead of an enumerator, which leaves the error message for an unknown text
// to the caller.
template <std::size_t N>
std::optional<std::size_t> index_of(const std::string_view (&names)[N], std::string_view text) {
  for (std::size_t i = 0; i < N; ++i) {
    if (names[i] == text) return i;
  }
  return std::nullopt;
}

}  // namespace

// Indexes without a range check, as does the status function below, so a new enumerator needs its
// text added at the same position.
std::string_view scope_request_kind_text(core::WriteScopeRequestKind kind) {
  return kKinds[static_cast<std::size_t>(kind)];
}
std::string_view scope_request_status_text(core::ScopeRequestStatus status) {
  return kStatuses[static_cast<std::size_t>(status)];
}

// No matching row is a successful empty result. A row that exists must pass every step, so an
// unknown kind or status, bad JSON or a bad timestamp gives an error and never a partial request.
StorageResult<std::optional<core::TaskScopeRequest>> load_task_scope_request(
    Connection& conn, std::string_view task_id, bool pending_only) {
  auto raw = ORBEL_TRY_AS(
      conn.query_optional(pending_only ? kSelectPending : kSelectLatest, {task_id}, read_raw),
      StorageError);
  if (!raw) return std::optional<core::TaskScopeRequest>();
  Raw& r = *raw;
  core::TaskScopeRequest request;
  auto kind = index_of(kKinds, r.kind);
  if (!kind) {
    return std::unexpected(
        StorageError::invalid_data("unknown persisted scope request kind " + r.kind));
  }
  request.kind = static_cast<core::WriteScopeRequestKind>(*kind);
  auto blocks =
      ORBEL_TRY_AS(core::read_json<std::vector<std::string>>(r.block_ids_json), StorageError);
  auto status = index_of(kStatuses, r.status);
  if (!status) {
    return std::unexpected(
        StorageError::invalid_data("unknown persisted scope request status " + r.status));
  }
  request.status = static_cast<core::ScopeRequestStatus>(*status);
  auto created = ORBEL_TRY(parse_stored_timestamp(r.created_at));
  if (r.resolved_at) {
    auto resolved = ORBEL_TRY(parse_stored_timestamp(*r.resolved_at));
    request.resolved_at = resolved;
  }
  request.request_id = std::move(r.request_id);
  // The queries select by task_id but do not return it, so the field is filled from the argument.
  request.task_id = std::string(task_id);
  request.document_id = std::move(r.document_id);
  request.block_ids = std::move(blocks);
  request.anchor_block_id = std::move(r.anchor_block_id);
  request.reason = std::move(r.reason);
  request.child_task_id = std::move(r.child_task_id);
  request.created_at = created;
  // Comes after the last assignment so that the check sees the whole request, including how
  // status, resolved_at and child_task_id fit together.
  ORBEL_TRY_AS(core::validate_task_scope_request(request), StorageError);
  return std::optional<core::TaskScopeRequest>(std::move(request));
}

// Writes the request as given; validation takes place on loading, so callers should pass a request
// that already meets the core rules. An unset resolved_at is passed on as an empty optional, not
// as an empty text.
StorageStatus insert_task_scope_request(Connection& conn, const core::TaskScopeRequest& request) {
  const std::string blocks = core::to_json_string(request.block_ids);
  std::optional<std::string> resolved;
  if (request.resolved_at) resolved = stored_timestamp_text(*request.resolved_at);
  ORBEL_TRY_AS(
      conn.execute(kInsert,
                   {request.request_id, request.task_id, scope_request_kind_text(request.kind),
                    request.document_id, blocks, request.anchor_block_id, request.reason,
                    scope_request_status_text(request.status), request.child_task_id,
                    stored_timestamp_text(request.created_at), resolved}),
      StorageError);
  return {};
}

}  // namespace orbel::storage
