// The run resource repository: manifests, coverage ledgers and their normalized rows.

#include "orbel/storage/tasks/run_resources.hpp"

#include <limits>

#include "orbel/core/agent/coverage_ledger_rules.hpp"
#include "orbel/storage/sqlite/columns.hpp"
#include "orbel/storage/tasks/resource_selections.hpp"

namespace orbel::storage {

namespace {

using core::CoverageEntryKind;
using core::CoverageLedgerEntry;

StorageError invalid(std::string_view message) {
  return StorageError::invalid_data(std::string(message));
}

// Brings SQLite and core errors to the one error type this layer returns. It takes the error by
// value, so callers move it out of the failed result.
template <class T>
std::unexpected<StorageError> fail(T error) {
  return std::unexpected(StorageError(std::move(error)));
}

// The run's row must exist; the task it belongs to.
StorageResult<std::string> run_task_id(Connection& conn, std::string_view run_id) {
  // The result has two levels: the outer one holds a query error, the inner one is empty when no
  // row matched. The loaders below also call this function just to tell an unknown run, which is
  // an error, from a known run that has no stored resources.
  auto task = conn.query_optional("SELECT task_id FROM task_runs WHERE run_id = ?1", {run_id},
                                  [](const Row& row) { return row.column_text(0); });
  if (!task) return fail(std::move(task).error());
  if (!*task) return std::unexpected(StorageError::not_found("run", std::string(run_id)));
  return std::move(**task);
}

// An absent value is bound as SQL NULL, not as an empty string, so it reads back as absent and
// compares equal in StateColumns.
Param optional_text(const std::optional<std::string>& text) {
  return text ? Param(*text) : Param(nullptr);
}

std::optional<std::string> failure_text(const CoverageLedgerEntry& entry) {
  if (!entry.failure_code) return std::nullopt;
  return std::string(core::coverage_failure_code_name(*entry.failure_code));
}

// SQLite integers are signed 64-bit. Call this before each cast of an unsigned core value, because
// anything above the signed maximum would turn into a negative number.
bool fits_i64(std::uint64_t value) {
  return value <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
}

// The state columns of a row as the entry would write them.
struct StateColumns {
  std::string state;
  std::optional<std::string> failure_code;
  std::optional<std::string> digest_id;
  std::optional<std::string> digest_payload_hash;
  // Compares all four columns. An absent optional equals only another absent one, so a NULL digest
  // and an empty digest are different states.
  friend bool operator==(const StateColumns&, const StateColumns&) = default;
};

// Both inserting and updating rows take their state values from here, and the check against the
// ledger compares with the same result. A change to this mapping therefore also changes which
// stored rows are accepted.
StateColumns columns_of(const CoverageLedgerEntry& entry) {
  return {std::string(core::coverage_entry_state_name(entry.state)), failure_text(entry),
          entry.digest_id, entry.digest_payload_hash};
}

// A template because unit and fragment rows are separate types that share these four field names.
template <class RowRecord>
StateColumns state_of(const RowRecord& row) {
  return {row.state, row.failure_code, row.digest_id, row.digest_payload_hash};
}

// The text stays empty when the length is out of range, so test `within` before using it; an empty
// text alone does not show which case applies.
struct SizedText {
  std::string text;
  std::int64_t bytes = 0;
};

// A JSON column with its byte length, the text read only when it is within `limit`.
StorageResult<std::optional<SizedText>> sized_json(Connection& conn, std::string_view sql,
                                                   std::string_view key, std::size_t limit) {
  // The SQL must select the text as column 0 and its byte length as column 1, and take the key as
  // ?1.
  auto found = conn.query_optional(
      sql, {key}, [limit](const Row& row) -> std::expected<SizedText, SqliteError> {
        SizedText s;
        auto bytes = ORBEL_TRY(row.column_i64(1));
        s.bytes = bytes;
        // Returning the length without the text keeps an oversized value out of memory, while the
        // caller can still report it as too large and not as missing.
        if (s.bytes < 0 || s.bytes > static_cast<std::int64_t>(limit)) return s;
        auto text = ORBEL_TRY(row.column_text(0));
        s.text = std::move(text);
        return s;
      });
  if (!found) return fail(std::move(found).error());
  return std::move(*found);
}

bool within(const SizedText& sized, std::size_t limit) {
  return sized.bytes >= 0 && sized.bytes <= static_cast<std::int64_t>(limit);
}

}  // namespace

// Columns are read by position from 0, so a SELECT used with this reader must list these nine
// fields in exactly this order. Reordering either side alone would put values into the wrong
// fields.
std::expected<CoverageUnitRow, SqliteError> read_coverage_unit_row(const Row& row) {
  CoverageUnitRow r;
  ORBEL_TRY(read_columns(row, 0, r.resource_id, r.unit_id, r.ordinal, r.locator_json, r.unit_hash,
                         r.state, r.failure_code, r.digest_id, r.digest_payload_hash));
  return r;
}

// Follows the same positional rule with eleven columns: the fragment id comes third, followed by
// sequence, byte range and hash, and the four state columns end the row.
std::expected<CoverageFragmentRow, SqliteError> read_coverage_fragment_row(const Row& row) {
  CoverageFragmentRow r;
  ORBEL_TRY(read_columns(row, 0, r.resource_id, r.unit_id, r.fragment_id, r.sequence, r.byte_start,
                         r.byte_end, r.fragment_hash, r.state, r.failure_code, r.digest_id,
                         r.digest_payload_hash));
  return r;
}

// The statement must already have its run id bound; this only steps through it and stops at the
// first row that cannot be read.
std::expected<std::vector<CoverageUnitRow>, SqliteError> collect_coverage_unit_rows(
    Statement& statement) {
  return statement.query_all(read_coverage_unit_row);
}

std::expected<std::vector<CoverageFragmentRow>, SqliteError> collect_coverage_fragment_rows(
    Statement& statement) {
  return statement.query_all(read_coverage_fragment_row);
}

// Walks the resource contents, not the ledger, because ordinals, locators, hashes and byte ranges
// come from the contents while only the state columns come from the entries. The row counts at the
// end then prove that no entry was left over. No transaction is opened here, so after an error the
// rows inserted so far are the caller's to roll back.
StorageStatus insert_coverage_rows(Connection& conn, std::string_view run_id,
                                   std::span<const core::ResourceContent> resources,
                                   std::span<const CoverageLedgerEntry> entries) {
  const core::CoverageEntryIndex index(entries);
  std::int64_t unit_entries = 0;
  std::int64_t fragment_entries = 0;
  for (const CoverageLedgerEntry& entry : entries) {
    // The conditional yields a reference to one of the two counters, so each entry raises the
    // count of its own kind.
    ++(entry.kind == CoverageEntryKind::Unit ? unit_entries : fragment_entries);
  }
  for (const core::ResourceContent& resource : resources) {
    for (const core::ResourceUnit& unit : resource.units) {
      const CoverageLedgerEntry* unit_entry =
          index.find({CoverageEntryKind::Unit, resource.resource_id, unit.unit_id, std::nullopt});
      // A unit without a ledger entry is skipped together with its fragments. Once a unit is
      // listed, though, each of its fragments must be listed too, or the insert fails below.
      if (!unit_entry) continue;
      if (!fits_i64(unit.ordinal)) return std::unexpected(invalid("Resource ordinal overflow"));
      const std::string locator = core::to_json_string(unit.locator);
      const StateColumns unit_state = columns_of(*unit_entry);
      auto inserted = conn.execute(
          "INSERT INTO task_coverage_units (run_id, resource_id, unit_id, ordinal, locator_json, "
          "unit_hash, state, failure_code, digest_id, digest_payload_hash) "
          "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10)",
          {run_id, resource.resource_id, unit.unit_id, static_cast<std::int64_t>(unit.ordinal),
           locator, unit.unit_hash, unit_state.state, optional_text(unit_state.failure_code),
           optional_text(unit_state.digest_id), optional_text(unit_state.digest_payload_hash)});
      if (!inserted) return fail(std::move(inserted).error());
      for (const core::ResourceFragment& fragment : unit.fragments) {
        const CoverageLedgerEntry* entry =
            index.find({CoverageEntryKind::Fragment, resource.resource_id, unit.unit_id,
                        std::string_view(fragment.fragment_id)});
        // Stops here so that a listed unit never ends up with only part of its fragments covered.
        if (!entry) return std::unexpected(invalid("Coverage Fragment is missing from its Ledger"));
        if (!fits_i64(fragment.sequence) || !fits_i64(fragment.byte_start) ||
            !fits_i64(fragment.byte_end)) {
          return std::unexpected(invalid("Resource ordinal overflow"));
        }
        const StateColumns state = columns_of(*entry);
        auto row = conn.execute(
            "INSERT INTO task_coverage_fragments (run_id, resource_id, unit_id, fragment_id, "
            "sequence, byte_start, byte_end, fragment_hash, state, failure_code, digest_id, "
            "digest_payload_hash) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12)",
            {run_id, resource.resource_id, unit.unit_id, fragment.fragment_id,
             static_cast<std::int64_t>(fragment.sequence),
             static_cast<std::int64_t>(fragment.byte_start),
             static_cast<std::int64_t>(fragment.byte_end), fragment.fragment_hash, state.state,
             optional_text(state.failure_code), optional_text(state.digest_id),
             optional_text(state.digest_payload_hash)});
        if (!row) return fail(std::move(row).error());
      }
    }
  }
  // Catches entries that the walk never reached, such as one naming a unit that the contents do
  // not have. With 3 unit entries of which 2 match, the table holds 2 rows and the call fails. The
  // count covers all rows of the run, so rows that were there before the call would also make it
  // fail.
  auto counts = conn.query_one(
      "SELECT (SELECT count(*) FROM task_coverage_units WHERE run_id = ?1), "
      "(SELECT count(*) FROM task_coverage_fragments WHERE run_id = ?1)",
      {run_id},
      [](const Row& row) -> std::expected<std::pair<std::int64_t, std::int64_t>, SqliteError> {
        auto units = ORBEL_TRY(row.column_i64(0));
        auto fragments = ORBEL_TRY(row.column_i64(1));
        return std::pair{units, fragments};
      });
  if (!counts) return fail(std::move(counts).error());
  if (counts->first != unit_entries || counts->second != fragment_entries) {
    return std::unexpected(invalid("normalized Coverage rows do not match the Ledger"));
  }
  return {};
}

// Pairs the n-th row with the n-th ledger entry of the same kind. The order of both SELECT
// statements must therefore agree with the order of entries in the ledger; a different sort would
// report intact rows as invalid.
StorageStatus check_coverage_rows_match_ledger(Connection& conn, std::string_view run_id,
                                               const core::ResourceWorkspace& workspace,
                                               const core::CoverageLedger& ledger) {
  // These point into the ledger's entries, which must stay unchanged while the check runs.
  // Splitting by kind keeps the relative order within each kind.
  std::vector<const CoverageLedgerEntry*> units, fragments;
  for (const CoverageLedgerEntry& entry : ledger.payload.entries) {
    (entry.kind == CoverageEntryKind::Unit ? units : fragments).push_back(&entry);
  }
  auto unit_statement = conn.prepare(kSelectCoverageUnitRows);
  if (!unit_statement) return fail(std::move(unit_statement).error());
  if (auto bound = unit_statement->bind(1, run_id); !bound) return fail(std::move(bound).error());
  auto unit_rows = collect_coverage_unit_rows(*unit_statement);
  if (!unit_rows) return fail(std::move(unit_rows).error());
  // The equal sizes are also what allows the loop to index the rows by the entry's position.
  if (unit_rows->size() != units.size()) {
    return std::unexpected(invalid("normalized Coverage Unit rows are incomplete"));
  }
  for (std::size_t i = 0; i < units.size(); ++i) {
    const CoverageUnitRow& row = (*unit_rows)[i];
    const CoverageLedgerEntry& entry = *units[i];
    const core::ResourceUnit* unit =
        core::find_resource_unit(workspace, entry.resource_id, entry.unit_id);
    if (!unit) return std::unexpected(invalid("Coverage Unit locator is stale"));
    // The locator is parsed and compared as a value, so a difference in JSON formatting alone is
    // not a mismatch.
    auto locator = core::read_json<core::ResourceUnitLocator>(row.locator_json);
    if (!locator) return fail(std::move(locator).error());
    if (!fits_i64(unit->ordinal)) return std::unexpected(invalid("Resource ordinal overflow"));
    // Three sources must agree: identity and state come from the ledger entry, ordinal, locator
    // and hash from the workspace, and the row has to match both.
    if (row.resource_id != entry.resource_id || row.unit_id != entry.unit_id ||
        row.ordinal != static_cast<std::int64_t>(unit->ordinal) || *locator != unit->locator ||
        row.unit_hash != unit->unit_hash || state_of(row) != columns_of(entry)) {
      return std::unexpected(invalid("normalized Coverage Unit row is invalid"));
    }
  }
  auto fragment_statement = conn.prepare(kSelectCoverageFragmentRows);
  if (!fragment_statement) return fail(std::move(fragment_statement).error());
  if (auto bound = fragment_statement->bind(1, run_id); !bound) {
    return fail(std::move(bound).error());
  }
  auto fragment_rows = collect_coverage_fragment_rows(*fragment_statement);
  if (!fragment_rows) return fail(std::move(fragment_rows).error());
  if (fragment_rows->size() != fragments.size()) {
    return std::unexpected(invalid("normalized Coverage Fragment rows are incomplete"));
  }
  for (std::size_t i = 0; i < fragments.size(); ++i) {
    const CoverageFragmentRow& row = (*fragment_rows)[i];
    const CoverageLedgerEntry& entry = *fragments[i];
    // The empty fallback only makes the lookup callable for an entry without a fragment id. Such
    // an entry is refused right after, whatever the lookup returned, and the dereferences further
    // down rely on that.
    const core::ResourceFragment* fragment = core::find_resource_fragment(
        workspace, entry.resource_id, entry.unit_id, entry.fragment_id.value_or(""));
    if (!entry.fragment_id || !fragment) {
      return std::unexpected(invalid("Coverage Fragment locator is stale"));
    }
    if (!fits_i64(fragment->sequence) || !fits_i64(fragment->byte_start) ||
        !fits_i64(fragment->byte_end)) {
      return std::unexpected(invalid("Resource ordinal overflow"));
    }
    if (row.resource_id != entry.resource_id || row.unit_id != entry.unit_id ||
        row.fragment_id != *entry.fragment_id ||
        row.sequence != static_cast<std::int64_t>(fragment->sequence) ||
        row.byte_start != static_cast<std::int64_t>(fragment->byte_start) ||
        row.byte_end != static_cast<std::int64_t>(fragment->byte_end) ||
        row.fragment_hash != fragment->fragment_hash || state_of(row) != columns_of(entry)) {
      return std::unexpected(invalid("normalized Coverage Fragment row is invalid"));
    }
  }
  return {};
}

// Runs every check on the selection and the sizes before the first insert, so a refusal for those
// reasons writes nothing. The manifest goes in first, then the ledger, then the normalized rows.
// Later failures can leave earlier rows behind, so the caller needs a surrounding transaction to
// make this all or nothing.
StorageStatus insert_run_resources(Connection& conn, std::string_view run_id,
                                   std::string_view task_id,
                                   const core::ResourceSelection& selection,
                                   const core::ResourceWorkspace& workspace,
                                   const core::CoverageLedger* ledger,
                                   std::string_view created_at) {
  auto stored = conn.query_optional(
      "SELECT selection_json, selection_hash FROM task_resource_selections WHERE task_id = ?1",
      {task_id},
      [](const Row& row) -> std::expected<std::pair<std::string, std::string>, SqliteError> {
        auto json = ORBEL_TRY(row.column_text(0));
        auto hash = ORBEL_TRY(row.column_text(1));
        return std::pair{std::move(json), std::move(hash)};
      });
  if (!stored) return fail(std::move(stored).error());
  const std::string selection_json = core::write_resource_selection(selection);
  // The stored selection must equal the freshly serialized one byte for byte, and the hash must
  // match too. A change to how write_resource_selection formats its output would therefore make
  // selections stored earlier fail here, even with the same content.
  if (!*stored || (*stored)->first != selection_json ||
      (*stored)->second != selection.selection_hash) {
    return std::unexpected(invalid("Resource Selection does not match the persisted Preflight"));
  }
  const std::string manifest_json = core::write_resource_manifest(workspace.manifest);
  if (manifest_json.size() > kStoredManifestMaxBytes) {
    return std::unexpected(StorageError::task_context_too_large("Resource Manifest"));
  }
  std::string ledger_json;
  // The ledger is measured before the manifest is inserted, so an oversized ledger does not leave
  // a manifest row on its own.
  if (ledger) {
    ledger_json = core::to_json_string(ledger->payload);
    if (ledger_json.size() > kStoredLedgerMaxBytes) {
      return std::unexpected(StorageError::task_context_too_large("Coverage Ledger"));
    }
  }
  auto manifest_row = conn.execute(
      "INSERT INTO task_resource_manifests (run_id, manifest_json, manifest_hash, "
      "selection_hash, created_at) VALUES (?1, ?2, ?3, ?4, ?5)",
      {run_id, manifest_json, workspace.manifest.manifest_hash, selection.selection_hash,
       created_at});
  if (!manifest_row) return fail(std::move(manifest_row).error());
  // A run may have a manifest without a ledger. load_run_coverage_ledger later answers such a run
  // with an empty optional, not with an error.
  if (!ledger) return {};
  auto ledger_row = conn.execute(
      "INSERT INTO task_coverage_ledgers (run_id, ledger_json, ledger_hash, updated_at) "
      "VALUES (?1, ?2, ?3, ?4)",
      {run_id, ledger_json, ledger->ledger_hash, created_at});
  if (!ledger_row) return fail(std::move(ledger_row).error());
  return insert_coverage_rows(conn, run_id, workspace.contents, ledger->payload.entries);
}

// An empty result means that the run exists but has no manifest; an unknown run is an error. A
// manifest is returned only after its size, its hashes and its fit with the task's selection have
// all been checked.
StorageResult<std::optional<core::ResourceManifest>> load_run_resource_manifest(
    Connection& conn, std::string_view run_id) {
  struct Stored {
    SizedText json;
    std::string manifest_hash, selection_hash;
  };
  // The cast makes length() count bytes; on text it counts characters. A two-byte UTF-8 character
  // would count as 1 without it, and the limit is one on bytes.
  auto stored = conn.query_optional(
      "SELECT manifest_json, length(CAST(manifest_json AS BLOB)), manifest_hash, selection_hash "
      "FROM task_resource_manifests WHERE run_id = ?1",
      {run_id}, [](const Row& row) -> std::expected<Stored, SqliteError> {
        Stored s;
        auto bytes = ORBEL_TRY(row.column_i64(1));
        s.json.bytes = bytes;
        if (within(s.json, kStoredManifestMaxBytes)) {
          auto text = ORBEL_TRY(row.column_text(0));
          s.json.text = std::move(text);
        }
        auto manifest_hash = ORBEL_TRY(row.column_text(2));
        auto selection_hash = ORBEL_TRY(row.column_text(3));
        s.manifest_hash = std::move(manifest_hash);
        s.selection_hash = std::move(selection_hash);
        return s;
      });
  if (!stored) return fail(std::move(stored).error());
  if (!*stored) {
    // Called only for its error: it fails if the run itself does not exist.
    ORBEL_TRY(run_task_id(conn, run_id));
    return std::optional<core::ResourceManifest>();
  }
  const Stored& row = **stored;
  // Has to precede parsing, because an oversized manifest arrives here with empty text and would
  // otherwise be reported as malformed JSON.
  if (!within(row.json, kStoredManifestMaxBytes)) {
    return std::unexpected(StorageError::task_context_too_large("Resource Manifest"));
  }
  auto manifest = core::read_resource_manifest(row.json.text);
  if (!manifest) return fail(std::move(manifest).error());
  // The hash columns are stored beside the JSON, so both are compared with the values in the
  // parsed manifest to detect a row whose parts no longer belong together.
  if (row.manifest_hash != manifest->manifest_hash ||
      row.selection_hash != manifest->selection_hash) {
    return std::unexpected(invalid("persisted Resource Manifest Hashes do not match its payload"));
  }
  // The manifest row holds only the selection's hash. The selection itself is stored per task, so
  // it is reached through the run's task id.
  auto task_id = ORBEL_TRY(run_task_id(conn, run_id));
  auto selection = ORBEL_TRY(load_task_resource_selection(conn, task_id));
  if (!selection)
    return std::unexpected(invalid("Resource Manifest is missing its persisted Selection"));
  if (auto valid = core::validate_resource_manifest(*manifest, *selection); !valid) {
    return fail(std::move(valid).error());
  }
  return std::optional<core::ResourceManifest>(std::move(*manifest));
}

// Reads the stored JSON, rebuilds the ledger against the given workspace and selection, and then
// compares it with the normalized rows. A disagreement between the two stored forms fails the
// load; neither form is preferred over the other.
StorageResult<std::optional<core::CoverageLedger>> load_run_coverage_ledger(
    Connection& conn, std::string_view run_id, const core::ResourceWorkspace& workspace,
    const core::ResourceSelection& selection) {
  auto stored = ORBEL_TRY(sized_json(conn,
                                     "SELECT ledger_json, length(CAST(ledger_json AS BLOB)) "
                                     "FROM task_coverage_ledgers WHERE run_id = ?1",
                                     run_id, kStoredLedgerMaxBytes));
  if (!stored) {
    ORBEL_TRY(run_task_id(conn, run_id));
    return std::optional<core::CoverageLedger>();
  }
  if (!within(*stored, kStoredLedgerMaxBytes)) {
    return std::unexpected(StorageError::task_context_too_large("Coverage Ledger"));
  }
  // Read separately because sized_json returns only the text and its length. The row was found
  // just before, so here a missing row is an error.
  auto hash = conn.query_one("SELECT ledger_hash FROM task_coverage_ledgers WHERE run_id = ?1",
                             {run_id}, [](const Row& row) { return row.column_text(0); });
  if (!hash) return fail(std::move(hash).error());
  auto payload = core::read_json<core::CoverageLedgerPayload>(stored->text);
  if (!payload) return fail(std::move(payload).error());
  auto ledger =
      core::restore_coverage_ledger(workspace, selection, std::move(*payload), std::move(*hash));
  if (!ledger) return fail(std::move(ledger).error());
  // Comes last because it needs the restored ledger's entries to compare the rows with.
  ORBEL_TRY(check_coverage_rows_match_ledger(conn, run_id, workspace, *ledger));
  return std::optional<core::CoverageLedger>(std::move(*ledger));
}

// Replaces the ledger only if the stored hash is still the one the caller loaded, then brings the
// state columns of the rows in line with it. Pass the hash of the ledger as it was read, not that
// of the new one. As with the inserts, the caller's transaction has to undo the swap if a later
// row update fails.
StorageStatus update_run_coverage_ledger(Connection& conn, std::string_view run_id,
                                         const core::ResourceWorkspace& workspace,
                                         const core::ResourceSelection& selection,
                                         std::string_view loaded_hash,
                                         const core::CoverageLedger& ledger,
                                         std::string_view updated_at) {
  if (auto valid = core::validate_coverage_ledger(ledger, workspace, selection); !valid) {
    return fail(std::move(valid).error());
  }
  const std::string json = core::to_json_string(ledger.payload);
  if (json.size() > kStoredLedgerMaxBytes) {
    return std::unexpected(StorageError::task_context_too_large("Coverage Ledger"));
  }
  auto swapped = conn.execute(
      "UPDATE task_coverage_ledgers SET ledger_json = ?3, ledger_hash = ?4, updated_at = ?5 "
      "WHERE run_id = ?1 AND ledger_hash = ?2",
      {run_id, loaded_hash, json, ledger.ledger_hash, updated_at});
  if (!swapped) return fail(std::move(swapped).error());
  // Suppose two callers loaded hash A and the first one stored B. The second one's WHERE clause
  // then matches no row, the count is 0, and its update is refused instead of overwriting B. A run
  // without a ledger row ends here as well.
  if (*swapped != 1) {
    return std::unexpected(invalid("Coverage Ledger changed after the caller loaded it"));
  }
  // Only the four state columns are written. Ordinals, locators, byte ranges and hashes keep the
  // values from the insert, so an update can move entries between states but cannot add any.
  for (const CoverageLedgerEntry& entry : ledger.payload.entries) {
    const StateColumns c = columns_of(entry);
    auto changed =
        entry.kind == CoverageEntryKind::Fragment
            ? conn.execute(
                  "UPDATE task_coverage_fragments SET state = ?5, failure_code = ?6, "
                  "digest_id = ?7, digest_payload_hash = ?8 WHERE run_id = ?1 AND "
                  "resource_id = ?2 AND unit_id = ?3 AND fragment_id = ?4",
                  {run_id, entry.resource_id, entry.unit_id, optional_text(entry.fragment_id),
                   c.state, optional_text(c.failure_code), optional_text(c.digest_id),
                   optional_text(c.digest_payload_hash)})
            : conn.execute(
                  "UPDATE task_coverage_units SET state = ?4, failure_code = ?5, digest_id = ?6, "
                  "digest_payload_hash = ?7 WHERE run_id = ?1 AND resource_id = ?2 AND "
                  "unit_id = ?3",
                  {run_id, entry.resource_id, entry.unit_id, c.state, optional_text(c.failure_code),
                   optional_text(c.digest_id), optional_text(c.digest_payload_hash)});
    if (!changed) return fail(std::move(changed).error());
    // SQLite counts matched rows even when the new values equal the old ones, so an entry whose
    // state did not change still gives 1. A count of 0 means that the ledger names a unit or
    // fragment that has no row.
    if (*changed != 1) {
      return std::unexpected(invalid("Coverage Ledger entry set changed unexpectedly"));
    }
  }
  return {};
}

}  // namespace orbel::storage
