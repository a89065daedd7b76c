// Taking this device's unordered change sets back before a pulled change and handling them
// again after it, as its peers will.

#include "sync/unconfirmed_changes_internal.hpp"

#include <algorithm>
#include <functional>
#include <map>
#include <optional>
#include <tuple>
#include <utility>
#include <variant>

#include "orbel/core/base/try.hpp"
#include "orbel/core/document/block.hpp"
#include "orbel/core/document/patch_engine.hpp"
#include "orbel/storage/documents/change_sets.hpp"
#include "orbel/storage/documents/documents.hpp"
#include "orbel/storage/sync/conflict_copies.hpp"
#include "orbel/storage/sync/outbox.hpp"
#include "orbel/storage/sync/pulled_changes.hpp"
#include "orbel/storage/sync/sync_records.hpp"
#include "orbel/storage/sync/sync_storage.hpp"
#include "sync/kept_purges_internal.hpp"

namespace orbel::storage::detail {

namespace {

struct HistoryRow {
  std::string change_id;
  std::int64_t base_revision = 0;
  std::string payload_json;
  bool local = false;
  bool unconfirmed = false;
};

// Where the service orders a change of this device: by its receipt when it has one, else after
// every receipted one, by its outbox sequence.
StorageResult<std::tuple<int, std::int64_t>> order_of(Connection& conn,
                                                      const std::string& change_id) {
  auto receipt = ORBEL_TRY_AS(
      conn.query_optional("SELECT server_seq FROM sync_receipts WHERE change_id=?1", {change_id},
                          [](const Row& row) { return row.column_i64(0); }),
      StorageError);
  if (receipt) return std::tuple<int, std::int64_t>{0, *receipt};
  auto sequence = ORBEL_TRY_AS(
      conn.query_optional("SELECT device_sequence FROM sync_outbox WHERE object_kind='changeset' "
                          "AND object_id=?1",
                          {change_id}, [](const Row& row) { return row.column_i64(0); }),
      StorageError);
  return std::tuple<int, std::int64_t>{1, sequence.value_or(0)};
}

// Whether the change set is, or was, staged for a push.
StorageResult<bool> ever_staged(Connection& conn, const HistoryRow& row) {
  if (!row.local) return true;
  return ORBEL_TRY_AS(
      conn.query_one("SELECT EXISTS(SELECT 1 FROM sync_outbox WHERE object_kind='changeset' AND "
                     "object_id=?1)",
                     {row.change_id}, [](const Row& r) { return r.column_bool(0); }),
      StorageError);
}

StorageResult<bool> has_receipt(Connection& conn, const std::string& change_id) {
  return ORBEL_TRY_AS(
      conn.query_one("SELECT EXISTS(SELECT 1 FROM sync_receipts WHERE change_id=?1)", {change_id},
                     [](const Row& row) { return row.column_bool(0); }),
      StorageError);
}

// The document's change sets in their order from `from_revision` on, each marked whether the
// service has not ordered it at `server_seq` (still local, staged, or with a receipt after it).
StorageResult<std::vector<HistoryRow>> read_history(Connection& conn, std::string_view document_id,
                                                    std::int64_t server_seq,
                                                    std::int64_t from_revision) {
  return ORBEL_TRY_AS(
      conn.query_all(
          "SELECT c.change_id,c.base_revision,c.payload_json,c.sync_status='local',"
          "(c.sync_status='local' OR EXISTS(SELECT 1 FROM sync_outbox o WHERE "
          "o.object_kind='changeset' AND o.object_id=c.change_id) OR EXISTS(SELECT 1 FROM "
          "sync_receipts r WHERE r.change_id=c.change_id AND r.server_seq>?2)) "
          "FROM changesets c WHERE c.document_id=?1 AND c.applied_revision>=?3 "
          "ORDER BY c.applied_revision",
          {document_id, server_seq, from_revision},
          [](const Row& row) -> std::expected<HistoryRow, SqliteError> {
            HistoryRow out;
            out.change_id = ORBEL_TRY(row.column_text(0));
            out.base_revision = ORBEL_TRY(row.column_i64(1));
            out.payload_json = ORBEL_TRY(row.column_text(2));
            out.local = ORBEL_TRY(row.column_bool(3));
            out.unconfirmed = ORBEL_TRY(row.column_bool(4));
            return out;
          }),
      StorageError);
}

// The applied revision of the document's first change set that the service has not ordered at
// `server_seq` (as `read_history` marks them), or none. Found from the rows that can be such
// (this device's change sets still local, staged, or answered at a later sequence), each looked
// up by its own index, so the document's history is never walked: the unary plus keeps SQLite
// from taking the document's index instead.
StorageResult<std::optional<std::int64_t>> first_unconfirmed_revision(Connection& conn,
                                                                      std::string_view document_id,
                                                                      std::int64_t server_seq) {
  return ORBEL_TRY_AS(
      conn.query_one(
          "SELECT MIN(r) FROM ("
          "SELECT MIN(applied_revision) AS r FROM changesets "
          "WHERE sync_status='local' AND +document_id=?1 "
          "UNION ALL SELECT MIN(c.applied_revision) FROM sync_outbox o CROSS JOIN changesets c "
          "ON c.change_id=o.object_id WHERE o.object_kind='changeset' AND +c.document_id=?1 "
          "UNION ALL SELECT MIN(c.applied_revision) FROM sync_receipts r CROSS JOIN changesets c "
          "ON c.change_id=r.change_id WHERE r.server_seq>?2 AND +c.document_id=?1)",
          {document_id, server_seq}, [](const Row& row) { return row.column_optional_i64(0); }),
      StorageError);
}

struct Ordered {
  std::tuple<int, std::int64_t> order;
  UnconfirmedChange change;
};

// A change set taken back (it must be staged already), with its place in the service's order.
StorageResult<Ordered> ordered_of(Connection& conn, HistoryRow row) {
  Ordered item;
  item.order = ORBEL_TRY(order_of(conn, row.change_id));
  item.change.change = ORBEL_TRY_AS(core::deserialize_change_set(row.payload_json), StorageError);
  item.change.payload = std::move(row.payload_json);
  item.change.receipted = !row.local && ORBEL_TRY(has_receipt(conn, row.change_id));
  return item;
}

// A document this device purged, whose rows are kept while the purge is not back: the rows
// back, and the purge to be met again in its place (its receipt's, else its tombstone's).
StorageResult<std::optional<Ordered>> bring_back_purged(Connection& conn,
                                                        std::string_view document_id) {
  auto kept = ORBEL_TRY(kept_purge_of(conn, document_id));
  if (!kept) return std::optional<Ordered>();
  Ordered item;
  item.change.purge = ORBEL_TRY(read_purge_document_json(*kept));
  const std::string& purge_id = item.change.purge->purge_id;
  auto receipt = ORBEL_TRY_AS(
      conn.query_optional("SELECT server_seq FROM sync_receipts WHERE change_id=?1", {purge_id},
                          [](const Row& row) { return row.column_i64(0); }),
      StorageError);
  auto staged = ORBEL_TRY_AS(
      conn.query_optional("SELECT device_sequence FROM sync_outbox WHERE object_kind='tombstone' "
                          "AND object_id=?1",
                          {purge_id}, [](const Row& row) { return row.column_i64(0); }),
      StorageError);
  if (receipt) {
    item.order = {0, *receipt};
  } else if (staged) {
    item.order = {1, *staged};
  } else {
    // Neither pushed nor staged (a purge of another device took its place): nothing of this
    // device's purge is left to meet.
    ORBEL_TRY(forget_purged_document_rows(conn, document_id));
    return std::optional<Ordered>();
  }
  ORBEL_TRY(bring_back_purged_document_rows(conn, document_id));
  return std::optional<Ordered>(std::move(item));
}

// The pending copies of the document's changes that this device purged, their rows kept.
StorageResult<std::vector<std::string>> purged_pending_copies_of(Connection& conn,
                                                               std::string_view document_id) {
  return ORBEL_TRY_AS(
      conn.query_all("SELECT s.document_id FROM sync_conflicts s WHERE s.status='pending' "
                     "AND json_extract(s.remote_payload_json,'$.documentId')=?1 "
                     "AND NOT EXISTS(SELECT 1 FROM documents d WHERE d.id=s.document_id) "
                     "AND EXISTS(SELECT 1 FROM kept_purged_documents k "
                     "WHERE k.document_id=s.document_id) ORDER BY s.rowid",
                     {document_id}, [](const Row& row) { return row.column_text(0); }),
      StorageError);
}

std::vector<UnconfirmedChange> in_service_order(std::vector<Ordered> ordered) {
  std::stable_sort(ordered.begin(), ordered.end(),
                   [](const Ordered& a, const Ordered& b) { return a.order < b.order; });
  std::vector<UnconfirmedChange> taken;
  taken.reserve(ordered.size());
  for (Ordered& item : ordered) taken.push_back(std::move(item.change));
  return taken;
}

// A pending copy as it was made: the copy with the user's edits of it taken back in memory by
// their stored inverses, at `made_at`; none when an inverse no longer applies.
StorageResult<std::optional<core::Document>> copy_as_made(Connection& conn,
                                                          const std::string& copy_id,
                                                          std::int64_t made_at,
                                                          const core::Clock& clock) {
  auto copy = ORBEL_TRY(load_document(conn, copy_id));
  if (!copy) return std::optional<core::Document>();
  auto inverses = ORBEL_TRY_AS(
      conn.query_all("SELECT inverse_operations_json FROM changesets WHERE document_id=?1 "
                     "ORDER BY applied_revision DESC",
                     {copy_id}, [](const Row& row) { return row.column_text(0); }),
      StorageError);
  for (const std::string& json : inverses) {
    auto operations = ORBEL_TRY_AS(core::deserialize_patch_operations(json), StorageError);
    auto applied = core::apply_patch_operations(*copy, operations, clock);
    if (!applied) return std::optional<core::Document>();
    copy = std::move(applied->document);
  }
  copy->revision = made_at;
  return copy;
}

// A pending copy made again for edits of it that never left this device: by how much their base
// revision moves, and what the copy held as first made against what it holds now, for each
// block (by hash) and the title that differ. A target is dropped once an edit changes it, as
// later guards on it expect that edit's value.
struct RemadeCopy {
  std::int64_t shift = 0;
  std::map<std::string, std::pair<std::string, std::string>, std::less<>> hashes;
  std::optional<std::pair<std::string, std::string>> title;
  // A block the copy made again lacks, whose replacement an edit put in as a block of its own:
  // the id of that block, which later edits of the block name instead.
  std::map<std::string, std::string, std::less<>> kept_as;
};

RemadeCopy remade_copy(std::int64_t made_at, const std::optional<core::Document>& before,
                       const core::Document& now) {
  RemadeCopy remade;
  remade.shift = now.revision - made_at;
  if (!before) return remade;
  for (const core::Block& old : before->blocks) {
    auto found = std::find_if(now.blocks.begin(), now.blocks.end(),
                              [&](const core::Block& block) { return block.id == old.id; });
    if (found != now.blocks.end() && found->content_hash != old.content_hash) {
      remade.hashes.emplace(old.id, std::pair{old.content_hash, found->content_hash});
    }
  }
  if (before->title != now.title) remade.title = std::pair{before->title, now.title};
  return remade;
}

// The guards of an edit of a remade copy that expect what the copy held as first made now
// expect what it holds: the user edited the copy as it then stood, and the copy's other content
// is only its document's, kept there. Answers whether any guard moved.
bool move_guards(RemadeCopy& remade, core::ChangeSet& change) {
  bool moved = false;
  const auto guard = [&](const std::string& id, std::string& expected) {
    auto found = remade.hashes.find(id);
    if (found == remade.hashes.end() || expected != found->second.first) return;
    expected = found->second.second;
    moved = true;
  };
  for (core::PatchOperation& operation : change.operations) {
    if (auto* replace = std::get_if<core::ReplaceBlock>(&operation)) {
      guard(replace->block_id, replace->expected_hash);
      remade.hashes.erase(replace->block_id);
    } else if (auto* erase = std::get_if<core::DeleteBlock>(&operation)) {
      guard(erase->block_id, erase->expected_hash);
      remade.hashes.erase(erase->block_id);
    } else if (auto* move = std::get_if<core::MoveBlock>(&operation)) {
      guard(move->block_id, move->expected_hash);
      if (move->after_block_id && move->expected_after_hash) {
        guard(*move->after_block_id, *move->expected_after_hash);
      }
    } else if (auto* insert = std::get_if<core::InsertBlock>(&operation)) {
      if (insert->after_block_id && insert->expected_after_hash) {
        guard(*insert->after_block_id, *insert->expected_after_hash);
      }
    } else if (auto* rename = std::get_if<core::RenameDocument>(&operation)) {
      if (remade.title && rename->expected_title == remade.title->first) {
        rename->expected_title = remade.title->second;
        moved = true;
      }
      remade.title.reset();
    }
  }
  return moved;
}

// The blocks of a copy in order, by id and hash, as an edit's operations leave them.
using BlockOrder = std::vector<std::pair<std::string, std::string>>;

BlockOrder::iterator find_block(BlockOrder& order, std::string_view id) {
  return std::find_if(order.begin(), order.end(),
                      [&](const auto& block) { return block.first == id; });
}

// The operations of an edit of a remade copy that name a block the copy no longer holds (it was
// made again in another form, or its document lost the block) are fitted to the copy as it
// stands, so the user's texts stay in it: a replacement is put in as a block of its own, a block
// anchored on a missing one goes after the copy's last block, and a deletion or move of a missing
// block is left out (the copy made again does not hold it). Answers whether anything changed;
// the edit may be left without operations, and is then dropped.
StorageResult<bool> fit_to_copy(RemadeCopy& remade, core::ChangeSet& change,
                                const core::Document& copy) {
  BlockOrder order;
  for (const core::Block& block : copy.blocks) order.emplace_back(block.id, block.content_hash);
  bool fitted = false;
  const auto named = [&](std::string& id) {
    auto kept = remade.kept_as.find(id);
    if (kept == remade.kept_as.end()) return;
    id = kept->second;
    fitted = true;
  };
  // Anchors a missing anchor after the last block; answers where the block goes.
  const auto anchored = [&](std::optional<std::string>& after,
                            std::optional<std::string>& after_hash) -> BlockOrder::iterator {
    if (!after) return order.begin();
    named(*after);
    auto found = find_block(order, *after);
    if (found != order.end()) return found + 1;
    if (order.empty()) {
      after.reset();
      after_hash.reset();
    } else {
      after = order.back().first;
      after_hash = order.back().second;
    }
    fitted = true;
    return order.end();
  };
  std::vector<core::PatchOperation> operations;
  for (core::PatchOperation& operation : change.operations) {
    if (auto* replace = std::get_if<core::ReplaceBlock>(&operation)) {
      named(replace->block_id);
      auto found = find_block(order, replace->block_id);
      if (found != order.end()) {
        found->second = core::block_hash(replace->replacement);
        operations.push_back(std::move(operation));
        continue;
      }
      std::string id = derive_sync_id("conflict-block", change.id, "kept:" + replace->block_id);
      auto block = ORBEL_TRY_AS(core::new_block_with_id(id, replace->replacement), StorageError);
      core::InsertBlock insert{std::nullopt, std::nullopt, std::move(block)};
      if (!order.empty()) {
        insert.after_block_id = order.back().first;
        insert.expected_after_hash = order.back().second;
      }
      remade.kept_as.emplace(replace->block_id, std::move(id));
      order.emplace_back(insert.block.id, insert.block.content_hash);
      operations.push_back(std::move(insert));
      fitted = true;
    } else if (auto* erase = std::get_if<core::DeleteBlock>(&operation)) {
      named(erase->block_id);
      auto found = find_block(order, erase->block_id);
      if (found == order.end()) {
        fitted = true;
        continue;
      }
      order.erase(found);
      operations.push_back(std::move(operation));
    } else if (auto* move = std::get_if<core::MoveBlock>(&operation)) {
      named(move->block_id);
      auto found = find_block(order, move->block_id);
      if (found == order.end()) {
        fitted = true;
        continue;
      }
      auto moved = *found;
      order.erase(found);
      order.insert(anchored(move->after_block_id, move->expected_after_hash), std::move(moved));
      operations.push_back(std::move(operation));
    } else if (auto* insert = std::get_if<core::InsertBlock>(&operation)) {
      auto at = anchored(insert->after_block_id, insert->expected_after_hash);
      order.insert(at, {insert->block.id, insert->block.content_hash});
      operations.push_back(std::move(operation));
    } else {
      operations.push_back(std::move(operation));
    }
  }
  change.operations = std::move(operations);
  return fitted;
}

template <class Apply>
auto under_savepoint(Connection& conn, Apply&& apply)
    -> StorageResult<typename std::invoke_result_t<Apply&>::value_type> {
  auto savepoint = ORBEL_TRY_AS(conn.savepoint(), StorageError);
  auto result = apply();
  if (result) {
    ORBEL_TRY_AS(savepoint.release(), StorageError);
    return result;
  }
  ORBEL_TRY_AS(savepoint.rollback(), StorageError);
  return result;
}

}  // namespace

StorageResult<std::vector<UnconfirmedChange>> take_back_unconfirmed_changes(
    Connection& conn, std::string_view document_id, std::int64_t server_seq,
    const core::Clock& clock, bool known_present) {
  std::vector<Ordered> ordered;
  if (!known_present && !ORBEL_TRY(load_document(conn, document_id))) {
    auto purge = ORBEL_TRY(bring_back_purged(conn, document_id));
    if (!purge) return std::vector<UnconfirmedChange>();
    ordered.push_back(std::move(*purge));
  }
  // Only the history from the first change not ordered yet is read: those before it are all
  // ordered, and none of them is taken back.
  std::vector<HistoryRow> rows;
  const auto from = ORBEL_TRY(first_unconfirmed_revision(conn, document_id, server_seq));
  if (from) rows = ORBEL_TRY(read_history(conn, document_id, server_seq, *from));
  auto first =
      std::find_if(rows.begin(), rows.end(), [](const HistoryRow& row) { return row.unconfirmed; });
  // A confirmed change after an unconfirmed one: the history is not one this rule wrote, and
  // taking it back could lose a change every peer holds.
  if (std::any_of(first, rows.end(), [](const HistoryRow& row) { return !row.unconfirmed; })) {
    return in_service_order(std::move(ordered));
  }

  if (first != rows.end()) {
    ORBEL_TRY(stage_document_change_sets(conn, document_id, clock.now(), *from));
    const std::int64_t to_revision = first->base_revision;
    for (auto row = first; row != rows.end(); ++row) {
      ordered.push_back(ORBEL_TRY(ordered_of(conn, std::move(*row))));
    }
    ORBEL_TRY(rewind_latest_change_sets(conn, document_id, to_revision, clock));
  }
  // The pending copies made of the document's changes, and in turn those made of changes to
  // such a copy, are made again from the document as it will stand, with what the user did to
  // them since replayed on top: a peer builds them from the same document and then meets the
  // same edits. A copy whose own history holds a change ordered here stays as it is.
  std::vector<std::string> sources{std::string(document_id)};
  for (std::size_t next = 0; next < sources.size(); ++next) {
    // A pending copy the user purged here is made again too: its edits and its purge wait for
    // the copy, so they are met again on the copy made again, as the peers will meet them.
    for (const std::string& purged : ORBEL_TRY(purged_pending_copies_of(conn, sources[next]))) {
      auto purge = ORBEL_TRY(bring_back_purged(conn, purged));
      if (purge) ordered.push_back(std::move(*purge));
    }
    auto pending = ORBEL_TRY(pending_own_copies_of(conn, sources[next]));
    for (PendingOwnCopy& copy : pending) {
      std::optional<std::int64_t> made_at;
      std::optional<core::Document> as_made;
      if (copy.edited) {
        auto edits = ORBEL_TRY(read_history(conn, copy.copy_document_id, server_seq, 0));
        if (std::any_of(edits.begin(), edits.end(),
                        [](const HistoryRow& row) { return !row.unconfirmed; })) {
          continue;
        }
        // None of them left this device: a pending copy's edits wait in the outbox, staged or
        // not, until the change it copies comes back.
        const bool unsent = !edits.empty() && std::all_of(edits.begin(), edits.end(),
                                                          [](const HistoryRow& row) {
                                                            return row.local;
                                                          });
        std::vector<bool> staged;
        for (const HistoryRow& row : edits) staged.push_back(ORBEL_TRY(ever_staged(conn, row)));
        // The first edit was made on the copy as it was made.
        if (unsent) {
          made_at = edits.front().base_revision;
          as_made = ORBEL_TRY(copy_as_made(conn, copy.copy_document_id, *made_at, clock));
        }
        ORBEL_TRY(stage_document_change_sets(conn, copy.copy_document_id, clock.now()));
        for (std::size_t i = 0; i < edits.size(); ++i) {
          Ordered edit = ORBEL_TRY(ordered_of(conn, std::move(edits[i])));
          edit.change.follows_remade_copy = unsent;
          edit.change.stays_staged = staged[i];
          // A copy a purge left is made again by the purge, met before its edits: the first
          // edit carries what the copy was as made, to fit them to it.
          if (i == 0 && copy.purge && unsent) {
            edit.change.copy_made_at = made_at;
            edit.change.copy_as_made = std::move(as_made);
          }
          ordered.push_back(std::move(edit));
        }
      }
      ORBEL_TRY(drop_pending_own_copy(conn, copy));
      sources.push_back(copy.copy_document_id);
      // The copy the purge left is made again when the purge is met again.
      if (copy.purge) continue;
      Ordered item;
      item.order = ORBEL_TRY(order_of(conn, copy.change_id));
      item.change.change = ORBEL_TRY_AS(core::deserialize_change_set(copy.payload), StorageError);
      item.change.payload = std::move(copy.payload);
      item.change.receipted = ORBEL_TRY(has_receipt(conn, copy.change_id));
      item.change.copy_notebook_id = std::move(copy.notebook_id);
      item.change.copy_made_at = made_at;
      item.change.copy_as_made = std::move(as_made);
      ordered.push_back(std::move(item));
    }
  }
  return in_service_order(std::move(ordered));
}

bool only_deletes(const core::ChangeSet& change) {
  if (change.operations.empty()) return false;
  return std::all_of(change.operations.begin(), change.operations.end(),
                     [](const core::PatchOperation& operation) {
                       const auto* status = std::get_if<core::SetDocumentStatus>(&operation);
                       return status != nullptr && status->status == core::DocumentStatus::Deleted;
                     });
}

StorageStatus replay_unconfirmed_changes(Connection& conn,
                                         const std::vector<UnconfirmedChange>& changes,
                                         const core::Clock& clock) {
  // The copies made again for edits that never left this device, which move onto them.
  std::map<std::string, RemadeCopy, std::less<>> remade_copies;
  for (const UnconfirmedChange& taken : changes) {
    if (taken.purge) {
      ORBEL_TRY(redo_own_purge(conn, *taken.purge, clock));
      continue;
    }
    const UnconfirmedChange* current = &taken;
    UnconfirmedChange rebased;
    if (taken.follows_remade_copy) {
      auto remade = remade_copies.find(taken.change.document_id);
      if (remade == remade_copies.end() && taken.copy_made_at) {
        if (auto now = ORBEL_TRY(load_document(conn, taken.change.document_id))) {
          remade = remade_copies
                       .emplace(taken.change.document_id,
                                remade_copy(*taken.copy_made_at, taken.copy_as_made, *now))
                       .first;
        }
      }
      rebased = taken;
      bool moved = false;
      if (remade != remade_copies.end()) {
        moved = move_guards(remade->second, rebased.change);
        auto copy = ORBEL_TRY(load_document(conn, rebased.change.document_id));
        core::ChangeSet fitted = rebased.change;
        if (copy && ORBEL_TRY(fit_to_copy(remade->second, fitted, *copy))) {
          if (fitted.operations.empty()) {
            // It only deleted or moved blocks the copy made again does not hold, and it never
            // left this device: it goes, rather than into a copy of the copy that would hold
            // nothing of it, and the edits after it move a revision back.
            ORBEL_TRY_AS(conn.execute("DELETE FROM sync_outbox WHERE object_kind='changeset' AND "
                                      "object_id=?1",
                                      {taken.change.id}),
                         StorageError);
            --remade->second.shift;
            continue;
          }
          rebased.change = std::move(fitted);
          moved = true;
        }
      }
      if (remade != remade_copies.end() && (moved || remade->second.shift != 0)) {
        rebased.change.base_revision += remade->second.shift;
        rebased.payload.clear();
        core::serialize_change_set(rebased.payload, rebased.change);
        ORBEL_TRY_AS(conn.execute("UPDATE sync_outbox SET payload_json=?1 WHERE "
                                  "object_kind='changeset' AND object_id=?2",
                                  {rebased.payload, rebased.change.id}),
                     StorageError);
        current = &rebased;
      }
    }
    const UnconfirmedChange& own = *current;
    auto stored = under_savepoint(conn, [&]() -> StorageResult<CommittedChange> {
      return store_pulled_change_set(conn, own.change, clock);
    });
    if (stored) {
      // Staged above only to find its place: it goes back to never staged. One staged before
      // (by a purge of the copy) stays, ahead of the purge's tombstone.
      if (own.follows_remade_copy && !own.stays_staged) {
        ORBEL_TRY_AS(conn.execute("DELETE FROM sync_outbox WHERE object_kind='changeset' AND "
                                  "object_id=?1",
                                  {own.change.id}),
                     StorageError);
      }
      // Pushed and answered already: it must not be staged again.
      if (own.receipted) {
        ORBEL_TRY_AS(conn.execute("UPDATE changesets SET sync_status='synced' WHERE change_id=?1",
                                  {own.change.id}),
                     StorageError);
      }
      continue;
    }
    if (!is_pulled_conflict_error(stored.error()) || !conn.in_transaction()) {
      return std::unexpected(std::move(stored).error());
    }
    if (only_deletes(own.change) && !ORBEL_TRY(load_document(conn, own.change.document_id))) {
      continue;
    }
    auto copy = ORBEL_TRY(record_own_change_conflict_copy(
        conn, own.change, own.payload, storage_error_code(stored.error()), clock));
    // A copy made again stays where the user put it; the move is behind it in the outbox.
    if (own.copy_notebook_id) {
      ORBEL_TRY_AS(conn.execute("UPDATE documents SET notebook_id=?1 WHERE id=?2",
                                {*own.copy_notebook_id, copy.id}),
                   StorageError);
    }
    if (own.copy_made_at) {
      remade_copies[copy.id] = remade_copy(*own.copy_made_at, own.copy_as_made, copy);
    }
  }
  return {};
}

}  // namespace orbel::storage::detail
