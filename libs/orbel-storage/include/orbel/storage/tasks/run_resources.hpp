#pragma once
// The frozen resources of a Document Agent run: its resource manifest in
// `task_resource_manifests` (written once with the run) and, for a coverage-first run, its
// coverage ledger in `task_coverage_ledgers` with one normalized row per Unit and Fragment in
// `task_coverage_units` and `task_coverage_fragments`. Every read proves the stored hashes and
// rows against the records and the run's resource workspace; a ledger change is a
// compare-and-swap on the ledger hash.
//
// Writers run inside the caller's open transaction and neither begin nor commit one; readers
// open none. Stored JSON sizes are measured in SQL and refused before decoding.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "orbel/core/agent/coverage_ledger.hpp"
#include "orbel/core/agent/resource_manifest.hpp"
#include "orbel/core/agent/resource_selection.hpp"
#include "orbel/core/agent/resource_workspace.hpp"
#include "orbel/storage/sqlite/sqlite.hpp"
#include "orbel/storage/storage_error.hpp"

namespace orbel::storage {

inline constexpr std::size_t kStoredManifestMaxBytes = 262'144;
inline constexpr std::size_t kStoredLedgerMaxBytes = 524'288;

// Stores a new run's resources: the selection in hand must be the task's stored one byte for
// byte (InvalidData "Resource Selection does not match the persisted Preflight"), the manifest
// (TaskContextTooLarge "Resource Manifest" above 262144 bytes) and, when given, the first ledger
// (TaskContextTooLarge "Coverage Ledger" above 524288 bytes) with its normalized rows.
StorageStatus insert_run_resources(Connection& conn, std::string_view run_id,
                                   std::string_view task_id,
                                   const core::ResourceSelection& selection,
                                   const core::ResourceWorkspace& workspace,
                                   const core::CoverageLedger* ledger, std::string_view created_at);

// The run's manifest, or nothing when it has none (an unknown run is NotFound "run"): its hash
// columns must equal the decoded hashes (InvalidData "persisted Resource Manifest Hashes do not
// match its payload"), the run's task must have its selection (InvalidData "Resource Manifest
// is missing its persisted Selection") and the manifest must pass its rules against it (Domain).
StorageResult<std::optional<core::ResourceManifest>> load_run_resource_manifest(
    Connection& conn, std::string_view run_id);

// One unit row per ledger Unit entry and one fragment row per Fragment entry, with the
// workspace's locators, ordinals, ranges and hashes and the entries' states; the row counts must
// then equal the entry counts (InvalidData "normalized Coverage rows do not match the Ledger").
StorageStatus insert_coverage_rows(Connection& conn, std::string_view run_id,
                                   std::span<const core::ResourceContent> resources,
                                   std::span<const core::CoverageLedgerEntry> entries);

// The normalized rows of a run, column by column as `kSelectCoverageUnitRows` and
// `kSelectCoverageFragmentRows` answer them (run id bound to ?1). States and failure codes stay
// the stored texts; NULL reads as absent where a column may hold it.
inline constexpr std::string_view kSelectCoverageUnitRows =
    "SELECT resource_id, unit_id, ordinal, locator_json, unit_hash, state, failure_code, "
    "digest_id, digest_payload_hash FROM task_coverage_units WHERE run_id = ?1 "
    "ORDER BY resource_id, ordinal";
inline constexpr std::string_view kSelectCoverageFragmentRows =
    "SELECT resource_id, unit_id, fragment_id, sequence, byte_start, byte_end, fragment_hash, "
    "state, failure_code, digest_id, digest_payload_hash FROM task_coverage_fragments "
    "WHERE run_id = ?1 ORDER BY resource_id, unit_id, sequence";

struct CoverageUnitRow {
  std::string resource_id;
  std::string unit_id;
  std::int64_t ordinal = 0;
  std::string locator_json;  // a ResourceUnitLocator, decoded by the caller
  std::string unit_hash;
  std::string state;
  std::optional<std::string> failure_code;
  std::optional<std::string> digest_id;
  std::optional<std::string> digest_payload_hash;
  friend bool operator==(const CoverageUnitRow&, const CoverageUnitRow&) = default;
};

struct CoverageFragmentRow {
  std::string resource_id;
  std::string unit_id;
  std::string fragment_id;
  std::int64_t sequence = 0;
  std::int64_t byte_start = 0;
  std::int64_t byte_end = 0;
  std::string fragment_hash;
  std::string state;
  std::optional<std::string> failure_code;
  std::optional<std::string> digest_id;
  std::optional<std::string> digest_payload_hash;
  friend bool operator==(const CoverageFragmentRow&, const CoverageFragmentRow&) = default;
};

// One result row, its columns read by position; the first column that cannot be read as its
// type is the error.
std::expected<CoverageUnitRow, SqliteError> read_coverage_unit_row(const Row& row);
std::expected<CoverageFragmentRow, SqliteError> read_coverage_fragment_row(const Row& row);

// Every row of `statement` (prepared from the statement above, the run id bound) in order; the
// first failing step or row is the answer and no row survives it. No rows: an empty list.
std::expected<std::vector<CoverageUnitRow>, SqliteError> collect_coverage_unit_rows(
    Statement& statement);
std::expected<std::vector<CoverageFragmentRow>, SqliteError> collect_coverage_fragment_rows(
    Statement& statement);

// The run's rows against a restored ledger and the workspace, paired by position.
StorageStatus check_coverage_rows_match_ledger(Connection& conn, std::string_view run_id,
                                               const core::ResourceWorkspace& workspace,
                                               const core::CoverageLedger& ledger);

// The run's ledger, or nothing when it has none (an unknown run is NotFound "run"): size,
// decoding, `restore_coverage_ledger` (Domain) and the row check.
StorageResult<std::optional<core::CoverageLedger>> load_run_coverage_ledger(
    Connection& conn, std::string_view run_id, const core::ResourceWorkspace& workspace,
    const core::ResourceSelection& selection);

// Replaces the stored ledger when its hash is still `loaded_hash` (else InvalidData "Coverage
// Ledger changed after the caller loaded it", nothing written), then rewrites every entry's row.
StorageStatus update_run_coverage_ledger(Connection& conn, std::string_view run_id,
                                         const core::ResourceWorkspace& workspace,
                                         const core::ResourceSelection& selection,
                                         std::string_view loaded_hash,
                                         const core::CoverageLedger& ledger,
                                         std::string_view updated_at);

}  // namespace orbel::storage
