#pragma once
// The workspace context of a task: a small set of documents that a task reads, measured in SQL
// before anything is loaded, then loaded whole or not at all.
//
// A set is 1 to 16 distinct documents of one workspace, every one present, active, well formed
// and holding at least one block. Its size is the number of its blocks and its stored size: the
// byte lengths (as BLOBs; a NULL counts 0) of the document columns id, workspace_id,
// parent_document_id, title, status_json, created_at and updated_at and of the block columns
// id, document_id, kind_json, content, properties_json, content_hash, original_markdown,
// markdown_source and body_json. No other column counts (a document's notebook_id, for one).
// A set of at most 512 blocks and at most 1,024,000 bytes is loaded; a larger one is "too large",
// which is an answer, not an error.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "orbel/core/document/model.hpp"
#include "orbel/storage/database/repository.hpp"
#include "orbel/storage/sqlite/sqlite.hpp"
#include "orbel/storage/storage_error.hpp"

namespace orbel::storage {

inline constexpr std::size_t kWorkspaceContextMaxDocuments = 16;
inline constexpr std::uint64_t kWorkspaceContextMaxBlocks = 512;
inline constexpr std::uint64_t kWorkspaceContextMaxBytes = 1'024'000;

// The answer of a measurement.
struct WorkspaceContextMeasure {
  std::uint64_t documents = 0;  // the number of listed documents
  std::uint64_t blocks = 0;     // their blocks together
  std::uint64_t bytes = 0;      // their stored size (see the top of this file)
  friend bool operator==(const WorkspaceContextMeasure&, const WorkspaceContextMeasure&) = default;
};

// True when a measured set fits both limits (and so would be loaded).
bool workspace_context_within_limits(const WorkspaceContextMeasure& measure);

// Measures the documents `document_ids` of workspace `workspace_id`. Writes nothing and opens no
// transaction: a caller that needs one consistent view holds one. The first failure, in order:
//   - no id or more than 16: InvalidData "workspace context must select 1 to 16 documents";
//   - an id blank after trimming White_Space, or equal (byte for byte) to an earlier one:
//     InvalidData "workspace context document IDs must be non-empty and unique";
//   - no such workspace: NotFound "workspace";
//   - an id without a document, a document of another workspace, one not active, one without
//     blocks, or a malformed document or block row: InvalidData "workspace context contains
//     missing, inactive, foreign, empty, or malformed documents";
//   - only for a set within the limits: a title empty after SQL trim(), a block content hash
//     with another character than 0-9 and a-f, or kind / properties that are not valid JSON:
//     InvalidData "workspace context contains malformed document or Block payloads" (a larger
//     set is answered as measured, so it reads as too large);
//   - any failed statement: Sqlite.
// The ids reach SQL only as bound parameters (?2 onwards; ?1 is the workspace id).
StorageResult<WorkspaceContextMeasure> measure_workspace_context(
    Connection& conn, std::string_view workspace_id, std::span<const std::string> document_ids);

// In one read transaction of its own: measures the set, then answers nothing when it is too
// large (without loading a block), else every listed document with its blocks in the order of
// `document_ids`. Refusals are the measurement's; a document gone when loaded is NotFound
// "document"; a failed statement or commit is Sqlite. Writes nothing.
StorageResult<std::optional<std::vector<core::Document>>> load_workspace_task_context(
    DocumentRepository& repository, std::string_view workspace_id,
    std::span<const std::string> document_ids);

// `load_listed_documents` (documents/documents.hpp) loads listed documents by id.

}  // namespace orbel::storage
