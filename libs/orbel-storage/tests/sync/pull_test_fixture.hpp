/*
 * Builds pulled objects by hand and feeds them through the real apply functions. A test takes a
 * document, turns it into a change or snapshot carrying the remote ids, and hands it to a pull
 * helper, which applies it under the sequence right after the device's cursor. The pull moves that
 * cursor, so helper calls in a row form a gapless sequence. Tests read the outcome back through
 * the small queries, or compare two fingerprints to show that a replay or refusal wrote nothing.
 */
#pragma once
// The receiving device of the pull tests: a workspace database in memory, records of a remote
// device built by hand, and a fingerprint of everything a pulled object may write.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "orbel/core/base/ids.hpp"
#include "orbel/core/document/change_set.hpp"
#include "orbel/storage/documents/shares.hpp"
#include "orbel/storage/sync/pulled_changes.hpp"
#include "orbel/storage/sync/sync_records.hpp"
#include "sync_test_fixture.hpp"

namespace orbel::storage::testing {

// Passed both as the device inside a change and as the source device of its pull; the two must
// match exactly, since a source differing only in case is refused.
inline constexpr std::string_view kRemoteDevice = "remote-device";
inline constexpr std::string_view kRemoteWorkspace = "remote-workspace";

// Every row a pulled object may write, as text, table by table.
inline std::vector<std::string> database_state(DocumentRepository& repository) {
  std::vector<std::string> state;
  // Each query folds a row into one labelled string in a fixed order, so two fingerprints are
  // equal when the selected columns are. COALESCE is needed because || with a NULL yields NULL and
  // would lose the whole row's text. A column not listed here can change unnoticed, so anything
  // new that a pull writes has to be added.
  for (std::string_view sql : {
           "SELECT 'doc '||id||'|'||title||'|'||revision||'|'||status_json||'|'||"
           "COALESCE(notebook_id,'')||'|'||is_inbox||'|'||sync_status FROM documents ORDER BY id",
           "SELECT 'block '||document_id||'|'||id||'|'||position||'|'||content FROM blocks "
           "ORDER BY document_id,position",
           "SELECT 'change '||change_id||'|'||sync_status FROM changesets ORDER BY change_id",
           "SELECT 'receipt '||change_id||'|'||server_seq||'|'||source_device_id FROM "
           "sync_receipts ORDER BY change_id",
           "SELECT 'conflict '||conflict_id||'|'||document_id||'|'||reason||'|'||status FROM "
           "sync_conflicts ORDER BY conflict_id",
           "SELECT 'purged '||document_id||'|'||purge_id||'|'||COALESCE(server_seq,0)||'|'||"
           "sync_status FROM purged_documents ORDER BY document_id",
           "SELECT 'notebook '||id||'|'||name||'|'||COALESCE(deleted_at,'') FROM notebooks "
           "ORDER BY id",
           "SELECT 'outbox '||object_kind||'|'||object_id FROM sync_outbox ORDER BY object_id",
           "SELECT 'journal '||document_id||'|'||operation_kind FROM pending_share_revokes "
           "ORDER BY document_id",
           "SELECT 'share '||document_id||'|'||status||'|'||updated_at FROM document_shares "
           "ORDER BY document_id",
           "SELECT 'cursor '||last_pulled_server_seq FROM sync_device_state",
           "SELECT 'device '||id FROM devices ORDER BY id",
       }) {
    auto rows = repository.connection().query_all(
        sql, {}, [](const Row& row) { return row.column_text(0); });
    // Throws because gtest's ASSERT macros cannot be used in a function that returns a value.
    if (!rows) throw std::runtime_error(rows.error().to_string());
    state.insert(state.end(), rows->begin(), rows->end());
  }
  return state;
}

class PullFixture : public SyncFixture {
 protected:
  // A change of the remote device against `document` as this device holds it, carrying the
  // remote workspace id as it would arrive.
  core::ChangeSet remote_change(const core::Document& document,
                                std::vector<core::PatchOperation> operations) {
    // The change is made against the document as passed, so an older copy gives a stale change,
    // the usual way to provoke a conflict.
    core::ChangeSet change = change_of(document, std::move(operations));
    change.workspace_id = std::string(kRemoteWorkspace);
    change.device_id = std::string(kRemoteDevice);
    return change;
  }

  // A remote snapshot of `document` (its workspace replaced by the remote one).
  static PulledDocumentSnapshot remote_snapshot(core::Document document, bool is_inbox = false) {
    document.workspace_id = std::string(kRemoteWorkspace);
    PulledDocumentSnapshot pulled;
    pulled.snapshot.snapshot_id = core::new_uuid_v7_string();
    pulled.snapshot.document_id = document.id;
    pulled.snapshot.revision = document.revision;
    // Has to match the blocks of the document carried: a snapshot whose hash differs is refused as
    // invalid data.
    pulled.snapshot.blocks_hash = document_blocks_sha256_hex(document);
    pulled.snapshot.device_id = std::string(kRemoteDevice);
    pulled.snapshot.created_at = document.updated_at;
    // Moved last, because the fields above are still read from it.
    pulled.snapshot.document = std::move(document);
    pulled.is_inbox = is_inbox;
    return pulled;
  }

  // A document that only exists remotely, not stored here.
  core::Document remote_document(std::vector<core::Block> blocks, std::string title = "Remote") {
    core::Document document;
    document.id = core::new_uuid_v7_string();
    document.workspace_id = std::string(kRemoteWorkspace);
    document.title = std::move(title);
    document.blocks = std::move(blocks);
    document.created_at = clock_.now();
    document.updated_at = clock_.now();
    return document;
  }

  // With the cursor at 0 this gives 1; passing 2 there would be refused as a gap.
  std::int64_t next_seq() { return device_state().last_pulled_server_seq + 1; }

  // On a conflict the document in the result is the copy, under its own derived id, not the
  // target. Replays call the apply function directly with the original sequence: the cursor has
  // moved on, and the same change under a new sequence is a receipt collision.
  CommittedChange pull_change(core::ChangeSet change) {
    return need(
        apply_pulled_change_set(repo(), std::move(change), next_seq(), std::string(kRemoteDevice)),
        "apply_pulled_change_set");
  }

  // Answers the conflict copy when a different local document already has the snapshot's document
  // id.
  core::Document pull_snapshot(PulledDocumentSnapshot pulled) {
    return need(apply_pulled_document_snapshot(repo(), std::move(pulled), next_seq(),
                                               std::string(kRemoteDevice)),
                "apply_pulled_document_snapshot");
  }

  // An active public share of the document, as a publish leaves it.
  void share(const core::Document& document) {
    // Writes the row directly, with no publish call. The share id is derived from the document id,
    // so several documents can be shared in one test.
    exec(
        "INSERT INTO document_shares (document_id,workspace_id,share_id,share_url,"
        "published_revision,published_at,status,updated_at) VALUES(?1,?2,?3,"
        "'https://share.example/s',0,'2025-03-01T08:00:00.000Z','active',"
        "'2025-03-01T08:00:00.000Z')",
        {document.id, document.workspace_id, "share-" + document.id});
  }

  // Empty while no share operation is waiting for the document.
  std::optional<PendingShareOperation> journal_of(const std::string& document_id) {
    return need(load_pending_share_operation(repo(), document_id));
  }

  std::vector<std::string> conflict_reasons() {
    // Sorted by conflict id, which need not be the order in which the conflicts arose.
    auto rows = conn().query_all("SELECT reason FROM sync_conflicts ORDER BY conflict_id", {},
                                 [](const Row& row) { return row.column_text(0); });
    if (!rows) throw std::runtime_error(rows.error().to_string());
    return *rows;
  }

  // Keeps block order but drops ids and versions, so a copy with derived block ids compares by its
  // text alone.
  static std::vector<std::string> contents_of(const core::Document& document) {
    std::vector<std::string> contents;
    for (const core::Block& block : document.blocks) contents.push_back(block.content);
    return contents;
  }
};

}  // namespace orbel::storage::testing
