#pragma once
// The `task_scope_requests` table: the requests of a conversation task for more write scope. A
// task holds at most one pending request (a unique index); a request is resolved once, as
// approved (with its child task), answer-only or cancelled.
//
// Everything here runs inside the caller's transaction (or on the plain connection for reads).

#include <optional>
#include <string_view>

#include "orbel/core/agent/task_record.hpp"
#include "orbel/storage/sqlite/sqlite.hpp"
#include "orbel/storage/storage_error.hpp"

namespace orbel::storage {

// Stored "edit_selection", "edit_blocks", "edit_document", "insert_after_anchor" and
// "pending", "approved", "answer_only", "cancelled".
std::string_view scope_request_kind_text(core::WriteScopeRequestKind kind);
std::string_view scope_request_status_text(core::ScopeRequestStatus status);

// The task's most recently inserted request (`pending_only` false) or its latest pending one,
// or nothing. InvalidData "unknown persisted scope request kind {}" / "... status {}" /
// "invalid timestamp: {}", Serialization for block ids that are not a JSON array of strings,
// Domain for a record that breaks `validate_task_scope_request`.
StorageResult<std::optional<core::TaskScopeRequest>> load_task_scope_request(
    Connection& conn, std::string_view task_id, bool pending_only);

// Inserts the request as it is (block ids as a compact JSON array); the table's refusals are
// Sqlite.
StorageStatus insert_task_scope_request(Connection& conn, const core::TaskScopeRequest& request);

}  // namespace orbel::storage
