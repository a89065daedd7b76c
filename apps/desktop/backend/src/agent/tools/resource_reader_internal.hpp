#pragma once
// The frozen resource context of a resource-workspace run and its reader: the workspace built
// when the run's resources were frozen, and the four reading operations behind the resource
// tools (paging the manifest, paging one resource's units, searching and reading fragments).
//
// Every reading operation first rebuilds the workspace from storage and requires the rebuilt
// manifest to equal the frozen one field by field, so a document or source file changed since
// the freeze makes every further read fail ContentChanged instead of serving text that no longer
// matches the frozen hashes. Only the task's own stored scope and selection decide what is
// rebuilt; ids from a tool call are only looked up in the rebuilt workspace, never in storage.
// There is no cache between the reads and the database.
//
// Names: `recheck_frozen_resource_context` is also known as reverify_frozen_resources, and
// `rebuild_frozen_resource_workspace` as build_frozen_resource_workspace.

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "agent/tools/resource_read_error_internal.hpp"
#include "orbel/core/agent/coverage_ledger.hpp"
#include "orbel/core/agent/resource_manifest.hpp"
#include "orbel/core/agent/resource_selection.hpp"
#include "orbel/core/agent/resource_workspace.hpp"

namespace orbel::storage {
class DocumentRepository;
}

namespace orbel::desktop::agent {

inline constexpr std::uint64_t kResourcePageLimit = 16;
inline constexpr std::uint64_t kResourceSearchLimit = 20;
inline constexpr std::size_t kResourceSearchIdLimit = 16;
inline constexpr std::size_t kResourceQueryMaxBytes = 2'048;
inline constexpr std::size_t kResourceCursorMaxBytes = 256;
inline constexpr std::size_t kFragmentReadLimit = 16;
inline constexpr std::size_t kFragmentReadMaxBytes = 131'072;
inline constexpr std::size_t kSearchExcerptChars = 240;

// Result records; no text but the search excerpts and the read fragments.
struct FrozenResourceEntry {
  std::string resource_id;
  core::ResourceRole role = core::ResourceRole::Target;
  core::ResourceRequirement requirement = core::ResourceRequirement::Required;
  core::ResourceMediaType media_type = core::ResourceMediaType::Document;
  std::string title;
  core::ResourceParseState parse_state = core::ResourceParseState::Ready;
  core::ResourceStructure structure;
  friend bool operator==(const FrozenResourceEntry&, const FrozenResourceEntry&) = default;
};

struct FrozenUnitEntry {
  std::string unit_id;
  std::uint64_t ordinal = 0;
  std::string unit_hash;
  std::vector<std::string> fragment_ids;
  friend bool operator==(const FrozenUnitEntry&, const FrozenUnitEntry&) = default;
};

struct FrozenFragmentHit {
  std::string resource_id;
  std::string unit_id;
  std::string fragment_id;
  std::string fragment_hash;
  std::uint64_t byte_start = 0;  // of the match, inside the fragment text
  std::uint64_t byte_end = 0;
  std::string excerpt;
  friend bool operator==(const FrozenFragmentHit&, const FrozenFragmentHit&) = default;
};

struct FrozenFragmentText {
  std::string resource_id;
  std::string unit_id;
  std::string fragment_id;
  std::uint64_t sequence = 0;
  std::uint64_t byte_start = 0;  // the fragment's own range in its unit
  std::uint64_t byte_end = 0;
  std::string fragment_hash;
  std::string text;
  friend bool operator==(const FrozenFragmentText&, const FrozenFragmentText&) = default;
};

struct ManifestPage {
  std::vector<FrozenResourceEntry> resources;
  std::optional<std::string> next_cursor;
};

struct UnitPage {
  std::string resource_id;
  std::vector<FrozenUnitEntry> units;
  std::optional<std::string> next_cursor;
};

// One fragment named by a read call.
struct ResourceFragmentReference {
  std::string resource_id;
  std::string unit_id;
  std::string fragment_id;
  std::string expected_fragment_hash;
};

// "c:" and a decimal offset (a single leading "+" accepted); absent is 0. 3 to 256 bytes.
std::expected<std::uint64_t, ResourceReadError> parse_page_cursor(
    std::optional<std::string_view> cursor);

// The operations on a workspace already proven current. Each checks its arguments as the reader
// does (limits before anything else).
std::expected<ManifestPage, ResourceReadError> page_manifest_of(
    const core::ResourceWorkspace& workspace, std::optional<std::string_view> cursor,
    std::uint64_t limit);
std::expected<UnitPage, ResourceReadError> page_units_of(const core::ResourceWorkspace& workspace,
                                                         std::string_view resource_id,
                                                         std::optional<std::string_view> cursor,
                                                         std::uint64_t limit);
std::expected<std::vector<FrozenFragmentHit>, ResourceReadError> search_fragments_of(
    const core::ResourceWorkspace& workspace, std::span<const std::string> resource_ids,
    std::string_view query, std::uint64_t limit);
std::expected<std::vector<FrozenFragmentText>, ResourceReadError> read_fragments_of(
    const core::ResourceWorkspace& workspace,
    std::span<const ResourceFragmentReference> references);

// The task's resource workspace rebuilt from storage: the task (StorageUnavailable when it
// cannot be read), the selection against its stored scope (InvalidState), each selected
// document and source file with its chunks (StorageUnavailable), then the build with the parser
// the expected manifest records, or the current one without it (ContentChanged on failure).
std::expected<core::ResourceWorkspace, ResourceReadError> rebuild_frozen_resource_workspace(
    storage::DocumentRepository& repository, std::string_view task_id,
    const core::ResourceSelection& selection, const core::ResourceManifest* expected);

// The object behind DocumentAgentResourceReader. Immutable once loaded; the repository is
// borrowed and must outlive it. Lives for one run step.
class DocumentAgentResourceReader {
 public:
  DocumentAgentResourceReader(const DocumentAgentResourceReader&) = delete;
  DocumentAgentResourceReader& operator=(const DocumentAgentResourceReader&) = delete;
  DocumentAgentResourceReader(DocumentAgentResourceReader&&) = default;

  // The workspace as it was frozen; no check, no storage access.
  const core::ResourceWorkspace& frozen_resources() const { return workspace_; }
  const core::ResourceSelection& selection() const { return selection_; }
  const std::string& task_id() const { return task_id_; }

  std::expected<ManifestPage, ResourceReadError> page_frozen_manifest(
      std::optional<std::string_view> cursor, std::uint64_t limit) const;
  std::expected<UnitPage, ResourceReadError> page_resource_units(
      std::string_view resource_id, std::optional<std::string_view> cursor,
      std::uint64_t limit) const;
  std::expected<std::vector<FrozenFragmentHit>, ResourceReadError> search_frozen_fragments(
      std::span<const std::string> resource_ids, std::string_view query, std::uint64_t limit) const;
  std::expected<std::vector<FrozenFragmentText>, ResourceReadError> read_frozen_fragments(
      std::span<const ResourceFragmentReference> references) const;

 private:
  friend std::expected<DocumentAgentResourceReader, ResourceReadError> load_frozen_resource_context(
      storage::DocumentRepository&, std::string_view, core::ResourceSelection,
      const core::ResourceManifest*);

  DocumentAgentResourceReader(core::ResourceSelection selection, std::string task_id,
                              core::ResourceWorkspace workspace,
                              storage::DocumentRepository& repository)
      : selection_(std::move(selection)),
        task_id_(std::move(task_id)),
        workspace_(std::move(workspace)),
        repository_(&repository) {}

  friend std::expected<core::ResourceWorkspace, ResourceReadError> recheck_frozen_resource_context(
      const DocumentAgentResourceReader& reader);

  core::ResourceSelection selection_;
  std::string task_id_;
  core::ResourceWorkspace workspace_;
  storage::DocumentRepository* repository_;
};

// Builds the task's workspace; with `expected`, its manifest must equal the built one (else
// ContentChanged).
std::expected<DocumentAgentResourceReader, ResourceReadError> load_frozen_resource_context(
    storage::DocumentRepository& repository, std::string_view task_id,
    core::ResourceSelection selection, const core::ResourceManifest* expected);

// The workspace rebuilt now with the frozen manifest as the expected one; ContentChanged when
// its manifest differs from the frozen one.
std::expected<core::ResourceWorkspace, ResourceReadError> recheck_frozen_resource_context(
    const DocumentAgentResourceReader& reader);

// Reads `references` in pages of 16 through the reader; the duplicate and byte rules hold within
// each page. An empty list reads nothing.
std::expected<std::vector<FrozenFragmentText>, ResourceReadError> read_resource_fragments_paged(
    const DocumentAgentResourceReader& reader,
    std::span<const ResourceFragmentReference> references);

// The coverage progress of a run, counted over its ledger: unit and fragment entries and those
// covered, failed and skipped entries of both kinds, and the resource failures.
struct CoverageProgressCounts {
  std::uint64_t unit_entries = 0;
  std::uint64_t covered_units = 0;
  std::uint64_t fragment_entries = 0;
  std::uint64_t covered_fragments = 0;
  std::uint64_t failed_entries = 0;
  std::uint64_t skipped_entries = 0;
  std::uint64_t resource_failures = 0;
  friend bool operator==(const CoverageProgressCounts&, const CoverageProgressCounts&) = default;
};

CoverageProgressCounts count_coverage_progress(const core::CoverageLedgerPayload& ledger);

// Loads the task's frozen resource context (its error passes through) and counts the run's
// coverage ledger; a ledger that cannot be read, or none, is InvalidState.
std::expected<CoverageProgressCounts, ResourceReadError> freeze_resource_context_for_task(
    storage::DocumentRepository& repository, std::string_view task_id, std::string_view run_id,
    core::ResourceSelection selection, const core::ResourceManifest* expected);

}  // namespace orbel::desktop::agent
