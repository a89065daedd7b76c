/*
 * Proves that the documents chosen for a workspace task came from local search, a pin or a
 * one-time approval. Validation of the input comes first, then the main and additional searches
 * run and their hits are merged with the pins into one candidate list, and only then are the
 * approvals and the final sources judged against that list. The resulting outcome is turned into
 * the scope form stored with the task. A separate entry runs a single search while the task is
 * still being composed, and the file ends with the JSON codec of the discovery input.
 */
#include "task_runtime/workspace/workspace_discovery_internal.hpp"

#include <algorithm>
#include <optional>
#include <unordered_set>
#include <utility>

#include "diagnostics/state_locks.hpp"
#include "diagnostics/storage_error_mapping.hpp"
#include "orbel/core/base/text.hpp"
#include "orbel/core/json/json_record.hpp"
#include "orbel/storage/database/repository.hpp"

namespace orbel::desktop::task_runtime {
namespace {

using commands::CommandError;
using commands::Result;
using IdSet = std::unordered_set<std::string_view>;

constexpr std::string_view kInvalidDiscovery = "INVALID_WORKSPACE_DISCOVERY";
constexpr std::string_view kDiscoveryTooLarge = "WORKSPACE_DISCOVERY_TOO_LARGE";

CommandError invalid(std::string_view message) {
  return commands::command_error(kInvalidDiscovery, message);
}

// Shared by two checks in `discover_workspace_sources`: an approval that does not fit and a source
// with no proof of origin give the same answer.
CommandError expansion_required() {
  return commands::command_error("WORKSPACE_SCOPE_EXPANSION_REQUIRED",
                                 "追加搜索发现的来源必须逐篇选择“仅本次允许”");
}

// Main and additional searches both go through here, so they have the same hit limit and error
// mapping. It opens no transaction itself and relies on the one its caller has on `conn`.
Result<std::vector<storage::WorkspaceSearchHit>> search(storage::Connection& conn,
                                                        std::string_view workspace_id,
                                                        std::string_view query) {
  auto hits = ORBEL_TRY_AS(
      storage::search_workspace_for_discovery(conn, workspace_id, query, kDiscoveryHitsPerSearch),
      commands::map_search_storage_error);
  return hits;
}

}  // namespace

Result<std::string> validate_local_search_query(std::string_view query) {
  const std::string_view trimmed = core::trim_white_space(query);
  // The limit counts bytes after trimming, not characters: with 512 bytes, 170 Chinese characters
  // of three bytes each (510) pass and 171 (513) are refused.
  if (trimmed.empty() || trimmed.find('\0') != std::string_view::npos ||
      trimmed.size() > kMaxLocalSearchQueryBytes) {
    return std::unexpected(invalid("本地搜索词不能为空，且不能超过 " +
                                   std::to_string(kMaxLocalSearchQueryBytes) + " UTF-8 字节"));
  }
  return std::string(trimmed);
}

Result<std::vector<std::string>> validate_discovery_document_ids(std::vector<std::string> ids,
                                                                 std::string_view label) {
  std::vector<std::string> kept;
  kept.reserve(ids.size());
  std::unordered_set<std::string> seen;
  for (std::string& id : ids) {
    if (core::is_blank(id) || id.find('\0') != std::string::npos) {
      return std::unexpected(invalid(std::string(label) + "包含无效文档 ID"));
    }
    // `insert` copies the id, so moving it afterwards leaves the set intact. ["a", "b", "a"] gives
    // ["a", "b"], while " a" and "a" stay two ids because nothing is trimmed.
    if (seen.insert(id).second) kept.push_back(std::move(id));
  }
  return kept;
}

Result<WorkspaceDiscoveryOutcome> discover_workspace_sources(
    storage::Connection& conn, std::string_view workspace_id, WorkspaceTaskDiscoveryInput input,
    std::span<const std::string> source_document_ids) {
  WorkspaceDiscoveryOutcome outcome;
  auto query = ORBEL_TRY(validate_local_search_query(input.query));
  outcome.query = std::move(query);
  for (const std::string& additional : input.additional_queries) {
    auto valid = ORBEL_TRY(validate_local_search_query(additional));
    outcome.additional_queries.push_back(std::move(valid));
  }
  // Counted after each query was validated, so a list that is both too long and holds a blank
  // query is answered with the blank query's error.
  if (outcome.additional_queries.size() > kMaxAdditionalQueries) {
    return std::unexpected(commands::command_error(
        kDiscoveryTooLarge,
        "每个工作区任务最多执行 " + std::to_string(kMaxDiscoverySearches) + " 轮本地搜索"));
  }
  // Exact comparison after trimming: letter case makes a different search.
  for (std::size_t i = 0; i < outcome.additional_queries.size(); ++i) {
    // Each query is compared with the main query and with the additional ones before it. For main
    // "a" and additional ["b", "b"], index 0 searches an empty range and passes, and index 1 finds
    // "b" at index 0 and is refused.
    const std::string& q = outcome.additional_queries[i];
    const auto earlier = outcome.additional_queries.begin() + static_cast<std::ptrdiff_t>(i);
    if (q == outcome.query ||
        std::find(outcome.additional_queries.begin(), earlier, q) != earlier) {
      return std::unexpected(invalid("本地搜索词不能重复"));
    }
  }
  auto pinned = ORBEL_TRY(
      validate_discovery_document_ids(std::move(input.pinned_document_ids), kPinnedDocumentsLabel));
  outcome.pinned_document_ids = std::move(pinned);
  auto approved = ORBEL_TRY(validate_discovery_document_ids(
      std::move(input.approved_expansion_document_ids), kApprovedExpansionsLabel));
  outcome.approved_expansion_document_ids = std::move(approved);

  // The set holds views into the caller's strings, not copies, so the span's strings must stay
  // unchanged while this function runs.
  const IdSet sources(source_document_ids.begin(), source_document_ids.end());
  const auto in_sources = [&](const std::string& id) { return sources.contains(id); };
  if (!std::all_of(outcome.pinned_document_ids.begin(), outcome.pinned_document_ids.end(),
                   in_sources) ||
      !std::all_of(outcome.approved_expansion_document_ids.begin(),
                   outcome.approved_expansion_document_ids.end(), in_sources)) {
    return std::unexpected(invalid("固定来源和一次性扩展必须属于最终读取集合"));
  }

  // Edits may commit beside the searches: one read transaction gives them all one state.
  std::optional<storage::Transaction> read;
  if (!conn.in_transaction()) {
    auto begun = conn.transaction(storage::TransactionMode::Deferred);
    if (!begun) return std::unexpected(commands::map_storage_error(std::move(begun).error()));
    read.emplace(std::move(*begun));
  }
  auto main_hits = ORBEL_TRY(search(conn, workspace_id, outcome.query));
  std::unordered_set<std::string> seen;
  for (storage::WorkspaceSearchHit& hit : main_hits) {
    if (!hit.document_id) return std::unexpected(invalid("本地文档搜索返回了无效候选"));
    // The search yields a document once; a repeat would only be counted once anyway.
    if (!seen.insert(*hit.document_id).second) continue;
    // The copy must come before the move on the next line; the other way round, the initial list
    // would receive a moved-from string.
    outcome.initial_candidate_document_ids.push_back(*hit.document_id);
    outcome.candidate_document_ids.push_back(std::move(*hit.document_id));
  }
  // Built only once the initial list is complete: the set views its strings, and a later
  // `push_back` could reallocate the vector and leave the views dangling.
  const IdSet initial(outcome.initial_candidate_document_ids.begin(),
                      outcome.initial_candidate_document_ids.end());
  for (const std::string& additional : outcome.additional_queries) {
    auto hits = ORBEL_TRY(search(conn, workspace_id, additional));
    for (storage::WorkspaceSearchHit& hit : hits) {
      if (!hit.document_id) return std::unexpected(invalid("追加文档搜索返回了无效候选"));
      // `seen` already holds the main hits, so a document found by both kinds of search stays an
      // initial candidate and needs no approval.
      if (!seen.insert(*hit.document_id).second) continue;
      outcome.candidate_document_ids.push_back(std::move(*hit.document_id));
    }
  }
  for (const std::string& id : outcome.pinned_document_ids) {
    if (seen.insert(id).second) outcome.candidate_document_ids.push_back(id);
  }
  // Four searches of 16 hits can already give 64 candidates, so one more pinned document that no
  // search found makes 65 and is refused. The list is empty when nothing was found and nothing was
  // pinned.
  if (outcome.candidate_document_ids.empty() ||
      outcome.candidate_document_ids.size() > kMaxDiscoveryCandidates) {
    return std::unexpected(commands::command_error(
        kDiscoveryTooLarge,
        "本地候选总数必须在 1 至 " + std::to_string(kMaxDiscoveryCandidates) + " 篇之间"));
  }

  const IdSet pinned_set(outcome.pinned_document_ids.begin(), outcome.pinned_document_ids.end());
  const IdSet approved_set(outcome.approved_expansion_document_ids.begin(),
                           outcome.approved_expansion_document_ids.end());
  for (const std::string& id : outcome.approved_expansion_document_ids) {
    // `seen` now holds main hits, additional hits and pins, so ruling out the first and last
    // leaves additional-only finds. With main hit A, additional hit B and pin C, approving B
    // passes, while approving A, C or an unfound D is refused.
    if (!seen.contains(id) || initial.contains(id) || pinned_set.contains(id)) {
      return std::unexpected(expansion_required());
    }
  }
  // The reverse check: being a candidate is not enough for a source. In the same example, sources
  // A, B and C pass with B approved, and without that approval B is refused. An empty span passes
  // here, so the caller must refuse an empty selection itself.
  for (const std::string& id : source_document_ids) {
    if (!initial.contains(id) && !pinned_set.contains(id) && !approved_set.contains(id)) {
      return std::unexpected(expansion_required());
    }
  }
  return outcome;
}

// Copies the outcome without checking it again, so it should be given one that
// `discover_workspace_sources` returned. `workspace_id` must name the workspace those searches ran
// on, as it becomes the only collection of the scope.
core::DiscoveryScope build_workspace_discovery_scope(std::string_view workspace_id,
                                                     const WorkspaceDiscoveryOutcome& outcome) {
  core::DiscoveryScope scope;
  scope.collection_ids = {std::string(workspace_id)};
  scope.query = outcome.query;
  scope.max_results = kDiscoveryHitsPerSearch;
  scope.additional_queries.assign(outcome.additional_queries.begin(),
                                  outcome.additional_queries.end());
  scope.candidate_note_ids.assign(outcome.candidate_document_ids.begin(),
                                  outcome.candidate_document_ids.end());
  scope.initial_candidate_note_ids.assign(outcome.initial_candidate_document_ids.begin(),
                                          outcome.initial_candidate_document_ids.end());
  scope.pinned_note_ids.assign(outcome.pinned_document_ids.begin(),
                               outcome.pinned_document_ids.end());
  scope.approved_expansion_note_ids.assign(outcome.approved_expansion_document_ids.begin(),
                                           outcome.approved_expansion_document_ids.end());
  return scope;
}

Result<std::vector<storage::WorkspaceSearchHit>> discover_workspace_task_candidates(
    commands::AppState& state, std::string_view query, const storage::SearchOptions& options) {
  auto valid = ORBEL_TRY(validate_local_search_query(query));
  storage::StorageResult<std::vector<storage::WorkspaceSearchHit>> hits;
  {
    // The transition lock is taken before the lease and, being declared first, released after it,
    // so the profile cannot switch while the connection is in use.
    auto transition = ORBEL_TRY(commands::read_state_rwlock(state.profile_transition));
    auto lease = ORBEL_TRY(commands::lease_search_connection(state));
    hits = storage::search_workspace_for_discovery(lease.connection(), lease.workspace_id(), valid,
                                                   kDiscoveryHitsPerSearch, options);
    // Asked before `hits` is looked at: once the lease gave way, its own error is answered
    // whatever the search returned.
    if (lease.gave_way()) return std::unexpected(commands::search_gave_way_error());
  }
  // Mapped after the locks are released: a database failure records a diagnostic.
  if (!hits) return std::unexpected(commands::map_search_storage_error(std::move(hits).error()));
  return std::move(*hits);
}

}  // namespace orbel::desktop::task_runtime

namespace orbel::core {
namespace {

using desktop::task_runtime::WorkspaceTaskDiscoveryInput;

const JsonRecord<WorkspaceTaskDiscoveryInput>& discovery_input_record() {
  using namespace json;
  using D = WorkspaceTaskDiscoveryInput;
  // Built once on first use and then shared. The fields stand in the order of the positional array
  // form, so keep that order when adding one. Only `query` must be present; a missing list becomes
  // empty.
  static const JsonRecord<D> record{
      "WorkspaceTaskDiscoveryInput", required("query", &D::query),
      defaulted("additionalQueries", &D::additional_queries),
      defaulted("pinnedDocumentIds", &D::pinned_document_ids),
      defaulted("approvedExpansionDocumentIds", &D::approved_expansion_document_ids)};
  return record;
}

}  // namespace

ORBEL_DEFINE_JSON_CODEC(WorkspaceTaskDiscoveryInput, discovery_input_record)

}  // namespace orbel::core
