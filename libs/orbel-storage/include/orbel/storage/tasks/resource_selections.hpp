#pragma once
// The frozen resource selection of a Document Agent task in `task_resource_selections`: written
// once, in the transaction that stores the queued task, and proved on every read (the stored
// hash column, the hash inside the JSON and the selection's rules against the task's stored
// scope must all agree).
//
// The writer runs inside the caller's open transaction and neither begins nor commits one; the
// reader opens none. Sizes of stored JSON are measured in SQL and refused before decoding.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "orbel/core/agent/agent_run.hpp"
#include "orbel/core/agent/resource_selection.hpp"
#include "orbel/core/agent/task_scope.hpp"
#include "orbel/storage/sqlite/sqlite.hpp"
#include "orbel/storage/storage_error.hpp"

namespace orbel::storage {

inline constexpr std::size_t kStoredSelectionMaxBytes = 131'072;

// What the selection rules read of a task. Must outlive the call it is passed to.
struct ResourceTaskSubject {
  const std::string& task_id;
  core::TaskExecutionMode execution_mode;
  const core::TaskScope& scope;
  const std::string& scope_hash;
};

// The task's stored scope: its row's "scope_json" read strictly, its hash recomputed and equal
// to the "scope_hash" column, and the scope's rules (without the frozen-before-now rule: a
// clock set back must not make a stored task unreadable). NotFound "task" without a row;
// Serialization when the text does not decode; InvalidData "persisted task Scope Hash does not
// match its payload"; Domain for a scope that breaks its rules.
StorageResult<core::TaskScope> load_stored_task_scope(Connection& conn, std::string_view task_id);

// Stores the selection of a new Document Agent task, first failure wins:
//  1. a task of another execution mode: InvalidData "Resource Selection requires a Document
//     Agent task";
//  2. `validate_resource_selection` against the task's scope (Domain);
//  3. its JSON above 131072 bytes: TaskContextTooLarge "Resource Selection";
//  4. a stored selection: the same text and hash succeeds without writing, anything else is
//     InvalidData "Resource Selection is immutable after Preflight";
//  5. the task row must be queued, at attempt 0, "document-loop-v1" and carry the same scope
//     hash (InvalidData "Resource Selection must be frozen with the queued Task before the
//     first Run"); no task row is a Sqlite error;
//  6. insert, then read back and compare (InvalidData "... is immutable after Preflight").
StorageStatus insert_task_resource_selection(Connection& conn, const ResourceTaskSubject& task,
                                             const core::ResourceSelection& selection,
                                             std::string_view created_at);

// The task's selection, or nothing when it has none (a task that does not exist is the
// lookup's NotFound). A stored text above 131072 bytes is TaskContextTooLarge "Resource
// Selection" without decoding; a text that does not decode is Serialization; the task's scope
// is loaded (`load_stored_task_scope`) and the selection validated against it (Domain); last
// the hash column must equal the decoded hash (InvalidData "persisted Resource Selection Hash
// does not match its payload").
StorageResult<std::optional<core::ResourceSelection>> load_task_resource_selection(
    Connection& conn, std::string_view task_id);

}  // namespace orbel::storage
