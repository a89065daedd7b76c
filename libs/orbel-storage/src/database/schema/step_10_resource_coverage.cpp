// Schema step 10 (version 10 to 11): resource selections, manifests and run coverage.

#include "database/schema/migration_steps_internal.hpp"

namespace orbel::storage::migration_steps {
namespace {

// Resource selections, manifests and the coverage bookkeeping of runs. Their hashes carry the
// "sha256:" prefix.
constexpr std::string_view kStep10 = R"sql(
CREATE TABLE IF NOT EXISTS task_resource_selections (
  task_id TEXT NOT NULL PRIMARY KEY REFERENCES tasks(task_id) ON DELETE CASCADE,
  selection_json TEXT NOT NULL CHECK (json_valid(selection_json)),
  selection_hash TEXT NOT NULL CHECK (length(selection_hash) = 71
    AND substr(selection_hash, 1, 7) = 'sha256:'
    AND substr(selection_hash, 8) NOT GLOB '*[^0-9a-f]*'),
  created_at TEXT NOT NULL
) STRICT;

CREATE TABLE IF NOT EXISTS task_resource_manifests (
  run_id TEXT NOT NULL PRIMARY KEY REFERENCES task_runs(run_id) ON DELETE CASCADE,
  manifest_json TEXT NOT NULL CHECK (json_valid(manifest_json)),
  manifest_hash TEXT NOT NULL CHECK (length(manifest_hash) = 71
    AND substr(manifest_hash, 1, 7) = 'sha256:'
    AND substr(manifest_hash, 8) NOT GLOB '*[^0-9a-f]*'),
  selection_hash TEXT NOT NULL CHECK (length(selection_hash) = 71
    AND substr(selection_hash, 1, 7) = 'sha256:'
    AND substr(selection_hash, 8) NOT GLOB '*[^0-9a-f]*'),
  created_at TEXT NOT NULL
) STRICT;

CREATE TABLE IF NOT EXISTS task_coverage_ledgers (
  run_id TEXT NOT NULL PRIMARY KEY REFERENCES task_runs(run_id) ON DELETE CASCADE,
  ledger_json TEXT NOT NULL CHECK (json_valid(ledger_json)),
  ledger_hash TEXT NOT NULL CHECK (length(ledger_hash) = 71
    AND substr(ledger_hash, 1, 7) = 'sha256:'
    AND substr(ledger_hash, 8) NOT GLOB '*[^0-9a-f]*'),
  updated_at TEXT NOT NULL
) STRICT;

CREATE TABLE IF NOT EXISTS task_coverage_units (
  run_id TEXT NOT NULL REFERENCES task_runs(run_id) ON DELETE CASCADE,
  resource_id TEXT NOT NULL CHECK (length(resource_id) BETWEEN 1 AND 64),
  unit_id TEXT NOT NULL CHECK (length(unit_id) BETWEEN 1 AND 64),
  ordinal INTEGER NOT NULL CHECK (ordinal >= 0),
  locator_json TEXT NOT NULL CHECK (json_valid(locator_json)),
  unit_hash TEXT NOT NULL CHECK (length(unit_hash) = 71
    AND substr(unit_hash, 1, 7) = 'sha256:'
    AND substr(unit_hash, 8) NOT GLOB '*[^0-9a-f]*'),
  state TEXT NOT NULL CHECK (state IN ('unvisited', 'in_progress', 'observed', 'covered',
    'failed', 'skipped')),
  failure_code TEXT CHECK (failure_code IS NULL OR failure_code IN ('read_failed',
    'work_budget_exhausted', 'context_limit', 'user_skipped')),
  digest_id TEXT,
  digest_payload_hash TEXT CHECK (digest_payload_hash IS NULL
    OR (length(digest_payload_hash) = 71 AND substr(digest_payload_hash, 1, 7) = 'sha256:'
      AND substr(digest_payload_hash, 8) NOT GLOB '*[^0-9a-f]*')),
  PRIMARY KEY (run_id, resource_id, unit_id),
  UNIQUE (run_id, resource_id, ordinal)
) WITHOUT ROWID, STRICT;

CREATE INDEX IF NOT EXISTS task_coverage_units_by_state
  ON task_coverage_units (run_id, state, resource_id, ordinal);

CREATE TABLE IF NOT EXISTS task_coverage_fragments (
  run_id TEXT NOT NULL,
  resource_id TEXT NOT NULL,
  unit_id TEXT NOT NULL,
  fragment_id TEXT NOT NULL CHECK (length(fragment_id) BETWEEN 1 AND 64),
  sequence INTEGER NOT NULL CHECK (sequence >= 0),
  byte_start INTEGER NOT NULL CHECK (byte_start >= 0),
  byte_end INTEGER NOT NULL CHECK (byte_end >= byte_start),
  fragment_hash TEXT NOT NULL CHECK (length(fragment_hash) = 71
    AND substr(fragment_hash, 1, 7) = 'sha256:'
    AND substr(fragment_hash, 8) NOT GLOB '*[^0-9a-f]*'),
  state TEXT NOT NULL CHECK (state IN ('unvisited', 'in_progress', 'observed', 'covered',
    'failed', 'skipped')),
  failure_code TEXT CHECK (failure_code IS NULL OR failure_code IN ('read_failed',
    'work_budget_exhausted', 'context_limit', 'user_skipped')),
  digest_id TEXT,
  digest_payload_hash TEXT CHECK (digest_payload_hash IS NULL
    OR (length(digest_payload_hash) = 71 AND substr(digest_payload_hash, 1, 7) = 'sha256:'
      AND substr(digest_payload_hash, 8) NOT GLOB '*[^0-9a-f]*')),
  PRIMARY KEY (run_id, resource_id, unit_id, fragment_id),
  UNIQUE (run_id, resource_id, unit_id, sequence),
  FOREIGN KEY (run_id, resource_id, unit_id)
    REFERENCES task_coverage_units (run_id, resource_id, unit_id) ON DELETE CASCADE
) WITHOUT ROWID, STRICT;

CREATE INDEX IF NOT EXISTS task_coverage_fragments_by_state
  ON task_coverage_fragments (run_id, state, resource_id, unit_id, sequence);
)sql";

}  // namespace

// Each hash must be 71 characters: the 7 of 'sha256:' plus 64 lower-case hex digits. A bare
// 64-digit hash, the length task_runs uses for contract_hash, is refused, and so are upper-case
// digits. A selection belongs to the task and is shared by its attempts, while manifest, ledger
// and units belong to one run. A unit must be stored before its fragments, and deleting a run
// cascades through units to fragments. Ordinals are unique within a resource of a run, so swapping
// two needs a spare value in between. A fragment with byte_start equal to byte_end is allowed and
// covers no bytes.
MigrationResult step_10(Connection& conn) { return run_script(conn, kStep10); }

}  // namespace orbel::storage::migration_steps
