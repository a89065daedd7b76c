#pragma once
// Workspace discovery: how a workspace draft task proves where its source documents came from.
//
// The user may not hand a workspace task any document of the workspace: each source must have
// been found by the main local search, pinned, or (when only an additional search found it)
// approved for this task alone. The front end searches while the task is composed
// (`discover_workspace_task_candidates`); at the start, `discover_workspace_sources` re-runs the
// same searches on the stored workspace and judges the chosen sources against the fresh results,
// and `build_workspace_discovery_scope` freezes the outcome into the task's scope, where the
// core rule checks it once more. Everything is local: no model, no network.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "command/app_state.hpp"
#include "command/command_error.hpp"
#include "orbel/core/agent/task_scope.hpp"
#include "orbel/core/agent/task_scope_validation.hpp"
#include "orbel/core/json/json_codec.hpp"
#include "orbel/storage/documents/search.hpp"

namespace orbel::storage {
class DocumentRepository;
}

namespace orbel::desktop::task_runtime {

// The bounds the frozen discovery scope is held to (16 hits a search, 4 searches, 64
// candidates, 512-byte queries), so that what discovery accepts the scope rule accepts too.
inline constexpr std::uint64_t kDiscoveryHitsPerSearch = core::kDiscoveryMaxResults;
inline constexpr std::size_t kMaxDiscoverySearches = core::kDiscoveryQueryLimit;
inline constexpr std::size_t kMaxAdditionalQueries = kMaxDiscoverySearches - 1;
inline constexpr std::size_t kMaxDiscoveryCandidates = core::kDiscoveryCandidateLimit;
inline constexpr std::size_t kMaxLocalSearchQueryBytes = core::kDiscoveryQueryBytes;

inline constexpr std::string_view kPinnedDocumentsLabel = "固定来源";
inline constexpr std::string_view kApprovedExpansionsLabel = "一次性扩展";

// The `discovery` argument of a workspace task start. JSON: an object {query,
// additionalQueries?, pinnedDocumentIds?, approvedExpansionDocumentIds?} (query required, the
// lists default to empty), or an array of one to four of these values in that order.
struct WorkspaceTaskDiscoveryInput {
  std::string query;
  std::vector<std::string> additional_queries;
  std::vector<std::string> pinned_document_ids;
  std::vector<std::string> approved_expansion_document_ids;
  friend bool operator==(const WorkspaceTaskDiscoveryInput&,
                         const WorkspaceTaskDiscoveryInput&) = default;
};

// What the searches at task start found and what the user chose. No list repeats a value.
struct WorkspaceDiscoveryOutcome {
  std::string query;                            // trimmed
  std::vector<std::string> additional_queries;  // trimmed, input order
  // The initial candidates in hit order, then documents new to the additional searches (query
  // order, hit order), then pinned documents no search found (pinned order).
  std::vector<std::string> candidate_document_ids;
  std::vector<std::string> initial_candidate_document_ids;  // the main search's hits
  std::vector<std::string> pinned_document_ids;
  std::vector<std::string> approved_expansion_document_ids;
  friend bool operator==(const WorkspaceDiscoveryOutcome&,
                         const WorkspaceDiscoveryOutcome&) = default;
};

// The trimmed query; INVALID_WORKSPACE_DISCOVERY "本地搜索词不能为空，且不能超过 512 UTF-8 字节"
// when it is blank, holds NUL or is longer than 512 bytes after trimming.
commands::Result<std::string> validate_local_search_query(std::string_view query);

// The ids without repeats, untrimmed, in first-occurrence order (an empty list stays empty);
// INVALID_WORKSPACE_DISCOVERY "{label}包含无效文档 ID" for a blank id or one holding NUL.
commands::Result<std::vector<std::string>> validate_discovery_document_ids(
    std::vector<std::string> ids, std::string_view label);

// Checks the input, re-runs the main search and up to three additional searches (16 hits each)
// on `workspace_id`, collects at most 64 candidates and proves every source document (the
// validated, de-duplicated final read set) an initial candidate, pinned or approved; every
// approved document must have been found by an additional search only. The searches run on
// `conn`, a search connection (`lease_search_connection`) or the repository's, in one read
// transaction unless the caller has one open, so that they all see one state of the database.
// Storage failures go through `map_search_storage_error`; every other refusal is a fixed code and
// message.
commands::Result<WorkspaceDiscoveryOutcome> discover_workspace_sources(
    storage::Connection& conn, std::string_view workspace_id, WorkspaceTaskDiscoveryInput input,
    std::span<const std::string> source_document_ids);

// The frozen form of an outcome: the one searched collection, maxResults 16 and the lists.
core::DiscoveryScope build_workspace_discovery_scope(std::string_view workspace_id,
                                                     const WorkspaceDiscoveryOutcome& outcome);

// The candidate search of the composing front end: the validated query (refused before any lock)
// searched in the active database's default workspace, documents only, at most 16 hits, on a
// search connection under the read side of "workspace profile transition" (no account check).
// `options` for tests: the default is the product's.
commands::Result<std::vector<storage::WorkspaceSearchHit>> discover_workspace_task_candidates(
    commands::AppState& state, std::string_view query, const storage::SearchOptions& options = {});

}  // namespace orbel::desktop::task_runtime

namespace orbel::core {
ORBEL_DECLARE_JSON_CODEC(desktop::task_runtime::WorkspaceTaskDiscoveryInput)
}  // namespace orbel::core
