// Conflict copies of pulled change sets, snapshots and purges, and their sync_conflicts rows.

#include "orbel/storage/sync/conflict_copies.hpp"

#include <string>
#include <utility>
#include <variant>

#include "orbel/core/base/text.hpp"
#include "orbel/core/base/try.hpp"
#include "orbel/core/document/block.hpp"
#include "orbel/core/document/patch_engine.hpp"
#include "orbel/storage/documents/documents.hpp"

namespace orbel::storage {

namespace {

// Keeps the content of a conflicting change set, snapshot or purge as a separate document, with a
// sync_conflicts row that ties it to its source. The recording functions derive the copy's id from
// the source's id, refuse one already taken, build the copy in memory, then write the document and
// its row. The row is resolved at once when a server sequence is known and pending otherwise;
// settle_own_change_conflict later turns pending into resolved. When the same change arrives
// again, find_resolved_sync_conflict checks it against the stored row. No transaction is opened
// here, so undoing a half-done recording is up to the caller's transaction.
constexpr std::string_view kResolvedCopy = "resolved_copy";

// The id must depend on nothing but the remote id: find_resolved_sync_conflict and
// insert_resolved_sync_conflict compute it again and treat a stored row with another conflict id
// as a collision.
std::string conflict_id_of(std::string_view remote_id) {
  return derive_sync_id("conflict", remote_id, "record");
}

// One remote id leads to one copy id, so recording the same change a second time runs into
// refuse_taken_copy_id instead of making a second copy.
std::string copy_document_id_of(std::string_view remote_id) {
  return derive_sync_id("conflict-document", remote_id, "document");
}

// The label keeps blocks of one copy apart and says where each came from: "base:" for a block of
// the source document, "recovery:" for one rebuilt from a payload, "snapshot:" for one out of a
// snapshot.
std::string copy_block_id(std::string_view remote_id, std::string_view label) {
  return derive_sync_id("conflict-block", remote_id, label);
}

// The suffix follows the trimmed title directly, so any space between them has to be part of the
// suffix. A blank title leaves the suffix alone.
std::string copy_title(std::string_view source_title) {
  std::string title(core::trim_white_space(source_title));
  title += kConflictCopyTitleSuffix;
  return title;
}

// What every copy is, whatever it was made from.
void make_plain_copy(core::Document& copy, std::string id, std::string_view source_title) {
  copy.id = std::move(id);
  // The notebook is not touched here, because the callers differ: copies of change sets and purges
  // clear it, while a snapshot's copy keeps the one in the snapshot.
  copy.parent_document_id.reset();
  copy.is_favorite = false;
  copy.status = core::DocumentStatus::Active;
  copy.title = copy_title(source_title);
}

// Runs before anything is built or written, so a repeated recording ends with already_exists and
// leaves the existing copy, which the user may have edited, as it is.
StorageStatus refuse_taken_copy_id(Connection& conn, const std::string& copy_id) {
  const bool taken =
      ORBEL_TRY_AS(conn.query_one("SELECT EXISTS(SELECT 1 FROM documents WHERE id=?1)", {copy_id},
                                  [](const Row& row) { return row.column_bool(0); }),
                   StorageError);
  if (taken) return std::unexpected(StorageError::already_exists("sync conflict copy", copy_id));
  return {};
}

// Blocks are validated before the first write. The document row goes in ahead of its blocks, and
// the status is set last, over whatever the two inserts left there.
StorageStatus store_copy(Connection& conn, const core::Document& copy, const core::Clock& clock) {
  ORBEL_TRY(validate_blocks_for_write(copy.blocks));
  ORBEL_TRY(insert_document_row(conn, copy, false));
  ORBEL_TRY(write_document_blocks(conn, copy, clock));
  // With 'synced' the outbox staging passes the copy by, since it picks documents whose status is
  // 'local'. Without this the copy would be uploaded as a snapshot of its own.
  ORBEL_TRY_AS(conn.execute("UPDATE documents SET sync_status='synced' WHERE id=?1", {copy.id}),
               StorageError);
  return {};
}

// The local document with the change applied under the copy's ids, or none when an operation
// names a block the map does not know or the change does not apply.
std::optional<core::Document> translated_copy(const core::Document& local,
                                              const core::ChangeSet& change_set,
                                              const std::string& copy_id) {
  ConflictCopyIds ids;
  // Every block of the source gets its new id up front. For change c1, block b1 becomes the id
  // derived from c1 and "base:b1", so the same source block maps to the same copy block each time.
  for (const core::Block& block : local.blocks) {
    ids.emplace(block.id, copy_block_id(change_set.id, "base:" + block.id));
  }
  // Inserted blocks join the map before any operation is rewritten, so that an operation may refer
  // to a block that another operation of the same change set inserts.
  for (const core::PatchOperation& operation : change_set.operations) {
    if (const auto* insert = std::get_if<core::InsertBlock>(&operation)) {
      conflict_block_copy_id(ids, change_set, insert->block.id);
    }
  }
  // The lambda below cannot leave the enclosing function from inside std::visit, so an unknown id
  // only clears this flag. The rewriting runs on to the end, and its result is then thrown away.
  bool complete = true;
  const auto mapped = [&](const std::string& id) -> std::string {
    auto found = ids.find(id);
    if (found == ids.end()) {
      complete = false;
      return id;
    }
    return found->second;
  };
  const auto mapped_anchor = [&](std::optional<std::string>& anchor) {
    // An absent anchor stays absent and does not count as an unknown block.
    if (anchor) anchor = mapped(*anchor);
  };

  // The rewriting works on its own copy: if it fails, the caller still needs the untouched change
  // set for recovery_copy.
  core::ChangeSet translated = change_set;
  for (core::PatchOperation& operation : translated.operations) {
    // Both the block an operation acts on and the anchor it is placed after are renamed.
    // Operations that match no branch, such as a rename of the document, pass through unchanged.
    std::visit(
        [&](auto& op) {
          using Op = std::remove_cvref_t<decltype(op)>;
          if constexpr (std::is_same_v<Op, core::ReplaceBlock> ||
                        std::is_same_v<Op, core::DeleteBlock>) {
            op.block_id = mapped(op.block_id);
          } else if constexpr (std::is_same_v<Op, core::MoveBlock>) {
            op.block_id = mapped(op.block_id);
            mapped_anchor(op.after_block_id);
          } else if constexpr (std::is_same_v<Op, core::InsertBlock>) {
            op.block.id = mapped(op.block.id);
            mapped_anchor(op.after_block_id);
          }
        },
        operation);
  }
  if (!complete) return std::nullopt;

  core::Document copy = document_clone(local);
  copy.id = copy_id;
  copy.workspace_id = change_set.workspace_id;
  // The lookup needs no check, because the first loop entered every block of local and the clone
  // holds the same blocks.
  for (core::Block& block : copy.blocks) block.id = ids.find(block.id)->second;
  translated.document_id = copy_id;
  // The change is applied to the document as it is now, not to the revision it was written
  // against. With local at revision 7 and a change based on 5, the translated change gets base 7.
  translated.base_revision = copy.revision;
  auto applied = core::apply_change_set(copy, translated);
  // A change that does not fit is not an error here. The empty result sends the caller to
  // recovery_copy.
  if (!applied) return std::nullopt;
  core::Document result = std::move(applied->document);
  // The title is read after the change was applied, so a rename inside the change set also names
  // the copy.
  const std::string title = result.title;
  make_plain_copy(result, copy_id, title);
  // The source's notebook here depends on the moves this device has seen so far, which other
  // devices order differently: a copy starts outside every notebook wherever it is made.
  result.notebook_id.reset();
  return result;
}

// Only the kind and the text are set; the other fields keep their defaults.
core::BlockContent notice(core::BlockKind kind, std::string_view text) {
  core::BlockContent content;
  content.kind = kind;
  content.content = std::string(text);
  return content;
}

// Rebuilds what the change carries without applying it, for a source that is gone or does not take
// the change. An opening quote is followed by the replaced and inserted contents in the order of
// the operations, not in their places in the document. For replace, move, insert and delete the
// copy holds the quote, two contents and one closing notice, with ids from "recovery:0" to
// "recovery:3".
core::Document recovery_copy(const std::optional<core::Document>& local,
                             const core::ChangeSet& change_set, const std::string& copy_id) {
  // The title falls back in steps: a rename in the change wins over the local title, and that over
  // the fixed text. The view points into local or change_set, both of which outlive it.
  std::string_view title = kConflictFallbackTitle;
  if (local) title = local->title;
  std::vector<core::Block> blocks;
  push_recovery_block(blocks, change_set.id,
                      notice(core::BlockKind::Quote, kConflictRecoveryNotice));
  // Operations such as a move or a delete carry no content to show. However many there are, they
  // lead to a single notice at the end.
  bool unshown = false;
  for (const core::PatchOperation& operation : change_set.operations) {
    if (const auto* replace = std::get_if<core::ReplaceBlock>(&operation)) {
      push_recovery_block(blocks, change_set.id, replace->replacement);
    } else if (const auto* insert = std::get_if<core::InsertBlock>(&operation)) {
      push_recovery_block(blocks, change_set.id, core::block_content_of(insert->block));
    } else if (const auto* rename = std::get_if<core::RenameDocument>(&operation)) {
      title = rename->title;  // the last rename names the copy
    } else {
      unshown = true;
    }
  }
  if (unshown) {
    push_recovery_block(blocks, change_set.id,
                        notice(core::BlockKind::Paragraph, kConflictUnshownOperationsNotice));
  }
  core::Document copy;
  copy.workspace_id = change_set.workspace_id;
  // Revision and times come from constants and the change set, not from the clock, so the copy
  // does not depend on when this device met the change.
  copy.revision = 0;
  copy.blocks = std::move(blocks);
  copy.created_at = change_set.created_at;
  copy.updated_at = change_set.created_at;
  make_plain_copy(copy, copy_id, title);
  return copy;
}

// The document a change set's copy is made from. A deleted one is left out: a device that
// purged it meanwhile no longer has it, so the copy holds only what the change carries, which
// every device has.
StorageResult<std::optional<core::Document>> source_of_copy(Connection& conn,
                                                            std::string_view document_id) {
  auto local = ORBEL_TRY(load_document(conn, document_id));
  if (local && local->status == core::DocumentStatus::Deleted) local.reset();
  return local;
}

// What a repeated change is compared with. The row's times are not read, so two recordings that
// differ only in created_at count as the same conflict.
struct ConflictRow {
  std::string conflict_id;
  std::string document_id;
  std::int64_t remote_server_seq = 0;
  std::string reason;
  std::string remote_payload_json;
  std::string status;
};

// At most one row can match, as the ON CONFLICT(remote_change_id) clause used below requires that
// column to be unique. None means that no conflict was recorded for this id.
StorageResult<std::optional<ConflictRow>> read_conflict_row(Connection& conn,
                                                            std::string_view remote_id) {
  return ORBEL_TRY_AS(
      conn.query_optional(
          "SELECT conflict_id,document_id,remote_server_seq,reason,remote_payload_json,status "
          "FROM sync_conflicts WHERE remote_change_id=?1",
          {remote_id},
          [](const Row& row) -> std::expected<ConflictRow, SqliteError> {
            ConflictRow out;
            out.conflict_id = ORBEL_TRY(row.column_text(0));
            out.document_id = ORBEL_TRY(row.column_text(1));
            out.remote_server_seq = ORBEL_TRY(row.column_i64(2));
            out.reason = ORBEL_TRY(row.column_text(3));
            out.remote_payload_json = ORBEL_TRY(row.column_text(4));
            out.status = ORBEL_TRY(row.column_text(5));
            return out;
          }),
      StorageError);
}

// The document is written first, so the conflict row refers to a copy that exists. The row takes
// its time from the change, while the clock goes only into writing the blocks.
StorageResult<core::Document> finish_copy(Connection& conn, const core::Document& copy,
                                          std::string_view remote_id, std::int64_t server_seq,
                                          std::string_view reason, std::string_view payload,
                                          core::Timestamp created_at, const core::Clock& clock) {
  ORBEL_TRY(store_copy(conn, copy, clock));
  ORBEL_TRY(insert_resolved_sync_conflict(conn, remote_id, server_seq, copy.id, reason, payload,
                                          created_at));
  return copy;
}

// The row of a copy of this device's own change, settled when the change comes back with its
// server sequence (`settle_own_change_conflict`).
StorageStatus insert_pending_conflict(Connection& conn, const std::string& remote_id,
                                      core::Timestamp created_at, const std::string& copy_id,
                                      std::string_view reason, std::string_view payload) {
  // A sequence already known from the receipt is used; without a receipt the column gets 1 until
  // the change comes back. A row stored with 1 and settled at 42 ends up with 42.
  const std::int64_t receipt = ORBEL_TRY_AS(
      conn.query_one("SELECT COALESCE((SELECT server_seq FROM sync_receipts WHERE change_id=?1),1)",
                     {remote_id}, [](const Row& row) { return row.column_i64(0); }),
      StorageError);
  // There is no ON CONFLICT clause here, so a second row for the same remote id fails the insert
  // instead of being skipped. resolved_at stays unset while the row is pending.
  ORBEL_TRY_AS(conn.execute("INSERT INTO sync_conflicts (conflict_id,document_id,remote_change_id,"
                            "remote_server_seq,reason,remote_payload_json,status,created_at) "
                            "VALUES(?1,?2,?3,?4,?5,?6,'pending',?7)",
                            {conflict_id_of(remote_id), copy_id, remote_id, receipt, reason,
                             payload, core::format_rfc3339_millis(created_at)}),
               StorageError);
  return {};
}

}  // namespace

// Content that new_block refuses is dropped without an error, so one bad block does not lose the
// rest of the copy.
void push_recovery_block(std::vector<core::Block>& blocks, std::string_view remote_id,
                         core::BlockContent content) {
  auto block = core::new_block(std::move(content));
  if (!block) return;
  // The number is the count of blocks kept so far, so a dropped one leaves no gap: after the
  // notice and one refused content, the next block is "recovery:1". The id new_block gave is
  // replaced by a derived one.
  block->id = copy_block_id(remote_id, "recovery:" + std::to_string(blocks.size()));
  blocks.push_back(std::move(*block));
}

// Answers whether this change already has its copy. None means no row, a document means it was
// settled before, and a row that disagrees is a collision. A row still pending also counts as
// disagreeing, so a device's own change has to go through settle_own_change_conflict first.
StorageResult<std::optional<core::Document>> find_resolved_sync_conflict(Connection& conn,
                                                                         std::string_view remote_id,
                                                                         std::int64_t server_seq,
                                                                         std::string_view payload) {
  auto row = ORBEL_TRY(read_conflict_row(conn, remote_id));
  if (!row) return std::optional<core::Document>();
  // The payload is compared as text, character by character. The caller has to pass the same
  // serialised form that was stored; equal JSON with other spacing is refused.
  if (row->conflict_id != conflict_id_of(remote_id) || row->remote_server_seq != server_seq ||
      row->remote_payload_json != payload || row->status != kResolvedCopy) {
    return std::unexpected(StorageError::change_id_collision(std::string(remote_id)));
  }
  auto copy = ORBEL_TRY(load_document(conn, row->document_id));
  // The user may purge a copy like any document, also before the change it keeps comes back:
  // the conflict stays resolved, by a copy that is gone here as on every device the purge
  // reaches. Only a copy missing without its purge is a broken record.
  if (!copy) {
    const bool purged = ORBEL_TRY_AS(
        conn.query_one("SELECT EXISTS(SELECT 1 FROM purged_documents WHERE document_id=?1)",
                       {row->document_id}, [](const Row& r) { return r.column_bool(0); }),
        StorageError);
    if (purged) {
      // Only the id is filled in here. A caller must not take the empty title and blocks for the
      // content of the copy.
      core::Document gone;
      gone.id = row->document_id;
      return std::optional<core::Document>(std::move(gone));
    }
  }
  return std::optional<core::Document>(ORBEL_TRY(require_conflict_copy_document(std::move(copy))));
}

// Can be repeated: the same values once more succeed and change nothing, while any difference from
// the stored row is reported as a collision.
StorageStatus insert_resolved_sync_conflict(Connection& conn, std::string_view remote_id,
                                            std::int64_t server_seq,
                                            std::string_view copy_document_id,
                                            std::string_view reason, std::string_view payload,
                                            core::Timestamp created_at) {
  const std::string conflict_id = conflict_id_of(remote_id);
  const std::string created = core::format_rfc3339_millis(created_at);
  // The time goes into both created_at and resolved_at, as such a conflict is settled from the
  // start. The status literal has to match kResolvedCopy, which the check below compares with.
  ORBEL_TRY_AS(conn.execute("INSERT INTO sync_conflicts (conflict_id,document_id,remote_change_id,"
                            "remote_server_seq,reason,remote_payload_json,status,created_at,"
                            "resolved_at) VALUES(?1,?2,?3,?4,?5,?6,'resolved_copy',?7,?7) "
                            "ON CONFLICT(remote_change_id) DO NOTHING",
                            {conflict_id, copy_document_id, remote_id, server_seq, reason, payload,
                             created}),
               StorageError);
  // DO NOTHING hides whether the row is new or was there before, so it is read back and compared
  // in full. An older pending row for the same id fails on its status.
  auto row = ORBEL_TRY(read_conflict_row(conn, remote_id));
  if (!row || row->conflict_id != conflict_id || row->document_id != copy_document_id ||
      row->remote_server_seq != server_seq || row->reason != reason ||
      row->remote_payload_json != payload || row->status != kResolvedCopy) {
    return std::unexpected(StorageError::change_id_collision(std::string(remote_id)));
  }
  return {};
}

// Prefers a full copy with the change applied to the local document, and falls back to the bare
// contents when there is no usable source or the translation fails. Both ways use the same copy
// id.
StorageResult<core::Document> record_change_set_conflict_copy(
    Connection& conn, const core::ChangeSet& change_set, std::string_view payload,
    std::int64_t server_seq, std::string_view reason, const core::Clock& clock) {
  const std::string copy_id = copy_document_id_of(change_set.id);
  ORBEL_TRY(refuse_taken_copy_id(conn, copy_id));
  auto local = ORBEL_TRY(source_of_copy(conn, change_set.document_id));
  std::optional<core::Document> copy;
  if (local) copy = translated_copy(*local, change_set, copy_id);
  if (!copy) copy = recovery_copy(local, change_set, copy_id);
  return finish_copy(conn, *copy, change_set.id, server_seq, reason, payload, change_set.created_at,
                     clock);
}

StorageResult<core::Document> record_change_set_conflict_copy_of_purged(
    Connection& conn, const core::ChangeSet& change_set, std::string_view payload,
    std::optional<std::int64_t> server_seq, const core::Clock& clock) {
  const std::string copy_id = copy_document_id_of(change_set.id);
  ORBEL_TRY(refuse_taken_copy_id(conn, copy_id));
  // With no source to take a title from, the copy gets the fallback title unless the change itself
  // renames the document.
  const core::Document copy = recovery_copy(std::nullopt, change_set, copy_id);
  // A known server sequence settles the conflict now. Without one the row waits as pending for
  // settle_own_change_conflict.
  if (server_seq) {
    return finish_copy(conn, copy, change_set.id, *server_seq, kRemotePurgeConflictReason, payload,
                       change_set.created_at, clock);
  }
  ORBEL_TRY(store_copy(conn, copy, clock));
  ORBEL_TRY(insert_pending_conflict(conn, change_set.id, change_set.created_at, copy_id,
                                    kRemotePurgeConflictReason, payload));
  return copy;
}

// Builds the copy as record_change_set_conflict_copy does, but stores a pending row, since the
// final server sequence is not known yet.
StorageResult<core::Document> record_own_change_conflict_copy(Connection& conn,
                                                              const core::ChangeSet& change_set,
                                                              std::string_view payload,
                                                              std::string_view reason,
                                                              const core::Clock& clock) {
  const std::string copy_id = copy_document_id_of(change_set.id);
  ORBEL_TRY(refuse_taken_copy_id(conn, copy_id));
  auto local = ORBEL_TRY(source_of_copy(conn, change_set.document_id));
  std::optional<core::Document> copy;
  if (local) copy = translated_copy(*local, change_set, copy_id);
  if (!copy) copy = recovery_copy(local, change_set, copy_id);
  ORBEL_TRY(store_copy(conn, *copy, clock));
  ORBEL_TRY(insert_pending_conflict(conn, change_set.id, change_set.created_at, copy_id, reason,
                                    payload));
  return std::move(*copy);
}

StorageResult<std::optional<core::Document>> settle_own_change_conflict(
    Connection& conn, std::string_view change_id, std::int64_t server_seq,
    std::string_view payload, core::Timestamp created_at) {
  auto row = ORBEL_TRY(read_conflict_row(conn, change_id));
  // No row, or one settled earlier, is a normal answer and leaves the table alone, so a second
  // call for the same change returns none.
  if (!row || row->status != "pending") return std::optional<core::Document>();
  const std::string created = core::format_rfc3339_millis(created_at);
  // The payload is replaced along with the sequence, because the check that follows, and each
  // later repeat of the change, compares the stored text with the one that came from the server.
  ORBEL_TRY_AS(conn.execute("UPDATE sync_conflicts SET status='resolved_copy',remote_server_seq=?1,"
                            "remote_payload_json=?2,created_at=?3,resolved_at=?3 "
                            "WHERE remote_change_id=?4",
                            {server_seq, payload, created, change_id}),
               StorageError);
  return find_resolved_sync_conflict(conn, change_id, server_seq, payload);
}

StorageResult<std::vector<PendingOwnCopy>> pending_own_copies_of(Connection& conn,
                                                                 std::string_view document_id) {
  // A copy counts as edited when change sets exist under its own document id. The purge flag is
  // true when the payload has a purgeId, or when the reason is the purge reason and the change is
  // still in changesets. Rows whose copy document no longer exists are left out.
  return ORBEL_TRY_AS(
      conn.query_all(
          "SELECT s.remote_change_id,s.document_id,s.remote_payload_json,"
          "EXISTS(SELECT 1 FROM changesets c WHERE c.document_id=s.document_id),"
          "(SELECT d.notebook_id FROM documents d WHERE d.id=s.document_id),"
          "json_extract(s.remote_payload_json,'$.purgeId') IS NOT NULL OR (s.reason=?2 AND "
          "EXISTS(SELECT 1 FROM changesets c WHERE c.change_id=s.remote_change_id)) "
          "FROM sync_conflicts s WHERE s.status='pending' "
          "AND json_extract(s.remote_payload_json,'$.documentId')=?1 "
          "AND EXISTS(SELECT 1 FROM documents d WHERE d.id=s.document_id) ORDER BY s.rowid",
          {document_id, kRemotePurgeConflictReason},
          [](const Row& row) -> std::expected<PendingOwnCopy, SqliteError> {
            PendingOwnCopy out;
            out.change_id = ORBEL_TRY(row.column_text(0));
            out.copy_document_id = ORBEL_TRY(row.column_text(1));
            out.payload = ORBEL_TRY(row.column_text(2));
            out.edited = ORBEL_TRY(row.column_bool(3));
            out.notebook_id = ORBEL_TRY(row.column_optional_text(4));
            out.purge = ORBEL_TRY(row.column_bool(5));
            return out;
          }),
      StorageError);
}

// Takes a pending copy back altogether, with the edits made on it. Only the first statement looks
// at the status, so the argument has to be a copy that is still pending.
StorageStatus drop_pending_own_copy(Connection& conn, const PendingOwnCopy& copy) {
  ORBEL_TRY_AS(conn.execute("DELETE FROM sync_conflicts WHERE remote_change_id=?1 AND "
                            "status='pending'",
                            {copy.change_id}),
               StorageError);
  // The undo links are cleared first, so the change sets can then be deleted in any order without
  // one pointing at a row already gone. The document goes after the rows that refer to it.
  ORBEL_TRY_AS(conn.execute("UPDATE changesets SET undoes_change_id=NULL WHERE document_id=?1",
                            {copy.copy_document_id}),
               StorageError);
  ORBEL_TRY_AS(conn.execute("DELETE FROM changesets WHERE document_id=?1", {copy.copy_document_id}),
               StorageError);
  ORBEL_TRY_AS(conn.execute("DELETE FROM documents WHERE id=?1", {copy.copy_document_id}),
               StorageError);
  return {};
}

// The copy is made from the snapshot alone; the local document is not read, and neither the
// snapshot's notebook nor its revision is changed.
StorageResult<core::Document> record_snapshot_conflict_copy(
    Connection& conn, const PulledDocumentSnapshot& pulled, std::string_view payload,
    std::int64_t server_seq, std::string_view reason, const core::Clock& clock) {
  const std::string& snapshot_id = pulled.snapshot.snapshot_id;
  const std::string copy_id = copy_document_id_of(snapshot_id);
  ORBEL_TRY(refuse_taken_copy_id(conn, copy_id));
  core::Document copy = document_clone(pulled.snapshot.document);
  make_plain_copy(copy, copy_id, pulled.snapshot.document.title);
  for (std::size_t i = 0; i < copy.blocks.size(); ++i) {
    core::Block& block = copy.blocks[i];
    // The position is part of the label, so even a block id that occurs twice gives two ids:
    // "snapshot:0:b1" and "snapshot:1:b1".
    block.id = copy_block_id(snapshot_id, "snapshot:" + std::to_string(i) + ":" + block.id);
  }
  return finish_copy(conn, copy, snapshot_id, server_seq, reason, payload,
                     pulled.snapshot.created_at, clock);
}

// Keeps a document that a purge is about to remove, as the caller passes it in. Its blocks and
// times are kept, while purged_at goes only into the conflict row.
StorageResult<core::Document> record_purge_conflict_copy(
    Connection& conn, const PurgeDocument& purge, const core::Document& local,
    std::string_view payload, std::optional<std::int64_t> server_seq, const core::Clock& clock) {
  const std::string copy_id = copy_document_id_of(purge.purge_id);
  ORBEL_TRY(refuse_taken_copy_id(conn, copy_id));
  core::Document copy = document_clone(local);
  make_plain_copy(copy, copy_id, local.title);
  copy.notebook_id.reset();  // as for a change set's copy
  for (core::Block& block : copy.blocks) {
    block.id = copy_block_id(purge.purge_id, "base:" + block.id);
  }
  // As with a change set's copy, the presence of a sequence decides between a resolved and a
  // pending row.
  if (server_seq) {
    return finish_copy(conn, copy, purge.purge_id, *server_seq, kRemotePurgeConflictReason,
                       payload, purge.purged_at, clock);
  }
  ORBEL_TRY(store_copy(conn, copy, clock));
  ORBEL_TRY(insert_pending_conflict(conn, purge.purge_id, purge.purged_at, copy_id,
                                    kRemotePurgeConflictReason, payload));
  return copy;
}

}  // namespace orbel::storage
