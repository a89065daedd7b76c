/*
 * Turns one outbox entry into a push change that is ready to send. read_sealable picks the reader
 * by the entry's kind and fills a Sealable with the JSON to seal and the ids of the change.
 * build_push_change_payload then wraps that JSON as a plaintext, seals it, and adds the device
 * sequence, envelope and ciphertext hash. The change id has to be in place before sealing, because
 * it is passed to seal_envelope. An error at any step returns before a change is handed out.
 */
#include "workspace_sync/outbound_change.hpp"

#include <algorithm>
#include <utility>
#include <variant>

#include "account/records.hpp"
#include "orbel/core/json/json_codec.hpp"
#include "orbel/storage/sync/sync_records.hpp"

namespace orbel::desktop::workspace_sync {
namespace {

// What one entry seals: the plaintext's kind and version, the record's JSON, and the push
// change's own members.
struct Sealable {
  std::string_view plaintext_kind;
  std::uint32_t schema_version = 0;
  std::string payload_json;
  PreparedPushChange prepared;

  // The declared move constructor removes the implicit default constructor and deletes the copies,
  // so the payload text cannot be duplicated by accident. The declared destructor alone would have
  // turned moves into copies.
  Sealable() = default;
  Sealable(Sealable&&) = default;
  // Also covers an exit before the explicit wipe; on the normal path it runs again on text already
  // wiped.
  ~Sealable() { account::wipe_text(payload_json); }
};

// One matching operation is enough, wherever it stands in the list. Operations of other types give
// a null pointer and are passed over, and an empty list gives false.
bool deletes_document(const core::ChangeSet& change) {
  return std::any_of(change.operations.begin(), change.operations.end(),
                     [](const core::PatchOperation& operation) {
                       const auto* status = std::get_if<core::SetDocumentStatus>(&operation);
                       return status != nullptr && status->status == core::DocumentStatus::Deleted;
                     });
}

SyncResult<Sealable> read_sealable(const storage::SyncOutboxEntry& entry,
                                   std::string_view sync_device_id) {
  // Branches fill only the members their kind has; a tombstone and a notebook, for example, leave
  // base_revision at its default.
  Sealable out;
  PushChange& change = out.prepared.change;
  const std::string_view kind = entry.object_kind;
  if (kind == storage::kOutboxChangeSet) {
    auto record = ORBEL_TRY(storage::read_outbox_change_set(entry));
    // Has to happen before the record is written as JSON, or the sealed payload would carry the
    // stored device id.
    record.device_id = std::string(sync_device_id);
    out.plaintext_kind = "changeSet";
    out.schema_version = 1;
    out.payload_json = core::to_json_string(record);
    out.prepared.kind = PushObjectKind::ChangeSet;
    change.change_id = record.id;
    change.document_id = record.document_id;
    change.base_revision = record.base_revision;
    // A deleting change set is still of kind ChangeSet and no purge, so its receipt is recorded as
    // a change set's.
    change.is_tombstone = deletes_document(record);
  } else if (kind == storage::kOutboxTombstone) {
    auto record = ORBEL_TRY(storage::read_outbox_purge(entry));
    out.plaintext_kind = "documentPurge";
    out.schema_version = 3;
    out.payload_json = storage::write_purge_document_json(record);
    out.prepared.kind = PushObjectKind::Tombstone;
    change.change_id = record.purge_id;
    change.document_id = record.document_id;
    change.is_tombstone = true;
    change.is_purge = true;
  } else if (kind == storage::kOutboxSnapshot) {
    auto record = ORBEL_TRY(storage::read_outbox_document_snapshot(entry));
    record.snapshot.device_id = std::string(sync_device_id);
    out.plaintext_kind = "documentSnapshot";
    // A notebook id, an empty one included, needs the version that knows notebooks.
    out.schema_version = record.snapshot.document.notebook_id ? 2 : 1;
    out.payload_json = storage::write_pulled_document_snapshot_json(record);
    out.prepared.kind = PushObjectKind::Snapshot;
    change.change_id = record.snapshot.snapshot_id;
    change.document_id = record.snapshot.document_id;
    change.base_revision = record.snapshot.revision;
  } else if (kind == storage::kOutboxNotebook) {
    auto record = ORBEL_TRY(storage::read_outbox_notebook_mutation(entry));
    record.device_id = std::string(sync_device_id);
    out.plaintext_kind = "notebookMutation";
    out.schema_version = 2;
    out.payload_json = core::to_json_string(record);
    out.prepared.kind = PushObjectKind::Notebook;
    change.change_id = record.mutation_id;
    change.document_id = record.mutation_id;
  } else {
    return std::unexpected(SyncError::protocol());  // "blob" and anything unknown
  }
  return out;
}

}  // namespace

SyncResult<PreparedPushChange> build_push_change_payload(const storage::SyncOutboxEntry& entry,
                                                         std::string_view account_user_id,
                                                         std::string_view remote_workspace_id,
                                                         std::string_view sync_device_id,
                                                         const WorkspaceKey& key) {
  if (entry.device_sequence < 1) return std::unexpected(SyncError::protocol());
  Sealable sealable = ORBEL_TRY(read_sealable(entry, sync_device_id));
  const SecretBytes plaintext = write_inbound_plaintext(
      sealable.schema_version, sealable.plaintext_kind, sealable.payload_json);
  // The plaintext now holds the content, so the JSON copy goes before the cipher runs. The kind
  // and version read later do not depend on it.
  account::wipe_text(sealable.payload_json);
  PushChange& change = sealable.prepared.change;
  auto sealed = ORBEL_TRY(seal_envelope(key, account_user_id, remote_workspace_id, change.change_id,
                                        sealable.schema_version, plaintext.bytes()));
  change.device_sequence = entry.device_sequence;
  change.envelope = std::move(sealed.envelope);
  change.ciphertext_hash = std::move(sealed.ciphertext_hash);
  sealable.prepared.outbox_id = entry.outbox_id;
  // A member of a local is not moved implicitly on return; without the move the whole envelope
  // would be copied.
  return std::move(sealable.prepared);
}

}  // namespace orbel::desktop::workspace_sync
