/*
 * Applies change sets to stored documents and keeps a log row for each one, with the operations
 * that take it back. The storing entry points meet in one routine: it answers an id already in the
 * log from its row, checks a new change against the log and the document's revision, applies it in
 * memory, then writes the document, its blocks and the log row. Repository-level commits and undos
 * open a write transaction themselves, while functions taking a connection write under whatever
 * transaction their caller holds. The log is also read forwards to test whether it leads from one
 * document state to another, and backwards to take the latest changes off. Both directions rely on
 * revisions that rise by one per change.
 */
#include "orbel/storage/documents/change_sets.hpp"

#include <fmt/format.h>

#include <span>
#include <utility>
#include <variant>
#include <vector>

#include "documents/document_rows_internal.hpp"
#include "orbel/core/base/ids.hpp"
#include "orbel/core/document/patch_engine.hpp"
#include "orbel/core/document/stored_encoding.hpp"
#include "orbel/core/base/text.hpp"
#include "orbel/storage/documents/document_rules.hpp"

namespace orbel::storage {

namespace {

StorageError not_found_document(const std::string& id) {
  return StorageError::not_found("document", id);
}

// ---------------------------------------------------------------------------------------------
// Re-storing a stored change

struct StoredChangeRow {
  // The whole change set as serialized when it was stored; a change arriving again under the same
  // id is compared with this.
  std::string payload_json;
  std::string inverse_operations_json;
  // Null for a change that undoes nothing, and also for an undo whose target was not in this log
  // when it was stored. In the second case the link is found in the payload only.
  std::optional<std::string> undoes_change_id;
};

// An unknown id gives an empty optional rather than an error, which is how the caller tells a new
// change from one met again.
StorageResult<std::optional<StoredChangeRow>> find_change_row(Connection& conn,
                                                              const std::string& change_id) {
  return conn.query_optional(
      "SELECT payload_json, inverse_operations_json, undoes_change_id FROM changesets "
      "WHERE change_id = ?1",
      {change_id}, [](const Row& row) -> std::expected<StoredChangeRow, SqliteError> {
        StoredChangeRow out;
        auto payload = ORBEL_TRY(row.column_text(0));
        out.payload_json = std::move(payload);
        auto inverse = ORBEL_TRY(row.column_text(1));
        out.inverse_operations_json = std::move(inverse);
        auto undoes = ORBEL_TRY(row.column_optional_text(2));
        out.undoes_change_id = std::move(undoes);
        return out;
      });
}

// Compares the change field by field, creation time included, so a resend counts as the same
// change only when it is rebuilt exactly as it was first stored. The operation counts are compared
// before the operations themselves, which settles lists of different length early.
bool same_change(const core::ChangeSet& stored, const core::ChangeSet& given) {
  return stored.base_revision == given.base_revision && stored.id == given.id &&
         stored.workspace_id == given.workspace_id && stored.document_id == given.document_id &&
         stored.device_id == given.device_id && stored.actor == given.actor &&
         stored.task_id == given.task_id && stored.undoes_change_id == given.undoes_change_id &&
         stored.operations.size() == given.operations.size() &&
         core::patch_operations_eq(stored.operations, given.operations) &&
         stored.created_at == given.created_at;
}

// Answers a change whose id is already in the log without writing anything. The document returned
// is the one stored now, not the one the change produced: if the change made revision 5 and the
// document is at 9, the answer carries revision 9. The inverse is the one computed at first
// application, and the final `true` marks the answer as replayed.
StorageResult<CommittedChange> replay_stored_change(Connection& conn,
                                                    const core::ChangeSet& change_set,
                                                    StoredChangeRow row) {
  auto stored = ORBEL_TRY_AS(core::deserialize_change_set(row.payload_json), StorageError);
  // The link may stand in the column while the decoded payload has none, so the column fills the
  // gap before comparing. Without this, such an undo sent again would look like a different change
  // under the same id.
  if (!stored.undoes_change_id) stored.undoes_change_id = std::move(row.undoes_change_id);
  // One id must stand for one change. Different content under a known id is refused as a
  // collision, and the stored row stays as it is.
  if (!same_change(stored, change_set)) {
    return std::unexpected(StorageError::change_id_collision(change_set.id));
  }
  auto document = ORBEL_TRY(require_document(conn, change_set.document_id));
  auto inverse =
      ORBEL_TRY_AS(core::deserialize_patch_operations(row.inverse_operations_json), StorageError);
  return CommittedChange{std::move(document), change_set, std::move(inverse), true};
}

// ---------------------------------------------------------------------------------------------
// Checks before a new change is applied

StorageStatus check_identifiers(const core::ChangeSet& change_set) {
  ORBEL_TRY(require_non_blank_field("change", change_set.id));
  ORBEL_TRY(require_non_blank_field("workspace", change_set.workspace_id));
  ORBEL_TRY(require_non_blank_field("document", change_set.document_id));
  ORBEL_TRY(require_non_blank_field("device", change_set.device_id));
  // A change without a task is accepted, but a task id that is present must not be blank.
  if (change_set.task_id) return require_non_blank_field("task", *change_set.task_id);
  return {};
}

// Keeps actor and link in step, both ways: an undo must name a change, and any other actor must
// not. The log queries below test both the actor and the link column, since that column may be
// null even for an undo.
StorageStatus check_undo_link(const core::ChangeSet& change_set) {
  if (change_set.actor == core::ChangeActor::Undo) {
    if (!change_set.undoes_change_id) {
      return std::unexpected(
          StorageError::invalid_data("an Undo ChangeSet must identify the change it undoes"));
    }
    return require_non_blank_field("undone change", *change_set.undoes_change_id);
  }
  if (change_set.undoes_change_id) {
    return std::unexpected(
        StorageError::invalid_data("only an Undo ChangeSet may identify an undone change"));
  }
  return {};
}

// `EXISTS` yields one row whether or not the change is there, so `query_one` fits and an absent
// change is `false`, not an error.
StorageResult<bool> change_is_stored(Connection& conn, const std::string& change_id) {
  return ORBEL_TRY_AS(
      conn.query_one("SELECT EXISTS(SELECT 1 FROM changesets WHERE change_id = ?1)", {change_id},
                     [](const Row& row) { return row.column_bool(0); }),
      StorageError);
}

// Whether an undo's operations are the stored inverse. The version of a block the inverse puts
// back counts that block's writes on the device that computed it: taking changes back and
// redoing them writes blocks again, so a peer's inverse of the same change may carry another
// count for the same block.
bool same_inverse(std::span<const core::PatchOperation> undo,
                  std::vector<core::PatchOperation> inverse) {
  // Bounded by both lengths so that lists of unequal size are never read past their end; the full
  // comparison afterwards still sees the difference.
  for (std::size_t i = 0; i < inverse.size() && i < undo.size(); ++i) {
    // Only positions where both sides insert a block are adjusted. A differing kind of operation
    // at the same position is left alone and makes the comparison fail.
    auto* stored = std::get_if<core::InsertBlock>(&inverse[i]);
    const auto* given = std::get_if<core::InsertBlock>(&undo[i]);
    if (stored != nullptr && given != nullptr) stored->block.version = given->block.version;
  }
  return core::patch_operations_eq(undo, inverse);
}

// Whether the change went out to the other devices as a change: still to be pushed, or ordered
// by the service (pushed from here, or pulled). A change of this device that its first snapshot
// of the document folded in is synced with neither receipt nor outbox entry: only this log holds
// it, and the other devices hold the snapshot.
StorageResult<bool> change_is_shared(Connection& conn, const std::string& change_id) {
  return ORBEL_TRY_AS(
      conn.query_one(
          "SELECT EXISTS(SELECT 1 FROM changesets c WHERE c.change_id = ?1 AND "
          "(c.sync_status <> 'synced' OR EXISTS(SELECT 1 FROM sync_receipts r WHERE "
          "r.change_id = c.change_id) OR EXISTS(SELECT 1 FROM sync_outbox o WHERE "
          "o.object_kind = 'changeset' AND o.object_id = c.change_id)))",
          {change_id}, [](const Row& row) { return row.column_bool(0); }),
      StorageError);
}

// Accepts an undo only when it names the latest undoable change of its document and carries that
// change's stored inverse. The operations of an undo therefore cannot be chosen freely by whoever
// builds it.
StorageStatus check_undo_target(Connection& conn, const core::ChangeSet& change_set,
                                const std::string& undone_id, bool pulled) {
  // An undo pulled from another device of a change this log never held: the snapshot this
  // device installed folded it in, and the base revision already pins the document the undo
  // was made against. This device's own undo met again after a pulled change is met as those
  // devices meet it: when the change it undoes is one they hold only inside this device's
  // snapshot, they cannot check it against their log, and neither does this device.
  if (pulled && !ORBEL_TRY(change_is_shared(conn, undone_id))) return {};
  auto latest = ORBEL_TRY(latest_undoable_change_id(conn, change_set.document_id));
  if (!latest.has_value()) {
    return std::unexpected(StorageError::nothing_to_undo(change_set.document_id));
  }
  if (*latest != undone_id) {
    return std::unexpected(StorageError::not_latest_change(undone_id, std::move(*latest)));
  }
  // The conditions repeat those of the latest-change query and add the document, so the inverse is
  // read only from a row that is still undoable and belongs to the document being changed.
  auto inverse_json =
      ORBEL_TRY_AS(conn.query_optional("SELECT inverse_operations_json FROM changesets WHERE "
                                       "change_id = ?1 AND document_id = ?2 "
                                       "AND undone_at IS NULL AND undoes_change_id IS NULL "
                                       "AND actor <> '\"undo\"'",
                                       {undone_id, change_set.document_id},
                                       [](const Row& row) { return row.column_text(0); }),
                   StorageError);
  if (!inverse_json.has_value()) {
    return std::unexpected(StorageError::not_found("change", undone_id));
  }
  auto inverse = ORBEL_TRY_AS(core::deserialize_patch_operations(*inverse_json), StorageError);
  if (inverse.size() != change_set.operations.size() ||
      !same_inverse(change_set.operations, std::move(inverse))) {
    return std::unexpected(StorageError::invalid_data(fmt::format(
        "Undo ChangeSet {} does not match the persisted inverse of {}", change_set.id, undone_id)));
  }
  return {};
}

// ---------------------------------------------------------------------------------------------
// Writing

StorageStatus write_document_row(Connection& conn, const core::Document& document) {
  const std::string status_json = core::document_status_json(document.status);
  const std::string updated_at = stored_timestamp_text(document.updated_at);
  auto changed = ORBEL_TRY_AS(
      conn.execute("UPDATE documents SET parent_document_id = ?1, notebook_id = ?2, title = ?3, "
                   "revision = ?4, "
                   "status_json = ?5, is_favorite = ?6, updated_at = ?7 WHERE id = ?8",
                   {document.parent_document_id, document.notebook_id, document.title,
                    document.revision, status_json, document.is_favorite, updated_at, document.id}),
      StorageError);
  // SQLite counts a matched row even when its values stay the same, so zero means that no row has
  // this id.
  if (changed == 0) return std::unexpected(not_found_document(document.id));
  return {};
}

// The application time: now, unless the clock is not past the latest stored one, in which case
// one nanosecond after it, so that the order of application is the order of the log.
StorageResult<core::Timestamp> next_applied_at(Connection& conn, const core::Clock& clock) {
  // `MAX` over an empty table is one row holding null, hence `query_one` with an optional column.
  // The maximum spans the whole log, not one document, so application times rise across documents
  // too.
  auto latest =
      ORBEL_TRY_AS(conn.query_one("SELECT MAX(applied_at) FROM changesets", {},
                                  [](const Row& row) { return row.column_optional_text(0); }),
                   StorageError);
  const core::Timestamp now = clock.now();
  if (!latest.has_value()) return now;
  auto max = ORBEL_TRY(parse_stored_timestamp(*latest));
  // Strictly later is required: if the latest stored time is T and the clock also reads T, the
  // result is T plus one nanosecond, so two changes in one clock tick still get distinct times.
  if (now > max) return now;
  auto next = max.add_nanos(1);
  // Reached when the latest stored time is already the largest one that can be represented; the
  // change is then refused rather than stored out of order.
  if (!next) return std::unexpected(StorageError::invalid_data("ChangeSet timestamp overflow"));
  return *next;
}

// Records the change together with its inverse, which is what later undos, replays and rewinds
// read. `applied_revision` is the document's revision after the change, while `base_revision` is
// the one it was made against. A new row starts with the sync status `local`.
StorageStatus insert_changeset_row(Connection& conn, const core::ChangeSet& change_set,
                                   std::int64_t applied_revision,
                                   std::span<const core::PatchOperation> inverse,
                                   const std::string& payload_json, const core::Clock& clock,
                                   bool undone_is_stored) {
  auto applied_at = ORBEL_TRY(next_applied_at(conn, clock));
  const std::string actor = core::change_actor_json(change_set.actor);
  std::string operations_json;
  core::serialize_patch_operations(operations_json, change_set.operations);
  std::string inverse_json;
  core::serialize_patch_operations(inverse_json, inverse);
  const std::string created_at = stored_timestamp_text(change_set.created_at);
  const std::string applied_at_text = stored_timestamp_text(applied_at);
  ORBEL_TRY_AS(
      conn.execute(
          "INSERT INTO changesets (change_id, workspace_id, document_id, device_id, base_revision, "
          "applied_revision, actor, task_id, operations_json, inverse_operations_json, "
          "payload_json, "
          "created_at, applied_at, undoes_change_id, sync_status) VALUES (?1, ?2, ?3, ?4, ?5, ?6, "
          "?7, "
          "?8, ?9, ?10, ?11, ?12, ?13, ?14, 'local')",
          {change_set.id, change_set.workspace_id, change_set.document_id, change_set.device_id,
           change_set.base_revision, applied_revision, actor, change_set.task_id, operations_json,
           inverse_json, payload_json, created_at, applied_at_text,
           // The column links rows of this log; the payload keeps the link either way.
           undone_is_stored ? change_set.undoes_change_id : std::nullopt}),
      StorageError);
  return {};
}

// Marks the undone change with the revision its undo produced. The conditions in the update make
// this a one-time step, and a count other than one becomes an error, so an undo is not recorded
// beside a change that is missing, already undone or itself linked as an undo.
StorageStatus mark_change_undone(Connection& conn, const std::string& undone_id,
                                 std::int64_t undo_revision, const core::Clock& clock) {
  const std::string now = stored_timestamp_text(clock.now());
  auto changed = ORBEL_TRY_AS(
      conn.execute(
          "UPDATE changesets SET undone_at = ?1, undo_revision = ?2 WHERE change_id = ?3 AND "
          "undone_at IS NULL AND undoes_change_id IS NULL",
          {now, undo_revision, undone_id}),
      StorageError);
  if (changed != 1) {
    return std::unexpected(StorageError::invalid_data(
        fmt::format("change {} could not be marked as undone", undone_id)));
  }
  return {};
}

}  // namespace

// ---------------------------------------------------------------------------------------------

namespace {

// `preloaded`, when given, is the change set's document as read in this transaction. The
// change is applied to the document in place (it is this call's own copy); `after`, when given,
// receives it as stored with its rows' texts, to be kept for the next change, or with `lend`
// only its rows, id and revision, the document itself going out in the answer.
StorageResult<CommittedChange> store_change_set_with(
    Connection& conn, const core::ChangeSet& change_set, const core::Clock& clock,
    std::optional<detail::LoadedDocument> preloaded, std::optional<detail::LoadedDocument>* after,
    bool lend, bool pulled = false) {
  // The payload is the change as given, so its link to an undone change survives here even when
  // the link column is left null.
  std::string payload_json;
  core::serialize_change_set(payload_json, change_set);

  auto existing = ORBEL_TRY(find_change_row(conn, change_set.id));
  // This comes before the revision check on purpose: a change met again has a base revision the
  // document has since moved past, and would otherwise be answered with a conflict. With base 4
  // and the document now at 9, it still gets its replay answer.
  if (existing.has_value()) return replay_stored_change(conn, change_set, std::move(*existing));

  ORBEL_TRY(check_identifiers(change_set));
  ORBEL_TRY(check_undo_link(change_set));
  if (change_set.base_revision < 0) {
    return std::unexpected(StorageError::invalid_data("base revision cannot be negative"));
  }
  ORBEL_TRY(ensure_record_exists(conn, "workspaces", change_set.workspace_id));
  ORBEL_TRY(ensure_record_exists(conn, "devices", change_set.device_id));
  StorageResult<std::optional<detail::LoadedDocument>> loaded = std::move(preloaded);
  // The document is read only when the caller passed none. After this line, a failed read and a
  // document that does not exist are two separate outcomes, handled in turn.
  if (!loaded->has_value()) loaded = detail::load_document_with_rows(conn, change_set.document_id);
  if (!loaded) return std::unexpected(std::move(loaded).error());
  if (!loaded->has_value()) return std::unexpected(not_found_document(change_set.document_id));
  detail::LoadedDocument& document = **loaded;
  // The change must have been made against exactly the stored revision. A change with base 7
  // meeting a document at 8 gets a conflict carrying both numbers, and nothing has been written by
  // then.
  if (document.document.revision != change_set.base_revision) {
    return std::unexpected(StorageError::revision_conflict(
        change_set.document_id, change_set.base_revision, document.document.revision));
  }
  if (change_set.undoes_change_id) {
    ORBEL_TRY(check_undo_target(conn, change_set, *change_set.undoes_change_id, pulled));
  }
  // Validation needs the document as it stood before the change, so it must run ahead of the
  // in-place application.
  ORBEL_TRY(validate_document_change(conn, document.document, change_set));
  // The blocks the change names are set aside with their rows first: applying it in place
  // spares a copy of the whole document, and the rows of the blocks it leaves alone pair with
  // them in order afterwards.
  detail::RowsBeforeChange before = detail::set_aside_targets(document, change_set);
  // If this fails, the in-memory document is dropped with this call, and no row has been touched
  // yet.
  auto applied =
      ORBEL_TRY_AS(core::apply_change_set_in_place(document.document, change_set), StorageError);

  // From here on rows are written one table after another. An error in a later step leaves the
  // earlier writes to be rolled back by the transaction around this call.
  ORBEL_TRY(write_document_row(conn, document.document));
  std::vector<detail::StoredBlockSide> written;
  {
    const std::string now = stored_timestamp_text(clock.now());
    ORBEL_TRY(detail::write_changed_blocks(conn, document, before, now,
                                           after != nullptr ? &written : nullptr));
  }
  // An undo accepted without a check against the log may name a change this log does not hold.
  // Then the link column stays null and there is no row to mark.
  const bool undone_is_stored =
      change_set.undoes_change_id && ORBEL_TRY(change_is_stored(conn, *change_set.undoes_change_id));
  ORBEL_TRY(insert_changeset_row(conn, change_set, document.document.revision,
                                 applied.inverse_operations, payload_json, clock,
                                 undone_is_stored));
  // A pulled undo of a change held here but not shared skipped the target check, yet its target is
  // still marked. The conditions inside the marking are then what refuses a target already undone.
  if (undone_is_stored) {
    ORBEL_TRY(
        mark_change_undone(conn, *change_set.undoes_change_id, document.document.revision, clock));
  }
  // No copy is kept when the caller wants none, when the writer reported no complete set of row
  // texts (as for a list naming one block id twice), or when the document is over the size limit.
  // Exactly 200000 blocks are still kept, 200001 are not. `after` is then left untouched.
  if (after == nullptr || written.size() != document.document.blocks.size() ||
      document.document.blocks.size() > detail::kMaxCachedBlocks) {
    return CommittedChange{std::move(document.document), change_set,
                           std::move(applied.inverse_operations), false};
  }
  if (lend) {
    // The shell has no blocks although the rows beside it describe all of them, so it cannot serve
    // as a document until the lent one is given back. In exchange, the document is moved into the
    // answer and not copied.
    core::Document shell;
    shell.id = document.document.id;
    shell.revision = document.document.revision;
    *after = detail::loaded_as_written(std::move(shell), std::move(written));
    return CommittedChange{std::move(document.document), change_set,
                           std::move(applied.inverse_operations), false};
  }
  // Without lending, both the answer and the kept copy need a full document. The answer's copy
  // must be taken first, because the next statement moves the original away.
  CommittedChange committed{document.document, change_set, std::move(applied.inverse_operations),
                            false};
  *after = detail::loaded_as_written(std::move(document.document), std::move(written));
  return committed;
}

StorageResult<CommittedChange> commit_change_set_with(DocumentRepository& repository,
                                                      const core::ChangeSet& change_set,
                                                      bool lend) {
  const core::Clock& clock = repository.clock();
  // The document kept from the caller's read stands for reading it again inside the
  // transaction; the document as stored by the change is kept for the next edit, with the row
  // texts the writer reports (so that nothing is written out twice).
  std::optional<detail::LoadedDocument> after;
  auto committed = run_write_transaction(
      repository.connection(), [&](Connection& conn) -> StorageResult<CommittedChange> {
        // Should the body run more than once, a result left by an earlier run must not pass for
        // this one's.
        after.reset();
        auto cached = ORBEL_TRY(detail::cached_document(repository, change_set.document_id));
        std::optional<detail::LoadedDocument> kept;
        if (cached != nullptr) {
          // The kept document is moved out because the change will rewrite it in place. The entry
          // is emptied at once, so that a change that fails half way leaves no altered or
          // moved-from document in the cache.
          kept = std::move(*cached);
          repository.document_cache().entry.reset();
        }
        return store_change_set_with(conn, change_set, clock, std::move(kept), &after, lend);
      });
  // Whatever the transaction's outcome, the entry from before it no longer stands for the stored
  // document.
  repository.document_cache().entry.reset();
  if (!committed || committed->replayed || !after) return committed;
  // Done after the transaction has ended, because the cache records the database state at the
  // moment of keeping. Taken earlier, that record could miss writes belonging to this very change,
  // and the entry would not match on the next read.
  if (auto kept = detail::keep_document(repository, std::move(*after), lend); !kept) {
    // The change is committed; only the copy for the next edit is lost.
    repository.document_cache().entry.reset();
  }
  return committed;
}

}  // namespace

// Reads the document itself and keeps no copy. It opens no transaction, so the caller's must cover
// the call.
StorageResult<CommittedChange> store_change_set(Connection& conn,
                                                const core::ChangeSet& change_set,
                                                const core::Clock& clock) {
  return store_change_set_with(conn, change_set, clock, std::nullopt, nullptr, false);
}

StorageResult<CommittedChange> store_pulled_change_set(Connection& conn,
                                                       const core::ChangeSet& change_set,
                                                       const core::Clock& clock) {
  // The last argument matters only for undos: it lets one through whose target was not shared as a
  // change. Other checks are the same as for a local change.
  return store_change_set_with(conn, change_set, clock, std::nullopt, nullptr, false, true);
}

StorageResult<CommittedChange> detail::store_change_set_over(Connection& conn,
                                                             const core::ChangeSet& change_set,
                                                             LoadedDocument document,
                                                             const core::Clock& clock,
                                                             std::optional<LoadedDocument>* after,
                                                             bool lend) {
  return store_change_set_with(conn, change_set, clock, std::move(document), after, lend);
}

StorageResult<CommittedChange> detail::store_pulled_change_set_over(
    Connection& conn, const core::ChangeSet& change_set, std::optional<LoadedDocument> document,
    const core::Clock& clock, std::optional<LoadedDocument>* after) {
  return store_change_set_with(conn, change_set, clock, std::move(document), after, false, true);
}

StorageResult<CommittedChange> commit_change_set(DocumentRepository& repository,
                                                 const core::ChangeSet& change_set) {
  return commit_change_set_with(repository, change_set, false);
}

StorageResult<CommittedChange> commit_change_set_lending(DocumentRepository& repository,
                                                         const core::ChangeSet& change_set) {
  // Differs from `commit_change_set` only in where the document ends up: the answer takes the
  // document itself, and the cache holds its id, revision and rows until it is given back.
  return commit_change_set_with(repository, change_set, true);
}

StorageResult<std::optional<std::string>> latest_undoable_change_id(Connection& conn,
                                                                    std::string_view document_id) {
  // The actor column holds JSON text, so the comparison value includes the double quotes. Undone
  // changes and undos are both passed over: with A at revision 5, B at 6 and an undo of B at 7,
  // the answer is A. Repeated undos thus walk back through the history instead of undoing each
  // other. A document with no such change gives an empty optional.
  return conn.query_optional(
      "SELECT change_id FROM changesets WHERE document_id = ?1 AND undone_at IS NULL AND "
      "undoes_change_id IS NULL AND actor <> '\"undo\"' ORDER BY applied_revision DESC LIMIT 1",
      {document_id}, [](const Row& row) { return row.column_text(0); });
}

// Builds a new change set from the stored inverse and stores it like any other change, so an undo
// raises the revision and gets its own log row. Undoing the change at revision 6 of a document at
// 6 produces revision 7.
StorageResult<CommittedChange> undo_latest_change(DocumentRepository& repository,
                                                  std::string_view document_id,
                                                  std::string_view change_id) {
  const core::Clock& clock = repository.clock();
  return run_write_transaction(
      repository.connection(), [&](Connection& conn) -> StorageResult<CommittedChange> {
        auto latest = ORBEL_TRY(latest_undoable_change_id(conn, document_id));
        if (!latest.has_value()) {
          return std::unexpected(StorageError::nothing_to_undo(std::string(document_id)));
        }
        // The caller names the change it means to undo. If another one was applied since the
        // caller looked, the call fails and reports the newer id instead of undoing something
        // unexpected.
        if (*latest != change_id) {
          return std::unexpected(
              StorageError::not_latest_change(std::string(change_id), std::move(*latest)));
        }
        struct Undone {
          std::string payload_json;
          std::string inverse_json;
        };
        auto row = ORBEL_TRY_AS(
            conn.query_optional(
                "SELECT payload_json, inverse_operations_json FROM changesets WHERE change_id = ?1 "
                "AND document_id = ?2",
                {change_id, document_id},
                [](const Row& r) -> std::expected<Undone, SqliteError> {
                  auto payload = ORBEL_TRY(r.column_text(0));
                  auto inverse = ORBEL_TRY(r.column_text(1));
                  return Undone{std::move(payload), std::move(inverse)};
                }),
            StorageError);
        if (!row.has_value()) {
          return std::unexpected(StorageError::not_found("change", std::string(change_id)));
        }
        // The original change is decoded for its device and task, which the undo takes over.
        auto undone = ORBEL_TRY_AS(core::deserialize_change_set(row->payload_json), StorageError);
        auto inverse =
            ORBEL_TRY_AS(core::deserialize_patch_operations(row->inverse_json), StorageError);
        auto document = ORBEL_TRY(require_document(conn, document_id));

        core::ChangeSet undo;
        undo.id = core::new_uuid_v7_string();
        undo.workspace_id = document.workspace_id;
        undo.document_id = document.id;
        undo.device_id = std::move(undone.device_id);
        undo.task_id = std::move(undone.task_id);
        // Read in the same write transaction that stores the undo, so the revision check finds the
        // two equal.
        undo.base_revision = document.revision;
        undo.actor = core::ChangeActor::Undo;
        undo.undoes_change_id = std::string(change_id);
        undo.operations = std::move(inverse);
        undo.created_at = clock.now();
        // Runs the full set of checks again, including that the operations match the stored
        // inverse, and marks the undone change.
        return store_change_set(conn, undo, clock);
      });
}

// Replays the logged changes over a copy of `from` and tells whether the outcome equals `to`;
// nothing is written. Equal revisions give `false` even for equal documents, since there is no
// history to replay between them. A broken chain or a change that does not apply is also `false`,
// while failed reads and undecodable payloads are errors.
StorageResult<bool> history_replays_to_document(Connection& conn, const core::Document& from,
                                                const core::Document& to) {
  if (from.id != to.id || from.workspace_id != to.workspace_id || from.revision >= to.revision) {
    return false;
  }
  struct HistoryRow {
    std::string payload_json;
    std::optional<std::string> undoes_change_id;
    std::int64_t base_revision = 0;
    std::int64_t applied_revision = 0;
  };
  // Both bounds apply, so only changes lying wholly between the two revisions are taken. From
  // revision 3 to 5, the rows wanted are 3 to 4 and 4 to 5.
  auto rows = ORBEL_TRY_AS(
      conn.query_all("SELECT payload_json,undoes_change_id,base_revision,applied_revision FROM "
                     "changesets WHERE "
                     "document_id=?1 AND base_revision>=?2 AND applied_revision<=?3 ORDER BY "
                     "applied_revision,change_id",
                     {from.id, from.revision, to.revision},
                     [](const Row& row) -> std::expected<HistoryRow, SqliteError> {
                       HistoryRow out;
                       auto payload = ORBEL_TRY(row.column_text(0));
                       out.payload_json = std::move(payload);
                       auto undoes = ORBEL_TRY(row.column_optional_text(1));
                       out.undoes_change_id = std::move(undoes);
                       auto base = ORBEL_TRY(row.column_i64(2));
                       out.base_revision = base;
                       auto applied = ORBEL_TRY(row.column_i64(3));
                       out.applied_revision = applied;
                       return out;
                     }),
      StorageError);

  core::Document current = document_clone(from);
  for (HistoryRow& row : rows) {
    // Each row must start where the previous one ended and advance by exactly one. A missing row,
    // or two rows claiming the same revision, breaks the chain here.
    if (row.base_revision != current.revision || row.applied_revision != current.revision + 1) {
      return false;
    }
    auto change_set = ORBEL_TRY_AS(core::deserialize_change_set(row.payload_json), StorageError);
    if (!change_set.undoes_change_id) change_set.undoes_change_id = std::move(row.undoes_change_id);
    auto applied = core::apply_change_set(current, change_set);
    // Not passed on as an error: a change that cannot be applied simply means that this history
    // does not lead to `to`.
    if (!applied) return false;
    current = std::move(applied->document);
  }
  return document_eq(current, to);
}

// Takes the newest changes off the document and out of the log, unlike an undo, which adds a
// change. The revision goes down, and no log rows remain for the changes taken back. The log and
// document writes belong together, so the caller's transaction must cover the whole call.
StorageResult<core::Document> rewind_latest_change_sets(Connection& conn,
                                                        std::string_view document_id,
                                                        std::int64_t to_revision,
                                                        const core::Clock& clock) {
  struct TakenRow {
    std::string change_id;
    std::string inverse_json;
    std::optional<std::string> undoes_change_id;
    std::int64_t applied_revision = 0;
  };
  // All rows are fetched before the loop starts, so deleting from the table inside it does not
  // disturb the reading. Newest first, because each inverse fits only the state right after its
  // own change.
  auto rows = ORBEL_TRY_AS(
      conn.query_all("SELECT change_id,inverse_operations_json,undoes_change_id,applied_revision "
                     "FROM changesets WHERE document_id=?1 AND applied_revision>?2 "
                     "ORDER BY applied_revision DESC",
                     {document_id, to_revision},
                     [](const Row& row) -> std::expected<TakenRow, SqliteError> {
                       TakenRow out;
                       out.change_id = ORBEL_TRY(row.column_text(0));
                       out.inverse_json = ORBEL_TRY(row.column_text(1));
                       out.undoes_change_id = ORBEL_TRY(row.column_optional_text(2));
                       out.applied_revision = ORBEL_TRY(row.column_i64(3));
                       return out;
                     }),
      StorageError);
  core::Document document = ORBEL_TRY(require_document(conn, document_id));
  // One row per revision is required. Going from 7 back to 5 needs exactly two rows; a target
  // above the current revision gives a negative difference and is refused. A target equal to the
  // current revision passes with no rows, and the document is then written again with a new update
  // time.
  if (to_revision < 0 || document.revision - to_revision != static_cast<std::int64_t>(rows.size())) {
    return std::unexpected(StorageError::invalid_data(
        fmt::format("document {} cannot be taken back to revision {}", document_id, to_revision)));
  }
  for (const TakenRow& row : rows) {
    // The count alone would accept one revision missing and another stored twice, so each row is
    // also checked against the revision reached so far.
    if (row.applied_revision != document.revision) {
      return std::unexpected(StorageError::invalid_data(
          fmt::format("document {} has a gap in its change history", document_id)));
    }
    // A temporary change set that only carries the inverse into the patch engine; it is never
    // logged. It reuses the id of the change taken back and names the current revision as its
    // base.
    core::ChangeSet inverse;
    inverse.id = row.change_id;
    inverse.workspace_id = document.workspace_id;
    inverse.document_id = document.id;
    inverse.base_revision = document.revision;
    inverse.operations =
        ORBEL_TRY_AS(core::deserialize_patch_operations(row.inverse_json), StorageError);
    auto applied = ORBEL_TRY_AS(core::apply_change_set(document, inverse), StorageError);
    document = std::move(applied.document);
    // Applying the inverse is itself a change to the engine, so the revision is set by hand to the
    // one before the undone row. Taking back the row of revision 7 leaves 6, which the next row
    // must match.
    document.revision = row.applied_revision - 1;
    // An undo taken back leaves the change it undid undoable again.
    if (row.undoes_change_id) {
      ORBEL_TRY_AS(conn.execute("UPDATE changesets SET undone_at=NULL,undo_revision=NULL "
                                "WHERE change_id=?1",
                                {*row.undoes_change_id}),
                   StorageError);
    }
    // Removing the row frees its change id: the same change arriving later is applied as new and
    // not answered as a replay.
    ORBEL_TRY_AS(conn.execute("DELETE FROM changesets WHERE change_id=?1", {row.change_id}),
                 StorageError);
  }
  // The update time is that of the rewind; the earlier value is not restored.
  document.updated_at = clock.now();
  ORBEL_TRY(write_document_row(conn, document));
  // The loop changed the document only in memory, so the final state is written once here, however
  // many changes were taken back.
  ORBEL_TRY(write_document_blocks(conn, document, clock));
  return document;
}

}  // namespace orbel::storage
