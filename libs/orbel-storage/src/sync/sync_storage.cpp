// Storage services of the sync storage: snapshot checks, blocks hashes, pulled documents that are
// new locally, conflict-copy ids and single-row lookups.

#include "orbel/storage/sync/sync_storage.hpp"

#include "orbel/core/crypto/crypto.hpp"
#include "orbel/core/document/stored_encoding.hpp"
#include "orbel/core/base/text.hpp"
#include "orbel/core/base/try.hpp"
#include "orbel/storage/documents/documents.hpp"

namespace orbel::storage {

namespace {

// Runs a one-parameter query that answers one text column.
StorageResult<std::string> lookup_text(Connection& conn, std::string_view sql,
                                       std::string_view key) {
  auto text = ORBEL_TRY_AS(
      conn.query_one(sql, {key}, [](const Row& row) { return row.column_text(0); }), StorageError);
  return text;
}

}  // namespace

// Only the blocks go into the hash: two documents that differ in title, status or notebook but
// hold the same blocks hash alike.
std::string document_blocks_sha256_hex(const core::Document& document) {
  return core::document_blocks_sha256_hex(document.blocks);
}

// Checks run in order and the first failure is returned, so the hash is computed only for a
// snapshot whose ids, title and blocks have already passed.
StorageStatus validate_document_snapshot(const DocumentSnapshot& snapshot) {
  const core::Document& document = snapshot.document;
  ORBEL_TRY(require_non_blank_field("snapshot", snapshot.snapshot_id));
  ORBEL_TRY(require_non_blank_field("document", snapshot.document_id));
  ORBEL_TRY(require_non_blank_field("device", snapshot.device_id));
  // The id and revision are carried twice, beside the document and inside it. They must agree
  // because `insert_pulled_snapshot_document` writes the row from the document but marks it synced
  // through `snapshot.document_id`; with differing ids the status would go to another row or to
  // none.
  if (snapshot.document_id != document.id || snapshot.revision != document.revision) {
    return std::unexpected(
        StorageError::invalid_data("snapshot metadata does not match its document"));
  }
  ORBEL_TRY(require_non_blank_field("workspace", document.workspace_id));
  // An absent parent is valid, while one that is present but blank is an error. The notebook below
  // follows the same rule.
  if (document.parent_document_id) {
    ORBEL_TRY(require_non_blank_field("parent document", *document.parent_document_id));
  }
  if (document.notebook_id) {
    ORBEL_TRY(require_non_blank_field("notebook", *document.notebook_id));
  }
  // Normalizing serves as a test here: the normalized title is discarded and the document keeps
  // the title it came with.
  if (auto title = normalize_document_title(document.title); !title) {
    return std::unexpected(std::move(title).error());
  }
  ORBEL_TRY(validate_blocks_for_write(document.blocks));
  if (snapshot.blocks_hash != document_blocks_sha256_hex(document)) {
    return std::unexpected(
        StorageError::invalid_data("snapshot Block hash does not match its document"));
  }
  return {};
}

namespace {

// The test is deliberately narrow, since a true answer lets the row be deleted. An Inbox at
// revision 1 whose text is blank again does not pass, nor does one with a second empty paragraph.
bool is_pristine_inbox(const core::Document& inbox) {
  if (inbox.revision != 0 || inbox.status != core::DocumentStatus::Active || inbox.is_favorite ||
      inbox.parent_document_id || inbox.notebook_id || inbox.blocks.size() != 1) {
    return false;
  }
  const core::Block& block = inbox.blocks.front();
  return block.kind == core::BlockKind::Paragraph && block.version == 1 &&
         core::is_blank(block.content) && block.properties.empty() && !block.original_markdown;
}

// Whether the Inbox row is still only this device's and nothing refers to it: never pushed nor
// pulled, no outbox entry, no child document, and no row that deleting it would refuse (change
// sets, proposals, Murlo sources) or quietly rewrite elsewhere (tasks, attachments, shares).
constexpr std::string_view kInboxUnreferencedSql =
    "SELECT d.sync_status='local' "
    "AND NOT EXISTS(SELECT 1 FROM sync_outbox WHERE object_id=?1) "
    "AND NOT EXISTS(SELECT 1 FROM documents c WHERE c.parent_document_id=?1) "
    "AND NOT EXISTS(SELECT 1 FROM changesets WHERE document_id=?1) "
    "AND NOT EXISTS(SELECT 1 FROM tasks WHERE primary_document_id=?1) "
    "AND NOT EXISTS(SELECT 1 FROM task_proposals WHERE document_id=?1) "
    "AND NOT EXISTS(SELECT 1 FROM attachments WHERE document_id=?1) "
    "AND NOT EXISTS(SELECT 1 FROM document_sources WHERE document_id=?1) "
    "AND NOT EXISTS(SELECT 1 FROM source_versions WHERE target_document_id=?1) "
    "AND NOT EXISTS(SELECT 1 FROM document_shares WHERE document_id=?1) "
    "AND NOT EXISTS(SELECT 1 FROM pending_share_revokes WHERE document_id=?1) "
    "FROM documents d WHERE d.id=?1 AND d.workspace_id=?2 AND d.is_inbox=1";

}  // namespace

// Clears the Inbox place for `new_target_id` with one of three outcomes: nothing to do, the old
// row deleted, or the old row kept with `is_inbox` cleared. It has to run before the new Inbox row
// is inserted, as the lookup takes whichever Inbox row it finds first.
StorageStatus retire_previous_quick_capture_target(Connection& conn,
                                                   std::string_view workspace_id,
                                                   std::string_view new_target_id) {
  auto current = ORBEL_TRY_AS(
      conn.query_optional("SELECT id FROM documents WHERE workspace_id=?1 AND is_inbox=1 LIMIT 1",
                          {workspace_id}, [](const Row& row) { return row.column_text(0); }),
      StorageError);
  // When the incoming document is already the Inbox here, retiring it would delete or demote the
  // very document being kept.
  if (!current || *current == new_target_id) return {};
  const std::string& target = *current;

  // The Inbox alone is judged, not the rest of the database: a guest that brings documents of
  // its own into an account still brings no second blank Inbox.
  const bool unreferenced =
      ORBEL_TRY_AS(conn.query_optional(kInboxUnreferencedSql, {target, workspace_id},
                                       [](const Row& row) { return row.column_i64(0); }),
                   StorageError)
          .value_or(0) != 0;
  auto inbox = ORBEL_TRY(load_document(conn, target));
  if (!inbox) return std::unexpected(StorageError::not_found("Quick Capture target", target));
  // Deletion needs both answers. A row the reference query does not find counts as referenced
  // through `value_or(0)`, so doubt leads to the update that keeps the content.
  const bool pristine = unreferenced && is_pristine_inbox(*inbox);

  // A pristine Inbox holds nothing of the user's: dropping it keeps the pulled one the only
  // Inbox a user sees. Any other keeps its content as an ordinary document.
  const std::int64_t changed = ORBEL_TRY_AS(
      conn.execute(pristine
                       ? "DELETE FROM documents WHERE id=?1 AND workspace_id=?2 AND is_inbox=1"
                       : "UPDATE documents SET is_inbox=0 WHERE id=?1 AND workspace_id=?2 AND "
                         "is_inbox=1",
                   {target, workspace_id}),
      StorageError);
  // Both statements repeat the id, workspace and `is_inbox` conditions, so a count other than 1
  // means the Inbox was not retired. The error stops the caller before it inserts a second one.
  if (changed != 1) {
    return std::unexpected(
        StorageError::invalid_data("previous Quick Capture target could not be retired"));
  }
  return {};
}

// The steps are retire, row, blocks, status, and the first error ends them. No savepoint is opened
// here, so undoing the steps already done is left to the caller.
StorageStatus insert_pulled_snapshot_document(Connection& conn,
                                              const PulledDocumentSnapshot& pulled,
                                              std::string_view default_workspace_id,
                                              const core::Clock& clock, RetireLocalInbox retire) {
  const core::Document& document = pulled.snapshot.document;
  // The old Inbox is looked up in `default_workspace_id`, not in the workspace named by the pulled
  // document.
  if (pulled.is_inbox) {
    ORBEL_TRY(retire(conn, default_workspace_id, document.id));
  }
  ORBEL_TRY(insert_document_row(conn, document, pulled.is_inbox));
  ORBEL_TRY(write_document_blocks(conn, document, clock));
  // Besides recording the state, 'synced' makes `kInboxUnreferencedSql` answer false for this row.
  // A pulled Inbox that is replaced later is therefore demoted to an ordinary document, not
  // deleted.
  ORBEL_TRY_AS(conn.execute("UPDATE documents SET sync_status='synced' WHERE id=?1",
                            {pulled.snapshot.document_id}),
               StorageError);
  return {};
}

// The id depends on nothing but the three arguments, so devices that handle the same change derive
// the same id without exchanging it. Changing the input layout or the prefix would break that
// agreement with ids already stored.
std::string derive_sync_id(std::string_view ns, std::string_view a, std::string_view b) {
  std::string input;
  input.reserve(ns.size() + a.size() + b.size() + 2);
  input.append(ns);
  // The NUL bytes keep the parts apart: without them ("ab", "c") and ("a", "bc") would both hash
  // "abc" after the namespace. This holds as long as the parts contain no NUL themselves.
  input.push_back('\0');
  input.append(a);
  input.push_back('\0');
  input.append(b);
  // The namespace appears in clear as well as in the hash: "conflict-block" gives
  // "sync-conflict-block-" plus 64 hex digits, 84 characters in all.
  std::string id = "sync-";
  id.append(ns);
  id.push_back('-');
  id += core::sha256_hex(input);
  return id;
}

// The map is keyed by block id alone, although the id also depends on the change. One map must
// therefore serve a single remote change; reused for a second, it would return ids derived from
// the first.
std::string conflict_block_copy_id(ConflictCopyIds& copy_ids, const core::ChangeSet& remote_change,
                                   std::string_view inserted_block_id) {
  if (auto found = copy_ids.find(inserted_block_id); found != copy_ids.end()) {
    return found->second;
  }
  // The "insert:" prefix separates these ids from the "kept:" ones that `fit_to_copy` derives in
  // the same namespace, so one change and block id can yield both without a clash.
  std::string id = derive_sync_id("conflict-block", remote_change.id,
                                  "insert:" + std::string(inserted_block_id));
  copy_ids.emplace(std::string(inserted_block_id), id);
  return id;
}

StorageResult<core::Document> require_conflict_copy_document(std::optional<core::Document> copy) {
  if (!copy) {
    return std::unexpected(StorageError::invalid_data(std::string(kResolvedConflictWithoutCopy)));
  }
  return std::move(*copy);
}

StorageResult<std::string> find_block_document_id(Connection& conn, std::string_view block_id) {
  return lookup_text(conn, "SELECT document_id FROM blocks WHERE id=?1", block_id);
}

StorageResult<std::string> find_chunk_source_file_id(Connection& conn, std::string_view chunk_id) {
  return lookup_text(conn, "SELECT source_file_id FROM source_chunks WHERE chunk_id=?1", chunk_id);
}

// There is no ordering, so the answer is well defined only while a task has at most one pending
// request.
StorageResult<std::string> find_pending_scope_request_id(Connection& conn,
                                                         std::string_view task_id) {
  return lookup_text(
      conn,
      "SELECT request_id FROM task_scope_requests WHERE task_id = ?1 AND status = 'pending' "
      "LIMIT 1",
      task_id);
}

// `read_claim_journal_entry` matches the status column against these texts, so rewording one makes
// rows stored with the old text unreadable. A new status needs a case here and a place in that
// function's list.
std::string_view claim_status_text(ClaimStatus status) {
  switch (status) {
    case ClaimStatus::Prepared:
      return "prepared";
    case ClaimStatus::RemoteClaimed:
      return "remote_claimed";
    case ClaimStatus::LocalCommitted:
      return "local_committed";
    case ClaimStatus::Synced:
      return "synced";
  }
  // Reached only by a value outside the enumerators. With no `default` label, compilers can still
  // warn about an unhandled one.
  return "prepared";
}

// Columns are read by position, so the SELECT list and the indexes below must change together: 0
// to 3 are the required texts, 4 the remote workspace, 5 the status, 6 and 7 the times.
StorageResult<ClaimJournalEntry> read_claim_journal_entry(Connection& conn,
                                                          std::string_view claim_id) {
  return conn.query_one(
      "SELECT claim_id,guest_workspace_id,account_user_id,manifest_hash,"
      "remote_workspace_id,status,created_at,updated_at FROM claim_journal WHERE claim_id=?1",
      {claim_id}, [](const Row& row) -> StorageResult<ClaimJournalEntry> {
        ClaimJournalEntry e;
        std::string* fields[] = {&e.claim_id, &e.guest_workspace_id, &e.account_user_id,
                                 &e.manifest_hash};
        for (int i = 0; i < 4; ++i) {
          auto text = ORBEL_TRY_AS(row.column_text(i), StorageError);
          *fields[i] = std::move(text);
        }
        // This column may be NULL, which leaves the entry without a remote workspace instead of
        // failing the read.
        auto remote = ORBEL_TRY_AS(row.column_optional_text(4), StorageError);
        e.remote_workspace_id = std::move(remote);
        auto status = ORBEL_TRY_AS(row.column_text(5), StorageError);
        // The flag tells a matched status from the value the entry started with, so unrecognized
        // text is reported as invalid data and not read as some default state.
        bool known = false;
        for (auto s : {ClaimStatus::Prepared, ClaimStatus::RemoteClaimed,
                       ClaimStatus::LocalCommitted, ClaimStatus::Synced}) {
          if (status == claim_status_text(s)) {
            e.status = s;
            known = true;
          }
        }
        if (!known) return std::unexpected(StorageError::invalid_data("unknown claim status"));
        core::Timestamp* times[] = {&e.created_at, &e.updated_at};
        for (int i = 0; i < 2; ++i) {
          // With `i` = 0 this reads column 6 into `created_at`, with `i` = 1 column 7 into
          // `updated_at`.
          auto text = ORBEL_TRY_AS(row.column_text(6 + i), StorageError);
          auto parsed = core::parse_rfc3339(text);
          if (!parsed) return std::unexpected(StorageError::invalid_data("invalid timestamp"));
          *times[i] = *parsed;
        }
        return e;
      });
}

}  // namespace orbel::storage
