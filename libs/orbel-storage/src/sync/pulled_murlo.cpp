// Pulled Murlo imports and source withdrawals: one transaction each, with the receipt and the
// pull cursor.

#include "orbel/storage/sync/pulled_murlo.hpp"

#include <optional>
#include <string>
#include <utility>

#include "orbel/core/base/ids.hpp"
#include "orbel/core/base/text.hpp"
#include "orbel/core/base/try.hpp"
#include "orbel/core/document/change_set.hpp"
#include "orbel/core/document/patch.hpp"
#include "orbel/core/json/json_writer.hpp"
#include "orbel/storage/documents/change_sets.hpp"
#include "orbel/storage/documents/documents.hpp"
#include "orbel/storage/sync/outbox.hpp"
#include "orbel/storage/sync/sync_storage.hpp"

namespace orbel::storage {

namespace {

// Applies one pulled Murlo change to the local database: a version of a task's content, or word
// that the task's source is gone. Arguments are checked before the write transaction opens; inside
// it a receipt for the same change short-circuits the work, and a new change gets its receipt and
// cursor move last. document_sources, looked up by subject and task, holds the latest cloud hash
// and the imported revision, while source_versions maps a hash to the document that took it.
// Comparing both with the incoming hash and the document's current revision decides whether
// content is kept, replaced or put in a separate document.
constexpr std::size_t kMaxExternalIdBytes = 512;

StorageError invalid(std::string message) { return StorageError::invalid_data(std::move(message)); }

StorageStatus execute(Connection& conn, std::string_view sql, std::initializer_list<Param> params) {
  ORBEL_TRY_AS(conn.execute(sql, params), StorageError);
  return {};
}

// The length is counted in bytes, not characters: 512 bytes pass and 513 fail. A blank value gets
// its own error, and an embedded NUL is refused at any length.
StorageStatus check_id(std::string_view value, std::string_view name) {
  if (core::is_blank(value)) return std::unexpected(StorageError::empty_id(name));
  if (value.size() > kMaxExternalIdBytes || value.find('\0') != std::string_view::npos) {
    return std::unexpected(invalid(std::string(name) + " ID is outside the supported bounds"));
  }
  return {};
}

// Uppercase digits are refused because hashes are compared as plain text, here and in SQL: the
// same digest in two spellings would count as two versions.
bool is_lower_sha256_hex(std::string_view hash) {
  if (hash.size() != 64) return false;
  for (char c : hash) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

struct MurloSourceRow {
  std::string source_id;
  std::string document_id;
  // Hash of the last version applied, even when that version went into a suggested document and
  // not into the source document.
  std::optional<std::string> cloud_content_hash;
  // Revision of the source document as the last import into it left it. A suggested update does
  // not move it, so local edits stay detectable; later_version() refuses a source where it is
  // null.
  std::optional<std::int64_t> imported_revision;
};

// An empty optional means that no source row exists for this subject and task, which is an
// ordinary answer and not an error; run() takes it as a first import.
StorageResult<std::optional<MurloSourceRow>> load_source(Connection& conn, std::string_view subject,
                                                         std::string_view task) {
  return ORBEL_TRY_AS(
      conn.query_optional(
          "SELECT source_id,document_id,cloud_content_hash,imported_revision FROM document_sources "
          "WHERE provider='murlo' AND external_subject_id=?1 AND external_task_id=?2",
          {subject, task},
          [](const Row& row) -> std::expected<MurloSourceRow, SqliteError> {
            MurloSourceRow source;
            source.source_id = ORBEL_TRY(row.column_text(0));
            source.document_id = ORBEL_TRY(row.column_text(1));
            source.cloud_content_hash = ORBEL_TRY(row.column_optional_text(2));
            source.imported_revision = ORBEL_TRY(row.column_optional_i64(3));
            return source;
          }),
      StorageError);
}

// Empty when this source has no row for the hash. The callers read that differently: replay()
// fails, the unchanged case falls back to the source document, and record_version() treats it as a
// collision.
StorageResult<std::optional<std::string>> find_version_target(Connection& conn,
                                                              std::string_view source_id,
                                                              std::string_view hash) {
  return ORBEL_TRY_AS(
      conn.query_optional("SELECT target_document_id FROM source_versions "
                          "WHERE source_id=?1 AND cloud_content_hash=?2",
                          {source_id, hash}, [](const Row& row) { return row.column_text(0); }),
      StorageError);
}

StorageResult<bool> document_exists(Connection& conn, std::string_view id) {
  return ORBEL_TRY_AS(conn.query_one("SELECT EXISTS(SELECT 1 FROM documents WHERE id=?1)", {id},
                                     [](const Row& row) { return row.column_bool(0); }),
                      StorageError);
}

// A version row may name a document whose row is gone. Callers check here before they hand the ID
// back as the result of an import.
StorageStatus require_target(Connection& conn, const std::string& id) {
  if (!ORBEL_TRY(document_exists(conn, id))) {
    return std::unexpected(StorageError::not_found("Murlo target document", id));
  }
  return {};
}

// One row per (source, hash): a version seen again keeps its row, which is what makes the
// unchanged outcome repeatable instead of failing on the unique key every round.
StorageStatus record_version(Connection& conn, const std::string& source_id,
                             const std::string& hash, const std::string& target,
                             const std::string& time) {
  // Both source_updated_at and imported_at take ?5, so the import time stored here is the source's
  // time and not the local clock's.
  ORBEL_TRY(execute(conn,
                    "INSERT INTO source_versions(version_id,source_id,cloud_content_hash,"
                    "target_document_id,source_updated_at,imported_at) VALUES(?1,?2,?3,?4,?5,?5) "
                    "ON CONFLICT(source_id,cloud_content_hash) DO NOTHING",
                    {core::new_uuid_v7_string(), source_id, hash, target, time}));
  // DO NOTHING also succeeds when an older row wins, so the row is read back. If the hash is
  // already recorded for document A and the caller passes B, the mismatch fails the call and does
  // not leave the version pointing elsewhere.
  auto stored = ORBEL_TRY(find_version_target(conn, source_id, hash));
  if (!stored || *stored != target) {
    return std::unexpected(invalid("Murlo cloud version target collision"));
  }
  return {};
}

// A new imported document: already synced, as every device makes the same one.
StorageStatus create_document(Connection& conn, const std::string& workspace_id,
                              const std::string& id, std::string title,
                              const std::vector<core::Block>& blocks, core::Timestamp time,
                              const core::Clock& clock) {
  core::Document document;
  document.id = id;
  document.workspace_id = workspace_id;
  document.title = std::move(title);
  document.blocks = blocks;
  // Both stamps come from the source's update time, not from the clock, so devices importing the
  // same version store the same values.
  document.created_at = time;
  document.updated_at = time;
  ORBEL_TRY(insert_document_row(conn, document, false));
  ORBEL_TRY(write_document_blocks(conn, document, clock));
  // Runs after the row and its blocks are written, so the document ends as synced whatever status
  // those writes gave it.
  return execute(conn, "UPDATE documents SET sync_status='synced' WHERE id=?1", {id});
}

// The source document's content replaced by the new version, as one change set.
std::vector<core::PatchOperation> replacement_operations(const core::Document& current,
                                                         const std::string& title,
                                                         const std::vector<core::Block>& blocks) {
  std::vector<core::PatchOperation> operations;
  // Upper bound: one delete per old block, one insert per new block and a possible rename. Three
  // old and two new blocks need at most six operations.
  operations.reserve(current.blocks.size() + blocks.size() + 1);
  if (title != current.title) operations.emplace_back(core::RenameDocument{current.title, title});
  // All old blocks are removed, even those whose content is unchanged in the new version. Each
  // delete carries the hash the block had when the document was loaded.
  for (const core::Block& block : current.blocks) {
    operations.emplace_back(core::DeleteBlock{block.id, block.content_hash});
  }
  const core::Block* previous = nullptr;
  for (const core::Block& block : blocks) {
    core::InsertBlock insert;
    // The first insert names no predecessor, and each later one names the block before it with its
    // hash. Blocks A, B, C become A with no anchor, B after A, C after B, which keeps their order.
    if (previous != nullptr) {
      insert.after_block_id = previous->id;
      insert.expected_after_hash = previous->content_hash;
    }
    insert.block = block;
    operations.emplace_back(std::move(insert));
    // Points into the caller's vector, not at the copy moved into the operations, so it stays
    // valid while that list is filled.
    previous = &block;
  }
  return operations;
}

// Receipt and cursor belong together: a cursor moved without a receipt would pass over a change
// that has no record of being applied. Replays skip this and only advance the cursor, as their
// receipt already exists.
StorageStatus settle(Connection& conn, std::string_view change_id, std::int64_t server_seq,
                     std::string_view device_id, core::Timestamp now) {
  ORBEL_TRY(insert_sync_receipt(conn, change_id, server_seq, device_id, now));
  return advance_last_pulled_server_seq(conn, server_seq, now);
}

// The checks in their order; the normalised title.
StorageResult<std::string> check_projection(const MurloImportProjection& p, std::int64_t server_seq,
                                            std::string_view device_id) {
  ORBEL_TRY(check_id(p.change_id, "Murlo import change"));
  ORBEL_TRY(check_id(p.external_subject_id, "Murlo subject"));
  ORBEL_TRY(check_id(p.external_task_id, "Murlo task"));
  ORBEL_TRY(check_id(p.source_document_id, "Murlo source document"));
  ORBEL_TRY(check_id(p.suggested_update_document_id, "Murlo suggested update document"));
  ORBEL_TRY(check_id(device_id, "Murlo import source device"));
  if (server_seq < 1) return std::unexpected(invalid("invalid Murlo import server sequence"));
  if (!is_lower_sha256_hex(p.cloud_content_hash)) {
    return std::unexpected(invalid("Murlo cloud content hash must be lowercase SHA-256 hex"));
  }
  // From here on the normalised title is used, both for the comparison that decides on a rename
  // and for the stored document.
  std::string title = ORBEL_TRY(normalize_document_title(p.title));
  // Without this an update would delete every old block and insert none, leaving the source
  // document empty.
  if (p.blocks.empty()) {
    return std::unexpected(invalid("Murlo import must contain at least one Block"));
  }
  ORBEL_TRY(validate_blocks_for_write(p.blocks));
  return title;
}

// Borrows almost everything by reference or view, so it must not outlive the transaction callback
// that builds it.
struct Apply {
  Connection& conn;
  const core::Clock& clock;
  const std::string& workspace_id;
  const MurloImportProjection& p;
  std::int64_t server_seq;
  std::string_view device_id;
  const std::string& title;
  // The source's update time, used for documents and version rows. Receipts, the cursor and unread
  // markers use clock.now() instead.
  core::Timestamp time;
  std::string time_text;

  // The receipt shows that the change was applied before, so no content is written; the version
  // row tells which document received it then.
  StorageResult<MurloImportApplied> replay() {
    auto source = ORBEL_TRY(load_source(conn, p.external_subject_id, p.external_task_id));
    if (!source) return std::unexpected(invalid(std::string(kMurloReceiptWithoutProjection)));
    if (source->document_id != p.source_document_id) {
      return std::unexpected(invalid("Murlo source document ID changed across a replay"));
    }
    auto target = ORBEL_TRY(find_version_target(conn, source->source_id, p.cloud_content_hash));
    // The receipt matches, yet this source never recorded the hash, so the change ID now arrives
    // with other content than it was applied with.
    if (!target) return std::unexpected(StorageError::change_id_collision(p.change_id));
    ORBEL_TRY(require_target(conn, *target));
    // The cursor still has to move, or a replayed change would hold the pull at its sequence.
    ORBEL_TRY(advance_last_pulled_server_seq(conn, server_seq, clock.now()));
    return MurloImportApplied{std::move(*target), MurloImportOutcome::Replayed};
  }

  // source_id and revision are outputs: run() uses them in the update of the source row that
  // follows every outcome.
  StorageResult<MurloImportApplied> first_version(std::string& source_id, std::int64_t& revision) {
    // With no earlier import there is nothing to suggest an update to, so both document IDs must
    // be the same.
    if (p.suggested_update_document_id != p.source_document_id) {
      return std::unexpected(
          invalid("the first Murlo version must target its stable source document"));
    }
    if (ORBEL_TRY(document_exists(conn, p.source_document_id))) {
      return std::unexpected(
          StorageError::already_exists("Murlo source document", p.source_document_id));
    }
    ORBEL_TRY(
        create_document(conn, workspace_id, p.source_document_id, title, p.blocks, time, clock));
    source_id = core::new_uuid_v7_string();
    ORBEL_TRY(execute(conn,
                      "INSERT INTO document_sources(source_id,provider,external_subject_id,"
                      "external_task_id,document_id,source_status,cloud_content_hash,"
                      "imported_revision,source_updated_at,created_at,updated_at) "
                      "VALUES(?1,'murlo',?2,?3,?4,'active',?5,0,?6,?6,?6)",
                      {source_id, p.external_subject_id, p.external_task_id, p.source_document_id,
                       p.cloud_content_hash, time_text}));
    ORBEL_TRY(
        record_version(conn, source_id, p.cloud_content_hash, p.source_document_id, time_text));
    // Same value as the imported_revision in the INSERT above; run() writes it to the row again.
    revision = 0;
    return MurloImportApplied{p.source_document_id, MurloImportOutcome::Created};
  }

  // Three cases in order: same hash, nothing to write to the content; source document untouched
  // since its last import, replace it; otherwise leave it alone and create a suggestion. With
  // imported_revision 4, a document at revision 4 is replaced, while one at 5 has changed since
  // and gets a suggestion.
  StorageResult<MurloImportApplied> later_version(const MurloSourceRow& source,
                                                  std::int64_t& revision) {
    if (source.document_id != p.source_document_id) {
      return std::unexpected(invalid("Murlo source document ID changed across cloud versions"));
    }
    // Loaded before the hash is compared, so a missing source document fails even an unchanged
    // version.
    auto current = ORBEL_TRY(load_document(conn, source.document_id));
    if (!current) {
      return std::unexpected(StorageError::not_found("Murlo source document", source.document_id));
    }
    if (!source.imported_revision) {
      return std::unexpected(invalid(std::string(kMurloSourceWithoutRevision)));
    }
    // Unchanged and Suggested keep this old value. Storing the current revision after a suggestion
    // would make the edited document look untouched, and the next version would overwrite the
    // local edits.
    revision = *source.imported_revision;
    // A stored hash of null never equals the incoming one, so such a source goes on to the
    // revision check.
    if (source.cloud_content_hash == p.cloud_content_hash) {
      auto target = ORBEL_TRY(find_version_target(conn, source.source_id, p.cloud_content_hash));
      // The target may be an earlier suggested document. If the version has no row yet, the source
      // document stands in and record_version() adds the row.
      std::string id = target ? std::move(*target) : source.document_id;
      ORBEL_TRY(require_target(conn, id));
      ORBEL_TRY(record_version(conn, source.source_id, p.cloud_content_hash, id, time_text));
      return MurloImportApplied{std::move(id), MurloImportOutcome::Unchanged};
    }
    if (*source.imported_revision == current->revision) {
      core::ChangeSet change;
      // The pulled change's ID becomes the change set's ID, which lets the UPDATE below find the
      // stored row and mark it.
      change.id = p.change_id;
      change.workspace_id = workspace_id;
      change.document_id = source.document_id;
      change.device_id = std::string(device_id);
      change.base_revision = current->revision;
      change.actor = core::ChangeActor::Import;
      change.operations = replacement_operations(*current, title, p.blocks);
      change.created_at = time;
      auto committed = ORBEL_TRY(store_change_set(conn, change, clock));
      // Document and change set are both marked synced because the content was pulled and not made
      // here. updated_at is set to the source's time after the change set is stored.
      ORBEL_TRY(execute(conn, "UPDATE documents SET sync_status='synced',updated_at=?2 WHERE id=?1",
                        {source.document_id, time_text}));
      ORBEL_TRY(execute(conn, "UPDATE changesets SET sync_status='synced' WHERE change_id=?1",
                        {p.change_id}));
      ORBEL_TRY(record_version(conn, source.source_id, p.cloud_content_hash, source.document_id,
                               time_text));
      // Takes the revision after the commit, not the base. If base 4 became 5, storing 4 would
      // make the next version see a local edit that never happened.
      revision = committed.document.revision;
      return MurloImportApplied{source.document_id, MurloImportOutcome::Updated};
    }
    // The source document holds changes made since the import, so the new version needs a document
    // of its own.
    if (p.suggested_update_document_id == p.source_document_id) {
      return std::unexpected(invalid("an Murlo suggested update must have a distinct document ID"));
    }
    if (ORBEL_TRY(document_exists(conn, p.suggested_update_document_id))) {
      return std::unexpected(StorageError::already_exists("Murlo suggested update document",
                                                          p.suggested_update_document_id));
    }
    // The suffix makes the title longer than the one already checked, so it is normalised again
    // and can still be refused.
    auto suggested_title =
        ORBEL_TRY(normalize_document_title(title + std::string(kMurloCloudUpdateSuffix)));
    ORBEL_TRY(create_document(conn, workspace_id, p.suggested_update_document_id,
                              std::move(suggested_title), p.blocks, time, clock));
    // Mapping the hash to the suggested document makes a repeat of this version return that
    // document as Unchanged and not create a second one.
    ORBEL_TRY(record_version(conn, source.source_id, p.cloud_content_hash,
                             p.suggested_update_document_id, time_text));
    return MurloImportApplied{p.suggested_update_document_id, MurloImportOutcome::Suggested};
  }

  StorageResult<MurloImportApplied> run() {
    ORBEL_TRY(ensure_synced_device(conn, device_id, clock.now()));
    if (ORBEL_TRY(sync_receipt_exists(conn, p.change_id, server_seq, device_id))) return replay();

    auto source = ORBEL_TRY(load_source(conn, p.external_subject_id, p.external_task_id));
    std::string source_id;
    std::int64_t revision = 0;
    MurloImportApplied applied;
    if (!source) {
      applied = ORBEL_TRY(first_version(source_id, revision));
    } else {
      source_id = source->source_id;
      applied = ORBEL_TRY(later_version(*source, revision));
    }
    // Runs for every outcome except a replay. It also sets the status back to active, so a source
    // marked unavailable recovers with its next import, even an unchanged one.
    const std::int64_t changed = ORBEL_TRY_AS(
        conn.execute("UPDATE document_sources SET source_status='active',cloud_content_hash=?2,"
                     "imported_revision=?3,source_updated_at=?4,updated_at=?4 WHERE source_id=?1",
                     {source_id, p.cloud_content_hash, revision, time_text}),
        StorageError);
    if (changed != 1)
      return std::unexpected(invalid("Murlo source projection update was not unique"));
    // Only outcomes that create a document mark it unread; an update in place does not. An
    // existing marker keeps its source and time.
    if (applied.outcome == MurloImportOutcome::Created ||
        applied.outcome == MurloImportOutcome::Suggested) {
      ORBEL_TRY(execute(conn,
                        "INSERT INTO document_unread_markers(document_id,source,created_at) "
                        "VALUES(?1,'murlo',?2) ON CONFLICT(document_id) DO NOTHING",
                        {applied.document_id, core::format_rfc3339_millis(clock.now())}));
    }
    ORBEL_TRY(settle(conn, p.change_id, server_seq, device_id, clock.now()));
    return applied;
  }
};

}  // namespace

StorageResult<MurloImportApplied> apply_murlo_import_projection(
    DocumentRepository& repository, const MurloImportProjection& projection,
    std::int64_t server_seq, std::string_view source_device_id) {
  const std::string title = ORBEL_TRY(check_projection(projection, server_seq, source_device_id));
  const std::string time_text = core::format_rfc3339_millis(projection.source_updated_at);
  // The time is parsed back from its own text so that the stored Timestamp and the stored string
  // agree: anything finer than a millisecond is dropped from both.
  auto time = core::parse_rfc3339(time_text);
  if (!time) return std::unexpected(invalid("invalid timestamp"));
  const core::Clock& clock = repository.clock();
  const std::string& workspace_id = repository.default_workspace_id();
  return run_write_transaction(
      repository.connection(), [&](Connection& conn) -> StorageResult<MurloImportApplied> {
        Apply apply{conn,  clock, workspace_id, projection, server_seq, source_device_id,
                    title, *time, time_text};
        return apply.run();
      });
}

// Withdrawal only changes the status of the source row. The imported documents and their version
// rows stay as they are.
StorageStatus apply_murlo_source_unavailable_change(DocumentRepository& repository,
                                                    std::string_view subject, std::string_view task,
                                                    std::string_view change_id,
                                                    std::int64_t server_seq,
                                                    std::string_view device_id) {
  ORBEL_TRY(check_id(subject, "Murlo subject"));
  ORBEL_TRY(check_id(task, "Murlo task"));
  ORBEL_TRY(check_id(change_id, "Murlo deletion change"));
  ORBEL_TRY(check_id(device_id, "Murlo deletion source device"));
  if (server_seq < 1) return std::unexpected(invalid("invalid Murlo deletion server sequence"));
  const core::Clock& clock = repository.clock();
  return run_write_transaction(repository.connection(), [&](Connection& conn) -> StorageStatus {
    // Read once, so the device check, the stored row, the receipt and the cursor share one time.
    const core::Timestamp now = clock.now();
    const std::string now_text = core::format_rfc3339_millis(now);
    ORBEL_TRY(ensure_synced_device(conn, device_id, now));
    // Already applied: a second run could otherwise add another pending conflict under a fresh ID.
    if (ORBEL_TRY(sync_receipt_exists(conn, change_id, server_seq, device_id))) {
      return advance_last_pulled_server_seq(conn, server_seq, now);
    }
    auto source = ORBEL_TRY(load_source(conn, subject, task));
    if (source) {
      const std::int64_t changed = ORBEL_TRY_AS(
          conn.execute("UPDATE document_sources SET source_status='unavailable',updated_at=?2 "
                       "WHERE source_id=?1",
                       {source->source_id, now_text}),
          StorageError);
      if (changed != 1) {
        return std::unexpected(invalid("Murlo unavailable projection update was not unique"));
      }
    } else {
      // The withdrawal arrived with no source row to mark, so it is kept as a pending conflict.
      // The IDs go through the JSON writer because they may contain quotes; subject s1 and task t1
      // give {"externalSubjectId":"s1","externalTaskId":"t1","state":"unavailable"}.
      std::string payload = "{\"externalSubjectId\":";
      core::write_json_string(payload, subject);
      payload += ",\"externalTaskId\":";
      core::write_json_string(payload, task);
      payload += ",\"state\":\"unavailable\"}";
      // No local document is known for this task, so the document_id column carries the external
      // task ID.
      ORBEL_TRY(
          execute(conn,
                  "INSERT INTO sync_conflicts(conflict_id,document_id,remote_change_id,"
                  "remote_server_seq,reason,remote_payload_json,status,created_at) "
                  "VALUES(?1,?2,?3,?4,'murlo_source_unavailable_before_import',?5,"
                  "'pending',?6)",
                  {core::new_uuid_v7_string(), task, change_id, server_seq, payload, now_text}));
    }
    // Both branches end here: a withdrawal stored as a conflict counts as handled, and the pull
    // moves past it.
    return settle(conn, change_id, server_seq, device_id, now);
  });
}

}  // namespace orbel::storage
